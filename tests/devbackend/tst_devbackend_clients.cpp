// The backend against real clients: the platform's npm clients under Node, and the web
// application in headless Chromium. Skipped where those programs are not installed.
#include "BackendHarness.h"
#include "TestMain.h"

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

const QString webDir = QStringLiteral(VT_DEVBACKEND_WEB_DIR);
const QString clientsDir = QStringLiteral(VT_CLIENTS_DIR);

// Line-wise JSON from a child's stdout.
struct Lines {
    QList<QJsonObject> seen;
    void feed(QProcess &p)
    {
        while (p.canReadLine())
            seen.append(QJsonDocument::fromJson(p.readLine()).object());
    }
    QJsonObject find(const QString &step) const
    {
        for (const QJsonObject &o : seen) {
            if (o.value(QLatin1String("step")).toString() == step)
                return o;
        }
        return {};
    }
};

// A minimal DevTools-protocol session with one page.
class Cdp {
public:
    explicit Cdp(const QUrl &pageSocket, const QSslConfiguration &)
    {
        QObject::connect(&m_ws, &QWebSocket::textMessageReceived, [this](const QString &t) {
            const QJsonObject o = QJsonDocument::fromJson(t.toUtf8()).object();
            if (o.contains(QLatin1String("id")))
                m_replies.insert(o.value(QLatin1String("id")).toInt(), o);
        });
        m_ws.open(pageSocket);
    }
    bool connected() { return QTest::qWaitFor([&] { return m_ws.state() == QAbstractSocket::ConnectedState; }, 30000); }
    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        const int id = ++m_next;
        m_ws.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("id"), id},
                                                                         {QStringLiteral("method"), method},
                                                                         {QStringLiteral("params"), params}}).toJson(QJsonDocument::Compact)));
        (void)QTest::qWaitFor([&] { return m_replies.contains(id); }, 30000);
        return m_replies.take(id).value(QLatin1String("result")).toObject();
    }
    QJsonValue eval(const QString &expression)
    {
        const QJsonObject r = call(QStringLiteral("Runtime.evaluate"),
                                   {{QStringLiteral("expression"), expression}, {QStringLiteral("returnByValue"), true},
                                    {QStringLiteral("awaitPromise"), true}});
        return r.value(QLatin1String("result")).toObject().value(QLatin1String("value"));
    }
    bool waitFor(const QString &expression, int ms = 30000)
    {
        return QTest::qWaitFor([&] { return eval(expression).toBool(); }, ms);
    }

private:
    QWebSocket m_ws;
    QHash<int, QJsonObject> m_replies;
    int m_next = 0;
};

} // namespace

class TstDevBackendClients : public QObject {
    Q_OBJECT
private slots:
    void npmClientsSignInRefreshAndReceiveChanges()
    {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty() || !QFileInfo::exists(webDir + QStringLiteral("/node_modules/@supabase/supabase-js/package.json"))
            || !QFileInfo::exists(webDir + QStringLiteral("/node_modules/ws/package.json")))
            QSKIP("node or the npm clients are missing: run devbackend/install-web-deps");
        BackendHarness h;
        QVERIFY(h.start());
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NODE_PATH"), webDir + QStringLiteral("/node_modules"));
        env.insert(QStringLiteral("NODE_EXTRA_CA_CERTS"), h.backend().caPath()); // trust our authority, nothing more
        env.insert(QStringLiteral("VT_API"), h.backend().apiBaseUrl().toString());
        env.insert(QStringLiteral("VT_KEY"), QString::fromUtf8(h.key()));
        env.insert(QStringLiteral("VT_EMAIL"), QStringLiteral("demo@vantrel.test"));
        env.insert(QStringLiteral("VT_PASSWORD"), BackendHarness::password());
        env.insert(QStringLiteral("VT_ORG"), org);
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Lines lines;
        QObject::connect(&p, &QProcess::readyReadStandardOutput, [&] { lines.feed(p); });
        p.start(node, {clientsDir + QStringLiteral("/supabase-clients.cjs")});
        QVERIFY(p.waitForStarted());
        const auto stopNode = qScopeGuard([&] {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(2000);
            }
        });
        QVERIFY2(QTest::qWaitFor([&] { return !lines.find(QStringLiteral("channel")).isEmpty()
                                              || !lines.find(QStringLiteral("error")).isEmpty(); }, 60000),
                 "the node client did not reach the channel");
        QCOMPARE(lines.find(QStringLiteral("error")), QJsonObject());
        const QJsonObject signedIn = lines.find(QStringLiteral("signed_in"));
        QCOMPARE(signedIn.value(QLatin1String("email")).toString(), QStringLiteral("demo@vantrel.test"));
        QCOMPARE(signedIn.value(QLatin1String("storageKey")).toString(), QStringLiteral("sb-localhost-auth-token"));
        QCOMPARE(signedIn.value(QLatin1String("storedPlainJson")).toBool(), true);
        const QJsonObject refreshed = lines.find(QStringLiteral("refreshed"));
        QCOMPARE(refreshed.value(QLatin1String("rotated")).toBool(), true);
        QCOMPARE(refreshed.value(QLatin1String("sameUser")).toBool(), true);
        QCOMPARE(lines.find(QStringLiteral("channel")).value(QLatin1String("status")).toString(), QStringLiteral("SUBSCRIBED"));

        QCOMPARE(h.sync(h.signIn(), QStringLiteral("create_folder"), org, {{QStringLiteral("name"), QStringLiteral("From Qt")}},
                        "A1B2C3D4-0000-4000-8000-000000000001").status, 200);
        QVERIFY(p.waitForFinished(60000) || QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000));
        lines.feed(p);
        QCOMPARE(p.exitCode(), 0);
        const QJsonObject changed = lines.find(QStringLiteral("changed"));
        QCOMPARE(changed.value(QLatin1String("event")).toString(), QStringLiteral("changed"));
        QCOMPARE(changed.value(QLatin1String("payload")).toObject(),
                 (QJsonObject{{QStringLiteral("device_id"), QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001")}}));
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
        QTemporaryDir profile;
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
        QObject::connect(&browser, &QProcess::readyReadStandardError, [&] { err += browser.readAllStandardError(); });
        browser.start(chromium, args);
        QVERIFY(browser.waitForStarted());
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
            Cdp page(pageSocket, h.tls());
            QVERIFY(page.connected());
            // Stand in for the desktop app's script bridge, before any page script runs.
            page.call(QStringLiteral("Page.enable"));
            page.call(QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
                      {{QStringLiteral("source"), QStringLiteral(
                            "window.webkit = {messageHandlers: {vantrelDesktop: {postMessage: function (m) {"
                            " window.__posted = (window.__posted || []).concat([JSON.parse(JSON.stringify(m))]); }}}};")}});
            page.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), h.web(QString()).toString()}});
            QVERIFY2(page.waitFor(QStringLiteral("!!document.getElementById('sign-in')")), "no sign-in form");
            page.eval(QStringLiteral("document.getElementById('email').value = 'demo@vantrel.test';"
                                     "document.getElementById('password').value = %1;"
                                     "document.getElementById('sign-in').requestSubmit(); true")
                          .arg(QString::fromUtf8(QJsonDocument(QJsonArray{BackendHarness::password()}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)));
            QVERIFY2(page.waitFor(QStringLiteral("location.pathname === '/org-files' && document.body.dataset.ready === 'true'")),
                     qPrintable(page.eval(QStringLiteral("document.getElementById('status').textContent")).toString()));

            const QJsonArray keys = page.eval(QStringLiteral("Object.keys(localStorage)")).toArray();
            QString sessionKey;
            for (const QJsonValue &k : keys) {
                if (QRegularExpression(QStringLiteral("^sb-.+-auth-token$")).match(k.toString()).hasMatch())
                    sessionKey = k.toString();
            }
            QVERIFY2(!sessionKey.isEmpty(), QJsonDocument(keys).toJson().constData());
            const QString raw = page.eval(QStringLiteral("localStorage.getItem('%1')").arg(sessionKey)).toString();
            QVERIFY(!raw.startsWith(QLatin1String("base64-")));
            const QJsonObject stored = QJsonDocument::fromJson(raw.toUtf8()).object();
            QVERIFY(stored.value(QLatin1String("access_token")).isString());
            QVERIFY(stored.value(QLatin1String("refresh_token")).isString());
            QVERIFY(stored.value(QLatin1String("expires_at")).isDouble());
            QCOMPARE(stored.value(QLatin1String("user")).toObject().value(QLatin1String("email")).toString(), QStringLiteral("demo@vantrel.test"));

            // The files page lists the first organization by name and reports its top folder.
            const QString harbor = h.orgId(QStringLiteral("Harbor Research"));
            const QJsonArray posted = page.eval(QStringLiteral("window.__posted || []")).toArray();
            QCOMPARE(posted.size(), 1);
            QCOMPARE(posted[0].toObject(), (QJsonObject{{QStringLiteral("v"), 1}, {QStringLiteral("organizationId"), harbor},
                                                        {QStringLiteral("type"), QStringLiteral("filesLocation")},
                                                        {QStringLiteral("folderId"), QJsonValue::Null}}));
            QCOMPARE(page.eval(QStringLiteral("document.getElementById('status').textContent")).toString(), QString());
            QCOMPARE(page.eval(QStringLiteral("[...document.querySelectorAll('#items .name')].map(e => e.textContent).join('|')")).toString(),
                     QStringLiteral("Shared/"));

            // A folder page: no organization in the path, the page finds it.
            const QString org = h.orgId(QStringLiteral("Northwind Studio"));
            const QString projects = h.child(h.signIn(), org, QString(), QStringLiteral("Projects")).value(QLatin1String("id")).toString();
            page.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), h.web(QStringLiteral("org-files/") + projects).toString()}});
            QVERIFY(page.waitFor(QStringLiteral("location.pathname.startsWith('/org-files/') && document.body.dataset.ready === 'true'"
                                                " && (window.__posted || []).length === 1")));
            QCOMPARE(page.eval(QStringLiteral("window.__posted[0].folderId")).toString(), projects);
            QCOMPARE(page.eval(QStringLiteral("window.__posted[0].organizationId")).toString(), org);
            page.eval(QStringLiteral("document.querySelector('#items li .reveal').click(); true"));
            const QJsonObject reveal = page.eval(QStringLiteral("window.__posted[1]")).toObject();
            QCOMPARE(reveal.value(QLatin1String("type")).toString(), QStringLiteral("showInFinder"));
            QCOMPARE(reveal.value(QLatin1String("v")).toInt(), 1);
            QCOMPARE(reveal.value(QLatin1String("organizationId")).toString(), org);
            QVERIFY(!reveal.value(QLatin1String("itemId")).toString().isEmpty());
        }
    }
};

VT_TEST_MAIN(TstDevBackendClients)
#include "tst_devbackend_clients.moc"
