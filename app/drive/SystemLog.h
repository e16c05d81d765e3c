#pragma once

#include <QString>

namespace vt {

// A line in the system's log under a subsystem and category: sent to the journal with both as
// fields, or to syslog prefixed with them where no journal listens. Callers never pass a token,
// key or password; line breaks are flattened so that one call stays one line.
class SystemLogger {
public:
    SystemLogger(QString subsystem, QString category);

    void info(const QString &message) const;

    const QString &subsystem() const { return m_subsystem; }
    const QString &category() const { return m_category; }

    // Tests listen on a socket of their own; empty goes back to the journal's.
    static void setJournalSocketForTesting(const QString &path);

private:
    QString m_subsystem;
    QString m_category;
};

} // namespace vt
