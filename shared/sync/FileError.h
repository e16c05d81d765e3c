#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace vt {

// A local file that cannot be measured, opened, sought or read. Handed to the caller
// unchanged: it is not a backend failure.
class FileError : public std::exception {
public:
    FileError(QString path, int errorNumber, QString message)
        : m_path(std::move(path)), m_errno(errorNumber), m_message(std::move(message)),
          m_what(m_message.toUtf8())
    {
    }
    const char *what() const noexcept override { return m_what.constData(); }
    const QString &path() const { return m_path; }
    // The errno value, 0 when none was known.
    int errorNumber() const { return m_errno; }
    const QString &message() const { return m_message; }

private:
    QString m_path;
    int m_errno;
    QString m_message;
    QByteArray m_what;
};

} // namespace vt
