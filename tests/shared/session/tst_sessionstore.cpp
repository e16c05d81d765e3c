/*
 * Drives SessionStore through its session file, its token requests to a local StubServer, its
 * refresh rule, the lock it shares with other processes, and sign-in, sign-out and comparison.
 * Asynchronous calls go through start(), which records their outcome in a Call; the test runs the
 * event loop until the call is done and then checks the session or the text from describe(). The
 * store and the stub outlive single tests, so init() resets them, while containers and fake clocks
 * belong to one test and must exist before the store is used. Log output is captured for the whole
 * run and searched for secrets at the end.
 */
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "net/HttpClient.h"
#include "session/SessionLock.h"
#include "session/SessionStore.h"
#include "session/SharedConfig.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// Every secret of these tests starts with this, so a log or error text carrying one is found.
const QString kSecret = QStringLiteral("secret-");

// Guards g_log, because Qt may call the message handler from whichever thread logs.
QMutex g_logMutex;
QStringList g_log;
// The handler that was active before captureMessage. Messages are passed on to it, and it is put
// back at the end of the run.
QtMessageHandler g_previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // The inner block releases the mutex before the message is passed on. If the previous
        // handler logged something itself, captureMessage would be entered again and would
        // deadlock on this non-recursive mutex.
        QMutexLocker lock(&g_logMutex);
        g_log.append(message);
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// One instance serves the whole process, so its settings carry over from test to test until init()
// resets them.
SessionStore &store() { return SessionStore::shared(); }

// `refresh` is a tag from which both tokens are built: "old" gives "secret-access-old" and
// "secret-refresh-old". Expiry counts from the shared clock, so a FakeClock has to be installed
// before this is called. Negative seconds make a session that has already expired.
StoredSession makeSession(const QString &refresh, double secondsLeft, std::optional<QString> source = {},
                          const QString &user = QStringLiteral("user-1"))
{
    StoredSession s;
    s.accessToken = kSecret + QStringLiteral("access-") + refresh;
    s.refreshToken = kSecret + QStringLiteral("refresh-") + refresh;
    // Converted to milliseconds first, which keeps fractions of a second: 1.5 s becomes 1500 ms.
    s.expiresAt = Clock::shared().now().addMSecs(qint64(secondsLeft * 1000));
    s.userId = user;
    s.email = QStringLiteral("ana@example.com");
    s.source = std::move(source);
    return s;
}

// Builds a successful token reply. `expiresIn` is a QJsonValue so that tests can pass text or an
// absurd number, and `user` can be replaced to drop the id or the email. Tags work as in
// makeSession: "new" gives "secret-refresh-new".
QJsonObject tokenReply(const QString &tag, const QJsonValue &expiresIn = 3600,
                       const QJsonObject &user = {{"id", "user-1"}, {"email", "ana@example.com"}})
{
    return QJsonObject{{"access_token", kSecret + "access-" + tag},
                       {"refresh_token", kSecret + "refresh-" + tag},
                       {"expires_in", expiresIn},
                       {"token_type", "bearer"},
                       {"user", user}};
}

// The marker text keeps a file that cannot be opened apart from an empty one, so a byte comparison
// notices a deletion.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Writes directly, bypassing the store, so tests can plant content that the store would not write.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Each entry in /proc/self/fd is a link to what the descriptor has open, so counting the targets
// that end in "session.lock" reveals a leaked or still waiting lock descriptor. Descriptors of
// child processes are not included.
int openLockDescriptors()
{
    int count = 0;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
        if (fd.symLinkTarget().endsWith(QLatin1String("session.lock")))
            ++count;
    return count;
}

// What an awaited call ended with, as a short text a table can name.
QString describe(const std::exception_ptr &error)
{
    if (!error)
        return QStringLiteral("none");
    // An exception_ptr gives no access to its type, so it is rethrown and sorted by the catch
    // clauses. Sign-in failures keep their description, which lets a table check the message as
    // well, as in "signInFailed:Too weak".
    try {
        std::rethrow_exception(error);
    } catch (const AuthError &e) {
        return e.kind() == AuthError::Kind::notSignedIn ? QStringLiteral("notSignedIn")
                                                        : QStringLiteral("signInFailed:") + e.description();
    } catch (const TransportError &e) {
        // A bad server response is kept apart because the refresh tests depend on it: it stands
        // for a failure that does not mean the user is signed out.
        return e.kind() == TransportError::Kind::badServerResponse ? QStringLiteral("badServerResponse")
                                                                   : QStringLiteral("transport");
    } catch (const CancelledError &) {
        return QStringLiteral("cancelled");
    } catch (...) {
        return QStringLiteral("other");
    }
}

// Joins the texts an error exposes, including what(), so that one search can show whether a secret
// slipped into either.
QString errorText(const std::exception_ptr &error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const AuthError &e) {
        return e.description() + QString::fromUtf8(e.what());
    } catch (const TransportError &e) {
        return e.message() + QString::fromUtf8(e.what());
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

// Outcome of one awaited call. When it is done with neither a session nor an error, a task without
// a result has succeeded.
struct Call {
    // Set last, after the session or the error, so once it is true the other two fields are final.
    bool done = false;
    std::optional<StoredSession> session;
    std::exception_ptr error;
};

// Starts `make()` (a task yielding a session, or nothing) and records how it ends.
template<typename Make>
std::shared_ptr<Call> start(Make make)
{
    // Shared with the coroutine, which may still be running after a test has timed out and
    // returned.
    auto call = std::make_shared<Call>();
    // Both values are passed as parameters and not captured: parameters are moved into the
    // coroutine frame, whereas captures would live in this lambda object, which is gone once
    // start() returns.
    auto run = [](std::shared_ptr<Call> c, Make m) -> QCoro::Task<void> {
        try {
            // decltype does not evaluate m(), so the task is started once, in the branch that is
            // chosen.
            if constexpr (std::is_same_v<decltype(m()), QCoro::Task<void>>) {
                co_await m();
            } else {
                StoredSession s = co_await m();
                c->session = s;
            }
        } catch (...) {
            // Everything is caught here because nobody awaits the outer task; an exception that
            // left it would be lost and `done` would stay false.
            c->error = std::current_exception();
        }
        c->done = true;
    };
    // A QCoro task starts running at once and continues after its Task object is dropped. When
    // start() returns, the call has therefore already reached its first suspension point, which
    // the isRefreshing() check further down relies on.
    run(call, std::move(make));
    return call;
}

std::shared_ptr<Call> startValidSession()
{
    return start([] { return store().validSession(); });
}

} // namespace

// Holds "session.lock"; once `go` exists writes `json` as "session.json" and lets the lock go.
VT_CHILD_ROLE(refreshmeanwhile)
{
    const QString go = args.value(0);
    const QByteArray json = args.value(1).toUtf8();
    const auto session = StoredSession::fromJson(json);
    // A separate exit code, so the parent's check of the exit code fails if the JSON did not
    // survive the command line.
    if (!session)
        return 2;
    withSessionLockBlocking([&] {
        printf("locked\n");
        // Output to a pipe is buffered, and without the flush the parent would wait for "locked"
        // while this process waits for `go`.
        fflush(stdout);
        while (!QFile::exists(go))
            QThread::msleep(5);
        // Saved while the lock is still held, so whoever gets the lock next finds the new session
        // in the file.
        store().saveSession(*session);
    });
    return 0;
}

// One stub server serves all tests, since the API address cannot change once the process has read
// it.
class TestSessionStore : public QObject {
    Q_OBJECT

    std::unique_ptr<StubServer> m_stub;

private slots:
    void initTestCase()
    {
        // Installed before the server starts, so that its output is captured too.
        g_previousHandler = qInstallMessageHandler(captureMessage);
        m_stub = std::make_unique<StubServer>();
        // Read once per process: set before anything asks for it.
        qputenv("VANTREL_API_BASE_URL", m_stub->url().toString().toUtf8());
        // Confirms that the override took effect. If it had not, the tests that follow would send
        // their requests elsewhere.
        QCOMPARE(apiBaseURL(), m_stub->url());
    }

    void init()
    {
        // Forgets recorded requests, so requestCount() starts from zero in each test. The empty
        // handler on the next line removes one that a test installed, such as the one that drops
        // every connection.
        m_stub->clear();
        m_stub->setHandler({});
        // The starting point is an app process whose page owns the refresh of web sessions; tests
        // that need another combination change it themselves.
        store().setWebOwnsRefresh(true);
        store().setAppExtensionForTesting(false);
    }

    void cleanupTestCase()
    {
        // Let the network layer see its kept-alive connections close while the application
        // still exists.
        m_stub.reset();
        QTest::qWait(100);
        // Restored before the mutex is taken: a message logged during the check would otherwise
        // enter captureMessage and wait for a lock that this thread already holds.
        qInstallMessageHandler(g_previousHandler);
        QMutexLocker lock(&g_logMutex);
        // The failure text leaves out the offending line, so the test report does not repeat the
        // secret.
        for (const QString &line : std::as_const(g_log))
            QVERIFY2(!line.contains(kSecret), "a secret reached the log");
    }

    // --- "session.json" ---

    void sessionFileFormat()
    {
        const auto decoded = StoredSession::fromJson(
            R"({"accessToken":"a","refreshToken":"r","expiresAt":100.5,"userId":"u","email":"e"})");
        QVERIFY(decoded);
        // Times count in seconds from 2001-01-01 00:00 UTC, so 100.5 is one minute and 40.5
        // seconds after midnight.
        QCOMPARE(decoded->expiresAt, QDateTime(QDate(2001, 1, 1), QTime(0, 1, 40, 500), Qt::UTC));
        QCOMPARE(decoded->accessToken, QStringLiteral("a"));
        QCOMPARE(decoded->refreshToken, QStringLiteral("r"));
        QCOMPARE(decoded->userId, QStringLiteral("u"));
        QCOMPARE(decoded->email, QStringLiteral("e"));
        QVERIFY(!decoded->source);

        const QJsonObject plain = QJsonDocument::fromJson(decoded->toJson()).object();
        // An absent source is left out of the object altogether; the keys come back sorted.
        QCOMPARE(plain.keys(), (QStringList{"accessToken", "email", "expiresAt", "refreshToken", "userId"}));
        QCOMPARE(plain.value("expiresAt").toDouble(), 100.5);

        StoredSession web = *decoded;
        web.source = QStringLiteral("web");
        const QJsonObject withSource = QJsonDocument::fromJson(web.toJson()).object();
        QCOMPARE(withSource.value("source").toString(), QStringLiteral("web"));
        QCOMPARE(StoredSession::fromJson(web.toJson()), web);
    }

    void undecodableSessionFile_data()
    {
        // Each row breaks one thing. The empty email in several rows is not the defect, since an
        // empty text is accepted while a missing or null one is not.
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("missing accessToken") << QByteArray(R"({"refreshToken":"r","expiresAt":1,"userId":"u","email":""})");
        QTest::newRow("missing email") << QByteArray(R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"userId":"u"})");
        QTest::newRow("expiresAt as text") << QByteArray(R"({"accessToken":"a","refreshToken":"r","expiresAt":"1","userId":"u","email":""})");
        // 1e300 is a valid JSON number, but as a date it is far beyond the 64-bit milliseconds a
        // QDateTime can hold.
        QTest::newRow("expiresAt out of range") << QByteArray(R"({"accessToken":"a","refreshToken":"r","expiresAt":1e300,"userId":"u","email":""})");
        QTest::newRow("userId as number") << QByteArray(R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"userId":7,"email":""})");
        QTest::newRow("email null") << QByteArray(R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"userId":"u","email":null})");
        QTest::newRow("array") << QByteArray(R"([1,2])");
        QTest::newRow("invalid") << QByteArray("{");
        QTest::newRow("empty") << QByteArray();
    }
    void undecodableSessionFile()
    {
        QFETCH(QByteArray, json);
        // The same bytes are tried at three levels: the parser, loading from the file, and asking
        // for a valid session. The last must end as not signed in without contacting the server.
        QVERIFY(!StoredSession::fromJson(json));
        TempContainer c;
        writeFile(c.file("session.json"), json);
        QVERIFY(!store().loadSession());
        const auto call = startValidSession();
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QCOMPARE(describe(call->error), QStringLiteral("notSignedIn"));
        QCOMPARE(m_stub->requestCount(), 0);
    }

    void sourceOfAnotherTypeCountsAsAbsent()
    {
        // Unlike the required fields, a source of the wrong type does not invalidate the session;
        // it is dropped and the rest is kept.
        const auto s = StoredSession::fromJson(
            R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"userId":"u","email":"","source":1})");
        QVERIFY(s);
        QVERIFY(!s->source);
    }

    void savedFileIsOwnerOnly()
    {
        TempContainer c;
        // Starts from an existing file readable by everyone, so the final mode cannot simply be
        // inherited from a file that was already private.
        writeFile(c.file("session.json"), "old");
        QCOMPARE(::chmod(QFile::encodeName(c.file("session.json")).constData(), 0644), 0);
        // With an empty mask nothing is filtered out of the requested mode, so 0600 has to come
        // from the save itself. The mask belongs to the whole process and is put back right after
        // the save.
        const mode_t oldMask = ::umask(0);
        const StoredSession s = makeSession("a", 3600);
        store().saveSession(s);
        ::umask(oldMask);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(c.file("session.json")).constData(), &st), 0);
        // The mode field also holds the file type, hence the mask with the nine permission bits.
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QCOMPARE(store().loadSession(), s);
        QCOMPARE(QDir(c.path()).entryList(QDir::Files), QStringList{"session.json"}); // no temporary left
    }

    void noContainer()
    {
        // With no place to store anything, saving does nothing, loading finds nothing and both
        // clear calls succeed. Asking for a valid session is the one call that reports an error.
        TempContainer c(TempContainer::absent);
        store().saveSession(makeSession("a", 3600));
        QVERIFY(!store().loadSession());
        QCOMPARE(store().compareWithStored(makeSession("a", 3600)), SessionComparison::adopt);
        const auto valid = startValidSession();
        const auto cleared = start([] { return store().clearSession(); });
        const auto webCleared = start([] { return store().clearWebSession(); });
        QTRY_VERIFY_WITH_TIMEOUT(valid->done && cleared->done && webCleared->done, 30000);
        QCOMPARE(describe(valid->error), QStringLiteral("notSignedIn"));
        QVERIFY(!cleared->error && !webCleared->error);
    }

    // --- token service ---

    void tokenRequestIsSentExactly_data()
    {
        QTest::addColumn<QString>("grant");
        QTest::addColumn<QVariantMap>("body");
        QTest::newRow("password") << QStringLiteral("password")
                                  << QVariantMap{{"email", "ana@example.com"}, {"password", kSecret + "pw"}};
        QTest::newRow("refresh") << QStringLiteral("refresh_token")
                                 << QVariantMap{{"refresh_token", kSecret + "refresh-old"}};
    }
    void tokenRequestIsSentExactly()
    {
        QFETCH(QString, grant);
        QFETCH(QVariantMap, body);
        // With time standing still, the expected expiry can be compared exactly: now plus the 3600
        // s from the reply.
        FakeClock clock;
        clock.install();
        m_stub->enqueue(StubResponse::json(200, tokenReply("new")));
        // The table holds a QVariantMap, a type Qt Test columns accept without registration;
        // tokenRequest is given plain text values.
        QMap<QString, QString> map;
        for (auto it = body.cbegin(); it != body.cend(); ++it)
            map.insert(it.key(), it.value().toString());
        const auto call = start([grant, map] { return SessionStore::tokenRequest(grant, map); });
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QVERIFY2(!call->error, qPrintable(describe(call->error)));

        QCOMPARE(m_stub->requestCount(), 1);
        const RecordedRequest &r = m_stub->requests().first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.path, QStringLiteral("/auth/v1/token"));
        // The whole query is compared, so an extra parameter would fail the test as well.
        QCOMPARE(r.query.queryItems(), (QList<QPair<QString, QString>>{{"grant_type", grant}}));
        QCOMPARE(r.header("content-type"), QByteArray("application/json"));
        QCOMPARE(r.header("apikey"), publishableKey().toUtf8());
        // The request identifies itself by the publishable key alone and carries no bearer token.
        QVERIFY(!r.headers.contains("authorization"));
        QCOMPARE(r.json(), QJsonValue(QJsonObject::fromVariantMap(body)));

        StoredSession expected;
        expected.accessToken = kSecret + "access-new";
        expected.refreshToken = kSecret + "refresh-new";
        expected.expiresAt = clock.now().addSecs(3600);
        expected.userId = QStringLiteral("user-1");
        expected.email = QStringLiteral("ana@example.com");
        // `expected` has no source, so this also checks that a token reply does not set one.
        QCOMPARE(*call->session, expected);
    }

    void replyWithoutEmailGivesEmptyEmail()
    {
        // A fractional lifetime is accepted, and so is a user without an email. A user without an
        // id is rejected, as the failure table shows.
        m_stub->enqueue(StubResponse::json(200, tokenReply("new", 60.5, QJsonObject{{"id", "user-9"}})));
        const auto call = start([] { return SessionStore::tokenRequest("password", {{"email", "e"}, {"password", "p"}}); });
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QVERIFY(!call->error);
        QCOMPARE(call->session->userId, QStringLiteral("user-9"));
        QCOMPARE(call->session->email, QString());
        QVERIFY(!call->session->source);
    }

    void tokenRequestFailures_data()
    {
        QTest::addColumn<QString>("grant");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // Holds both error_description and msg, so its rows also show that the description wins
        // when it is text.
        const QByteArray described = R"({"error":"invalid_grant","error_description":"Invalid login credentials","msg":"other"})";
        const QByteArray textExpiry = QJsonDocument(tokenReply("new", "3600")).toJson();
        // The element inside is a valid reply; the array around it is what makes the body
        // unusable.
        const QByteArray array = QJsonDocument(QJsonArray{tokenReply("new")}).toJson();
        const QByteArray noUserId = QJsonDocument(tokenReply("new", 3600, QJsonObject{{"email", "e"}})).toJson();
        const QByteArray hugeExpiry = QJsonDocument(tokenReply("new", 1e300)).toJson();

        // The same 400 reply means different things per grant. A password attempt reports the
        // server's message, whereas a refused refresh token means that the user is no longer
        // signed in.
        QTest::newRow("password 400 error_description") << "password" << 400 << described << "signInFailed:Invalid login credentials";
        QTest::newRow("refresh 400 error_description") << "refresh_token" << 400 << described << "notSignedIn";
        // A description that is not text is passed over, and msg is used instead.
        QTest::newRow("password msg after non-text description") << "password" << 422 << QByteArray(R"({"error_description":5,"msg":"Too weak"})") << "signInFailed:Too weak";
        QTest::newRow("refresh 401") << "refresh_token" << 401 << QByteArray("{}") << "notSignedIn";
        QTest::newRow("refresh 499") << "refresh_token" << 499 << QByteArray("{}") << "notSignedIn";
        // 429 is in the 4xx range but only says "too many requests", so a refresh treats it like a
        // server failure and not as a sign-out, unlike 400, 401 and 499.
        QTest::newRow("refresh 429") << "refresh_token" << 429 << described << "badServerResponse";
        QTest::newRow("password 429") << "password" << 429 << QByteArray(R"({"msg":"Slow down"})") << "signInFailed:Slow down";
        QTest::newRow("refresh 503") << "refresh_token" << 503 << QByteArray("unavailable") << "badServerResponse";
        QTest::newRow("refresh 500 empty") << "refresh_token" << 500 << QByteArray() << "badServerResponse";
        // With no usable message in the body, a password attempt falls back to a fixed text.
        QTest::newRow("password 503") << "password" << 503 << QByteArray("unavailable") << "signInFailed:Sign-in failed.";
        // A 200 status is not enough: if the body cannot be used, a refresh reports a bad server
        // response, so that a broken reply does not look like a sign-out.
        QTest::newRow("refresh 200 expires_in text") << "refresh_token" << 200 << textExpiry << "badServerResponse";
        QTest::newRow("password 200 expires_in text") << "password" << 200 << textExpiry << "signInFailed:Sign-in failed.";
        QTest::newRow("refresh 200 expires_in out of range") << "refresh_token" << 200 << hugeExpiry << "badServerResponse";
        QTest::newRow("password 200 array") << "password" << 200 << array << "signInFailed:Sign-in failed.";
        QTest::newRow("refresh 200 array") << "refresh_token" << 200 << array << "badServerResponse";
        QTest::newRow("password 400 array") << "password" << 400 << QByteArray(R"([{"msg":"x"}])") << "signInFailed:Sign-in failed.";
        QTest::newRow("refresh 200 user without id") << "refresh_token" << 200 << noUserId << "badServerResponse";
        // A redirect is neither a success nor a refusal of the token, so it ends as a bad response
        // too.
        QTest::newRow("refresh 302") << "refresh_token" << 302 << QByteArray("{}") << "badServerResponse";
    }
    void tokenRequestFailures()
    {
        QFETCH(QString, grant);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        m_stub->enqueue(StubResponse::text(status, body).withHeader("Content-Type", "application/json"));
        QMap<QString, QString> map;
        if (grant == QLatin1String("password"))
            map = {{"email", "ana@example.com"}, {"password", kSecret + "pw"}};
        else
            map = {{"refresh_token", kSecret + "refresh-old"}};
        // tokenRequest just talks to the server and storing is left to its callers; the container
        // is here to show that no session file appears.
        TempContainer c;
        const auto call = start([grant, map] { return SessionStore::tokenRequest(grant, map); });
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QVERIFY(!call->session);
        QCOMPARE(describe(call->error), expected);
        // The request carried a prefixed secret in both cases, so this would catch an error text
        // that quotes the request.
        QVERIFY(!errorText(call->error).contains(kSecret));
        QVERIFY(!QFile::exists(c.file("session.json")));
    }

    void transportErrorIsThrownUnchanged()
    {
        // Every connection closes unanswered (the network layer may resend once on a new one).
        m_stub->setHandler([](const RecordedRequest &) { return std::optional(StubResponse::dropped()); });
        const auto call = start([] { return SessionStore::tokenRequest("refresh_token", {{"refresh_token", "r"}}); });
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QCOMPARE(describe(call->error), QStringLiteral("transport"));
    }

    // --- refresh rule ---

    void refreshRule_data()
    {
        QTest::addColumn<bool>("extension");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("webOwns");
        QTest::addColumn<double>("secondsLeft");
        QTest::addColumn<bool>("refreshed");
        // The app refreshes once 300 s or less remain. The first three rows close in on that
        // limit: 301 s and 300.001 s are left alone, 300 s is refreshed.
        QTest::newRow("app 301 s left") << false << "" << true << 301.0 << false;
        QTest::newRow("app 300 s left") << false << "" << true << 300.0 << true;
        QTest::newRow("app 300.001 s left") << false << "" << true << 300.001 << false;
        QTest::newRow("app expired") << false << "" << true << -5.0 << true;
        // While the page owns the refresh, a web session is returned as it is, even one that
        // expired 600 s ago.
        QTest::newRow("app web, page owns, 10 s") << false << "web" << true << 10.0 << false;
        QTest::newRow("app web, page owns, expired") << false << "web" << true << -600.0 << false;
        // Once the app owns the refresh, a web session follows the same 300 s rule as any other.
        QTest::newRow("app web, app owns, 10 s") << false << "web" << false << 10.0 << true;
        QTest::newRow("app web, app owns, 301 s") << false << "web" << false << 301.0 << false;
        // The source is compared case-sensitively, so "Web" is not a web session and page
        // ownership does not protect it.
        QTest::newRow("app other source, page owns") << false << "Web" << true << 10.0 << true;
        // An extension holds back until 120 s after expiry: at -119 s it still uses the old
        // session, at -120 s it refreshes.
        QTest::newRow("extension expired 119 s") << true << "" << true << -119.0 << false;
        QTest::newRow("extension expired 120 s") << true << "" << true << -120.0 << true;
        QTest::newRow("extension 10 s left") << true << "" << true << 10.0 << false;
        // Page ownership does not hold an extension back; its 120 s limit applies to web sessions
        // as well.
        QTest::newRow("extension web, page owns, expired 120 s") << true << "web" << true << -120.0 << true;
    }
    void refreshRule()
    {
        QFETCH(bool, extension);
        QFETCH(QString, source);
        QFETCH(bool, webOwns);
        QFETCH(double, secondsLeft);
        QFETCH(bool, refreshed);
        TempContainer c;
        FakeClock clock;
        clock.install();
        store().setAppExtensionForTesting(extension);
        store().setWebOwnsRefresh(webOwns);
        // An empty text in the table stands for a session without a source.
        const StoredSession stored = makeSession("old", secondsLeft,
                                                 source.isEmpty() ? std::nullopt : std::optional<QString>(source));
        store().saveSession(stored);
        // The rule is checked on its own first and then through validSession(), so a failure tells
        // whether the rule or its use is wrong.
        QCOMPARE(SessionStore::isRefreshDue(stored, clock.now(), extension, webOwns), refreshed);
        // Queued for every row, so that an unwanted refresh would be answered and then show up in
        // the request count.
        m_stub->enqueue(StubResponse::json(200, tokenReply("new")));

        const auto call = startValidSession();
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QVERIFY2(!call->error, qPrintable(describe(call->error)));
        if (!refreshed) {
            QCOMPARE(m_stub->requestCount(), 0);
            // Not refreshed does not mean still valid: the expired rows get their stored session
            // back without an error.
            QCOMPARE(*call->session, stored);
            return;
        }
        QCOMPARE(m_stub->requestCount(), 1);
        const RecordedRequest &r = m_stub->requests().first();
        QCOMPARE(r.query.queryItemValue("grant_type"), QStringLiteral("refresh_token"));
        QCOMPARE(r.json(), QJsonValue(QJsonObject{{"refresh_token", stored.refreshToken}}));
        QCOMPARE(call->session->refreshToken, kSecret + "refresh-new");
        QCOMPARE(call->session->expiresAt, clock.now().addSecs(3600));
        QCOMPARE(call->session->source, stored.source); // the refreshed session keeps its source
        // The new session must also be in the file, because the server has replaced the refresh
        // token and the old one may no longer work.
        QCOMPARE(store().loadSession(), *call->session);
        QVERIFY(!store().isRefreshing());
    }

    void pageOwnedWebSessionIsRefreshedOnceTheAppOwnsIt()
    {
        TempContainer c;
        FakeClock clock;
        clock.install();
        // 10 s is well inside the 300 s window, so ownership is the one thing that holds the
        // refresh back.
        const StoredSession stored = makeSession("old", 10, QStringLiteral("web"));
        store().saveSession(stored);
        m_stub->enqueue(StubResponse::json(200, tokenReply("new")));

        auto call = startValidSession();
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QCOMPARE(*call->session, stored);
        QCOMPARE(m_stub->requestCount(), 0);

        // Ownership is looked at on each call, so the same stored session becomes due without
        // being saved again.
        store().setWebOwnsRefresh(false);
        call = startValidSession();
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QVERIFY(!call->error);
        QCOMPARE(m_stub->requestCount(), 1);
        QCOMPARE(call->session->refreshToken, kSecret + "refresh-new");
        // A refresh by the app does not turn the session into one of its own; it is still a web
        // session afterwards.
        QCOMPARE(call->session->source, std::optional<QString>(QStringLiteral("web")));
    }

    // --- one refresh at a time ---

    void concurrentCallsShareOneRefresh_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected"); // empty for success
        QTest::newRow("success") << 200 << QString();
        QTest::newRow("transient refusal") << 503 << QStringLiteral("badServerResponse");
        QTest::newRow("definite refusal") << 400 << QStringLiteral("notSignedIn");
    }
    void concurrentCallsShareOneRefresh()
    {
        QFETCH(int, status);
        QFETCH(QString, expected);
        TempContainer c;
        // 100 s on the real clock is below the 300 s limit, so a refresh is due however slowly the
        // test runs.
        const StoredSession stored = makeSession("old", 100);
        store().saveSession(stored);
        const QByteArray before = readFile(c.file("session.json"));
        // The delayed reply keeps the first refresh in flight while the second call comes in.
        m_stub->enqueue(StubResponse::json(status, status == 200 ? tokenReply("new") : QJsonObject{}).after(200));

        const auto first = startValidSession();
        const auto second = startValidSession();
        // Can be checked without running the event loop, because start() has already run both
        // calls up to their first suspension.
        QVERIFY(store().isRefreshing());
        QTRY_VERIFY_WITH_TIMEOUT(first->done && second->done, 30000);
        // The second caller joined the refresh in flight. Two requests would have spent the same
        // refresh token twice.
        QCOMPARE(m_stub->requestCount(), 1);
        QVERIFY(!store().isRefreshing());
        if (expected.isEmpty()) {
            QVERIFY(!first->error && !second->error);
            QCOMPARE(first->session->refreshToken, kSecret + "refresh-new");
            QCOMPARE(*first->session, *second->session);
            return;
        }
        QCOMPARE(describe(first->error), expected);
        QCOMPARE(describe(second->error), expected);
        // A failed refresh leaves the file, and the next call tries again.
        QCOMPARE(readFile(c.file("session.json")), before);
        m_stub->enqueue(StubResponse::json(200, tokenReply("again")));
        const auto retry = startValidSession();
        QTRY_VERIFY_WITH_TIMEOUT(retry->done, 30000);
        // The shared attempt plus this retry. The failure was handed to the callers that were
        // waiting and is not kept for later ones.
        QCOMPARE(m_stub->requestCount(), 2);
        QCOMPARE(retry->session->refreshToken, kSecret + "refresh-again");
    }

    // --- the lock ---

    void refreshWaitsForTheLockWithoutBlocking()
    {
        TempContainer c;
        FakeClock clock;
        clock.install();
        store().saveSession(makeSession("old", 100));
        m_stub->enqueue(StubResponse::json(200, tokenReply("new")));
        // flock() locks belong to the opened file, not to the process, so a second open of the
        // same file conflicts even here. That lets the test play the part of another process.
        const int held = openSessionLockFile(c.path());
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX), 0);

        const auto call = startValidSession();
        // Each step lets one pending 100 ms wait run out; the lock is tried again, is still taken,
        // and the next wait begins.
        for (int i = 0; i < 3; ++i)
            clock.advance(100ms);
        // Still waiting, and this thread's loop kept running the fake clock meanwhile.
        QVERIFY(!call->done);
        QCOMPARE(m_stub->requestCount(), 0);
        // Four waits: one after the first attempt and one after each of the three retries.
        QCOMPARE(clock.requestedDelays(), (std::vector<Millis>(4, Millis(100))));

        ::flock(held, LOCK_UN);
        ::close(held);
        // Ends the fourth wait, and the retry that follows finds the lock free.
        clock.advance(100ms);
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QVERIFY2(!call->error, qPrintable(describe(call->error)));
        QCOMPARE(m_stub->requestCount(), 1);
        QCOMPARE(call->session->refreshToken, kSecret + "refresh-new");
        // The test has closed its own descriptor, so anything left would have been leaked by the
        // refresh.
        QCOMPARE(openLockDescriptors(), 0);
    }

    void cancellingTheLockWaitClosesTheDescriptor()
    {
        TempContainer c;
        FakeClock clock;
        clock.install();
        store().saveSession(makeSession("old", 100));
        const int held = openSessionLockFile(c.path());
        QCOMPARE(::flock(held, LOCK_EX), 0);

        CancellationSource cancel;
        // Calls the locked refresh directly, because validSession() is started without a
        // cancellation token in these tests.
        const auto call = start([t = cancel.token()] { return store().refreshLocked(t); });
        clock.advance(100ms);
        QVERIFY(!call->done);
        // One descriptor is held by the test, the other was opened by the waiting refresh.
        QCOMPARE(openLockDescriptors(), 2);
        // The clock is not advanced after this, so the wait has to end through the cancellation
        // itself and not through its next retry.
        cancel.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QCOMPARE(describe(call->error), QStringLiteral("cancelled"));
        // What remains is the test's own descriptor.
        QCOMPARE(openLockDescriptors(), 1);
        QCOMPARE(m_stub->requestCount(), 0);
        ::close(held);
    }

    void sessionRefreshedByAnotherProcessIsUsed()
    {
        TempContainer c;
        store().saveSession(makeSession("old", 100));
        const StoredSession fresh = makeSession("other-process", 3600);
        // Placed beside the container and not in it, so the signal file does not mix with the
        // session files.
        const QString go = c.path() + QStringLiteral("/../go");
        auto child = startChild(QStringLiteral("refreshmeanwhile"), {go, QString::fromUtf8(fresh.toJson())},
                                c.environment());
        // Once this line arrives, the child holds the lock, so the call below is bound to find it
        // taken.
        QCOMPARE(readChildLine(*child), QByteArray("locked"));

        const auto call = startValidSession();
        QTest::qWait(300); // a few retries while the other process holds the lock
        QVERIFY(!call->done);
        writeFile(go, "");
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QVERIFY2(!call->error, qPrintable(describe(call->error)));
        QCOMPARE(*call->session, fresh);
        // After getting the lock, the refresh has to read the file again. It finds a session with
        // about 3600 s left, which is not due, and uses it without a request. Working from the
        // session read before the wait would spend a token that is already replaced.
        QCOMPARE(m_stub->requestCount(), 0);
        // waitForFinished() returns false for a process that has already ended, hence the check of
        // the state first.
        if (child->state() != QProcess::NotRunning)
            QVERIFY(child->waitForFinished(5000));
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 0);
    }

    // --- deletion against a refresh in flight ---

    void signOutDuringARefreshStays_data()
    {
        QTest::addColumn<bool>("web");
        QTest::newRow("clearSession") << false;
        QTest::newRow("clearWebSession") << true;
    }
    void signOutDuringARefreshStays()
    {
        QFETCH(bool, web);
        TempContainer c;
        // Without this, the web row would not refresh at all, since the page would own its
        // session.
        store().setWebOwnsRefresh(false);
        store().saveSession(makeSession("old", 100, web ? std::optional<QString>("web") : std::nullopt));
        m_stub->enqueue(StubResponse::json(200, tokenReply("new")).after(300));

        const auto refresh = startValidSession();
        // The refresh must already be at the server when the deletion starts; otherwise the two
        // might simply run one after the other.
        QVERIFY(m_stub->waitForRequests(1, 30000));
        const auto cleared = web ? start([] { return store().clearWebSession(); })
                                 : start([] { return store().clearSession(); });
        QTRY_VERIFY_WITH_TIMEOUT(refresh->done && cleared->done, 30000);
        // The caller of the refresh still gets its session; signing out does not turn that call
        // into an error.
        QVERIFY(!refresh->error && !cleared->error);
        // The refresh saves its result when the reply arrives, so the deletion has to take effect
        // after that save, or the session would return.
        QVERIFY(!QFile::exists(c.file("session.json")));
        QVERIFY(!store().loadSession());
    }

    void clearWebSessionDeletesOnlyAWebSession_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("password session") << QString() << false;
        QTest::newRow("web") << "web" << true;
        QTest::newRow("other text") << "Web" << false;
    }
    void clearWebSessionDeletesOnlyAWebSession()
    {
        QFETCH(QString, source);
        QFETCH(bool, deleted);
        TempContainer c;
        // A null text stands for no source at all, which is how a password session is stored.
        store().saveSession(makeSession("a", 3600, source.isNull() ? std::nullopt : std::optional<QString>(source)));
        const auto call = start([] { return store().clearWebSession(); });
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QCOMPARE(QFile::exists(c.file("session.json")), !deleted);

        // clearSession() ignores the source. In the web row the file is already gone, and the call
        // must still finish.
        const auto all = start([] { return store().clearSession(); });
        QTRY_VERIFY_WITH_TIMEOUT(all->done, 30000);
        QVERIFY(!QFile::exists(c.file("session.json")));
    }

    // --- sign-in and comparison ---

    void signIn()
    {
        TempContainer c;
        // The refusal comes first, while no session file exists, so the check below shows that a
        // failed sign-in writes nothing.
        m_stub->enqueue(StubResponse::json(400, QJsonObject{{"error_description", "Invalid login credentials"}}));
        auto call = start([] { return store().signIn("ana@example.com", kSecret + "pw"); });
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QCOMPARE(describe(call->error), QStringLiteral("signInFailed:Invalid login credentials"));
        QVERIFY(!QFile::exists(c.file("session.json")));

        m_stub->enqueue(StubResponse::json(200, tokenReply("signed-in")));
        call = start([] { return store().signIn("ana@example.com", kSecret + "pw"); });
        QTRY_VERIFY_WITH_TIMEOUT(call->done, 30000);
        QVERIFY(!call->error);
        // The stub has recorded both attempts; the last one belongs to this sign-in.
        QCOMPARE(m_stub->requests().last().json(),
                 QJsonValue(QJsonObject{{"email", "ana@example.com"}, {"password", kSecret + "pw"}}));
        QCOMPARE(call->session->refreshToken, kSecret + "refresh-signed-in");
        QVERIFY(!call->session->source);
        QCOMPARE(store().loadSession(), *call->session);
    }

    void compareWithStored_data()
    {
        QTest::addColumn<bool>("hasStored");
        QTest::addColumn<QString>("pageRefresh");
        QTest::addColumn<QString>("pageUser");
        QTest::addColumn<int>("pageExpiryOffset"); // seconds relative to the stored expiry
        QTest::addColumn<SessionComparison>("expected");
        QTest::newRow("nothing stored") << false << "p" << "user-1" << 0 << SessionComparison::adopt;
        // Equal refresh tokens settle the matter before anything else is compared: this row
        // differs in expiry, and the next one in user as well.
        QTest::newRow("equal refresh tokens, later expiry") << true << "stored" << "user-1" << 500 << SessionComparison::same;
        QTest::newRow("equal refresh tokens, other user") << true << "stored" << "user-2" << -500 << SessionComparison::same;
        // For the same user, the page's session is adopted when it expires later than the stored
        // one, if only by a second. An equal expiry keeps the stored session.
        QTest::newRow("same user, later") << true << "p" << "user-1" << 1 << SessionComparison::adopt;
        QTest::newRow("same user, equal expiry") << true << "p" << "user-1" << 0 << SessionComparison::storedNewer;
        QTest::newRow("same user, earlier") << true << "p" << "user-1" << -1 << SessionComparison::storedNewer;
        // Expiry is not weighed between different users: the page's session is adopted although it
        // ends 500 s earlier.
        QTest::newRow("another user, earlier") << true << "p" << "user-2" << -500 << SessionComparison::adopt;
    }
    void compareWithStored()
    {
        QFETCH(bool, hasStored);
        QFETCH(QString, pageRefresh);
        QFETCH(QString, pageUser);
        QFETCH(int, pageExpiryOffset);
        QFETCH(SessionComparison, expected);
        TempContainer c;
        FakeClock clock;
        clock.install();
        // Both sessions count from the same frozen instant. With an offset of 0 they expire at
        // exactly the same time, which a running clock could not guarantee.
        const StoredSession stored = makeSession("stored", 1000);
        if (hasStored)
            store().saveSession(stored);
        // The page's session is marked as web while the stored one has no source, so the "same"
        // rows also show that the source plays no part.
        StoredSession page = makeSession(pageRefresh, 1000 + pageExpiryOffset, QStringLiteral("web"), pageUser);
        QCOMPARE(store().compareWithStored(page), expected);
    }
};

VT_TEST_MAIN(TestSessionStore)
#include "tst_sessionstore.moc"
