#include "session/SessionStore.h"

#include "async/AtomicFile.h"
#include "async/Clock.h"
#include "net/HttpClient.h"
#include "session/SessionLock.h"
#include "session/SharedConfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <cerrno>
#include <cmath>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {

namespace {

const QString kSessionFile = QStringLiteral("session.json");

// Larger magnitudes would overflow the conversion to milliseconds; such a value counts as missing.
constexpr double kMaxSeconds = 1e12;

// Checks a stored expiry as well as a lifetime sent by the server. Zero and negative numbers pass;
// 1e12 seconds is 1e15 milliseconds, which still fits a qint64.
bool usableSeconds(const QJsonValue &v)
{
    return v.isDouble() && std::isfinite(v.toDouble()) && std::fabs(v.toDouble()) <= kMaxSeconds;
}

std::optional<QString> sessionPath()
{
    const auto container = appGroupContainerURL();
    if (!container)
        return std::nullopt;
    return *container + QLatin1Char('/') + kSessionFile;
}

std::optional<StoredSession> readSessionFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return StoredSession::fromJson(f.readAll());
}

void writeSessionFile(const QString &path, const StoredSession &session)
{
    // The temporary file is 0600 before the tokens go in; the chmod only covers an old file
    // that somehow survived with wider permissions.
    if (writeFileAtomically(path, session.toJson(), 0600))
        ::chmod(QFile::encodeName(path).constData(), 0600);
}

void removeSessionFile(const QString &path) { QFile::remove(path); }

TransportError badServerResponse()
{
    return TransportError(TransportError::Kind::badServerResponse, QNetworkReply::UnknownServerError,
                          QStringLiteral("The server returned a bad response."));
}

// Closes the lock descriptor on every way out, unlocking first when the lock was taken.
struct LockFile {
    int fd = -1;
    bool locked = false;
    // Not copyable, because a second owner would unlock and close the same descriptor again.
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;
    explicit LockFile(int d) : fd(d) {}
    ~LockFile()
    {
        if (fd < 0)
            return;
        if (locked)
            ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    // LOCK_NB makes flock return at once when the lock is held elsewhere. A flock lock belongs to
    // the open file, not to the process, so another descriptor opened by this same process
    // conflicts too.
    bool tryLock()
    {
        int r;
        do {
            r = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        locked = r == 0;
        return locked;
    }
};

} // namespace

// Every awaited task is made in its own statement first: GCC 12 destroys temporaries of a
// co_await full-expression twice (captured lambdas and by-value arguments alike).

// --- StoredSession ---

QByteArray StoredSession::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("accessToken"), accessToken);
    o.insert(QStringLiteral("refreshToken"), refreshToken);
    o.insert(QStringLiteral("expiresAt"), toReferenceSeconds(expiresAt));
    o.insert(QStringLiteral("userId"), userId);
    o.insert(QStringLiteral("email"), email);
    // The key is left out when there is no source, and fromJson() turns a missing key back into
    // none.
    if (source)
        o.insert(QStringLiteral("source"), *source);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<StoredSession> StoredSession::fromJson(const QByteArray &json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue access = o.value(QStringLiteral("accessToken"));
    const QJsonValue refresh = o.value(QStringLiteral("refreshToken"));
    const QJsonValue expires = o.value(QStringLiteral("expiresAt"));
    const QJsonValue user = o.value(QStringLiteral("userId"));
    const QJsonValue email = o.value(QStringLiteral("email"));
    // Only the types are checked, so an empty string passes. The email key has to be present even
    // when the address is unknown.
    if (!access.isString() || !refresh.isString() || !usableSeconds(expires) || !user.isString()
        || !email.isString())
        return std::nullopt;
    StoredSession s;
    s.accessToken = access.toString();
    s.refreshToken = refresh.toString();
    s.expiresAt = fromReferenceSeconds(expires.toDouble());
    s.userId = user.toString();
    s.email = email.toString();
    // Optional: a missing or wrongly typed source reads as none and does not reject the session.
    const QJsonValue source = o.value(QStringLiteral("source"));
    if (source.isString())
        s.source = source.toString();
    return s;
}

// --- AuthError ---

AuthError::AuthError(Kind kind, QString description)
    : m_kind(kind), m_description(std::move(description)), m_what(m_description.toUtf8())
{
}

AuthError AuthError::signInFailed(QString message) { return AuthError(Kind::signInFailed, std::move(message)); }

AuthError AuthError::notSignedIn()
{
    return AuthError(Kind::notSignedIn, QStringLiteral("Not signed in to Vantrel Tavisk."));
}

// --- SessionStore ---

SessionStore &SessionStore::shared()
{
    static SessionStore *store = new SessionStore; // lives for the process
    return *store;
}

bool SessionStore::inExtension() const
{
    return m_extensionOverride ? *m_extensionOverride : isAppExtension();
}

bool SessionStore::isRefreshDue(const StoredSession &session, const QDateTime &now, bool inExtension,
                                bool webOwnsRefresh)
{
    // Negative once the session has expired. With an expiry at 12:00:00 the app's rule is due from
    // 11:55:00 and the extension's from 12:02:00, which gives a running app seven minutes to
    // refresh first.
    const double left = double(now.msecsTo(session.expiresAt)) / 1000.0;
    if (inExtension)
        return left <= -120;
    // The extension's rule has returned before this test, so a web session can still be refreshed
    // there after its two minutes of grace, whatever this flag says.
    if (session.source == QStringLiteral("web") && webOwnsRefresh)
        return false;
    return left <= 300;
}

bool SessionStore::isRefreshDue(const StoredSession &session) const
{
    return isRefreshDue(session, Clock::shared().now(), inExtension(), m_webOwnsRefresh);
}

std::optional<QDateTime> SessionStore::refreshDueAt(const StoredSession &session) const
{
    if (inExtension())
        return session.expiresAt.addSecs(120);
    if (session.source == QStringLiteral("web") && m_webOwnsRefresh)
        return std::nullopt;
    return session.expiresAt.addSecs(-300);
}

std::optional<StoredSession> SessionStore::loadSession() const
{
    const auto path = sessionPath();
    if (!path)
        return std::nullopt;
    return readSessionFile(*path);
}

QCoro::Task<StoredSession> SessionStore::validSession()
{
    const auto stored = loadSession();
    if (!stored)
        throw AuthError::notSignedIn();
    // Not due does not mean unexpired: the extension can get a session up to two minutes past its
    // expiry, and the app a web session of any age while the page owns the refresh.
    if (!isRefreshDue(*stored))
        co_return *stored;
    // Callers arriving during a refresh wait for the same one instead of sending the refresh token
    // twice. The local copy holds the task across the wait, because the refresh resets the member
    // when it ends.
    if (m_refreshing.isValid()) {
        const SharedTask<StoredSession> running = m_refreshing;
        StoredSession joined = co_await running;
        co_return joined;
    }
    // The refresh belongs to the store, not to this caller: it clears `m_refreshing` itself
    // when it ends, so an abandoned caller cannot leave a finished task behind.
    auto refresh = [this]() -> QCoro::Task<StoredSession> {
        try {
            auto locked = refreshLocked();
            StoredSession fresh = co_await locked;
            m_refreshing = {};
            co_return fresh;
        } catch (...) {
            // A failed refresh is cleared as well, so that the next caller starts a new one
            // instead of joining the failure.
            m_refreshing = {};
            throw;
        }
    };
    const auto task = SharedTask<StoredSession>::start(std::move(refresh));
    // A refresh that already ended inside start() has done its clearing. Storing it now would
    // leave a finished task in the member, and later callers would join it instead of refreshing.
    if (!task.isDone())
        m_refreshing = task;
    StoredSession result = co_await task;
    co_return result;
}

QCoro::Task<StoredSession> SessionStore::refreshLocked(CancellationToken cancel)
{
    const auto container = appGroupContainerURL();
    // Without a container there is no session file to read either, so this path ends in
    // notSignedIn.
    if (!container) {
        StoredSession s = co_await refreshSession();
        co_return s;
    }
    // Lives in the coroutine frame, so the lock stays held across the network request until the
    // new session is written, and is released when the refresh throws.
    LockFile lock(openSessionLockFile(*container));
    // A lock file that cannot be opened does not stop the refresh; it then runs without protection
    // from other processes.
    if (lock.fd < 0) {
        StoredSession s = co_await refreshSession();
        co_return s;
    }
    // Never block this thread: the holder may be a refresh of this very process waiting for
    // its answer on this thread's loop.
    while (!lock.tryLock()) {
        // Reached only after a failed attempt, so a free lock costs no delay. The wait gives the
        // thread back to its loop for 100 ms at a time.
        auto sleep = Clock::shared().sleep(Millis(100), cancel);
        const SleepOutcome slept = co_await sleep;
        if (slept == SleepOutcome::cancelled)
            throw CancelledError();
    }
    StoredSession s = co_await refreshSession();
    co_return s;
}

QCoro::Task<StoredSession> SessionStore::refreshSession()
{
    // Read again here because the session seen before the wait for the lock may have been replaced
    // or deleted. A sign-out during the wait ends as notSignedIn, without a request.
    const auto stored = loadSession();
    if (!stored)
        throw AuthError::notSignedIn();
    if (!isRefreshDue(*stored))
        co_return *stored; // refreshed meanwhile by another process or the page
    QMap<QString, QString> body;
    body.insert(QStringLiteral("refresh_token"), stored->refreshToken);
    auto request = tokenRequest(QStringLiteral("refresh_token"), body);
    StoredSession fresh = co_await request;
    // The token reply carries no source. Copying the old one keeps a web session under the web
    // rule of isRefreshDue() and within reach of clearWebSession().
    fresh.source = stored->source;
    saveSession(fresh);
    co_return fresh;
}

void SessionStore::saveSession(const StoredSession &session) const
{
    if (const auto path = sessionPath())
        writeSessionFile(*path, session);
}

QCoro::Task<void> SessionStore::saveSessionLocked(StoredSession session)
{
    const auto path = sessionPath();
    if (!path)
        co_return;
    // The work runs on a pool thread, so it gets its own copies of the path and the session and
    // calls the file helper directly, without touching the store, whose state belongs to another
    // thread.
    auto locked = withSessionLock([p = *path, session] { writeSessionFile(p, session); });
    co_await locked;
}

QCoro::Task<void> SessionStore::clearSession()
{
    const auto path = sessionPath();
    if (!path)
        co_return;
    // The wait for the lock happens on the pool. A refresh that holds the lock can therefore still
    // finish on this thread's loop, after which the file it wrote is deleted.
    auto locked = withSessionLock([p = *path] { removeSessionFile(p); });
    co_await locked;
}

QCoro::Task<void> SessionStore::clearWebSession()
{
    const auto path = sessionPath();
    if (!path)
        co_return;
    // Test and deletion share one hold of the lock; otherwise a password session saved between the
    // two would be deleted as if it were the web one.
    auto locked = withSessionLock([p = *path] {
        const auto stored = readSessionFile(p);
        if (stored && stored->source == QStringLiteral("web"))
            removeSessionFile(p);
    });
    co_await locked;
}

QCoro::Task<StoredSession> SessionStore::signIn(QString email, QString password)
{
    QMap<QString, QString> body;
    body.insert(QStringLiteral("email"), email);
    body.insert(QStringLiteral("password"), password);
    auto request = tokenRequest(QStringLiteral("password"), body);
    StoredSession session = co_await request;
    // The session has no source here, so the app refreshes it itself even while the page owns the
    // refresh of web sessions, and clearWebSession() leaves it alone.
    auto saved = saveSessionLocked(session);
    co_await saved;
    co_return session;
}

SessionComparison SessionStore::compareWithStored(const StoredSession &session) const
{
    const auto stored = loadSession();
    if (!stored)
        return SessionComparison::adopt;
    // An equal refresh token settles it, even when the access token or the expiry differs.
    if (session.refreshToken == stored->refreshToken)
        return SessionComparison::same;
    // For one user the later expiry wins and a tie keeps the stored session: a page session
    // expiring at 12:00 against a stored one at 13:00 gives storedNewer. A different user is
    // adopted whatever the expiry.
    if (session.userId == stored->userId)
        return session.expiresAt > stored->expiresAt ? SessionComparison::adopt : SessionComparison::storedNewer;
    return SessionComparison::adopt;
}

QCoro::Task<StoredSession> SessionStore::tokenRequest(QString grantType, QMap<QString, QString> body)
{
    HttpRequest request;
    request.method = "POST";
    QUrl url = urlByAppendingPath(apiBaseURL(), QStringLiteral("auth/v1/token"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("grant_type"), grantType);
    url.setQuery(query);
    request.url = url;
    request.timeout = Millis(60000);
    request.header("Content-Type", "application/json");
    request.header("apikey", publishableKey().toUtf8());
    QJsonObject payload;
    for (auto it = body.cbegin(); it != body.cend(); ++it)
        payload.insert(it.key(), it.value());
    request.body = QJsonDocument(payload).toJson(QJsonDocument::Compact);

    auto sent = sendHttp(std::move(request));
    const HttpResponse response = co_await sent;

    // A body that is not a JSON object becomes an empty one. Its values are then all undefined and
    // fail the checks below, so it needs no error path of its own.
    const QJsonDocument doc = QJsonDocument::fromJson(response.body);
    const QJsonObject reply = doc.isObject() ? doc.object() : QJsonObject();
    const QJsonValue access = reply.value(QStringLiteral("access_token"));
    const QJsonValue refresh = reply.value(QStringLiteral("refresh_token"));
    const QJsonValue expiresIn = reply.value(QStringLiteral("expires_in"));
    const QJsonValue user = reply.value(QStringLiteral("user"));
    const QJsonValue userId = user.toObject().value(QStringLiteral("id"));
    if (response.status == 200 && access.isString() && refresh.isString() && usableSeconds(expiresIn)
        && user.isObject() && userId.isString()) {
        StoredSession s;
        s.accessToken = access.toString();
        s.refreshToken = refresh.toString();
        // The lifetime counts from this machine's clock after the reply has arrived: 3600 received
        // at 12:00:00 gives 13:00:00. Fractions are rounded to whole milliseconds.
        s.expiresAt = Clock::shared().now().addMSecs(qint64(std::llround(expiresIn.toDouble() * 1000.0)));
        s.userId = userId.toString();
        const QJsonValue email = user.toObject().value(QStringLiteral("email"));
        // The one field that may be missing; without the others the reply counts as a failure even
        // with status 200.
        s.email = email.isString() ? email.toString() : QString();
        co_return s;
    }

    // For a refresh, 400 or 401 gives notSignedIn, while 429, 500 or a 200 without usable tokens
    // gives badServerResponse.
    if (grantType == QStringLiteral("refresh_token")) {
        // Only a definite refusal of the refresh token signs out; rate limits and server
        // trouble leave the session for a later attempt.
        if (response.status == 429 || response.status < 400 || response.status > 499)
            throw badServerResponse();
        throw AuthError::notSignedIn();
    }
    // For a password sign-in an unusable reply of whatever status becomes signInFailed, with the
    // first text found: error_description, then msg, then the fixed one.
    const QJsonValue description = reply.value(QStringLiteral("error_description"));
    const QJsonValue msg = reply.value(QStringLiteral("msg"));
    const QString message = description.isString() ? description.toString()
                            : msg.isString()        ? msg.toString()
                                                    : QStringLiteral("Sign-in failed.");
    throw AuthError::signInFailed(message);
}

} // namespace vt
