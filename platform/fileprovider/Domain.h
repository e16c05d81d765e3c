#pragma once

#include <QString>

namespace vt::fp {

// A drive the system shows: one extension instance serves each.
class Domain {
public:
    Domain() = default;
    Domain(QString identifier, QString displayName)
        : m_identifier(std::move(identifier)), m_displayName(std::move(displayName))
    {
    }

    const QString &identifier() const { return m_identifier; }
    const QString &displayName() const { return m_displayName; }
    // Whether the user left the domain switched on in the system's settings.
    bool userEnabled() const { return m_userEnabled; }
    void setUserEnabled(bool enabled) { m_userEnabled = enabled; }

    bool operator==(const Domain &other) const = default;

private:
    QString m_identifier;
    QString m_displayName;
    bool m_userEnabled = true;
};

} // namespace vt::fp
