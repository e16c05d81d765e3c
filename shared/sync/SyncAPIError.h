#pragma once

#include "sync/RemoteItem.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace vt {

// The one failure of the file-sync and tier functions.
class SyncAPIError : public std::exception {
public:
    enum class Case { unreachable, server, notSignedIn, resyncRequired };

    // `underlying`: the transport failure, or the failure to get a valid sign-in.
    static SyncAPIError unreachable(std::exception_ptr underlying = nullptr);
    static SyncAPIError server(int status, QString code, std::optional<RemoteItem> current = std::nullopt);
    static SyncAPIError notSignedIn();
    static SyncAPIError resyncRequired();

    Case kind() const { return m_case; }
    bool is(Case c) const { return m_case == c; }
    // Meaningful for `server` only.
    int status() const { return m_status; }
    const QString &code() const { return m_code; }
    const std::optional<RemoteItem> &current() const { return m_current; }
    const std::exception_ptr &underlying() const { return m_underlying; }

    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.constData(); }

    // The fixed English message the user sees for a server or client error code.
    static QString message(const QString &code);

private:
    explicit SyncAPIError(Case c);

    Case m_case;
    int m_status = 0;
    QString m_code;
    std::optional<RemoteItem> m_current;
    std::exception_ptr m_underlying;
    QByteArray m_what;
};

} // namespace vt
