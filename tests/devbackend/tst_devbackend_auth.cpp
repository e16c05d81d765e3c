// Token service, request envelope, REST and RPC, restart, and what the log may show.
#include "tests/devbackend/BackendHarness.h"
#include "devbackend/Jwt.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

using namespace vt;
using namespace vt::test;

namespace {

// Decodes the middle part of the token without checking its signature, which lets tests both
// inspect claims and reuse them as a template for tokens signed with another secret. Input without
// exactly three dot-separated parts gives an empty object.
QJsonObject claimsOf(const QByteArray &jwt)
{
    const QList<QByteArray> parts = jwt.split('.');
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding)).object();
}

// Returns the whole session object, so the caller gets the refresh token as well, where signIn()
// keeps just the access token. A refused sign-in gives an object in which both read as empty
// strings.
QJsonObject passwordSession(BackendHarness &h, const QString &email = QStringLiteral("demo@vantrel.test"))
{
    return h.token(QStringLiteral("password"), {{QStringLiteral("email"), email}, {QStringLiteral("password"), BackendHarness::password()}})
        .json();
}

Reply logout(BackendHarness &h, const QByteArray &access, const QString &scope)
{
    QUrl url = h.api(QStringLiteral("auth/v1/logout"));
    // An empty scope sends no scope parameter at all instead of an empty one, which is how the
    // tests reach the server's default.
    if (!scope.isEmpty())
        url.setQuery(QStringLiteral("scope=") + scope);
    return h.request("POST", url, {{"apikey", h.key()}, {"Authorization", "Bearer " + access}});
}

// A Qt message handler is a plain function without a context pointer, so what it captures has to
// live at namespace scope. The mutex guards logLines because messages may come from any thread.
QMutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void captureLog(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    {
        // The lock covers the append alone. The previous handler runs after it is released, so a
        // slow handler does not hold up other threads that want to log.
        QMutexLocker lock(&logMutex);
        logLines << msg;
    }
    if (previousHandler)
        previousHandler(type, ctx, msg);
}

} // namespace

// Apart from the test that launches the executable, each test builds its own BackendHarness, with
// its own data folder and ports, so users, sessions and faults do not carry over between tests.
// Time-dependent behaviour is driven by advancing m_clock instead of sleeping, and expectations
// are written as offsets from its now().
class TstDevBackendAuth : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Qt Test calls init() before each test function and again for each data row, so seconds
        // advanced in one case do not shift the next. The clock is installed before the test body
        // creates a backend.
        m_clock = std::make_unique<FakeClock>(RealClock().now());
        m_clock->install();
    }
    void cleanup() { m_clock.reset(); }

    void passwordGrantAnswersWhatTheClientReads()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const Reply r = h.token(QStringLiteral("password"),
                                {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                 {QStringLiteral("password"), BackendHarness::password()}});
        QCOMPARE(r.status, 200);
        const QJsonObject o = r.json();
        QVERIFY(o.value(QLatin1String("access_token")).isString());
        QVERIFY(o.value(QLatin1String("refresh_token")).isString());
        QCOMPARE(o.value(QLatin1String("expires_in")).toInt(), 3600);
        const QJsonObject user = o.value(QLatin1String("user")).toObject();
        QVERIFY(!user.value(QLatin1String("id")).toString().isEmpty());
        QCOMPARE(user.value(QLatin1String("email")).toString(), QStringLiteral("demo@vantrel.test"));
        // The claims are read back from the token to tie it to the answer around it: sub has to be
        // the same id as in the user object, not merely some id.
        const QJsonObject claims = claimsOf(o.value(QLatin1String("access_token")).toString().toUtf8());
        QCOMPARE(claims.value(QLatin1String("sub")).toString(), user.value(QLatin1String("id")).toString());
        QCOMPARE(claims.value(QLatin1String("email")).toString(), QStringLiteral("demo@vantrel.test"));
        // An exact comparison works because the test does not advance the clock between sign-in
        // and this line. JSON numbers are doubles, which hold a count of seconds without loss.
        QCOMPARE(qint64(claims.value(QLatin1String("exp")).toDouble()), m_clock->now().toSecsSinceEpoch() + 3600);
    }

    // An empty description marks the row whose answer has no error_description to compare. A wrong
    // password and an unknown user expect the same status, text and code, so the answer does not
    // tell a caller which addresses have an account.
    void tokenRefusals_data()
    {
        QTest::addColumn<QString>("grant");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("errorCode");
        const QByteArray wrong = R"({"email":"demo@vantrel.test","password":"nope"})";
        QTest::newRow("wrong password") << "password" << wrong << true << 400 << "Invalid login credentials" << "invalid_credentials";
        QTest::newRow("unknown user") << "password" << QByteArray(R"({"email":"x@y.z","password":"a"})") << true << 400
                                      << "Invalid login credentials" << "invalid_credentials";
        QTest::newRow("no password") << "password" << QByteArray(R"({"email":"demo@vantrel.test"})") << true << 400
                                     << "Missing email or password" << "validation_failed";
        QTest::newRow("unknown refresh token") << "refresh_token" << QByteArray(R"({"refresh_token":"abc"})") << true << 400
                                               << "Invalid Refresh Token: Refresh Token Not Found" << "refresh_token_not_found";
        QTest::newRow("no apikey") << "password" << wrong << false << 401 << "" << "";
        QTest::newRow("other grant") << "client_credentials" << QByteArray("{}") << true << 400 << "Unsupported grant type"
                                     << "validation_failed";
    }
    void tokenRefusals()
    {
        QFETCH(QString, grant);
        QFETCH(QByteArray, body);
        QFETCH(bool, withKey);
        QFETCH(int, status);
        QFETCH(QString, description);
        QFETCH(QString, errorCode);
        BackendHarness h;
        QVERIFY(h.start());
        // The request is put together by hand because BackendHarness::token() sends the apikey in
        // every call, and one row needs it left out.
        QUrl url = h.api(QStringLiteral("auth/v1/token"));
        url.setQuery(QStringLiteral("grant_type=") + grant);
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        if (withKey)
            headers.append({"apikey", h.key()});
        const Reply r = h.request("POST", url, headers, body);
        QCOMPARE(r.status, status);
        // Token errors repeat their text in error_description and msg, and both are compared. The
        // row without an apikey is refused in a shorter form, for which a msg string is enough.
        if (!description.isEmpty())
            QCOMPARE(r.json().value(QLatin1String("error_description")).toString(), description);
        else
            QVERIFY(r.json().value(QLatin1String("msg")).isString());
        if (!errorCode.isEmpty()) {
            QCOMPARE(r.json().value(QLatin1String("error_code")).toString(), errorCode);
            QCOMPARE(r.json().value(QLatin1String("msg")).toString(), description);
        }
    }

    // On the fake clock, r1 is spent at 0 s, offered again at 5 s and answered with r2 once more,
    // then offered at 5 + 6 = 11 s and refused. The reuse window therefore has to cover 5 s and
    // end before 11 s; changing its length beyond that means changing these steps.
    void refreshRotatesWithAShortReuseWindow()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QJsonObject first = h.token(QStringLiteral("password"),
                                          {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                           {QStringLiteral("password"), BackendHarness::password()}}).json();
        const QString r1 = first.value(QLatin1String("refresh_token")).toString();
        const Reply a = h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), r1}});
        QCOMPARE(a.status, 200);
        const QString r2 = a.json().value(QLatin1String("refresh_token")).toString();
        // Without this check, a backend that handed the same token back each time would also pass
        // the comparison with r2 below.
        QVERIFY(r2 != r1);
        // A second holder of the same token, a moment later: the same successor.
        m_clock->advanceSeconds(5);
        const Reply b = h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), r1}});
        QCOMPARE(b.status, 200);
        QCOMPARE(b.json().value(QLatin1String("refresh_token")).toString(), r2);
        QVERIFY(b.json().value(QLatin1String("access_token")).isString());
        // Past the window the spent token is refused; its successor still works.
        m_clock->advanceSeconds(6);
        const Reply c = h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), r1}});
        QCOMPARE(c.status, 400);
        QCOMPARE(c.json().value(QLatin1String("error_description")).toString(),
                 QStringLiteral("Invalid Refresh Token: Already Used"));
        QCOMPARE(c.json().value(QLatin1String("error_code")).toString(), QStringLiteral("refresh_token_already_used"));
        // This is the first use of r2. It shows that offering the spent r1 too late did not end
        // the session that r2 belongs to.
        QCOMPARE(h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), r2}}).status, 200);
    }

    // A sign-out inside the reuse window of a rotation: neither token buys a session, and the
    // access token is refused by every authenticated route, well signed and unexpired as it is.
    void signOutEndsTheSessionInsideTheReuseWindow()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        const QString r1 = passwordSession(h).value(QLatin1String("refresh_token")).toString();
        const QJsonObject rotated = h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), r1}}).json();
        const QByteArray access = rotated.value(QLatin1String("access_token")).toString().toUtf8();
        const QString r2 = rotated.value(QLatin1String("refresh_token")).toString();
        // The viewer signs in before the logout, so this session already exists when the global
        // sign-out runs and its survival means something.
        const QByteArray other = h.signIn(QStringLiteral("viewer@vantrel.test"));
        m_clock->advanceSeconds(1);
        QCOMPARE(logout(h, access, QString()).status, 204);
        m_clock->advanceSeconds(1);
        // Only 2 s have passed since the rotation, a time at which r1 would still have been
        // exchanged for r2. The expected code is refresh_token_not_found and not
        // refresh_token_already_used, so the refusal comes from the ended session and not from the
        // token's age.
        for (const QString &spent : {r1, r2}) {
            const Reply r = h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), spent}});
            QCOMPARE(r.status, 400);
            QCOMPARE(r.json().value(QLatin1String("error_code")).toString(), QStringLiteral("refresh_token_not_found"));
        }
        // One ended session is reported in three ways: the user route answers 403 with
        // session_not_found, the sync function 401, and the REST route 401 with a PGRST303 object.
        // Clients that read these have to recognise each form.
        const Reply user = h.request("GET", h.api(QStringLiteral("auth/v1/user")), {{"apikey", h.key()}, {"Authorization", "Bearer " + access}});
        QCOMPARE(user.status, 403);
        QCOMPARE(user.json().value(QLatin1String("error_code")).toString(), QStringLiteral("session_not_found"));
        QCOMPARE(h.sync(access, QStringLiteral("whoami"), org).status, 401);
        const Reply roles = h.request("GET", h.api(QStringLiteral("rest/v1/user_roles")), {{"apikey", h.key()}, {"Authorization", "Bearer " + access}});
        QCOMPARE(roles.status, 401);
        QCOMPARE(roles.json().value(QLatin1String("code")).toString(), QStringLiteral("PGRST303"));
        QCOMPARE(logout(h, access, QString()).status, 403); // nothing left to end
        // Another user's session is untouched; a fresh sign-in works.
        QCOMPARE(h.sync(other, QStringLiteral("whoami"), org).status, 200);
        QCOMPARE(h.sync(h.signIn(), QStringLiteral("whoami"), org).status, 200);
    }

    // One row per scope, with the survivors listed in the order in which the test signs in. For
    // "local" the list false, true, true means that just the session asking to sign out ends;
    // "others" is its mirror image for the same user.
    void signOutScopes_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QList<bool>>("alive"); // sessions a (signs out), b, and the viewer's
        QTest::newRow("default is global") << QString() << QList<bool>{false, false, true};
        QTest::newRow("global") << "global" << QList<bool>{false, false, true};
        QTest::newRow("local") << "local" << QList<bool>{false, true, true};
        QTest::newRow("others") << "others" << QList<bool>{true, false, true};
    }
    void signOutScopes()
    {
        QFETCH(QString, scope);
        QFETCH(QList<bool>, alive);
        BackendHarness h;
        QVERIFY(h.start());
        // Braced initialisers are evaluated from left to right, so tokens[i] matches alive[i]. The
        // first two are separate sessions of the same user, which is what tells "local" and
        // "others" apart from "global".
        const QList<QByteArray> tokens{h.signIn(), h.signIn(), h.signIn(QStringLiteral("viewer@vantrel.test"))};
        QCOMPARE(logout(h, tokens[0], scope).status, 204);
        for (int i = 0; i < tokens.size(); ++i) {
            const Reply r = h.request("GET", h.api(QStringLiteral("auth/v1/user")), {{"apikey", h.key()}, {"Authorization", "Bearer " + tokens[i]}});
            QCOMPARE(r.status == 200, alive[i]);
        }
        // A fresh sign-in is needed here: tokens[0] is already dead in three of the four rows, and
        // a logout with a dead token is answered 403 before the unknown scope could be seen as the
        // cause.
        QCOMPARE(logout(h, h.signIn(), QStringLiteral("everything")).status, 400);
    }

    void restRefusalsArePostgrestObjects_data()
    {
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QString>("code");
        QTest::newRow("no apikey") << "nokey" << "PGRST302";
        QTest::newRow("no bearer") << "none" << "PGRST302";
        QTest::newRow("bad signature") << "forged" << "PGRST301";
        QTest::newRow("expired") << "expired" << "PGRST303";
    }
    void restRefusalsArePostgrestObjects()
    {
        QFETCH(QString, auth);
        QFETCH(QString, code);
        // The secret is fixed so that the expired row can sign with the key the server verifies
        // with. Its signature is then good and the exp claim is the one thing wrong with it.
        BackendHarness h([](devbackend::BackendConfig &c) { c.jwtSecret = "auth-test-secret-0123456789abcdef0123"; });
        QVERIFY(h.start());
        QJsonObject claims = claimsOf(h.signIn());
        QList<QPair<QByteArray, QByteArray>> headers{{"apikey", h.key()}};
        if (auth == QLatin1String("nokey"))
            headers.clear();
        // The row without an apikey still carries a badly signed bearer, yet it expects PGRST302
        // and not PGRST301. That pins the order of the checks: the apikey is looked at before the
        // signature.
        if (auth == QLatin1String("forged") || auth == QLatin1String("nokey"))
            headers.append({"Authorization", "Bearer " + devbackend::signJwt(claims, "not our secret")});
        if (auth == QLatin1String("expired")) {
            // One minute in the past has to lie beyond the backend's configured leeway, or the
            // token would still be accepted.
            claims.insert(QStringLiteral("exp"), m_clock->now().toSecsSinceEpoch() - 60);
            headers.append({"Authorization", "Bearer " + devbackend::signJwt(claims, h.config().jwtSecret)});
        }
        // A table read and a function call are both tried with the same headers, so the two kinds
        // of route have to refuse alike.
        for (const QString &path : {QStringLiteral("rest/v1/user_roles"), QStringLiteral("rest/v1/rpc/get_file_storage_summary_v2")}) {
            const Reply r = h.request(path.contains(QLatin1String("rpc")) ? "POST" : "GET", h.api(path), headers, "{}");
            QCOMPARE(r.status, 401);
            // QJsonObject::keys() returns the names sorted, so this demands exactly these four
            // keys. A missing details or hint fails as surely as an extra field.
            QCOMPARE(r.json().keys(), (QStringList{"code", "details", "hint", "message"}));
            QCOMPARE(r.json().value(QLatin1String("code")).toString(), code);
            QVERIFY(!r.json().value(QLatin1String("message")).toString().isEmpty());
        }
    }

    void restQuerySurface_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("extra"); // "Name: value" header, or empty
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<QString>("result"); // the roles in order, or the error code
        QTest::newRow("plain") << "select=role" << QByteArray() << 200 << QByteArray("0-1/*") << "owner,member";
        QTest::newRow("order desc") << "select=role&order=role.desc" << QByteArray() << 200 << QByteArray("0-1/*") << "owner,member";
        // Sorting by the organization's name reverses the pair: Harbor Research comes before
        // Northwind Studio, and the user is a member of the first and owner of the second, which
        // gives member,owner.
        QTest::newRow("order by embedded name") << "select=role,organizations(name)&order=organizations(name).asc" << QByteArray()
                                                << 200 << QByteArray("0-1/*") << "member,owner";
        // Sorted by role the rows are member, owner. Skipping one leaves owner at index 1, hence
        // 1-1. The next row asks for the same through a Range header whose end, 5, lies past the
        // last row, and the answer is cut to what exists.
        QTest::newRow("offset") << "select=role&order=role&offset=1" << QByteArray() << 200 << QByteArray("1-1/*") << "owner";
        QTest::newRow("range header") << "select=role&order=role" << QByteArray("Range: 1-5") << 200 << QByteArray("1-1/*") << "owner";
        QTest::newRow("counted, whole") << "select=role" << QByteArray("Prefer: count=exact") << 200 << QByteArray("0-1/2")
                                        << "owner,member";
        // Once a count is requested, the status depends on it: one row of two is partial and gives
        // 206, while both rows, or none out of none, give 200. An offset of 3 into two rows lies
        // outside the result and gives 416.
        QTest::newRow("counted, part") << "select=role&limit=1" << QByteArray("Prefer: count=exact") << 206 << QByteArray("0-0/2")
                                       << "owner";
        QTest::newRow("counted, nothing") << "select=role&role=eq.admin" << QByteArray("Prefer: count=exact") << 200
                                          << QByteArray("*/0") << "";
        QTest::newRow("counted, past the end") << "select=role&offset=3" << QByteArray("Prefer: count=exact") << 416
                                               << QByteArray() << "PGRST103";
        QTest::newRow("filter in") << "select=role&role=in.(member,viewer)" << QByteArray() << 200 << QByteArray("0-0/*") << "member";
        QTest::newRow("single") << "select=role&role=neq.member" << QByteArray("Accept: application/vnd.pgrst.object+json") << 200
                                << QByteArray("0-0/*") << "owner";
        // The object media type asks for one bare object, which works when exactly one row
        // matches. Two rows and no rows are both refused with 406, so the client has to narrow the
        // filter itself.
        QTest::newRow("single of two") << "select=role" << QByteArray("Accept: application/vnd.pgrst.object+json") << 406
                                       << QByteArray() << "PGRST116";
        QTest::newRow("single of none") << "select=role&role=eq.admin" << QByteArray("Accept: application/vnd.pgrst.object+json")
                                        << 406 << QByteArray() << "PGRST116";
        // Queries that cannot be parsed share PGRST100. A well-formed query that names a missing
        // column or relation gets a code of its own, 42703 or PGRST200.
        QTest::newRow("unbalanced open") << "select=organization_id,organizations(name" << QByteArray() << 400 << QByteArray() << "PGRST100";
        QTest::newRow("unbalanced close") << "select=organization_id),role" << QByteArray() << 400 << QByteArray() << "PGRST100";
        QTest::newRow("empty field") << "select=role,,user_id" << QByteArray() << 400 << QByteArray() << "PGRST100";
        QTest::newRow("unknown column") << "select=password" << QByteArray() << 400 << QByteArray() << "42703";
        QTest::newRow("unknown relation") << "select=role,users(email)" << QByteArray() << 400 << QByteArray() << "PGRST200";
        QTest::newRow("bad limit") << "select=role&limit=many" << QByteArray() << 400 << QByteArray() << "PGRST100";
        QTest::newRow("bad order") << "select=role&order=role.sideways" << QByteArray() << 400 << QByteArray() << "PGRST100";
        QTest::newRow("unknown operator") << "select=role&role=like.own*" << QByteArray() << 400 << QByteArray() << "PGRST100";
    }
    void restQuerySurface()
    {
        QFETCH(QString, query);
        QFETCH(QByteArray, extra);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(QString, result);
        BackendHarness h;
        QVERIFY(h.start());
        QUrl url = h.api(QStringLiteral("rest/v1/user_roles"));
        url.setQuery(query);
        QList<QPair<QByteArray, QByteArray>> headers{{"apikey", h.key()}, {"Authorization", "Bearer " + h.signIn()}};
        // Splits at the first colon and trims the value, so "Range: 1-5" becomes the pair Range
        // and 1-5.
        if (!extra.isEmpty())
            headers.append({extra.left(extra.indexOf(':')), extra.mid(extra.indexOf(':') + 1).trimmed()});
        const Reply r = h.request("GET", url, headers);
        QCOMPARE(r.status, status);
        // An absent header reads as an empty byte array, so the error rows with an empty
        // expectation also check that no range is sent.
        QCOMPARE(r.header("Content-Range"), contentRange);
        if (status >= 400) {
            QCOMPARE(r.json().value(QLatin1String("code")).toString(), result);
            QVERIFY(!r.json().value(QLatin1String("message")).toString().isEmpty());
            return;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(r.body);
        QStringList roles;
        // The single-row form is an object and not an array. Wrapping it lets one loop collect the
        // roles for both forms.
        for (const QJsonValue &row : doc.isObject() ? QJsonArray{doc.object()} : doc.array())
            roles << row.toObject().value(QLatin1String("role")).toString();
        QCOMPARE(roles.join(QLatin1Char(',')), result);
        // Ties the form to the request: rows with an Accept header have to answer with an object,
        // all other successful rows with an array.
        QCOMPARE(doc.isObject(), extra.startsWith("Accept"));
    }

    // HEAD answers the headers of the read without its body, so the next answer on the same
    // connection starts where it should.
    void restHeadThenGetOnOneConnection()
    {
        BackendHarness h;
        QVERIFY(h.start());
        // Both requests share this text and differ just in the method put before it, so the server
        // has the same read to answer twice. The blank line at the end completes the request,
        // which has no body.
        const QByteArray request = " /rest/v1/user_roles?select=organization_id HTTP/1.1\r\nHost: localhost\r\napikey: " + h.key()
                                 + "\r\nAuthorization: Bearer " + h.signIn() + "\r\nPrefer: count=exact\r\n\r\n";
        RawConnection c(h);
        QVERIFY(c.connected());
        c.send("HEAD" + request);
        // The body is left out of the calculation because a HEAD answer may announce a
        // Content-Length without sending those bytes; counting them would wait until the timeout.
        QVERIFY(c.waitFor([](const QByteArray &in) { return RawConnection::answerEnd(in, 0, false) > 0; }));
        const qsizetype headEnd = RawConnection::answerEnd(c.received(), 0, false);
        QVERIFY(c.received().startsWith("HTTP/1.1 200"));
        QVERIFY(c.received().left(headEnd).contains("Content-Range: 0-1/2"));
        c.send("GET" + request);
        // Waits for the second answer in full, head and body. The search starts at headEnd because
        // the first answer is still in the buffer and would match again.
        QVERIFY(c.waitFor([&](const QByteArray &in) {
            const qsizetype next = in.indexOf("HTTP/1.1 ", headEnd);
            return next >= 0 && RawConnection::answerEnd(in, next) > 0;
        }));
        // The cut is made where the first head ended, not where the next status line was found.
        // Any body bytes wrongly sent after the HEAD answer would stand in front of that line and
        // fail the startsWith check.
        const QByteArray get = c.received().mid(headEnd);
        QVERIFY2(get.startsWith("HTTP/1.1 200"), get.left(60).constData());
        QCOMPARE(QJsonDocument::fromJson(get.mid(get.indexOf("\r\n\r\n") + 4)).array().size(), 2);
    }

    // The token lives 3600 s and the leeway adds 30, so acceptance should end around 3630 s. The
    // probes at 3620 s and 3640 s lie 10 s to either side, which tests the leeway without fixing
    // the behaviour at the exact boundary.
    void accessTokenExpiryAndLeeway()
    {
        BackendHarness h([](devbackend::BackendConfig &c) { c.jwtLeewaySeconds = 30; });
        QVERIFY(h.start());
        const QByteArray token = h.signIn();
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 200);
        m_clock->advanceSeconds(3600 + 20); // expired, inside the leeway
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 200);
        m_clock->advanceSeconds(20);
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 401);
        // A token signed with another secret is no token at all.
        QJsonObject forged = claimsOf(token);
        // The expiry is moved 600 s ahead because the copied claims have run out by now. With a
        // live exp and the original session, the signature is left as the reason for the 401.
        forged.insert(QStringLiteral("exp"), m_clock->now().toSecsSinceEpoch() + 600);
        QCOMPARE(h.sync(devbackend::signJwt(forged, "another secret"), QStringLiteral("whoami"), org).status, 401);
    }

    // Each row names one change to a call that would otherwise succeed, so its status and code can
    // be put down to that change. A foreign organization and one that does not exist get the same
    // not_member answer, which keeps a caller from finding out which ids are in use.
    void envelopeChecks_data()
    {
        QTest::addColumn<QString>("breakage");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("no apikey") << "apikey" << 401 << "invalid_apikey";
        QTest::newRow("no bearer") << "bearer" << 401 << "not_signed_in";
        QTest::newRow("not a member") << "member" << 403 << "not_member";
        QTest::newRow("unknown organization") << "org" << 403 << "not_member";
        QTest::newRow("no organization") << "noorg" << 400 << "organization_id_required";
        QTest::newRow("no action") << "noaction" << 400 << "action_required";
        QTest::newRow("unknown action") << "action" << 400 << "unknown_action";
        QTest::newRow("body not an object") << "body" << 400 << "arguments_invalid";
        QTest::newRow("files not enabled") << "disabled" << 403 << "not_enabled";
        QTest::newRow("old app") << "old" << 426 << "app_update_required";
        QTest::newRow("tier: other action") << "tier" << 400 << "unknown_action";
    }
    void envelopeChecks()
    {
        QFETCH(QString, breakage);
        QFETCH(int, status);
        QFETCH(QString, code);
        BackendHarness h([](devbackend::BackendConfig &c) { c.minAppVersion = QStringLiteral("1.2"); });
        QVERIFY(h.start());
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        QByteArray token = h.signIn();
        QJsonObject body{{QStringLiteral("action"), QStringLiteral("whoami")}, {QStringLiteral("organization_id"), org}};
        // The branches below address this list by position: 1 is the apikey and 3 the app version.
        // Authorization is appended after them, so adding a header in front would make the rows
        // break the wrong field. Version 1.2.1 passes the minimum of 1.2.
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}, {"apikey", h.key()},
                                                     {"x-device-id", "D"}, {"x-app-version", "1.2.1"}};
        QString path = QStringLiteral("functions/v1/org-files-sync-v1");
        QByteArray raw;
        if (breakage == QLatin1String("apikey"))
            headers.removeAt(1);
        if (breakage != QLatin1String("bearer"))
            headers.append({"Authorization", "Bearer " + (breakage == QLatin1String("member") ? h.signIn(QStringLiteral("viewer@vantrel.test")) : token)});
        // This row needs two changes together: the viewer's token, chosen just above, and an
        // organization in which the viewer has no role.
        if (breakage == QLatin1String("member"))
            body.insert(QStringLiteral("organization_id"), h.orgId(QStringLiteral("Harbor Research")));
        if (breakage == QLatin1String("org"))
            body.insert(QStringLiteral("organization_id"), QStringLiteral("00000000-0000-0000-0000-000000000000"));
        if (breakage == QLatin1String("noorg"))
            body.remove(QStringLiteral("organization_id"));
        if (breakage == QLatin1String("noaction"))
            body.remove(QStringLiteral("action"));
        if (breakage == QLatin1String("action"))
            body.insert(QStringLiteral("action"), QStringLiteral("make_coffee"));
        // An array is valid JSON, so this reaches the check on the body's shape and not the
        // parser's. A non-empty raw replaces the assembled body when the request is sent.
        if (breakage == QLatin1String("body"))
            raw = "[1,2]";
        // Changes the organization on the running backend through the control route. The harness
        // belongs to this row alone, so the state needs no undoing.
        if (breakage == QLatin1String("disabled"))
            h.control(QStringLiteral("set_org"), {{QStringLiteral("organization_id"), org}, {QStringLiteral("files_state"), QStringLiteral("not_enabled")}});
        if (breakage == QLatin1String("old"))
            headers[3].second = "1.1.9";
        // The body still asks for whoami, which the sync function knows. The tier function has to
        // refuse it, which shows that the two accept different actions.
        if (breakage == QLatin1String("tier"))
            path = QStringLiteral("functions/v1/org-files-tier-v1");
        const Reply r = h.request("POST", h.api(path), headers, raw.isEmpty() ? QJsonDocument(body).toJson() : raw);
        QCOMPARE(r.status, status);
        QCOMPARE(r.error(), code);
    }

    // With a minimum of 2.0, an equal version passes and 1.10 is told to update. An empty version
    // passes at first, until the control call turns allow_empty_app_version off; that takes effect
    // on the running backend, without a restart and with the same access token.
    void appVersionRules()
    {
        BackendHarness h([](devbackend::BackendConfig &c) { c.minAppVersion = QStringLiteral("2.0"); });
        QVERIFY(h.start());
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        const QByteArray token = h.signIn();
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org, {}, "D", false, "").status, 200); // development build
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org, {}, "D", false, "2.0").status, 200);
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org, {}, "D", false, "1.10").status, 426);
        h.control(QStringLiteral("set_config"), {{QStringLiteral("allow_empty_app_version"), false}});
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org, {}, "D", false, "").status, 426);
    }

    void trackIsAcceptedWhateverTheFilesState()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        h.control(QStringLiteral("set_org"), {{QStringLiteral("organization_id"), org}, {QStringLiteral("files_state"), QStringLiteral("rollout_off")}});
        const QByteArray token = h.signIn();
        // Confirms that the switched-off state is really in force. Without this, the accepted
        // track call below would prove nothing.
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).error(), QStringLiteral("rollout_off"));
        const QJsonObject event{{QStringLiteral("event"), QStringLiteral("setup_shown")},
                                {QStringLiteral("occurred_at"), QStringLiteral("2026-12-20T13:44:33Z")},
                                {QStringLiteral("details"), QJsonObject{{QStringLiteral("signed_in"), true}}}};
        // The same event is sent twice in one call and both copies are expected in the store, so
        // the backend is not to drop duplicates.
        const Reply ok = h.sync(token, QStringLiteral("track"), org,
                                {{QStringLiteral("events"), QJsonArray{event, event}},
                                 {QStringLiteral("device_name"), QStringLiteral("Studio Mac")},
                                 {QStringLiteral("app_version"), QStringLiteral("1.0")},
                                 {QStringLiteral("os_version"), QStringLiteral("Version 15.1 (Build 24B83)")}},
                                "DEV-T");
        QCOMPARE(ok.status, 200);
        QCOMPARE(h.sync(token, QStringLiteral("track"), org, {{QStringLiteral("events"), QStringLiteral("nope")}}).status, 400);
        // Read after the malformed call as well, so a count of two also shows that the refused
        // request stored nothing.
        const QJsonArray stored = h.control(QStringLiteral("track_events")).value(QLatin1String("events")).toArray();
        QCOMPARE(stored.size(), 2);
        const QJsonObject first = stored[0].toObject();
        // The event comes back as a whole object equal to the one sent, nested details included.
        // The device id was taken from the request header, while the device name and system
        // version came from the body.
        QCOMPARE(first.value(QLatin1String("event")).toObject(), event);
        QCOMPARE(first.value(QLatin1String("device_id")).toString(), QStringLiteral("DEV-T"));
        QCOMPARE(first.value(QLatin1String("device_name")).toString(), QStringLiteral("Studio Mac"));
        QCOMPARE(first.value(QLatin1String("os_version")).toString(), QStringLiteral("Version 15.1 (Build 24B83)"));
    }

    void organizationListAndStorageSummary()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QByteArray token = h.signIn();
        // The client's percent-encoded select, and no user filter: the token decides the rows.
        QUrl url = h.api(QStringLiteral("rest/v1/user_roles"));
        url.setQuery(QStringLiteral("select=organization_id%2Corganizations%28name%29"));
        const Reply r = h.request("GET", url, {{"Authorization", "Bearer " + token}, {"apikey", h.key()}});
        QCOMPARE(r.status, 200);
        QStringList names;
        for (const QJsonValue &row : r.array()) {
            QVERIFY(row.toObject().value(QLatin1String("organization_id")).isString());
            names << row.toObject().value(QLatin1String("organizations")).toObject().value(QLatin1String("name")).toString();
        }
        // The query asks for no order, so the names are sorted before the comparison.
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("Harbor Research"), QStringLiteral("Northwind Studio")}));
        // The URL is the same as for the demo user, and just the bearer differs. Two rows become
        // one because the rows follow the token's user. The next check shows that the apikey
        // without a bearer is not enough.
        const Reply viewer = h.request("GET", url, {{"Authorization", "Bearer " + h.signIn(QStringLiteral("viewer@vantrel.test"))}, {"apikey", h.key()}});
        QCOMPARE(viewer.array().size(), 1);
        QCOMPARE(h.request("GET", url, {{"apikey", h.key()}}).status, 401);

        auto summary = [&](const QByteArray &tok, const QString &org) {
            return h.request("POST", h.api(QStringLiteral("rest/v1/rpc/get_file_storage_summary_v2")),
                             {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + tok}, {"apikey", h.key()}},
                             QJsonDocument(QJsonObject{{QStringLiteral("p_organization_id"), org}}).toJson());
        };
        const QString northwind = h.orgId(QStringLiteral("Northwind Studio"));
        const Reply s = summary(token, northwind);
        QCOMPARE(s.status, 200);
        QCOMPARE(s.json().value(QLatin1String("ok")).toBool(), true);
        // These are whole numbers of paise, hundredths of a rupee, so 18250 stands for 182.50.
        // They come from the seeded data, and changing the seed means changing them here.
        QCOMPARE(s.json().value(QLatin1String("month_charged_paise")).toInt(), 18250);
        QCOMPARE(s.json().value(QLatin1String("balance_paise")).toInt(), 125000);
        QCOMPARE(s.json().value(QLatin1String("credit_limit_paise")).toInt(), 50000);
        // The viewer does not belong to this organization. The function reports that through ok in
        // its body, so a caller has to look there and not rely on the status alone.
        const Reply other = summary(h.signIn(QStringLiteral("viewer@vantrel.test")), h.orgId(QStringLiteral("Harbor Research")));
        QCOMPARE(other.json().value(QLatin1String("ok")).toBool(), false);
    }

    void faultsAnswerThenPassThrough()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QByteArray token = h.signIn();
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        // With a count of 2, the first and second whoami calls get the 503 and the third goes
        // through. The cursor call in between neither fails nor uses up one of the two.
        h.control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("whoami")}, {QStringLiteral("count"), 2},
                                           {QStringLiteral("status"), 503}, {QStringLiteral("error"), QStringLiteral("busy")}});
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).error(), QStringLiteral("busy"));
        QCOMPARE(h.sync(token, QStringLiteral("cursor"), org).status, 200); // another action is untouched
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 503);
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 200);

        // The HTTP client resends a request whose connection closed unanswered: drop until cleared.
        h.control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("token")}, {QStringLiteral("drop"), true},
                                           {QStringLiteral("count"), -1}});
        // Status 0 is how Reply reports that no HTTP answer came at all, as opposed to an error
        // answer from the server.
        QCOMPARE(h.token(QStringLiteral("password"), {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                                      {QStringLiteral("password"), BackendHarness::password()}}).status, 0);
        h.control(QStringLiteral("clear_faults"));

        // A reply lost after the work was done: the folder exists all the same.
        h.control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("create_folder")}, {QStringLiteral("after_commit"), true},
                                           {QStringLiteral("count"), -1}});
        // The count has to be unlimited here as well. Had just one reply been dropped, the
        // client's own resend would have found the folder in place and brought back a 409 where
        // the test expects status 0.
        const Reply lost = h.sync(token, QStringLiteral("create_folder"), org, {{QStringLiteral("name"), QStringLiteral("Lost reply")}});
        QCOMPARE(lost.status, 0);
        h.control(QStringLiteral("clear_faults"));
        QVERIFY(!h.child(token, org, QString(), QStringLiteral("Lost reply")).isEmpty());
        // A client that retries after a lost reply meets its own earlier success as a
        // name_conflict, so a 409 on a retry does not prove that somebody else took the name.
        const Reply retried = h.sync(token, QStringLiteral("create_folder"), org, {{QStringLiteral("name"), QStringLiteral("Lost reply")}});
        QCOMPARE(retried.status, 409);
        QCOMPARE(retried.error(), QStringLiteral("name_conflict"));
    }

    void corsOnlyForTheWebOrigin()
    {
        BackendHarness h;
        QVERIFY(h.start());
        // A browser's Origin holds scheme, host and port with no path and no trailing slash, so
        // both are stripped before the value is used for comparison.
        const QByteArray web = h.backend().webBaseUrl().toString(QUrl::RemovePath | QUrl::StripTrailingSlash).toUtf8();
        const QList<QPair<QByteArray, QByteArray>> preflight{{"Access-Control-Request-Method", "POST"},
                                                             {"Access-Control-Request-Headers", "apikey, authorization, x-device-id"}};
        auto ask = [&](const QByteArray &origin) {
            // Works on a copy, so the second call does not also carry the Origin of the first.
            auto headers = preflight;
            headers.append({"Origin", origin});
            return h.request("OPTIONS", h.api(QStringLiteral("functions/v1/org-files-sync-v1")), headers);
        };
        const Reply ours = ask(web);
        QCOMPARE(ours.header("Access-Control-Allow-Origin"), web);
        QCOMPARE(ours.header("Access-Control-Allow-Headers"), QByteArray("apikey, authorization, x-device-id"));
        // A foreign origin is refused by leaving the header out, and the browser then withholds
        // the answer from the page. The test does not look at the status for that reason.
        QVERIFY(ask("https://elsewhere.example").header("Access-Control-Allow-Origin").isEmpty());
    }

    void delayedAnswerWaitsOnTheClock()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QByteArray token = h.signIn();
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        h.control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("cursor")}, {QStringLiteral("delay_ms"), 30000}});
        // The call goes through a manager of its own because BackendHarness::request() blocks
        // until the answer is there, and this test has to move the clock while the call is still
        // pending.
        QNetworkAccessManager nam;
        QNetworkRequest req(h.api(QStringLiteral("functions/v1/org-files-sync-v1")));
        req.setSslConfiguration(h.tls());
        req.setRawHeader("apikey", h.key());
        req.setRawHeader("Authorization", "Bearer " + token);
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = nam.post(req, QJsonDocument(QJsonObject{{QStringLiteral("action"), QStringLiteral("cursor")},
                                                                       {QStringLiteral("organization_id"), org}}).toJson());
        // Waits for the backend to have received the call before the clock is moved. Were the
        // clock advanced first, the delay would start from the later time and the 30 s step would
        // already be used up.
        QVERIFY(QTest::qWaitFor([&] { return h.control(QStringLiteral("requests")).value(QLatin1String("requests")).toArray().size() >= 2; }, 30000)); // sign-in, then the held call
        // A short real pause gives an answer that wrongly ignored the delay time to arrive, so the
        // next check can catch it.
        QTest::qWait(50);
        QVERIFY(!reply->isFinished()); // held until the clock moves
        // Exactly the 30000 ms of the delay, so the answer has to be released at the moment it
        // falls due and not some time after.
        m_clock->advanceSeconds(30);
        QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 30000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(QJsonDocument::fromJson(reply->readAll()).object().value(QLatin1String("cursor")).isString());
        reply->deleteLater();
    }

    void controlNeedsItsKey()
    {
        BackendHarness h;
        QVERIFY(h.start());
        // A wrong key is answered with 403, which admits that the route exists. With control
        // switched off the same path gives 404, like any unknown route. The second harness can
        // switch it off because its tweak runs after the constructor has switched it on.
        const Reply r = h.request("POST", h.api(QStringLiteral("_control")), {{"x-control-key", "guess"}}, R"({"op":"state"})");
        QCOMPARE(r.status, 403);
        BackendHarness off([](devbackend::BackendConfig &c) { c.controlEnabled = false; });
        QVERIFY(off.start());
        QCOMPARE(off.request("POST", off.api(QStringLiteral("_control")), {}, R"({"op":"state"})").status, 404);
    }

    void restartKeepsState()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QJsonObject session = h.token(QStringLiteral("password"),
                                            {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                             {QStringLiteral("password"), BackendHarness::password()}}).json();
        const QByteArray token = session.value(QLatin1String("access_token")).toString().toUtf8();
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        const QString id = h.sync(token, QStringLiteral("create_folder"), org, {{QStringLiteral("name"), QStringLiteral("Kept")}})
                               .json().value(QLatin1String("item")).toObject().value(QLatin1String("id")).toString();
        QVERIFY(!id.isEmpty());
        // The cursor is taken after the folder was created, so it already covers that change. An
        // equal value after the restart shows that the change was neither lost nor counted again.
        const QString cursor = h.sync(token, QStringLiteral("cursor"), org).json().value(QLatin1String("cursor")).toString();
        // Path and certificate are copied out now because restart() destroys this backend object
        // and creates a new one.
        const QString ca = h.backend().caPath();
        const QByteArray caPem = h.backend().caCertificate().toPem();

        QVERIFY(h.restart());
        QCOMPARE(h.backend().caCertificate().toPem(), caPem); // clients keep trusting the same authority
        QCOMPARE(h.backend().caPath(), ca);
        // The old access token still verifies, the cursor did not move, the folder is there.
        QCOMPARE(h.sync(token, QStringLiteral("cursor"), org).json().value(QLatin1String("cursor")).toString(), cursor);
        const Reply item = h.sync(token, QStringLiteral("get_item"), org, {{QStringLiteral("item_id"), id}});
        QCOMPARE(item.json().value(QLatin1String("item")).toObject().value(QLatin1String("name")).toString(), QStringLiteral("Kept"));
        // The refresh token was issued before the restart and is first used here, so sessions have
        // to be kept on disk along with the files.
        QCOMPARE(h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), session.value(QLatin1String("refresh_token"))}}).status, 200);
        // Seeding happens once.
        QCOMPARE(h.control(QStringLiteral("state")).value(QLatin1String("organizations")).toArray().size(), 2);
    }

    void noSecretReachesTheLog()
    {
        logLines.clear();
        // Installed before the harness is built, so messages from startup are captured too. The
        // returned handler is kept for forwarding and for putting back afterwards.
        previousHandler = qInstallMessageHandler(captureLog);
        // Both limits are set to 4 bytes so that the 9-byte file below is uploaded in parts, here
        // of 4, 4 and 1 bytes. That yields part URLs with a signature in their query, one more
        // secret a request log could give away.
        BackendHarness h([](devbackend::BackendConfig &c) { c.singleThresholdBytes = 4; c.partSizeBytes = 4; });
        QVERIFY(h.start());
        const QJsonObject session = h.token(QStringLiteral("password"),
                                            {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                             {QStringLiteral("password"), BackendHarness::password()}}).json();
        const QByteArray token = session.value(QLatin1String("access_token")).toString().toUtf8();
        const QString refresh = session.value(QLatin1String("refresh_token")).toString();
        h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), refresh}});
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        const QByteArray data = "123456789";
        const QJsonObject start = h.sync(token, QStringLiteral("start_upload"), org,
                                         {{QStringLiteral("name"), QStringLiteral("log.bin")},
                                          {QStringLiteral("size_bytes"), 9},
                                          {QStringLiteral("content_sha256"), QString::fromLatin1(devbackend::sha256Hex(data))}}).json();
        const QString url = start.value(QLatin1String("parts")).toArray().at(0).toObject().value(QLatin1String("url")).toString();
        // Sends just the first part, "1234", which is enough to make the backend handle a signed
        // URL. The upload is not finished, as the log is what matters here.
        QCOMPARE(h.request("PUT", QUrl(url), {}, "1234").status, 200);
        // Put back before the checks, so their own failure messages do not end up among the
        // captured lines.
        qInstallMessageHandler(previousHandler);
        const QString all = logLines.join(QLatin1Char('\n'));
        QVERIFY(all.contains(QStringLiteral("/auth/v1/token"))); // the log is there, just clean
        const QString sig = QUrlQuery(QUrl(url)).queryItemValue(QStringLiteral("sig"));
        for (const QString &secret : {BackendHarness::password(), QString::fromUtf8(token), refresh, sig,
                                      QString::fromUtf8(h.key()), QString::fromUtf8(h.backend().controlKey())}) {
            // Every string contains the empty string, so a sign-in or upload that gave nothing
            // would be reported below as a leak. This check fails first and points at the real
            // cause.
            QVERIFY(!secret.isEmpty());
            QVERIFY2(!all.contains(secret), "a secret reached the log");
        }
    }

    void executableServesAndWritesItsUrls()
    {
        QTemporaryDir dir;
        const QString urls = dir.filePath(QStringLiteral("urls.json"));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The demo password goes in through the environment and not the command line. It differs
        // from the harness default, so the sign-in at the end works only if the program has read
        // this variable.
        env.insert(QStringLiteral("VANTREL_DEVBACKEND_PASSWORD"), QStringLiteral("from-the-environment"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VT_DEVBACKEND_EXE), {QStringLiteral("--data-dir"), dir.filePath(QStringLiteral("data")),
                                                    QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--web-port"),
                                                    QStringLiteral("0"), QStringLiteral("--url-file"), urls});
        QVERIFY(p.waitForStarted());
        // QVERIFY returns from the function on failure, so the guard is what ends the child
        // process on each way out. It is declared after p and therefore runs while p still exists.
        // The program gets 5 s to stop by itself before it is killed.
        const auto stop = qScopeGuard([&] {
            p.terminate();
            if (!p.waitForFinished(5000))
                p.kill();
        });
        // The file's appearance is taken as the sign that the server is ready. It is read straight
        // away, so it has to be complete when it becomes visible.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(urls); }, 10000));
        QFile f(urls);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject info = QJsonDocument::fromJson(f.readAll()).object();
        // Masks out the read bits of group and others and expects none to be left: the file with
        // the keys is for its owner alone.
        QCOMPARE(f.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        const QUrl api(info.value(QLatin1String("api_base_url")).toString());
        QCOMPARE(api.scheme(), QStringLiteral("https"));
        // The program was started with port 0, so the file has to carry the port the system
        // assigned and not the one asked for.
        QVERIFY(api.port() > 0);
        QVERIFY(!info.contains(QLatin1String("control_key"))); // not enabled
        QFile caFile(info.value(QLatin1String("ca_certificate")).toString());
        QVERIFY(caFile.open(QIODevice::ReadOnly));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The written certificate replaces the system's authorities, so the connection succeeds
        // only if the file holds the authority that the running server uses.
        tls.setCaCertificates(QSslCertificate::fromData(caFile.readAll()));
        QNetworkAccessManager nam;
        // The server is a separate process, out of reach of the fake clock installed in this one,
        // so it runs on real time.
        QNetworkRequest req(api.resolved(QUrl(QStringLiteral("auth/v1/token?grant_type=password"))));
        req.setSslConfiguration(tls);
        req.setRawHeader("apikey", info.value(QLatin1String("publishable_key")).toString().toUtf8());
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = nam.post(req, QByteArrayLiteral(R"({"email":"demo@vantrel.test","password":"from-the-environment"})"));
        QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError); // TLS verified against the written CA
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(QJsonDocument::fromJson(reply->readAll()).object().value(QLatin1String("access_token")).isString());
        reply->deleteLater();
        // Standard output has to name the address for a person to use, while the password must not
        // appear there even though the program knows it.
        const QByteArray printed = p.readAllStandardOutput();
        QVERIFY(printed.contains(api.toString().toUtf8()));
        QVERIFY(!printed.contains("from-the-environment"));
    }

private:
    // Created in init() and dropped in cleanup(). The harnesses are local to the test bodies, so
    // they are destroyed before the clock they ran on.
    std::unique_ptr<FakeClock> m_clock;
};

// The class carries Q_OBJECT inside a source file, so the generated moc file has to be included
// below, once the class has been declared.
VT_TEST_MAIN(TstDevBackendAuth)
#include "tst_devbackend_auth.moc"
