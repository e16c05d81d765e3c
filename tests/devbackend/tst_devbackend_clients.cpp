// The backend against real clients: the platform's npm clients under Node, and the web
// application in headless Chromium. Skipped where those programs are not installed.
#include "tests/devbackend/BackendHarness.h"
#include "devbackend/Jwt.h"
#include "tests/support/TestMain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QWebSocket>

#include <unistd.h>

using namespace vt;
using namespace vt::test;

namespace {

// QStringLiteral needs a string literal at compile time, so the build must define both macros as
// quoted paths; a plain variable would not compile here.
const QString webDir = QStringLiteral(VT_DEVBACKEND_WEB_DIR);
const QString clientsDir = QStringLiteral(VT_CLIENTS_DIR);

// Line-wise JSON from a child's stdout.
struct Lines {
    // Kept in arrival order. A line that is not a JSON object is stored as an empty object, which
    // has no "step" and so matches none of the steps the tests ask for.
    QList<QJsonObject> seen;
    // Takes whole lines and leaves a half-written one in the process buffer until its newline
    // arrives. Reading whatever bytes are there would cut a JSON object in two and lose both
    // halves.
    void feed(QProcess &p)
    {
        while (p.canReadLine())
            seen.append(QJsonDocument::fromJson(p.readLine()).object());
    }
    // The lines of one step, by their "name".
    QHash<QString, QJsonObject> byName(const QString &step) const
    {
        // For steps that report many named results, such as "rest" or "join". When a name comes
        // twice the later line replaces the earlier one, whereas find() returns the first line of
        // a step.
        QHash<QString, QJsonObject> out;
        for (const QJsonObject &o : seen) {
            if (o.value(QLatin1String("step")).toString() == step)
                out.insert(o.value(QLatin1String("name")).toString(), o);
        }
        return out;
    }
    QJsonObject find(const QString &step) const
    {
        for (const QJsonObject &o : seen) {
            if (o.value(QLatin1String("step")).toString() == step)
                return o;
        }
        // An empty object stands for "not reported yet", which is what NodeScript::waitFor() and
        // failed() poll on.
        return {};
    }
};

// One node process running a client script against the harness; its stdout read as JSON lines.
class NodeScript {
public:
    // Returns the reason to skip, or an empty string when node and both npm packages are in place.
    // NEED_NODE() turns a non-empty answer into a skipped test.
    static QString missing()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()
            || !QFileInfo::exists(webDir + QStringLiteral("/node_modules/@supabase/supabase-js/package.json"))
            || !QFileInfo::exists(webDir + QStringLiteral("/node_modules/ws/package.json")))
            return QStringLiteral("node or the npm clients are missing: run devbackend/install-web-deps");
        return {};
    }
    // The first entry of `args` is the script's file name and the rest are its arguments, so the
    // list must not be empty. `extra` adds environment variables for one scenario, for example a
    // forged token.
    NodeScript(BackendHarness &h, const QStringList &args, const QHash<QString, QString> &extra = {})
    {
        // Starts from the system environment so that the child keeps PATH and the like; the
        // variables below come on top.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NODE_PATH"), webDir + QStringLiteral("/node_modules"));
        env.insert(QStringLiteral("NODE_EXTRA_CA_CERTS"), h.backend().caPath()); // trust our authority, nothing more
        env.insert(QStringLiteral("VT_API"), h.backend().apiBaseUrl().toString());
        env.insert(QStringLiteral("VT_KEY"), QString::fromUtf8(h.key()));
        env.insert(QStringLiteral("VT_EMAIL"), QStringLiteral("demo@vantrel.test"));
        env.insert(QStringLiteral("VT_PASSWORD"), BackendHarness::password());
        env.insert(QStringLiteral("VT_ORG"), h.orgId(QStringLiteral("Northwind Studio")));
        // Inserted last, so a scenario's own value replaces a default of the same name.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            env.insert(it.key(), it.value());
        m_p.setProcessEnvironment(env);
        // The child's stderr goes straight to the test's stderr. Stack traces and warnings stay
        // visible there, and stdout carries nothing but what feed() has to parse.
        m_p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Connected before start(), so the first output is not missed. The handler captures
        // `this`, so the object has to stay where it was built; the QProcess member already rules
        // out copying.
        QObject::connect(&m_p, &QProcess::readyReadStandardOutput, [this] { lines.feed(m_p); });
        QStringList all = args;
        // Turns "platform-checks.cjs" into its full path under clientsDir; the later arguments,
        // such as "signout", are passed on unchanged.
        all.first().prepend(clientsDir + QLatin1Char('/'));
        m_p.start(QStandardPaths::findExecutable(QStringLiteral("node")), all);
    }
    // A failed check returns from the test while the script may still be running. Killing it here
    // keeps it from outliving the test and spares QProcess from being destroyed with a live child.
    ~NodeScript()
    {
        if (m_p.state() != QProcess::NotRunning) {
            m_p.kill();
            m_p.waitForFinished(2000);
        }
    }
    // Until `step` (or a failure) was reported.
    bool waitFor(const QString &step, int ms = 60000)
    {
        // qWaitFor() runs the event loop, which is what delivers the output to feed(). A reported
        // failure ends the wait early, and the second failed() then makes the result false even if
        // the step was reported as well.
        return QTest::qWaitFor([&] { return !lines.find(step).isEmpty() || failed(); }, ms) && !failed();
    }
    // Until the process ended; its exit code, -1 when it did not end in time.
    int finish(int ms = 60000)
    {
        if (!QTest::qWaitFor([&] { return m_p.state() == QProcess::NotRunning; }, ms))
            return -1;
        // Picks up lines still buffered when the process ended, so callers can read the last steps
        // as soon as finish() returns.
        lines.feed(m_p);
        return m_p.exitCode();
    }
    // The scenario ran to its end.
    bool completed() { return finish() == 0 && !lines.find(QStringLiteral("done")).isEmpty(); }
    // The text for QVERIFY2 messages: the script's "error" line as compact JSON. It is "{}" when
    // there was none, for example when the script reported a timeout instead.
    QString failure() const
    {
        return QString::fromUtf8(QJsonDocument(lines.find(QStringLiteral("error"))).toJson(QJsonDocument::Compact));
    }
    // Sends one line to the script's stdin. The newline is added here, so pass the text without
    // one.
    void write(const QByteArray &line) { m_p.write(line + '\n'); }
    Lines lines;

private:
    // Scripts report trouble as a step of its own, "error" or "timeout"; either one ends a
    // waitFor().
    bool failed() const
    {
        return !lines.find(QStringLiteral("error")).isEmpty() || !lines.find(QStringLiteral("timeout")).isEmpty();
    }
    // Declared after `lines` and therefore destroyed first, so the output handler cannot run once
    // `lines` is gone.
    QProcess m_p;
};

// A minimal DevTools-protocol session with one page.
class Cdp {
public:
    explicit Cdp(const QUrl &pageSocket, const QSslConfiguration &)
    {
        QObject::connect(&m_ws, &QWebSocket::textMessageReceived, [this](const QString &t) {
            const QJsonObject o = QJsonDocument::fromJson(t.toUtf8()).object();
            // Replies carry the id of their call, while events the browser sends unasked have none
            // and are dropped. Replies are stored by id because call() waits for its own one.
            if (o.contains(QLatin1String("id")))
                m_replies.insert(o.value(QLatin1String("id")).toInt(), o);
        });
        m_ws.open(pageSocket);
    }
    bool connected() { return QTest::qWaitFor([&] { return m_ws.state() == QAbstractSocket::ConnectedState; }, 30000); }
    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        // Ids start at 1 and grow by one per call, which keeps a late reply to an earlier call
        // from being taken for this one.
        const int id = ++m_next;
        m_ws.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("id"), id},
                                                                         {QStringLiteral("method"), method},
                                                                         {QStringLiteral("params"), params}}).toJson(QJsonDocument::Compact)));
        (void)QTest::qWaitFor([&] { return m_replies.contains(id); }, 30000);
        // take() removes the reply so the table does not grow. After a timeout there is nothing to
        // take, and an error reply has no "result"; both come back as an empty object.
        return m_replies.take(id).value(QLatin1String("result")).toObject();
    }
    // Runs an expression in the page and returns its value as JSON. A promise is awaited first.
    // The reply nests twice: the call's result holds a "result" object, whose "value" is what is
    // returned here.
    QJsonValue eval(const QString &expression)
    {
        const QJsonObject r = call(QStringLiteral("Runtime.evaluate"),
                                   {{QStringLiteral("expression"), expression}, {QStringLiteral("returnByValue"), true},
                                    {QStringLiteral("awaitPromise"), true}});
        return r.value(QLatin1String("result")).toObject().value(QLatin1String("value"));
    }
    bool waitFor(const QString &expression, int ms = 30000)
    {
        // toBool() gives false for whatever is not a real JSON boolean, so the expression must
        // yield true itself. That is why an element lookup is written with "!!": a bare element
        // would count as false until the time runs out.
        return QTest::qWaitFor([&] { return eval(expression).toBool(); }, ms);
    }

private:
    QWebSocket m_ws;
    QHash<int, QJsonObject> m_replies;
    int m_next = 0;
};

// A macro rather than a function because QSKIP returns from the function it stands in, which has
// to be the test itself. The do/while makes it a single statement.
#define NEED_NODE()                                                                                                    \
    do {                                                                                                               \
        if (const QString why = NodeScript::missing(); !why.isEmpty())                                                 \
            QSKIP(qPrintable(why));                                                                                    \
    } while (false)

// Signs the expired token. A backend has to be configured with this same secret, as the realtime
// test does; otherwise that token would be refused for its signature and not for its age.
const QByteArray kSecret = "clients-test-jwt-secret-0123456789abcdef";

// Gives an empty string when the error is null or has no code, so a call that unexpectedly
// succeeded fails the comparison with a readable difference.
QString codeOf(const QJsonValue &error)
{
    return error.toObject().value(QLatin1String("code")).toString();
}

// A JWT is header.payload.signature, so part 1 after the split is the payload in base64url. The
// signature is not checked; the claims are read just to build altered tokens from them.
QJsonObject claimsOf(const QByteArray &jwt)
{
    return QJsonDocument::fromJson(QByteArray::fromBase64(jwt.split('.').value(1), QByteArray::Base64UrlEncoding)).object();
}

// A live session's claims, signed by someone else's project.
QByteArray forgedToken(BackendHarness &h)
{
    // Starts from a real sign-in, so the session and user claims are genuine and the issuer and
    // the signing key are what is wrong with the token.
    QJsonObject claims = claimsOf(h.signIn());
    claims.insert(QStringLiteral("iss"), QStringLiteral("https://elsewhere.example/auth/v1"));
    return devbackend::signJwt(claims, "another project's secret, not ours");
}

// A live session's claims, signed by us, an hour past their time.
QByteArray expiredToken(BackendHarness &h)
{
    QJsonObject claims = claimsOf(h.signIn());
    // With the clock at 1700000000 the claim becomes 1699996400. The signature stays good, so the
    // expiry is the reason left for refusing it.
    claims.insert(QStringLiteral("exp"), Clock::shared().now().toSecsSinceEpoch() - 3600);
    return devbackend::signJwt(claims, kSecret);
}

} // namespace

// Every slot starts a backend of its own, so no test depends on what another one left behind, and
// they can be run singly or in another order.
class TstDevBackendClients : public QObject {
    Q_OBJECT
private slots:
    // Two sides take turns: the script signs in, refreshes and subscribes, then this test writes
    // through the sync interface, and the script reports the change it received and exits.
    void npmClientsSignInRefreshAndReceiveChanges()
    {
        NEED_NODE();
        BackendHarness h;
        QVERIFY(h.start());
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        NodeScript node(h, {QStringLiteral("supabase-clients.cjs")});
        // A reference, so the lines that arrive after this point, such as "changed", are seen
        // through it too.
        const Lines &lines = node.lines;
        // The write further down has to wait for this step, because the script learns of the
        // change through the channel it is subscribing to.
        QVERIFY2(node.waitFor(QStringLiteral("channel")), qPrintable(node.failure()));
        const QJsonObject signedIn = lines.find(QStringLiteral("signed_in"));
        QCOMPARE(signedIn.value(QLatin1String("email")).toString(), QStringLiteral("demo@vantrel.test"));
        QCOMPARE(signedIn.value(QLatin1String("storageKey")).toString(), QStringLiteral("sb-localhost-auth-token"));
        QCOMPARE(signedIn.value(QLatin1String("storedPlainJson")).toBool(), true);
        const QJsonObject refreshed = lines.find(QStringLiteral("refreshed"));
        QCOMPARE(refreshed.value(QLatin1String("rotated")).toBool(), true);
        QCOMPARE(refreshed.value(QLatin1String("sameUser")).toBool(), true);
        QCOMPARE(lines.find(QStringLiteral("channel")).value(QLatin1String("status")).toString(), QStringLiteral("SUBSCRIBED"));

        // The write is made by a separate session under its own device id. That id is what the
        // script must get back.
        QCOMPARE(h.sync(h.signIn(), QStringLiteral("create_folder"), org, {{QStringLiteral("name"), QStringLiteral("From Qt")}},
                        "A1B2C3D4-0000-4000-8000-000000000001").status, 200);
        // Waits for the exit and drains the output, so the "changed" line is there to be read
        // next.
        QCOMPARE(node.finish(), 0);
        const QJsonObject changed = lines.find(QStringLiteral("changed"));
        QCOMPARE(changed.value(QLatin1String("event")).toString(), QStringLiteral("changed"));
        // Compares the whole object, so an additional field in the payload would fail as well as a
        // different device id.
        QCOMPARE(changed.value(QLatin1String("payload")).toObject(),
                 (QJsonObject{{QStringLiteral("device_id"), QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001")}}));
    }

    // Sign-out through the client ends the session everywhere, the token rotated a moment
    // before included.
    void npmSignOutEndsTheSessionAndItsRotatedTokens()
    {
        NEED_NODE();
        BackendHarness h;
        QVERIFY(h.start());
        NodeScript node(h, {QStringLiteral("platform-checks.cjs"), QStringLiteral("signout")});
        QVERIFY2(node.completed(), qPrintable(node.failure()));
        const QJsonObject before = node.lines.find(QStringLiteral("before"));
        // The script reports a call's error here, and null means it succeeded. A missing entry
        // would read as Undefined, which does not equal Null, so this also proves that the script
        // made the report.
        QCOMPARE(before.value(QLatin1String("user")), QJsonValue(QJsonValue::Null));
        QCOMPARE(before.value(QLatin1String("rest")).toObject().value(QLatin1String("status")).toInt(), 200);
        QCOMPARE(before.value(QLatin1String("functions")).toInt(), 200);
        QCOMPARE(node.lines.find(QStringLiteral("signed_out")).value(QLatin1String("error")), QJsonValue(QJsonValue::Null));

        const QJsonObject refresh = node.lines.find(QStringLiteral("refresh_after"));
        // Both the spent and the current refresh token must be unknown now. A spent token of a
        // session that still exists is answered differently, with "refresh_token_already_used", as
        // npmTokenRefusalsCarryTheirCode() checks.
        QCOMPARE(codeOf(refresh.value(QLatin1String("spent"))), QStringLiteral("refresh_token_not_found"));
        QCOMPARE(refresh.value(QLatin1String("spentSession")).toBool(), false);
        QCOMPARE(codeOf(refresh.value(QLatin1String("current"))), QStringLiteral("refresh_token_not_found"));

        const QJsonObject after = node.lines.find(QStringLiteral("after"));
        // The auth client turns "session_not_found" into its missing-session error.
        QCOMPARE(after.value(QLatin1String("user")).toObject().value(QLatin1String("name")).toString(),
                 QStringLiteral("AuthSessionMissingError"));
        // The same access token passed both REST and functions with 200 before the sign-out. Both
        // must now answer 401, so ending the session counts at once and not when the token
        // expires.
        const QJsonObject rest = after.value(QLatin1String("rest")).toObject();
        QCOMPARE(rest.value(QLatin1String("status")).toInt(), 401);
        QCOMPARE(codeOf(rest.value(QLatin1String("error"))), QStringLiteral("PGRST303"));
        QCOMPARE(after.value(QLatin1String("functions")).toInt(), 401);
    }

    void npmSignOutScopes()
    {
        NEED_NODE();
        BackendHarness h;
        QVERIFY(h.start());
        NodeScript node(h, {QStringLiteral("platform-checks.cjs"), QStringLiteral("scopes")});
        QVERIFY2(node.completed(), qPrintable(node.failure()));
        // Returns which sessions still work after a step. If the script reported an error instead,
        // that error object is returned, so the comparison fails and prints the cause. The "error"
        // entry must be an explicit null to count as success.
        auto alive = [&](const QString &step) {
            const QJsonObject o = node.lines.find(step);
            return o.value(QLatin1String("error")).isNull() ? o.value(QLatin1String("alive")).toObject()
                                                            : o.value(QLatin1String("error")).toObject();
        };
        // Sessions a to d and e of one user, and one of another user.
        QCOMPARE(alive(QStringLiteral("local")), (QJsonObject{{"a", true}, {"b", false}, {"c", true}, {"d", true}, {"viewer", true}}));
        // Signing out the others from session c ends a and d and leaves c alone; b was already
        // ended by the "local" step.
        QCOMPARE(alive(QStringLiteral("others")), (QJsonObject{{"a", false}, {"b", false}, {"c", true}, {"d", false}, {"viewer", true}}));
        // Here e is part of the answer too and has ended with the rest of that user's sessions.
        // The other user's session lives on, so "global" means all sessions of one user.
        QCOMPARE(alive(QStringLiteral("global")),
                 (QJsonObject{{"a", false}, {"b", false}, {"c", false}, {"d", false}, {"e", false}, {"viewer", true}}));
        QCOMPARE(codeOf(node.lines.find(QStringLiteral("ended_refresh")).value(QLatin1String("error"))),
                 QStringLiteral("refresh_token_not_found"));
    }

    void npmTokenRefusalsCarryTheirCode()
    {
        NEED_NODE();
        // The node process reads the real time whatever happens here, so the fake clock starts
        // from it and both sides agree until the clock is advanced.
        FakeClock clock(RealClock().now());
        // Installed before the harness exists, so that everything from its start on runs on this
        // clock. Being declared first, the clock also outlives the harness.
        clock.install();
        BackendHarness h;
        QVERIFY(h.start());
        NodeScript node(h, {QStringLiteral("platform-checks.cjs"), QStringLiteral("codes")});
        // A handshake over the pipes: the script says how many seconds it needs to pass, the clock
        // is moved, and "go" tells it that this has happened. Sending "go" first would let it
        // carry on at the old time.
        QVERIFY2(node.waitFor(QStringLiteral("advance_clock")), qPrintable(node.failure()));
        clock.advanceSeconds(node.lines.find(QStringLiteral("advance_clock")).value(QLatin1String("seconds")).toInt());
        node.write("go");
        QVERIFY2(node.completed(), qPrintable(node.failure()));
        const QJsonObject wrong = node.lines.find(QStringLiteral("wrong_password")).value(QLatin1String("error")).toObject();
        QCOMPARE(wrong.value(QLatin1String("code")).toString(), QStringLiteral("invalid_credentials"));
        QCOMPARE(wrong.value(QLatin1String("status")).toInt(), 400);
        QCOMPARE(wrong.value(QLatin1String("message")).toString(), QStringLiteral("Invalid login credentials"));
        QCOMPARE(codeOf(node.lines.find(QStringLiteral("unknown_refresh")).value(QLatin1String("error"))),
                 QStringLiteral("refresh_token_not_found"));
        QCOMPARE(codeOf(node.lines.find(QStringLiteral("reused")).value(QLatin1String("error"))),
                 QStringLiteral("refresh_token_already_used"));
    }

    void npmRestReadSurface()
    {
        NEED_NODE();
        BackendHarness h;
        QVERIFY(h.start());
        // The forged token is made before the process starts, since it reaches the script through
        // its environment.
        NodeScript node(h, {QStringLiteral("platform-checks.cjs"), QStringLiteral("rest")},
                        {{QStringLiteral("VT_FORGED"), QString::fromLatin1(forgedToken(h))}});
        QVERIFY2(node.completed(), qPrintable(node.failure()));
        const QHash<QString, QJsonObject> seen = node.lines.byName(QStringLiteral("rest"));
        // Both helpers tolerate a name the script did not report: the data is then Undefined and
        // the status 0, and neither matches an expected value below.
        auto data = [&](const QString &name) { return seen.value(name).value(QLatin1String("data")); };
        auto status = [&](const QString &name) { return seen.value(name).value(QLatin1String("status")).toInt(); };
        // The demo user: owner of Northwind Studio, member of Harbor Research.
        QCOMPARE(status(QStringLiteral("order")), 200);
        const QJsonArray ordered = data(QStringLiteral("order")).toArray();
        QCOMPARE(ordered.size(), 2);
        QCOMPARE(ordered[0].toObject().value(QLatin1String("organizations")).toObject().value(QLatin1String("name")).toString(),
                 QStringLiteral("Northwind Studio"));
        QCOMPARE(ordered[1].toObject().value(QLatin1String("organizations")).toObject().value(QLatin1String("name")).toString(),
                 QStringLiteral("Harbor Research"));
        // The user has two memberships. Limit and range each return a single row, and a different
        // one, so the two requests cannot be passing on the same answer by chance.
        QCOMPARE(data(QStringLiteral("limit")), QJsonValue(QJsonArray{QJsonObject{{"role", "member"}}}));
        QCOMPARE(data(QStringLiteral("range")), QJsonValue(QJsonArray{QJsonObject{{"role", "owner"}}}));
        // 206 marks a partial answer: one row in the body, while the count gives the total of 2.
        QCOMPARE(status(QStringLiteral("count")), 206);
        QCOMPARE(seen.value(QStringLiteral("count")).value(QLatin1String("count")).toInt(), 2);
        QCOMPARE(data(QStringLiteral("count")), QJsonValue(QJsonArray{QJsonObject{{"role", "member"}}}));
        // A head request yields the count of 2 without rows, and since nothing was left out of a
        // page its status is 200, not 206.
        QCOMPARE(status(QStringLiteral("head")), 200);
        QCOMPARE(seen.value(QStringLiteral("head")).value(QLatin1String("count")).toInt(), 2);
        QCOMPARE(data(QStringLiteral("head")), QJsonValue(QJsonValue::Null));
        // The client asked for a single row and gets a bare object rather than an array of one.
        // The same request matching two rows is an error, 406, instead of a silent first row.
        QCOMPARE(data(QStringLiteral("single")), QJsonValue(QJsonObject{{"role", "owner"}}));
        QCOMPARE(status(QStringLiteral("single_of_two")), 406);
        QCOMPARE(codeOf(seen.value(QStringLiteral("single_of_two")).value(QLatin1String("error"))), QStringLiteral("PGRST116"));
        QCOMPARE(status(QStringLiteral("unbalanced")), 400);
        QCOMPARE(codeOf(seen.value(QStringLiteral("unbalanced")).value(QLatin1String("error"))), QStringLiteral("PGRST100"));
        // The same token is tried on a table read and on a remote procedure call, and both must
        // refuse it in the same form.
        for (const QString &name : {QStringLiteral("forged"), QStringLiteral("forged_rpc")}) {
            QCOMPARE(status(name), 401);
            const QJsonObject e = seen.value(name).value(QLatin1String("error")).toObject();
            // QJsonObject returns its keys sorted, so the expected list has to be in alphabetical
            // order. All four must be present, even where a value is null.
            QCOMPARE(e.keys(), (QStringList{"code", "details", "hint", "message"}));
            QCOMPARE(e.value(QLatin1String("code")).toString(), QStringLiteral("PGRST301"));
            QVERIFY(!e.value(QLatin1String("message")).toString().isEmpty()); // what the page shows
        }
    }

    void npmRealtimeJoinRefusesInvalidTokens()
    {
        NEED_NODE();
        // Fixes the signing secret so that expiredToken() can sign as this backend. Without it the
        // "expired" case would test a wrong signature a second time.
        BackendHarness h([](devbackend::BackendConfig &c) { c.jwtSecret = kSecret; });
        QVERIFY(h.start());
        NodeScript node(h, {QStringLiteral("platform-checks.cjs"), QStringLiteral("realtime")},
                        {{QStringLiteral("VT_FORGED"), QString::fromLatin1(forgedToken(h))},
                         {QStringLiteral("VT_EXPIRED"), QString::fromLatin1(expiredToken(h))}});
        QVERIFY2(node.completed(), qPrintable(node.failure()));
        const QHash<QString, QJsonObject> joins = node.lines.byName(QStringLiteral("join"));
        // Two different faults, a foreign signature and a past expiry, have to surface in the
        // client as the same channel error with the same message prefix.
        for (const QString &name : {QStringLiteral("other_project"), QStringLiteral("expired")}) {
            QCOMPARE(joins.value(name).value(QLatin1String("status")).toString(), QStringLiteral("CHANNEL_ERROR"));
            QVERIFY2(joins.value(name).value(QLatin1String("message")).toString().startsWith(QLatin1String("InvalidJWTToken")),
                     qPrintable(name));
        }
        // The counterpart to the refusals: a live session's token and the publishable key itself
        // are both accepted for a join.
        QCOMPARE(joins.value(QStringLiteral("session")).value(QLatin1String("status")).toString(), QStringLiteral("SUBSCRIBED"));
        QCOMPARE(joins.value(QStringLiteral("key")).value(QLatin1String("status")).toString(), QStringLiteral("SUBSCRIBED"));
    }

    void webApplicationInHeadlessChromium()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("chromium is not installed");
        if (!QFileInfo::exists(webDir + QStringLiteral("/node_modules/@supabase/supabase-js/dist/umd/supabase.js")))
            QSKIP("the web application's scripts are missing: run devbackend/install-web-deps");
        BackendHarness h;
        QVERIFY(h.start());
        // Trust exactly our server key (the browser has no way to add one CA on the command line).
        const QByteArray spki = QCryptographicHash::hash(h.backend().serverPublicKeyDer(), QCryptographicHash::Sha256).toBase64();
        // A new, empty profile, so localStorage holds no session from an earlier run. It is
        // declared before the browser so that the directory is removed after the browser has
        // stopped.
        QTemporaryDir profile;
        // Debugging port 0 lets the browser pick a free port, which avoids clashes between
        // parallel runs; the real number is read from its stderr further down.
        QStringList args{QStringLiteral("--headless=new"), QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                         QStringLiteral("--no-default-browser-check"), QStringLiteral("--remote-debugging-address=127.0.0.1"),
                         QStringLiteral("--remote-debugging-port=0"), QStringLiteral("--user-data-dir=") + profile.path(),
                         QStringLiteral("--ignore-certificate-errors-spki-list=") + QString::fromLatin1(spki),
                         QStringLiteral("about:blank")};
        if (geteuid() == 0)
            args.prepend(QStringLiteral("--no-sandbox")); // Chromium refuses root otherwise
        QProcess browser;
        browser.setProcessChannelMode(QProcess::SeparateChannels);
        QByteArray err;
        // Output may arrive in pieces, so it is collected and the whole text is searched each
        // time. It also serves as the failure message if the port does not show up.
        QObject::connect(&browser, &QProcess::readyReadStandardError, [&] { err += browser.readAllStandardError(); });
        browser.start(chromium, args);
        QVERIFY(browser.waitForStarted());
        // Every failed check below returns early, so stopping the browser is tied to leaving the
        // scope. The guard is declared after `err` and therefore runs while the stderr handler can
        // still write to it. It asks politely first and kills after five seconds.
        const auto stopBrowser = qScopeGuard([&] {
            browser.terminate();
            if (!browser.waitForFinished(5000))
                browser.kill();
            browser.waitForFinished(2000);
        });
        const QRegularExpression devtools(QStringLiteral("DevTools listening on ws://127.0.0.1:(\\d+)/"));
        QVERIFY2(QTest::qWaitFor([&] { return devtools.match(QString::fromUtf8(err)).hasMatch(); }, 60000), err.constData());
        const int port = devtools.match(QString::fromUtf8(err)).captured(1).toInt();
        QUrl pageSocket;
        QNetworkAccessManager nam;
        // Asks for the list of targets until a page appears, since the port can be open before the
        // page exists. A failed or empty answer leaves pageSocket invalid, which leads to another
        // try.
        QVERIFY(QTest::qWaitFor([&] {
            QNetworkReply *r = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(port))));
            if (!QTest::qWaitFor([&] { return r->isFinished(); }, 5000))
                return false;
            for (const QJsonValue &t : QJsonDocument::fromJson(r->readAll()).array()) {
                if (t.toObject().value(QLatin1String("type")).toString() == QLatin1String("page"))
                    pageSocket = QUrl(t.toObject().value(QLatin1String("webSocketDebuggerUrl")).toString());
            }
            r->deleteLater();
            return pageSocket.isValid();
        }, 60000));

        {
            // The inner scope closes this session before the guard stops the browser.
            Cdp page(pageSocket, h.tls());
            QVERIFY(page.connected());
            // Stand in for the desktop app's script bridge, before any page script runs.
            page.call(QStringLiteral("Page.enable"));
            // Runs anew in each document, so window.__posted starts out empty after every
            // navigation. The JSON round trip stores a copy, so the page cannot change a message
            // after posting it. It has to be registered before the first navigation.
            page.call(QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
                      {{QStringLiteral("source"), QStringLiteral(
                            "window.webkit = {messageHandlers: {vantrelDesktop: {postMessage: function (m) {"
                            " window.__posted = (window.__posted || []).concat([JSON.parse(JSON.stringify(m))]); }}}};")}});
            page.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), h.web(QString()).toString()}});
            QVERIFY2(page.waitFor(QStringLiteral("!!document.getElementById('sign-in')")), "no sign-in form");
            // A JSON document cannot be a bare string, so the password is wrapped in an array and
            // the brackets are cut off: ["x"] becomes "x", quoted and escaped for use in the
            // script. requestSubmit() fires the form's submit event, which submit() would not.
            page.eval(QStringLiteral("document.getElementById('email').value = 'demo@vantrel.test';"
                                     "document.getElementById('password').value = %1;"
                                     "document.getElementById('sign-in').requestSubmit(); true")
                          .arg(QString::fromUtf8(QJsonDocument(QJsonArray{BackendHarness::password()}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)));
            // The path alone changes before the page has loaded its data, so its ready mark is
            // awaited as well. On failure the message is the status text the page shows.
            QVERIFY2(page.waitFor(QStringLiteral("location.pathname === '/org-files' && document.body.dataset.ready === 'true'")),
                     qPrintable(page.eval(QStringLiteral("document.getElementById('status').textContent")).toString()));

            const QJsonArray keys = page.eval(QStringLiteral("Object.keys(localStorage)")).toArray();
            QString sessionKey;
            for (const QJsonValue &k : keys) {
                // The middle part of the key depends on the address the client was given, so the
                // key is found by its pattern. "sb-localhost-auth-token" is one that fits.
                if (QRegularExpression(QStringLiteral("^sb-.+-auth-token$")).match(k.toString()).hasMatch())
                    sessionKey = k.toString();
            }
            QVERIFY2(!sessionKey.isEmpty(), QJsonDocument(keys).toJson().constData());
            const QString raw = page.eval(QStringLiteral("localStorage.getItem('%1')").arg(sessionKey)).toString();
            // The stored session must be JSON as it stands, not an encoded form with this prefix,
            // because it is parsed directly below.
            QVERIFY(!raw.startsWith(QLatin1String("base64-")));
            const QJsonObject stored = QJsonDocument::fromJson(raw.toUtf8()).object();
            QVERIFY(stored.value(QLatin1String("access_token")).isString());
            QVERIFY(stored.value(QLatin1String("refresh_token")).isString());
            QVERIFY(stored.value(QLatin1String("expires_at")).isDouble());
            QCOMPARE(stored.value(QLatin1String("user")).toObject().value(QLatin1String("email")).toString(), QStringLiteral("demo@vantrel.test"));

            // The files page lists the first organization by name and reports its top folder.
            const QString harbor = h.orgId(QStringLiteral("Harbor Research"));
            const QJsonArray posted = page.eval(QStringLiteral("window.__posted || []")).toArray();
            // One message per page load; a second one would mean that the page reported its
            // location twice.
            QCOMPARE(posted.size(), 1);
            QCOMPARE(posted[0].toObject(), (QJsonObject{{QStringLiteral("v"), 1}, {QStringLiteral("organizationId"), harbor},
                                                        {QStringLiteral("type"), QStringLiteral("filesLocation")},
                                                        {QStringLiteral("folderId"), QJsonValue::Null}}));
            QCOMPARE(page.eval(QStringLiteral("document.getElementById('status').textContent")).toString(), QString());
            // The names are joined with "|", so this checks the number of rows too: a second row
            // would read "Shared/|" and its name.
            QCOMPARE(page.eval(QStringLiteral("[...document.querySelectorAll('#items .name')].map(e => e.textContent).join('|')")).toString(),
                     QStringLiteral("Shared/"));

            // A folder page: no organization in the path, the page finds it.
            const QString org = h.orgId(QStringLiteral("Northwind Studio"));
            const QString projects = h.child(h.signIn(), org, QString(), QStringLiteral("Projects")).value(QLatin1String("id")).toString();
            page.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), h.web(QStringLiteral("org-files/") + projects).toString()}});
            // The trailing slash matters. The page being left, at "/org-files", is also ready and
            // has posted one message, so without the slash the wait could end on the old document.
            QVERIFY(page.waitFor(QStringLiteral("location.pathname.startsWith('/org-files/') && document.body.dataset.ready === 'true'"
                                                " && (window.__posted || []).length === 1")));
            QCOMPARE(page.eval(QStringLiteral("window.__posted[0].folderId")).toString(), projects);
            QCOMPARE(page.eval(QStringLiteral("window.__posted[0].organizationId")).toString(), org);
            // The click handler runs within this call, so its message is read right after without
            // waiting. It is entry 1, behind the location message at entry 0.
            page.eval(QStringLiteral("document.querySelector('#items li .reveal').click(); true"));
            const QJsonObject reveal = page.eval(QStringLiteral("window.__posted[1]")).toObject();
            QCOMPARE(reveal.value(QLatin1String("type")).toString(), QStringLiteral("showInFinder"));
            QCOMPARE(reveal.value(QLatin1String("v")).toInt(), 1);
            QCOMPARE(reveal.value(QLatin1String("organizationId")).toString(), org);
            QVERIFY(!reveal.value(QLatin1String("itemId")).toString().isEmpty());
        }
    }
};

// The class is declared in a .cpp file, so the moc output has to be included below it for Q_OBJECT
// and the slots to work.
VT_TEST_MAIN(TstDevBackendClients)
#include "tst_devbackend_clients.moc"
