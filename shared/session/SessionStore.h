#pragma once

#include "async/Cancellation.h"
#include "async/SharedTask.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <optional>

namespace vt {

// The signed-in session both deliverables share through "session.json".
struct StoredSession {
    QString accessToken;
    QString refreshToken;
    QDateTime expiresAt;            // UTC
    QString userId;
    QString email;                  // empty when unknown
    std::optional<QString> source;  // "web" for a session taken over from the web page

    // "session.json" format; "expiresAt" as seconds since 2001-01-01 UTC.
    QByteArray toJson() const;
    // None when the text is not an object with every required key of the right type.
    static std::optional<StoredSession> fromJson(const QByteArray &json);

    bool operator==(const StoredSession &) const = default;
};

class AuthError : public std::exception {
public:
    enum class Kind { signInFailed, notSignedIn };
    static AuthError signInFailed(QString message);
    static AuthError notSignedIn();
    Kind kind() const { return m_kind; }
    // The carried message, or "Not signed in to Vantrel Tavisk.".
    QString description() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    AuthError(Kind kind, QString description);
    Kind m_kind;
    QString m_description;
    QByteArray m_what;
};

// How a session read from the web page relates to the stored one.
enum class SessionComparison { same, adopt, storedNewer };

// The one owner of "session.json" in a process. Its state belongs to the thread that first
// used it (the app's main thread, the extension's loop); call it from that thread only.
class SessionStore : public QObject {
public:
    static SessionStore &shared();

    // A session the refresh rule does not call due, refreshed when needed.
    // Throws AuthError (notSignedIn), TransportError (shared/net/HttpClient.h; a transient refusal of a
    // refresh is TransportError with Kind::badServerResponse), or CancelledError.
    QCoro::Task<StoredSession> validSession();

    // "session.json" read and decoded; none without container or file, or when it does not decode.
    std::optional<StoredSession> loadSession() const;

    void setWebOwnsRefresh(bool owns) { m_webOwnsRefresh = owns; }
    bool webOwnsRefresh() const { return m_webOwnsRefresh; }

    // Password sign-in; the new session is saved before it is returned. Throws AuthError
    // (signInFailed) or TransportError.
    QCoro::Task<StoredSession> signIn(QString email, QString password);

    SessionComparison compareWithStored(const StoredSession &session) const;

    // Writes "session.json" (owner-only from the first byte); failures are ignored.
    void saveSession(const StoredSession &session) const;
    // saveSession() holding the blocking session lock, waited for on the blocking pool.
    QCoro::Task<void> saveSessionLocked(StoredSession session);
    // Both deletions hold the blocking session lock, so a refresh in flight cannot write a
    // signed-out session back.
    QCoro::Task<void> clearSession();
    // Deletes "session.json" only when the stored session's source is "web".
    QCoro::Task<void> clearWebSession();

    // refreshSession() holding "session.lock", taken without blocking: retried every 100 ms
    // until free. A cancellation during the wait throws CancelledError.
    QCoro::Task<StoredSession> refreshLocked(CancellationToken cancel = {});
    // Re-reads the stored session and refreshes it when it is still due.
    QCoro::Task<StoredSession> refreshSession();

    // The one call to the token service; touches no store state, may run on any thread.
    static QCoro::Task<StoredSession> tokenRequest(QString grantType, QMap<QString, QString> body);

    // The refresh rule: whether `session` is due at `now` in the app or in the extension.
    static bool isRefreshDue(const StoredSession &session, const QDateTime &now, bool inExtension,
                             bool webOwnsRefresh);
    bool isRefreshDue(const StoredSession &session) const;
    // When the refresh rule, as this process applies it, first calls `session` due; none when
    // it never does (a session the web page refreshes).
    std::optional<QDateTime> refreshDueAt(const StoredSession &session) const;

    bool isRefreshing() const { return m_refreshing.isValid(); }

    // Tests choose which rule applies; none restores isAppExtension().
    void setAppExtensionForTesting(std::optional<bool> inExtension) { m_extensionOverride = inExtension; }

private:
    SessionStore() = default;
    bool inExtension() const;

    SharedTask<StoredSession> m_refreshing;
    bool m_webOwnsRefresh = true;
    std::optional<bool> m_extensionOverride;
};

} // namespace vt
