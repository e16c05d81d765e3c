/*
 * Runs one real web window against a local HTTPS backend and checks what it shows, hands to the
 * desktop, saves, remembers and refuses. initTestCase sets up the surroundings first and the
 * window last, since the window loads its start page when it is made. The functions share that
 * window, the backend and a TLS stub whose handler they replace with their own pages, and they run
 * in the order they are declared; some take up the page the one before left. Scripts read the
 * page, handlers and lists record what leaves it, and the fake clock drives the load time-outs.
 */
#include "tests/devbackend/BackendHarness.h"
#include "tests/app/support/DesktopServices.h"
#include "tests/app/support/DesktopTestMain.h"
#include "drive/DriveModel.h"
#include "web/DropWebView.h"
#include "tests/support/FakeClock.h"
#include "web/ServiceHost.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "session/SharedConfig.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempContainer.h"
#include "defaults/UserDefaults.h"
#include "web/WebBridge.h"
#include "web/WebProfile.h"
#include "web/WebSession.h"
#include "tests/app/web/WebSessionTestSupport.h"
#include "web/WebWindowController.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QScopeGuard>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>

#include <memory>

using namespace vt;
using namespace vt::test;

namespace {

// An HTTPS server on loopback with the backend's own certificate (it names localhost and
// 127.0.0.1), for pages the web application does not have. Answers by path.
class TlsStub : public QObject {
public:
    // The ways to misbehave are tried in this order: hold, holdAfter, cutAfter. A count of -1
    // turns that way off, so an answer with just head and body is sent whole.
    struct Answer {
        QByteArray head; // status line and headers, without the blank line
        QByteArray body;
        qint64 cutAfter = -1;  // close after this many body bytes
        bool hold = false;     // never answer
        qint64 holdAfter = -1; // send the head and this many body bytes, then nothing more
    };
    std::function<Answer(const QString &path)> handler;
    // Paths in the order of arrival, held requests included, and kept across test functions. A
    // test that waits for a path another one has already asked for must clear the list first.
    QStringList paths;

    TlsStub(const QSslCertificate &cert, const QSslKey &key)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(cert);
        tls.setPrivateKey(key);
        m_server.setSslConfiguration(tls);
        // The server queues a connection once its TLS handshake is done, so serve() gets a socket
        // that can be read as plain bytes. The loop empties the queue, as more than one connection
        // can be waiting.
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                serve(s);
        });
        // Listens on Any, because localhost can mean ::1 as well as 127.0.0.1. Port 0 lets the
        // system pick a free port, which port() then reports; if listening fails, port() is 0 and
        // initTestCase stops there.
        m_server.listen(QHostAddress::Any, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString &host, const QString &path) const
    {
        return QStringLiteral("https://%1:%2%3").arg(host).arg(port()).arg(path);
    }

private:
    void serve(QTcpSocket *plain)
    {
        auto *socket = qobject_cast<QSslSocket *>(plain);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] { m_buffers.remove(socket); });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            QByteArray &in = m_buffers[socket];
            in += socket->readAll();
            // A request can arrive in several pieces. They collect in the connection's buffer
            // until the blank line that ends the headers has come; request bodies are not
            // expected.
            const qsizetype end = in.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // "GET /get HTTP/1.1" splits into three words, of which the second is the path. A line
            // without a second word gives an empty path.
            const QList<QByteArray> line = in.left(in.indexOf("\r\n")).split(' ');
            in.remove(0, end + 4);
            const QString path = line.size() > 1 ? QString::fromUtf8(line[1]) : QString();
            // Recorded before the answer is chosen, so a test can wait until a request that will
            // be held has reached the server.
            paths << path;
            const Answer a = handler ? handler(path) : Answer{"HTTP/1.1 404 Not Found", {}};
            // The connection stays open without a byte sent, which the engine sees as a load still
            // waiting for its answer.
            if (a.hold)
                return;
            // Announces the full length but sends just the start, then leaves the connection open:
            // the page has begun and goes on loading.
            if (a.holdAfter >= 0) {
                socket->write(a.head + "\r\nContent-Length: " + QByteArray::number(a.body.size()) + "\r\n\r\n"
                              + a.body.left(a.holdAfter));
                return;
            }
            const QByteArray body = a.cutAfter >= 0 ? a.body.left(a.cutAfter) : a.body;
            // Content-Length counts the whole body even when it is cut. With a body of 200000
            // bytes and cutAfter 1000 the browser gets 1000 and can tell that the rest did not
            // come.
            socket->write(a.head + "\r\nContent-Length: " + QByteArray::number(a.body.size())
                          + "\r\nConnection: close\r\n\r\n" + body);
            // abort() throws away what is still unsent, so it waits until both the plain and the
            // encrypted buffer are empty. In the other case disconnectFromHost() sends the pending
            // bytes itself before it closes.
            if (a.cutAfter >= 0)
                connect(socket, &QSslSocket::encryptedBytesWritten, socket, [socket] {
                    // Not from inside the socket's own signal: its TLS state is still in use.
                    if (!socket->encryptedBytesToWrite() && !socket->bytesToWrite())
                        QMetaObject::invokeMethod(socket, &QTcpSocket::abort, Qt::QueuedConnection);
                });
            else
                socket->disconnectFromHost();
        });
    }

    QSslServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

const QByteArray notes = "Meeting notes\n";

// A frame that posts through the bridge as soon as it runs, naming where it believes it is.
QByteArray framePage(const QByteArray &claim)
{
    return "<!doctype html><meta charset=utf-8><script>"
           "window.webkit.messageHandlers.vantrelDesktop.postMessage({v: 1, type: 'filesLocation', "
           "organizationId: 'FRAME', folderId: '"
           + claim + "', claimedOrigin: 'https://localhost'});"
                     "</script>";
}

// What the web window logs, as the test reads it.
QStringList windowLog;
// Kept so that messages still reach the handler that was there before, and so that cleanupTestCase
// can put it back.
QtMessageHandler previousHandler = nullptr;
// A message handler is a plain function without a context pointer, hence the log at file level. It
// keeps the lines of one category and passes each message on.
void recordWindowLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "vantrel.web.window")
        windowLog << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

// Schemes whose links go to m_opened instead of a real program. A test that expects another scheme
// to be opened has to add it here; initTestCase and cleanupTestCase both walk this list.
const char *const openedSchemes[] = {"http", "https", "mailto", "tel", "ssh", "vantrel"};

} // namespace

class TstWebWindow : public QObject {
    Q_OBJECT

    FakeClock m_clock{QDateTime::currentDateTimeUtc()};
    QTemporaryDir m_home;
    std::unique_ptr<TempContainer> m_container;
    std::unique_ptr<DesktopServices> m_services;
    std::unique_ptr<BackendHarness> m_backend;
    std::unique_ptr<TlsStub> m_stub;
    std::unique_ptr<WebWindowController> m_web;
    OpenedUrls m_opened;
    int m_pagesFinished = 0;
    // The number of top-level widgets once the window is up. A greater number later means that a
    // link opened a second window.
    int m_topLevels = 0;

    QWebEnginePage *page() const { return m_web->webView()->page(); }

    // The result is the script's last expression. Scripts that end in "1" do so to return a plain
    // value instead of a window object or nothing.
    QVariant js(const QString &script) const { return runScript(page(), script); }

    static QString jsString(const QString &text)
    {
        // A JSON document holds a list or an object but no bare string, so the text goes in as a
        // list and the brackets are cut off: the text a"b becomes ["a\"b"] and then "a\"b". The
        // result is a script literal with its quotes and escapes.
        const QByteArray list = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(list.mid(1, list.size() - 2));
    }

    // Puts a link over the page's top left corner and clicks it with the mouse, as a user would
    // (a click from a script is no user's link activation). The first input after a page load
    // can be lost before the page has drawn; a lost click has no effect, so it is given again
    // until the link saw one.
    void clickLink(const QString &href, const QString &target = QString())
    {
        // The script can be run again: it removes the link of an earlier try and sets the counters
        // back. Both texts go into arg() in one call, because a second call would take the "%2" of
        // an escape such as "%2F" in the link for its placeholder.
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("(() => { document.getElementById('vt-link')?.remove();"
                                                    " window.vtClicks = 0; window.vtDrawn = false;"
                                                    " const a = document.createElement('a'); a.id = 'vt-link';"
                                                    " a.href = %1; a.target = %2; a.textContent = 'link';"
                                                    " a.style = 'position:fixed;left:0;top:0;width:300px;height:80px;"
                                                    "display:block;z-index:99999;background:#fc0';"
                                                    " a.addEventListener('click', () => ++window.vtClicks);"
                                                    " document.body.append(a);"
                                                    " requestAnimationFrame(() => requestAnimationFrame(() =>"
                                                    " window.vtDrawn = true)); return true; })()")
                                         .arg(jsString(href), jsString(target))),
                                  QVariant(true), 30000);
        // The second of two nested animation frames starts after the first frame with the link was
        // produced, so the link is there for the mouse to hit.
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("window.vtDrawn")), QVariant(true), 30000);
        const QUrl before = m_web->webView()->url();
        const auto clicked = [&] {
            // A click that leads away takes vtClicks with it along with the page, so a changed
            // address or a running load counts as seen too.
            return m_web->webView()->url() != before || page()->isLoading()
                   || js(QStringLiteral("window.vtClicks")).toInt() > 0;
        };
        // Up to 20 clicks with 1.5 s each, 30 s together. The loop ends with the first click that
        // is seen, so the link is not followed again.
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Mouse events have to go to the view's focus proxy, the child widget that takes the
            // engine's input; sent to the view itself they would not reach the page. The point
            // clicked lies inside the link's 300 by 80 pixels.
            QWidget *surface = m_web->webView()->focusProxy();
            QVERIFY(surface);
            QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(30, 30));
            if (QTest::qWaitFor(clicked, 1500))
                return;
        }
        // Ends this helper, not the test function that called it: the test counts as failed, but
        // the caller's next lines still run.
        QFAIL("the link never saw the click");
    }

    QString webURL(const QString &path) const { return m_backend->web(path).toString(); }

    // Waits until the view shows the web application and its script has routed (signed out, a
    // page other than "/" sends it to "/"); with `at`, on that URL.
    bool showsWebApp(const QUrl &at = QUrl()) const
    {
        // isLoading() and the address are looked at first, so the script runs just when the page
        // is at rest. Without an address given, the application may be on whichever one it likes.
        return QTest::qWaitFor([&] {
            return !page()->isLoading() && (at.isEmpty() || m_web->webView()->url() == at)
                   && js(QStringLiteral("!!document.querySelector('header .brand') && document.body.dataset.ready === 'true'"))
                          == QVariant(true);
        }, 30000);
    }

    // Opens `url` and waits until that load finished and the application shows.
    bool openAndShow(const QUrl &url)
    {
        // The spy has to exist before the load starts. Waiting for it matters when the address
        // stays the same: the old page would satisfy showsWebApp() at once, before the new one has
        // come.
        QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
        m_web->open(url.toString());
        return finished.wait(30000) && showsWebApp(url);
    }

    void screenshot(const QString &name)
    {
        QDir().mkpath(QStringLiteral(VT_SCREENSHOT_DIR));
        QVERIFY(m_web->window()->grab().save(QStringLiteral(VT_SCREENSHOT_DIR "/") + name));
    }

    // Two folders deep in the test's own folder, so that a name leading out of it stays there.
    QString user() const { return m_home.filePath(QStringLiteral("user")); }
    // A name like "../../escape-1.txt" taken literally from here would end up as
    // user/escape-1.txt, where userFiles() finds it.
    QString downloads() const { return m_home.filePath(QStringLiteral("user/files/Downloads")); }

    // Every file under the user's folder, as paths relative to it.
    QStringList userFiles() const
    {
        QStringList out;
        // Hidden files count as well, or a file saved as ".bashrc" would go unnoticed.
        QDirIterator it(user(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(user()).relativeFilePath(it.next());
        out.sort();
        return out;
    }

private slots:
    void initTestCase()
    {
        // The fake clock starts at the real time, so a session made to expire an hour from the
        // real time starts out in its future too.
        m_clock.install();
        QVERIFY(m_home.isValid());
        // Comes before the first use of a settings, data or download folder. windowAndUserAgent
        // checks that the engine's storage really lies under this home.
        keepUserFilesIn(m_home.path());
        QDir().mkpath(m_home.filePath(QStringLiteral("config")));
        QFile dirs(m_home.filePath(QStringLiteral("config/user-dirs.dirs")));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DOWNLOAD_DIR=\"" + downloads().toUtf8() + "\"\n");
        dirs.close();
        // The defaults go to a file of the test's own, since the functions below write, remove and
        // restore lastWebURL.
        UserDefaults::setStandardForTesting(std::make_shared<UserDefaults>(m_home.filePath(QStringLiteral("app.json"))));
        m_container = std::make_unique<TempContainer>();
        m_services = std::make_unique<DesktopServices>(DesktopServices::fileManager);
        QVERIFY2(m_services->isConnected(), "no private session bus");

        m_backend = std::make_unique<BackendHarness>();
        QVERIFY(m_backend->start());
        // The ports are known once the backend runs, and the window needs the addresses when it is
        // made, so the environment is set between the two.
        qputenv("VANTREL_WEB_BASE_URL", m_backend->backend().webBaseUrl().toString().toUtf8());
        qputenv("VANTREL_API_BASE_URL", m_backend->backend().apiBaseUrl().toString().toUtf8());
        qputenv("VANTREL_SERVICE_DOMAIN", "localhost");
        qputenv("VANTREL_CA_CERT", m_backend->backend().caPath().toUtf8());
        QCOMPARE(webBaseURL(), m_backend->backend().webBaseUrl());

        const QString tls = QFileInfo(m_backend->backend().caPath()).absolutePath();
        const auto certs = QSslCertificate::fromPath(tls + QStringLiteral("/server.pem"));
        QFile keyFile(tls + QStringLiteral("/server-key.pem"));
        QVERIFY(!certs.isEmpty() && keyFile.open(QIODevice::ReadOnly));
        // The key is read as an elliptic-curve key; with another algorithm named here it would be
        // null and the stub's handshakes would fail.
        m_stub = std::make_unique<TlsStub>(certs.first(), QSslKey(keyFile.readAll(), QSsl::Ec));
        QVERIFY(m_stub->port());

        // From here on QDesktopServices::openUrl() calls the open slot of m_opened for these
        // schemes, and no browser or mail program starts.
        for (const char *scheme : openedSchemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_opened, "open");
        previousHandler = qInstallMessageHandler(recordWindowLog);

        // No open() follows: the controller starts the first load itself, from lastWebURL or else
        // from the web base URL. The defaults file is new, so here it is the web base URL.
        m_web = std::make_unique<WebWindowController>();
        m_web->onPageFinished = [this] { ++m_pagesFinished; };
        m_web->window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_web->window()));
        QVERIFY(showsWebApp());
        m_topLevels = int(QApplication::topLevelWidgets().size());
    }

    void cleanupTestCase()
    {
        // The window goes first, while the handlers and defaults it may still use are in place.
        m_web.reset();
        qInstallMessageHandler(previousHandler);
        for (const char *scheme : openedSchemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        UserDefaults::setStandardForTesting(nullptr);
    }

    // The host must equal the domain or be at least one label, a point and the domain.
    // "xvantrel.test" lacks the point and ".vantrel.test" the label. The comparison minds case;
    // QUrl gives hosts in lower case, so an address written with "Vantrel.test" still matches.
    void serviceHosts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("service");
        QTest::newRow("the domain") << "vantrel.test" << true;
        QTest::newRow("one label under it") << "app.vantrel.test" << true;
        QTest::newRow("labels under it") << "a.b.vantrel.test" << true;
        QTest::newRow("same ending, no point") << "xvantrel.test" << false;
        QTest::newRow("domain and more labels") << "vantrel.test.example" << false;
        QTest::newRow("only the point") << ".vantrel.test" << false;
        QTest::newRow("other case") << "Vantrel.test" << false;
        QTest::newRow("empty") << "" << false;
    }
    void serviceHosts()
    {
        QFETCH(QString, host);
        QFETCH(bool, service);
        QCOMPARE(isServiceHost(host, QStringLiteral("vantrel.test")), service);
    }

    void configuredServiceHostsAndURLs()
    {
        QVERIFY(isServiceURL(webBaseURL()));
        // Neither the port nor a label in front of the domain matters here; the scheme and the
        // domain decide.
        QVERIFY(isServiceURL(QUrl("https://sub.localhost:1/x")));
        QVERIFY(!isServiceURL(QUrl("https://127.0.0.1/")));
        QVERIFY(!isServiceURL(QUrl("http://localhost:1/x"))); // the web base URL's scheme only
        QVERIFY(!isServiceURL(QUrl("wss://localhost:1/x")));
        QVERIFY(!isServiceURL(QUrl("data:text/html,x")));
        QVERIFY(!isServiceURL(QUrl()));
        QCOMPARE(WebWindowController::allowedWebURL(QUrl("https://localhost:9/a")), QUrl("https://localhost:9/a"));
        QCOMPARE(WebWindowController::allowedWebURL(QUrl("https://example.com/")), std::nullopt);
    }

    void windowAndUserAgent()
    {
        QMainWindow *w = m_web->window();
        QCOMPARE(w->windowTitle(), QStringLiteral("Vantrel Tavisk"));
        QCOMPARE(w->centralWidget(), m_web->webView());
        QCOMPARE(w->minimumSize(), QSize(640, 480));
        // Closing must not delete the window, because the controller goes on using it.
        QVERIFY(!w->testAttribute(Qt::WA_DeleteOnClose));
        // Storage on disk keeps the page's stored values from one run of the app to the next. The
        // path check shows that it is the test's folder and not the user's.
        QVERIFY(!webProfile()->isOffTheRecord());
        QVERIFY(webProfile()->persistentStoragePath().startsWith(m_home.filePath(QStringLiteral("data"))));

        const QString agent = js(QStringLiteral("navigator.userAgent")).toString();
        QVERIFY2(agent.endsWith(QStringLiteral(" VantrelTaviskMac/") + appVersion()), qPrintable(agent));
        QVERIFY(agent.size() > 40); // the engine's own agent comes first
        // An empty version is written as 0, so the agent has a number after the slash in both
        // cases.
        QCOMPARE(webUserAgent(QStringLiteral("Engine/1"), QString()), QStringLiteral("Engine/1 VantrelTaviskMac/0"));
        QCOMPARE(webUserAgent(QStringLiteral("Engine/1"), QStringLiteral("2.3")), QStringLiteral("Engine/1 VantrelTaviskMac/2.3"));
    }

    void pageLoadsOverHttpsWithTheDevelopmentCA()
    {
        QCOMPARE(m_web->webView()->url().scheme(), QStringLiteral("https"));
        QCOMPARE(js(QStringLiteral("document.querySelector('header .brand').textContent")).toString(),
                 QStringLiteral("Vantrel Tavisk"));
        QCOMPARE(js(QStringLiteral("location.origin")).toString() + QLatin1Char('/'), webBaseURL().toString());
        screenshot(QStringLiteral("web-window-signed-out.png"));
    }

    // Loads a page whose certificate comes from a CA the window was not told of, then checks the
    // same rule on the chain function alone.
    void certificateOfAnotherCAIsRefused()
    {
        BackendHarness other; // its own data folder: its own CA
        QVERIFY(other.start());
        QVERIFY(QFile::exists(other.backend().caPath()));
        QVERIFY(other.backend().caPath() != m_backend->backend().caPath());

        // The states of the load are recorded, so the kind of failure can be looked at after the
        // offline page has replaced the refused one.
        QList<QWebEngineLoadingInfo> loads;
        QObject scope; // the recording ends with this function, however it ends
        connect(page(), &QWebEnginePage::loadingChanged, &scope,
                [&loads](const QWebEngineLoadingInfo &info) { loads << info; });
        QSignalSpy offline(m_web.get(), &WebWindowController::offlinePageShown);
        const QUrl target = other.web(QStringLiteral("/"));
        m_web->open(target.toString());
        const auto seen = [&] {
            QStringList out;
            for (const QWebEngineLoadingInfo &i : loads)
                out << QStringLiteral("%1 %2 %3 %4").arg(i.url().toString()).arg(i.status()).arg(i.errorDomain()).arg(i.errorCode());
            return out.join(QStringLiteral("; ")).toUtf8();
        };
        QVERIFY2(offline.wait(30000), seen().constData());
        const auto failed = std::find_if(loads.cbegin(), loads.cend(), [&](const QWebEngineLoadingInfo &i) {
            return i.status() == QWebEngineLoadingInfo::LoadFailedStatus;
        });
        QVERIFY(failed != loads.cend());
        QCOMPARE(failed->errorDomain(), QWebEngineLoadingInfo::CertificateErrorDomain);
        QCOMPARE(failed->url(), target);
        // The offline page is a load too and may succeed, so the check is limited to https.
        QVERIFY(!std::any_of(loads.cbegin(), loads.cend(), [](const QWebEngineLoadingInfo &i) {
            return i.status() == QWebEngineLoadingInfo::LoadSucceededStatus && i.url().scheme() == QLatin1String("https");
        }));

        // The chain check itself: the right CA for the names the certificate carries, nothing else.
        const auto chain = QSslCertificate::fromPath(QFileInfo(m_backend->backend().caPath()).absolutePath()
                                                     + QStringLiteral("/server.pem"));
        // The certificate names localhost and 127.0.0.1. Both the name and the CA have to fit: the
        // right CA with example.com fails, localhost with the other CA fails, and so does an empty
        // CA path.
        QVERIFY(chainVerifiesWithCA(chain, QStringLiteral("localhost"), m_backend->backend().caPath()));
        QVERIFY(chainVerifiesWithCA(chain, QStringLiteral("127.0.0.1"), m_backend->backend().caPath()));
        QVERIFY(!chainVerifiesWithCA(chain, QStringLiteral("example.com"), m_backend->backend().caPath()));
        QVERIFY(!chainVerifiesWithCA(chain, QStringLiteral("localhost"), other.backend().caPath()));
        QVERIFY(!chainVerifiesWithCA(chain, QStringLiteral("localhost"), QString()));

        // The refused page is replaced by the offline page, whose Retry leads back to it.
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("document.querySelector('h1') && document.querySelector('h1').textContent")),
                                  QVariant(QStringLiteral("Vantrel Tavisk can't be reached")), 30000);
        // The signal carries the address that failed, which is what Retry needs, not the address
        // of the offline page.
        QCOMPARE(offline[0][0].toUrl(), target);
        m_web->open(webURL(QStringLiteral("/")));
        QVERIFY(showsWebApp(webBaseURL()));
    }

    void linksLeavingTheServiceGoToTheDesktop_data()
    {
        QTest::addColumn<QString>("href");
        QTest::newRow("other site") << "https://other.example/page";
        QTest::newRow("mail") << "mailto:someone@example.com";
        QTest::newRow("phone") << "tel:+15551234";
    }
    void linksLeavingTheServiceGoToTheDesktop()
    {
        QFETCH(QString, href);
        m_opened.urls.clear();
        const QUrl before = m_web->webView()->url();
        clickLink(href);
        QTRY_COMPARE_WITH_TIMEOUT(m_opened.urls.size(), 1, 30000);
        QCOMPARE(m_opened.urls.first(), QUrl(href));
        // The page stays: its own element is still there.
        QCOMPARE(js(QStringLiteral("!!document.getElementById('vt-link')")), QVariant(true));
        QCOMPARE(m_web->webView()->url(), before);
    }

    // Links to other programs: http, https, mailto and tel from anywhere; any other scheme only
    // from the user's click in a service page's own frame. The rest is dropped with a log line.
    void otherSchemesOpenOnlyFromAClickInAServicePage_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("opened");
        const QString ssh = QStringLiteral("ssh://attacker.example/");
        const QString app = QStringLiteral("vantrel://web?path=/org-files");
        QTest::newRow("ssh, clicked") << ssh << "click" << true;
        QTest::newRow("ssh, scripted window") << ssh << "script" << false;
        QTest::newRow("ssh, clicked in a foreign frame") << ssh << "frame click" << false;
        QTest::newRow("ssh, scripted window in a foreign frame") << ssh << "frame script" << false;
        QTest::newRow("ssh, clicked on a foreign page") << ssh << "foreign click" << false;
        QTest::newRow("app link, clicked") << app << "click" << true;
        QTest::newRow("app link, scripted window") << app << "script" << false;
        QTest::newRow("app link, clicked in a foreign frame") << app << "frame click" << false;
        // Mail needs neither a click nor a service page, so even a script in a foreign frame gets
        // it opened.
        QTest::newRow("mail, scripted window") << "mailto:someone@example.com" << "script" << true;
        QTest::newRow("mail, scripted window in a foreign frame") << "mailto:frame@example.com" << "frame script" << true;
        QTest::newRow("other site, scripted window") << "https://other.example/scripted" << "script" << true;
    }
    void otherSchemesOpenOnlyFromAClickInAServicePage()
    {
        QFETCH(QString, href);
        QFETCH(QString, how);
        QFETCH(bool, opened);
        // A row can leave the window on a foreign page or with a frame in it, so each row begins
        // with a fresh application page.
        QVERIFY(openAndShow(webBaseURL()));
        // The foreign frame's page: a script that opens the link, or the link over the whole
        // frame, telling the page above of each click.
        m_stub->handler = [href, how](const QString &) -> TlsStub::Answer {
            // The list's text with [0] behind it is a script expression for the href, quotes and
            // escapes included.
            const QByteArray link = QJsonDocument(QJsonArray{href}).toJson(QJsonDocument::Compact);
            // The scripted frame opens the link as soon as it runs. In the other cases the page
            // reports to its parent, since the page above cannot look into a frame of another
            // origin. Shown as a page of its own, its parent is itself and the reports go unused.
            const QByteArray js = "const href = " + link + "[0];"
                                  + (how == QLatin1String("frame script")
                                         ? QByteArray("window.open(href);")
                                         : QByteArray("const a = document.getElementById('a'); a.href = href;"
                                                      " a.addEventListener('click', () => parent.postMessage('vt-click', '*'));"
                                                      " requestAnimationFrame(() => requestAnimationFrame(() =>"
                                                      " parent.postMessage('vt-drawn', '*')));"));
            return {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8",
                    "<!doctype html><body style='margin:0'><a id=a style='display:block;width:100vw;height:100vh;"
                    "background:#0cf'>frame link</a><script>" + js + "</script></body>"};
        };
        const QString foreign = m_stub->url(QStringLiteral("127.0.0.1"), QStringLiteral("/frame"));
        m_opened.urls.clear();
        // Lines of earlier rows stay in the log, so just the growth beyond this count belongs to
        // this row.
        const qsizetype logged = windowLog.size();

        if (how == QLatin1String("click")) {
            clickLink(href);
        } else if (how == QLatin1String("script")) {
            js(QStringLiteral("window.open(%1); 1").arg(jsString(href)));
        } else if (how == QLatin1String("foreign click")) {
            QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
            // Goes past the controller's open(), which loads service addresses only.
            page()->load(QUrl(foreign)); // as a redirect brings it
            QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() && !page()->isLoading(), 30000);
            QVERIFY(!isServiceURL(m_web->webView()->url()));
            clickLink(href);
        } else {
            // The listener is in place before the frame is added, or the frame's vt-drawn could
            // come too early and the wait below would run out.
            js(QStringLiteral("(() => { window.vtClicks = 0; window.vtDrawn = false;"
                              " window.addEventListener('message', (e) => { if (e.data === 'vt-click') ++window.vtClicks;"
                              " if (e.data === 'vt-drawn') window.vtDrawn = true; });"
                              " const f = document.createElement('iframe'); f.src = %1;"
                              " f.style = 'position:fixed;left:0;top:0;width:300px;height:80px;border:0;z-index:99999';"
                              " document.body.append(f); return 1; })()")
                   .arg(jsString(foreign)));
            if (how == QLatin1String("frame click")) {
                QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("window.vtDrawn")), QVariant(true), 30000);
                screenshot(QStringLiteral("web-window-foreign-frame.png"));
                bool clicked = false;
                for (int attempt = 0; attempt < 20 && !clicked; ++attempt) {
                    QTest::mouseClick(m_web->webView()->focusProxy(), Qt::LeftButton, {}, QPoint(30, 30));
                    // The click is counted in the page above, from the frame's message. As in
                    // clickLink(), a lost click is given again.
                    clicked = QTest::qWaitFor([&] { return js(QStringLiteral("window.vtClicks")).toInt() > 0; }, 1500);
                }
                QVERIFY2(clicked, "the frame's link never saw the click");
            }
        }

        if (opened) {
            QTRY_VERIFY_WITH_TIMEOUT(m_opened.urls.contains(QUrl(href)), 30000);
        } else {
            // The refusal is logged where it is decided; nothing is opened after it.
            QTRY_VERIFY_WITH_TIMEOUT(windowLog.size() > logged || !m_opened.urls.isEmpty(), 30000);
            // The wait above ends with a log line or an opened address, whichever comes first, so
            // a link opened by mistake fails here at once and not after 30 s.
            QVERIFY2(m_opened.urls.isEmpty(), qPrintable(QUrl::toStringList(m_opened.urls).join(QLatin1Char(' '))));
            // The last line must name the link's scheme, so that an unrelated line does not pass
            // for the refusal.
            QVERIFY2(windowLog.last().contains(QUrl(href).scheme()), qPrintable(windowLog.last()));
        }
        QCOMPARE(int(QApplication::topLevelWidgets().size()), m_topLevels);
    }

    // The link itself is on localhost, so the click is let through; the server's answer is what
    // leads to another host. Such a redirect is not treated like a link out of the service, and
    // nothing goes to the desktop.
    void redirectToAnotherHostStaysInTheWindow()
    {
        // The web application's own port under its other host name: the page that arrives is the
        // application, so showsWebApp() can recognise it.
        const QString elsewhere = QStringLiteral("https://127.0.0.1:%1/").arg(m_backend->backend().webBaseUrl().port());
        m_stub->handler = [elsewhere](const QString &path) -> TlsStub::Answer {
            if (path == QLatin1String("/redirect"))
                return {"HTTP/1.1 302 Found\r\nLocation: " + elsewhere.toUtf8(), {}};
            return {"HTTP/1.1 404 Not Found", {}};
        };
        m_opened.urls.clear();
        clickLink(m_stub->url(QStringLiteral("localhost"), QStringLiteral("/redirect")));
        QVERIFY(showsWebApp(QUrl(elsewhere)));
        QVERIFY(m_opened.urls.isEmpty());
        m_web->open(webURL(QStringLiteral("/")));
        QVERIFY(showsWebApp(webBaseURL()));
    }

    // A link for a new window is treated by its address: another site goes to the desktop, a
    // service page loads in this window.
    void newWindowRequestsNeverOpenASecondWindow()
    {
        const int windows = int(QApplication::topLevelWidgets().size());
        m_opened.urls.clear();
        clickLink(QStringLiteral("https://other.example/popup"), QStringLiteral("_blank"));
        QTRY_COMPARE_WITH_TIMEOUT(m_opened.urls, QList<QUrl>{QUrl("https://other.example/popup")}, 30000);

        QVERIFY(showsWebApp());
        // The query makes the address differ from the page shown, so a load that did not happen
        // would be noticed.
        const QUrl same = m_backend->web(QStringLiteral("/?from=popup"));
        clickLink(same.toString(), QStringLiteral("_blank"));
        QVERIFY(showsWebApp(same));
        QCOMPARE(int(QApplication::topLevelWidgets().size()), windows);
        QCOMPARE(m_opened.urls.size(), 1);
    }

    // Numbers begin at 2 and go before the last extension. A name is taken if a file has it or if
    // a running download has chosen it, even when that one is not on disk yet.
    void downloadNames_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("free") << QStringList{} << QStringList{} << "report.pdf" << "report.pdf";
        QTest::newRow("third") << QStringList{"report.pdf", "report 2.pdf"} << QStringList{} << "report.pdf"
                               << "report 3.pdf";
        QTest::newRow("no extension") << QStringList{"README"} << QStringList{} << "README" << "README 2";
        // Just ".gz" counts as the extension, so the number lands inside the name: "a.tar 2.gz".
        QTest::newRow("last extension only") << QStringList{"a.tar.gz"} << QStringList{} << "a.tar.gz" << "a.tar 2.gz";
        // The point is dropped before the folder is searched, so ".profile" collides with the
        // existing "profile".
        QTest::newRow("leading point dropped") << QStringList{"profile"} << QStringList{} << ".profile" << "profile 2";
        QTest::newRow("chosen for a running one") << QStringList{"x.txt"} << QStringList{"x 2.txt"} << "x.txt"
                                                  << "x 3.txt";
        QTest::newRow("running, not on disk") << QStringList{} << QStringList{"y.txt"} << "y.txt" << "y 2.txt";

        // Names a page hands over never leave the folder: the last path component, made safe.
        const QStringList none;
        QTest::newRow("parent folders") << none << none << "../../escape-1.txt" << "escape-1.txt";
        QTest::newRow("absolute path") << none << none << "/home/u/.config/autostart/x.desktop" << "x.desktop";
        QTest::newRow("sub-folders") << none << none << "sub/dir/x" << "x";
        QTest::newRow("folder only") << none << none << "sub/" << "download";
        QTest::newRow("hidden file") << none << none << ".bashrc" << "bashrc";
        QTest::newRow("dot dot") << none << none << ".." << "download";
        QTest::newRow("dot") << none << none << "." << "download";
        QTest::newRow("dots") << none << none << "..." << "download";
        QTest::newRow("empty") << none << none << "" << "download";
        // The fallback name is numbered like a suggested one.
        QTest::newRow("dot dot, download taken") << QStringList{"download"} << none << ".." << "download 2";
        // Backslashes are no separators here. They become underscores and the leading points go,
        // which leaves "_.._a.txt".
        QTest::newRow("backslashes") << none << none << "..\\..\\a.txt" << "_.._a.txt";
        QTest::newRow("control characters") << none << none << "x\ny\t\x7f.txt" << "x_y__.txt";
        QTest::newRow("trailing dots and spaces") << none << none << "notes.txt. . " << "notes.txt";
        QTest::newRow("only spaces") << none << none << "   " << "download";
        // A file system takes at most 255 bytes of name: the extension is kept.
        QTest::newRow("long name") << none << none << QString(300, 'a') + ".txt" << QString(251, 'a') + ".txt";
        // The number takes its room from the name: 249 letters, " 2" and ".txt" are 255 bytes
        // again.
        QTest::newRow("long name, numbered") << QStringList{QString(251, 'a') + ".txt"} << none
                                             << QString(300, 'a') + ".txt" << QString(249, 'a') + " 2.txt";
        // The limit counts bytes, not letters. 125 letters of two bytes and ".pdf" make 254; one
        // more letter would make 256, and a letter is not split.
        QTest::newRow("long name in two-byte letters") << none << none << QString(200, QChar(0xe9)) + ".pdf"
                                                       << QString(125, QChar(0xe9)) + ".pdf";
    }
    void downloadNames()
    {
        QFETCH(QStringList, existing);
        QFETCH(QStringList, taken);
        QFETCH(QString, suggested);
        QFETCH(QString, chosen);
        QTemporaryDir dir;
        for (const QString &name : existing) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QSet<QString> running;
        for (const QString &name : taken)
            running << dir.filePath(name);
        QCOMPARE(downloadTarget(dir.path(), suggested, running), dir.filePath(chosen));
    }

    // The same names as the server sends them, through the engine's own download.
    void downloadNamesFromTheServer_data()
    {
        QTest::addColumn<QByteArray>("disposition");
        QTest::addColumn<QString>("saved");
        QTest::newRow("parent folders") << QByteArray("attachment; filename=\"../../escape-1.txt\"") << "escape-1.txt";
        // The slashes are percent-encoded, so they turn into separators only when the name is
        // decoded; it has to be cut after that step.
        QTest::newRow("encoded parent folders") << QByteArray("attachment; filename*=UTF-8''..%2F..%2Fescape-6.txt")
                                                << "escape-6.txt";
        QTest::newRow("absolute path") << QByteArray("attachment; filename=\"ABS/abs-2.txt\"") << "abs-2.txt";
        QTest::newRow("sub-folders") << QByteArray("attachment; filename=\"sub/dir/x\"") << "x";
        QTest::newRow("hidden file") << QByteArray("attachment; filename=\".bashrc\"") << "bashrc";
        QTest::newRow("dot dot") << QByteArray("attachment; filename=\"..\"") << "download";
        QTest::newRow("dot") << QByteArray("attachment; filename=\".\"") << "download";
        QTest::newRow("control character") << QByteArray("attachment; filename*=UTF-8''a%01b.txt") << "a_b.txt";
    }
    void downloadNamesFromTheServer()
    {
        QFETCH(QByteArray, disposition);
        QFETCH(QString, saved);
        // The absolute row names a folder inside the test's own, beside Downloads.
        const QString outside = QDir(user()).filePath(QStringLiteral("outside"));
        // The user's folder starts empty for each row, so userFiles() lists what this row saved
        // and nothing else. The outside folder exists so that a file could really be written there
        // if the name were followed.
        QVERIFY(QDir(user()).removeRecursively() && QDir().mkpath(downloads()) && QDir().mkpath(outside));
        disposition.replace("ABS", outside.toUtf8());
        const QByteArray body = "payload of " + disposition;
        m_stub->handler = [&](const QString &) -> TlsStub::Answer {
            return {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: " + disposition, body};
        };
        QSignalSpy downloads(webProfile(), &QWebEngineProfile::downloadRequested);
        m_web->open(m_stub->url(QStringLiteral("localhost"), QStringLiteral("/get")));
        QVERIFY(downloads.wait(30000));
        auto *download = downloads[0][0].value<QWebEngineDownloadRequest *>();
        QVERIFY(download);
        QTRY_VERIFY_WITH_TIMEOUT(download->isFinished(), 30000);
        const QStringList files = userFiles();
        // The complete list is compared: an extra file or one in another folder fails the row as
        // well as a wrong name.
        QCOMPARE(files, QStringList{QStringLiteral("files/Downloads/") + saved});
        QFile file(QDir(this->downloads()).filePath(saved));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), body);
    }

    void downloadsLandInDownloadsAndAreRevealed()
    {
        // Text the view could show: only the disposition makes it a download.
        m_stub->handler = [](const QString &path) -> TlsStub::Answer {
            if (path == QLatin1String("/attach.txt"))
                return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                        "Content-Disposition: Attachment; filename=\"notes.txt\"",
                        notes};
            if (path == QLatin1String("/inline.txt"))
                return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Disposition: inline", notes};
            return {"HTTP/1.1 404 Not Found", {}};
        };
        m_services->clear();
        QSignalSpy downloads(webProfile(), &QWebEngineProfile::downloadRequested);
        const QString first = QDir(this->downloads()).filePath(QStringLiteral("notes.txt"));
        // The number arises because the first file is still there when the same document is
        // fetched again.
        const QString second = QDir(this->downloads()).filePath(QStringLiteral("notes 2.txt"));
        // Without this check a file left from before would already satisfy the wait for the first
        // download.
        QVERIFY(!QFile::exists(first));

        // A disposition in capitals still means attachment: saved, then " 2" for the second.
        for (const QString &expected : {first, second}) {
            m_web->open(m_stub->url(QStringLiteral("localhost"), QStringLiteral("/attach.txt")));
            // The size is compared and not just existence, since the file can be there before it
            // is complete.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(expected).size() == notes.size(), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_services->fileManagerCalls().cbegin(),
                                                 m_services->fileManagerCalls().cend(),
                                                 [&](const DesktopServices::FileManagerCall &c) {
                                                     // The file manager gets an encoded file URI, so the
                                                     // space in "notes 2.txt" has to be written as %20.
                                                     return c.method == QLatin1String("ShowItems")
                                                            && c.uris == QStringList{QUrl::fromLocalFile(expected).toString(QUrl::FullyEncoded)};
                                                 }),
                                     30000);
        }
        QCOMPARE(downloads.size(), 2);

        // Inline, the same document is shown, not saved.
        const QUrl inlineUrl(m_stub->url(QStringLiteral("localhost"), QStringLiteral("/inline.txt")));
        m_web->open(inlineUrl.toString());
        QTRY_COMPARE_WITH_TIMEOUT(m_web->webView()->url(), inlineUrl, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_web->webView()->page()->isLoading(), 30000);
        QCOMPARE(downloads.size(), 2);

        m_web->open(webURL(QStringLiteral("/")));
        QVERIFY(showsWebApp(webBaseURL()));
    }

    void aFailedDownloadSaysSo()
    {
        m_stub->handler = [](const QString &) -> TlsStub::Answer {
            TlsStub::Answer a{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Disposition: attachment; filename=\"cut.bin\"",
                              QByteArray(200000, 'x')};
            a.cutAfter = 1000;
            return a;
        };
        clickLink(m_stub->url(QStringLiteral("localhost"), QStringLiteral("/cut.bin")));
        QMessageBox *box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = m_web->window()->findChild<QMessageBox *>(QStringLiteral("downloadFailed")))
                                     && box->isVisible(),
                                 30000);
        QCOMPARE(box->text(), QStringLiteral("The download did not finish."));
        QVERIFY(!box->informativeText().isEmpty());
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        box->close();
    }

    void bridgeCarriesTheSendingFramesOrigin()
    {
        // Nothing is opened first: the failed download before this leaves the application in the
        // window.
        QVERIFY(showsWebApp(webBaseURL()));
        QSignalSpy messages(m_web->bridge(), &WebBridge::messageReceived);

        // From the service page itself, with the body's JSON types as sent.
        js(QStringLiteral("window.webkit.messageHandlers.vantrelDesktop.postMessage("
                          "{v: 1, type: 'filesLocation', organizationId: 'ORG-1', folderId: 'F 1&2', n: null, list: [1, 'a']})"));
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 30000);
        const QJsonObject body = messages[0][0].value<QJsonValue>().toObject();
        QCOMPARE(body.value(QLatin1String("v")), QJsonValue(1));
        QCOMPARE(body.value(QLatin1String("folderId")), QJsonValue(QStringLiteral("F 1&2")));
        QVERIFY(body.value(QLatin1String("n")).isNull());
        QCOMPARE(body.value(QLatin1String("list")).toArray(), (QJsonArray{1, QStringLiteral("a")}));
        // The origin is compared without the path: the web base URL ends in a slash, the origin
        // does not.
        QCOMPARE(messages[0][1].toUrl(), webBaseURL().adjusted(QUrl::RemovePath));
        QTRY_COMPARE_WITH_TIMEOUT(m_web->filesLocation, (FilesLocation{QStringLiteral("ORG-1"), QStringLiteral("F 1&2")}),
                                  30000);

        // Subframes have the bridge too; each message carries its own frame's host, whatever
        // it claims. The one from another host is dropped by the exchange.
        m_stub->handler = [](const QString &path) -> TlsStub::Answer {
            // The path without its slash is the claim, so the page at /own sends folderId "own".
            return {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8", framePage(path.mid(1).toUtf8())};
        };
        messages.clear();
        js(QStringLiteral("(() => { for (const src of ['%1', '%2']) { const f = document.createElement('iframe');"
                          " f.src = src; document.body.append(f); } })()")
               .arg(m_stub->url(QStringLiteral("127.0.0.1"), QStringLiteral("/foreign")),
                    m_stub->url(QStringLiteral("localhost"), QStringLiteral("/own"))));
        // Both messages reach the bridge. The origin is judged later, by the exchange, so the
        // count here says nothing of what is accepted.
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 2, 30000);
        // The frames load side by side and may post in either order, so the hosts are looked up by
        // folder.
        QHash<QString, QString> hostByFolder;
        for (const auto &m : messages)
            hostByFolder.insert(m[0].value<QJsonValue>().toObject().value(QLatin1String("folderId")).toString(),
                                m[1].toUrl().host());
        QCOMPARE(hostByFolder.value(QStringLiteral("foreign")), QStringLiteral("127.0.0.1"));
        QCOMPARE(hostByFolder.value(QStringLiteral("own")), QStringLiteral("localhost"));
        QTRY_COMPARE_WITH_TIMEOUT(m_web->filesLocation, (FilesLocation{QStringLiteral("FRAME"), QStringLiteral("own")}),
                                  30000);

        // A page cannot take another origin: an opaque frame has no host, a request made by
        // hand is still its own frame's, and the bridge's scheme never becomes a document.
        messages.clear();
        // Three tries at once: a sandboxed frame without allow-same-origin, whose origin is
        // opaque; replacing and deleting window.webkit; and a request straight to the bridge's
        // scheme with an origin written into it.
        js(QStringLiteral("(() => { const f = document.createElement('iframe'); f.sandbox = 'allow-scripts';"
                          " f.srcdoc = \"<script>window.webkit.messageHandlers.vantrelDesktop.postMessage({v: 1, "
                          "type: 'filesLocation', organizationId: 'OPAQUE'})</script>\"; document.body.append(f);"
                          " try { window.webkit = {}; delete window.webkit; } catch (e) {}"
                          " const r = new XMLHttpRequest(); r.open('GET', 'vantrel-bridge:post?origin=https://evil&m='"
                          " + encodeURIComponent(JSON.stringify([{v: 1, type: 'byHand'}]))); r.send(); })()"));
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 2, 30000);
        for (const auto &m : messages) {
            const QString type = m[0].value<QJsonValue>().toObject().value(QLatin1String("type")).toString();
            // The origin parameter of the request made by hand has no effect: the message carries
            // localhost, the host of the page that sent it. The opaque frame's origin has an empty
            // host.
            QCOMPARE(m[1].toUrl().host(), type == QLatin1String("byHand") ? QStringLiteral("localhost") : QString());
        }
        QCOMPARE(js(QStringLiteral("typeof window.webkit.messageHandlers.vantrelDesktop.postMessage")).toString(),
                 QStringLiteral("function"));
        const QUrl before = m_web->webView()->url();
        js(QStringLiteral("location.href = 'vantrel-bridge:post?m=%5B1%5D'"));
        QCOMPARE(js(QStringLiteral("location.href")).toString(), before.toString());
        // None of the tries changed the location last reported by the frame on localhost.
        QCOMPARE(m_web->filesLocation, (FilesLocation{QStringLiteral("FRAME"), QStringLiteral("own")}));
    }

    void pageDialogs()
    {
        // An alert does not hold the page: the script goes on while the dialog is up.
        QCOMPARE(js(QStringLiteral("alert('Saved.'); 7")), QVariant(7));
        QMessageBox *box = nullptr;
        QTRY_VERIFY((box = m_web->window()->findChild<QMessageBox *>(QStringLiteral("pageAlert"))) && box->isVisible());
        QCOMPARE(box->text(), QStringLiteral("Saved."));
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        box->close();

        // A confirm answers true only for OK.
        for (const bool accept : {true, false}) {
            // confirm() holds the script, and js() does not return before the script ends. The
            // timer answers from the event loop that runs meanwhile.
            QTimer answer;
            answer.setInterval(20);
            connect(&answer, &QTimer::timeout, this, [&] {
                auto *confirm = m_web->window()->findChild<QMessageBox *>(QStringLiteral("pageConfirm"));
                if (!confirm || !confirm->isVisible())
                    return;
                for (QAbstractButton *b : confirm->buttons()) {
                    if (b->text() == (accept ? QLatin1String("OK") : QLatin1String("Cancel")))
                        b->click();
                }
            });
            answer.start();
            QCOMPARE(js(QStringLiteral("confirm('Delete it?')")), QVariant(accept));
        }
    }

    // The page's file inputs get the chooser they ask for, and what is chosen reaches the page.
    void openPanelModes_data()
    {
        // pageSees is the list the page's script reports: sorted, joined by commas, and with the
        // folder in front of each name when a folder was chosen.
        QTest::addColumn<QString>("attributes");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("choose");
        QTest::addColumn<QString>("pageSees");
        QTest::newRow("one file") << "" << int(QFileDialog::ExistingFile) << QStringList{"box/a.txt"} << "a.txt";
        QTest::newRow("several files") << "multiple" << int(QFileDialog::ExistingFiles)
                                       << QStringList{"box/a.txt", "box/b.txt"} << "a.txt,b.txt";
        QTest::newRow("a folder") << "webkitdirectory" << int(QFileDialog::Directory) << QStringList{"box"}
                                  << "box/a.txt,box/b.txt";
    }
    void openPanelModes()
    {
        QFETCH(QString, attributes);
        QFETCH(int, mode);
        QFETCH(QStringList, choose);
        QFETCH(QString, pageSees);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("box")));
        for (const char *name : {"box/a.txt", "box/b.txt"}) {
            QFile f(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("x") == 1);
        }
        QVERIFY(openAndShow(webBaseURL()));
        // For the row without attributes ''.split(' ') gives one empty text, which filter(Boolean)
        // drops; setAttribute would throw on it. webkitRelativePath is empty for files chosen
        // singly, so f.name takes over.
        QCOMPARE(js(QStringLiteral("(() => { const i = document.createElement('input'); i.type = 'file'; i.id = 'vt-input';"
                                   " for (const a of %1.split(' ').filter(Boolean)) i.setAttribute(a, '');"
                                   " i.style = 'position:fixed;left:0;top:0;width:300px;height:80px;z-index:99999';"
                                   " window.vtChosen = null; i.addEventListener('change', () => window.vtChosen ="
                                   " Array.from(i.files).map(f => f.webkitRelativePath || f.name).sort().join(','));"
                                   " window.vtDrawn = false; document.body.append(i);"
                                   " requestAnimationFrame(() => requestAnimationFrame(() => window.vtDrawn = true));"
                                   " return 1; })()")
                        .arg(jsString(attributes))),
                 QVariant(1));
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("window.vtDrawn")), QVariant(true), 30000);

        // The engine waits for the chooser inside its own loop: it is read and answered from a timer.
        std::optional<int> shownMode;
        Qt::WindowModality modality = Qt::NonModal;
        QWidget *parent = nullptr;
        QTimer answer;
        answer.setInterval(20);
        connect(&answer, &QTimer::timeout, this, [&] {
            auto *panel = m_web->window()->findChild<QFileDialog *>(QStringLiteral("pageOpenPanel"));
            if (!panel || !panel->isVisible())
                return;
            if (shownMode) { // the choice did not close it: no panel for this choice
                panel->reject();
                return;
            }
            // Mode, modality and parent are noted before accept(), since the panel may be gone
            // once the choice is made. The comparisons wait until the engine's loop has ended.
            shownMode = int(panel->fileMode());
            modality = panel->windowModality();
            parent = panel->parentWidget();
            panel->setDirectory(dir.path());
            QDir().mkpath(QStringLiteral(VT_SCREENSHOT_DIR));
            panel->grab().save(QStringLiteral(VT_SCREENSHOT_DIR "/web-window-open-panel-%1.png")
                                   .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
            QStringList quoted;
            for (const QString &name : choose)
                quoted << QLatin1Char('"') + name + QLatin1Char('"');
            // Several names are given the way a user types them, each in quotes and parted by
            // spaces: "box/a.txt" "box/b.txt". A single name goes in without quotes.
            panel->selectFile(choose.size() == 1 ? choose.first() : quoted.join(QLatin1Char(' ')));
            // accept() is protected in QFileDialog but public in QDialog; the call is virtual, so
            // the file dialog's own version still runs.
            static_cast<QDialog *>(panel)->accept(); // as the Open button does
        });
        answer.start();
        // Clicks are given until the panel was seen once; the point lies inside the input's 300 by
        // 80 pixels.
        for (int attempt = 0; attempt < 20 && !shownMode; ++attempt) {
            QTest::mouseClick(m_web->webView()->focusProxy(), Qt::LeftButton, {}, QPoint(30, 30));
            QTest::qWaitFor([&] { return shownMode.has_value(); }, 1500);
        }
        QVERIFY2(shownMode, "no open panel");
        QCOMPARE(*shownMode, mode);
        QCOMPARE(modality, Qt::WindowModal);
        QCOMPARE(parent, m_web->window());
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("window.vtChosen")), QVariant(pageSees), 30000);
    }

    void fileDropsOnAnOrganizationsFilesPage()
    {
        DropWebView *view = m_web->webView();
        QVERIFY(view->focusProxy());
        QTemporaryDir dir;
        const QUrl file = QUrl::fromLocalFile(dir.filePath(QStringLiteral("a.txt")));
        // As a desktop drag delivers it: an enter on the deepest widget that takes drops, then the drop.
        QWidget *target = view->focusProxy()->acceptDrops() ? view->focusProxy() : static_cast<QWidget *>(view);
        // The events point to the mime data without owning it. sendEvent() delivers at once, so
        // the data only has to last until this lambda ends.
        const auto drop = [&](const QList<QUrl> &urls) {
            QMimeData data;
            data.setUrls(urls);
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &enter);
            QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &event);
        };

        QList<QList<QUrl>> handed;
        // QVERIFY and QCOMPARE return early on failure; the guard puts the controller's handler
        // back in that case too, so no later drop writes into this function's list.
        const auto restore = qScopeGuard([view, handler = view->onFileDrop] { view->onFileDrop = handler; });
        view->onFileDrop = [&](const QList<QUrl> &files) {
            handed << files;
            return true;
        };
        drop({QUrl("https://example.com/x")});
        QVERIFY(handed.isEmpty()); // no file URL: the page's
        drop({QUrl("https://example.com/x"), file});
        // The web link is filtered out and the file alone is handed over; the drop with no file
        // was not handed over at all.
        QCOMPARE(handed, QList<QList<QUrl>>{{file}});

        // The controller takes a drop only on a files page of a connected organization.
        m_web->open(webURL(QStringLiteral("/")));
        QVERIFY(showsWebApp(webBaseURL()));
        m_web->filesLocation.reset();
        QVERIFY(!m_web->handleFileDrop({file}));
        m_web->filesLocation = FilesLocation{QStringLiteral("ORG-1"), std::nullopt};
        QVERIFY(!m_web->handleFileDrop({file})); // not a files page
        // Signed out, the application sends its files pages to "/": the path changes in place.
        js(QStringLiteral("history.pushState(null, '', '/org-files?org=ORG-2')"));
        QTRY_COMPARE_WITH_TIMEOUT(m_web->webView()->url().path(), QStringLiteral("/org-files"), 30000);
        // ORG-2 is connected and stands in the address, yet the drop is refused: the address alone
        // does not choose the organization. The location set above names ORG-1.
        DriveModel::shared().setConnected({QStringLiteral("ORG-2")});
        QVERIFY(!m_web->handleFileDrop({file})); // not connected here
    }

    // Camera, microphone and location are granted to a service page. Notifications and the screen
    // are refused even there, and the camera is refused to another host and to plain http.
    void permissionsForServicePagesOnly_data()
    {
        QTest::addColumn<QUrl>("origin");
        QTest::addColumn<int>("feature");
        QTest::addColumn<bool>("granted");
        const QUrl service("https://localhost:1234"), other("https://127.0.0.1:1234");
        QTest::newRow("camera") << service << int(QWebEnginePage::MediaVideoCapture) << true;
        QTest::newRow("microphone") << service << int(QWebEnginePage::MediaAudioCapture) << true;
        QTest::newRow("both") << service << int(QWebEnginePage::MediaAudioVideoCapture) << true;
        QTest::newRow("location") << service << int(QWebEnginePage::Geolocation) << true;
        QTest::newRow("notifications") << service << int(QWebEnginePage::Notifications) << false;
        QTest::newRow("screen") << service << int(QWebEnginePage::DesktopVideoCapture) << false;
        QTest::newRow("camera, other host") << other << int(QWebEnginePage::MediaVideoCapture) << false;
        QTest::newRow("camera, plain http") << QUrl("http://localhost:1") << int(QWebEnginePage::MediaVideoCapture) << false;
    }
    void permissionsForServicePagesOnly()
    {
        QFETCH(QUrl, origin);
        QFETCH(int, feature);
        QFETCH(bool, granted);
        QCOMPARE(grantsFeature(origin, QWebEnginePage::Feature(feature)), granted);
    }

    // With an https web base URL, a plain-http page on the service's own host is no service
    // page: the session exchange, the bridge, drops, "lastWebURL" and permissions all refuse it.
    void plainHttpOnTheServiceHostIsNoServicePage()
    {
        QCOMPARE(webBaseURL().scheme(), QStringLiteral("https"));
        StubServer plain;
        plain.setHandler([](const RecordedRequest &) -> std::optional<StubResponse> {
            StubResponse r;
            r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            r.body = "<!doctype html><title>plain</title><body>plain http</body>";
            return r;
        });
        // The address has the service's host and the path of a files page, so the scheme is the
        // one thing left to refuse it for.
        const QUrl at(QStringLiteral("http://localhost:%1/org-files?org=ORG-H").arg(plain.port()));
        QVERIFY(isServiceHost(at.host()));
        QStringList trusted; // the uses that took the page for the service's

        m_web->open(webURL(QStringLiteral("/")));
        QVERIFY(showsWebApp(webBaseURL()));
        const auto remembered = UserDefaults::standard().string(QStringLiteral("lastWebURL"));
        m_web->open(at.toString());
        if (page()->requestedUrl() == at) // the engine takes a load at once
            trusted << QStringLiteral("open");
        // As a redirect or a script could bring it.
        QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
        // Loaded straight through the page, since open() refuses the address and the checks below
        // need it to be shown.
        page()->load(at);
        QTRY_VERIFY_WITH_TIMEOUT(m_web->webView()->url() == at && !finished.isEmpty() && !page()->isLoading(), 30000);
        QCOMPARE(js(QStringLiteral("document.title")), QVariant(QStringLiteral("plain")));
        if (UserDefaults::standard().string(QStringLiteral("lastWebURL")) != remembered)
            trusted << QStringLiteral("lastWebURL");

        // It holds another user's session with a later expiry.
        const QString entry = QStringLiteral(R"({"access_token":"a-http","refresh_token":"r-http",)"
                                             R"("expires_at":4102444800,"user":{"id":"other-user"}})");
        // expires_at 4102444800 is the start of 2100, later than the session written below, so
        // this entry would win if the later expiry decided and the page were accepted.
        QCOMPARE(js(QStringLiteral("localStorage.setItem('sb-localhost-auth-token', %1); 1").arg(jsString(entry))),
                 QVariant(1));
        const auto read = finish(m_web->readWebSession());
        QVERIFY(read);
        if ((*read)->value->kind != WebSessionRead::unavailable)
            trusted << QStringLiteral("session read");
        StoredSession real;
        real.accessToken = QStringLiteral("a-real");
        real.refreshToken = QStringLiteral("r-real");
        real.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
        real.userId = QStringLiteral("user-1");
        // The second argument is the refresh token the page's entry holds, so it fits the stored
        // value and the scheme remains as the cause of the refusal.
        const auto wrote = finish(m_web->exchange()->writeSessionToPage(real, QStringLiteral("r-http")));
        QVERIFY(wrote);
        // There are two signs of a write: the result says so, or the entry's text is no longer
        // what was put there.
        if (*(*wrote)->value
            || js(QStringLiteral("localStorage.getItem('sb-localhost-auth-token')")) != QVariant(entry))
            trusted << QStringLiteral("session write");

        // Its bridge messages arrive, with its origin, and are dropped.
        QSignalSpy messages(m_web->bridge(), &WebBridge::messageReceived);
        m_web->filesLocation.reset();
        js(QStringLiteral("window.webkit.messageHandlers.vantrelDesktop.postMessage("
                          "{v: 1, type: 'filesLocation', organizationId: 'ORG-H', folderId: 'F-H'})"));
        // The message must have reached the bridge before the location is looked at, or its
        // absence would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 30000);
        if (m_web->filesLocation)
            trusted << QStringLiteral("bridge");

        // A drop on its files page, for a connected organization, goes to the page.
        m_web->filesLocation = FilesLocation{QStringLiteral("ORG-H"), std::nullopt};
        // A reported location, a connected organization and a files path are given here together,
        // so a refusal has to come from the scheme.
        DriveModel::shared().setConnected({QStringLiteral("ORG-H")});
        QTemporaryDir dir;
        if (m_web->handleFileDrop({QUrl::fromLocalFile(dir.filePath(QStringLiteral("a.txt")))}))
            trusted << QStringLiteral("drop");
        // DriveModel is shared, so the organization is taken out again for the functions after
        // this one.
        DriveModel::shared().setConnected({});
        m_web->filesLocation.reset();

        // Its request for the location is refused.
        QSignalSpy asked(page(), &QWebEnginePage::featurePermissionRequested);
        js(QStringLiteral("window.vtGeo = 'waiting'; navigator.geolocation.getCurrentPosition("
                          "() => window.vtGeo = 'granted', (e) => window.vtGeo = 'error ' + e.code)"));
        // The page writes the outcome itself when one of the two callbacks runs; until then the
        // text stays "waiting".
        QTRY_VERIFY_WITH_TIMEOUT(js(QStringLiteral("window.vtGeo")) != QVariant(QStringLiteral("waiting")), 30000);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0][0].toUrl().scheme(), QStringLiteral("http"));
        // Code 1 is the Geolocation API's permission denied. The other codes mean that no position
        // could be had, which can also happen after a request was granted.
        if (js(QStringLiteral("window.vtGeo")) != QVariant(QStringLiteral("error 1")))
            trusted << QStringLiteral("permission");
        if (grantsFeature(at.adjusted(QUrl::RemovePath | QUrl::RemoveQuery), QWebEnginePage::MediaVideoCapture))
            trusted << QStringLiteral("camera");

        QVERIFY2(trusted.isEmpty(), qPrintable(QStringLiteral("trusted by: ") + trusted.join(QStringLiteral(", "))));
        m_web->open(webURL(QStringLiteral("/")));
        QVERIFY(showsWebApp(webBaseURL()));
    }

    void lastWebURLRemembersServicePages()
    {
        const QUrl files = m_backend->web(QStringLiteral("/?remember=1"));
        m_web->open(files.toString());
        QTRY_COMPARE_WITH_TIMEOUT(UserDefaults::standard().string(QStringLiteral("lastWebURL")),
                                  std::optional<QString>(files.toString()), 30000);
        m_web->open(QStringLiteral("https://127.0.0.1:1/elsewhere")); // outside: not even loaded
        QCOMPARE(m_web->webView()->url(), files);
    }

    void startURL_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("path"); // what loads, empty: the web base URL
        // SERVICE/ is replaced by the web base URL in the test, because its port is known just at
        // run time.
        QTest::newRow("service page") << "SERVICE/?x=1" << "/?x=1";
        QTest::newRow("other host") << "https://127.0.0.1:1/org-files" << "";
        QTest::newRow("not a URL") << "http://[::1" << "";
        QTest::newRow("nothing stored") << "" << "";
    }
    void startURL()
    {
        QFETCH(QString, stored);
        QFETCH(QString, path);
        auto &defaults = UserDefaults::standard();
        const auto saved = defaults.string(QStringLiteral("lastWebURL"));
        const QString base = webBaseURL().toString();
        if (stored.isEmpty())
            defaults.remove(QStringLiteral("lastWebURL"));
        else
            defaults.setString(QStringLiteral("lastWebURL"), stored.replace(QStringLiteral("SERVICE/"), base));
        {
            WebWindowController second;
            const QUrl expected = path.isEmpty() ? webBaseURL() : webBaseURL().resolved(QUrl(path));
            QTRY_COMPARE_WITH_TIMEOUT(second.webView()->url(), expected, 30000);
        }
        if (saved)
            defaults.setString(QStringLiteral("lastWebURL"), *saved);
    }

    // A load without an answer ends after 60 s on the clock, with the offline page; an answer
    // that has begun is no time-out, however long its rest takes.
    void loadsWithoutAnAnswerTimeOut()
    {
        m_stub->handler = [](const QString &path) -> TlsStub::Answer {
            // The first 200 bytes hold the title and "first part", so /slow has a page to show
            // while more than 99000 bytes stay out.
            TlsStub::Answer a{"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8",
                              "<!doctype html><title>begun</title><body>first part" + QByteArray(100000, ' ') + "</body>"};
            if (path == QLatin1String("/slow"))
                a.holdAfter = 200;
            else
                a.hold = true;
            return a;
        };
        QSignalSpy offline(m_web.get(), &WebWindowController::offlinePageShown);

        const QUrl hold(m_stub->url(QStringLiteral("localhost"), QStringLiteral("/hold")));
        m_web->open(hold.toString());
        // The clock is advanced only after the request has arrived; before that the load might not
        // have begun and its time-out not be set.
        QTRY_VERIFY_WITH_TIMEOUT(m_stub->paths.contains(QStringLiteral("/hold")), 30000);
        m_clock.advance(Millis(59000));
        // 59 s is one second short of the limit: still loading and no offline page.
        QVERIFY(page()->isLoading());
        QCOMPARE(offline.size(), 0);
        m_clock.advance(Millis(1000));
        // The signal has come by the time advance() returns, so no waiting is needed. The offline
        // page itself loads in the engine and is waited for below.
        QCOMPARE(offline.size(), 1);
        QCOMPARE(offline[0][0].toUrl(), hold);
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("document.querySelector('h1') && document.querySelector('h1').textContent")),
                                  QVariant(QStringLiteral("Vantrel Tavisk can't be reached")), 30000);
        QVERIFY(!page()->isLoading());
        screenshot(QStringLiteral("web-window-timed-out.png"));

        // The first load too: a window whose remembered page never answers.
        auto &defaults = UserDefaults::standard();
        const auto saved = defaults.string(QStringLiteral("lastWebURL"));
        const QUrl start(m_stub->url(QStringLiteral("localhost"), QStringLiteral("/hold-start")));
        // The second window gets no open() call; its start page comes from the address stored
        // here, and the limit holds for that load as well.
        defaults.setString(QStringLiteral("lastWebURL"), start.toString());
        {
            WebWindowController second;
            QSignalSpy secondOffline(&second, &WebWindowController::offlinePageShown);
            QTRY_VERIFY_WITH_TIMEOUT(m_stub->paths.contains(QStringLiteral("/hold-start")), 30000);
            m_clock.advance(Millis(59000));
            QCOMPARE(secondOffline.size(), 0);
            m_clock.advance(Millis(1000));
            // Both windows run on the same clock. The first one shows its offline page by now, and
            // this spy watches just the second.
            QCOMPARE(secondOffline.size(), 1);
            QCOMPARE(secondOffline[0][0].toUrl(), start);
            QTRY_COMPARE_WITH_TIMEOUT(runScript(second.webView()->page(), QStringLiteral("document.querySelector('h1') && "
                                                                                         "document.querySelector('h1').textContent")),
                                      QVariant(QStringLiteral("Vantrel Tavisk can't be reached")), 30000);
        }
        if (saved)
            defaults.setString(QStringLiteral("lastWebURL"), *saved);

        // The page has begun to arrive: it is given all the time it takes.
        const QUrl slow(m_stub->url(QStringLiteral("localhost"), QStringLiteral("/slow")));
        offline.clear();
        m_web->open(slow.toString());
        // The address and the title show that the answer has begun and was taken in before the
        // clock moves on.
        QTRY_COMPARE_WITH_TIMEOUT(m_web->webView()->url(), slow, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("document.title")), QVariant(QStringLiteral("begun")), 30000);
        m_clock.advance(Millis(180000));
        QCOMPARE(offline.size(), 0);
        QCOMPARE(js(QStringLiteral("document.title")), QVariant(QStringLiteral("begun")));

        QVERIFY(openAndShow(webBaseURL()));
    }

    // Last: it stops the backend.
    void offlinePage()
    {
        QSignalSpy offline(m_web.get(), &WebWindowController::offlinePageShown);
        // A stopped load is no failure, and no time-out follows it.
        m_stub->paths.clear();
        // The fourth member is hold. The list of paths was cleared because an earlier test has
        // asked for /hold already, and the wait below would end at once.
        m_stub->handler = [](const QString &) -> TlsStub::Answer { return {{}, {}, -1, true}; };
        bool stopped = false;
        QObject scope;
        connect(page(), &QWebEnginePage::loadingChanged, &scope, [&stopped](const QWebEngineLoadingInfo &i) {
            stopped = stopped || i.status() == QWebEngineLoadingInfo::LoadStoppedStatus;
        });
        m_web->open(m_stub->url(QStringLiteral("localhost"), QStringLiteral("/hold")));
        QTRY_VERIFY_WITH_TIMEOUT(m_stub->paths.contains(QStringLiteral("/hold")), 30000);
        m_web->webView()->stop();
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
        // Twice the limit: the time-out of the stopped load must be gone.
        m_clock.advance(Millis(120000));
        QCOMPARE(offline.size(), 0);

        // Retry leads to the address from before the stop, so the backend has to come back on the
        // same ports.
        const quint16 apiPort = quint16(m_backend->backend().apiBaseUrl().port());
        const quint16 webPort = quint16(m_backend->backend().webBaseUrl().port());
        m_backend->stop();
        const int finishedBefore = m_pagesFinished;
        // open() takes a path too and completes it with the web base URL. The apostrophe matters
        // for the Retry button, whose address stands in single quotes in a script.
        m_web->open(QStringLiteral("/org-files?name=it's"));
        QVERIFY(offline.wait(60000));
        const QString retry = offline[0][0].toUrl().toString(QUrl::FullyEncoded);
        QVERIFY2(retry.startsWith(webBaseURL().toString() + QStringLiteral("org-files?name=it")), qPrintable(retry));
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("document.querySelector('h1') && document.querySelector('h1').textContent")),
                                  QVariant(QStringLiteral("Vantrel Tavisk can't be reached")), 30000);
        const QString onclick = js(QStringLiteral("document.querySelector('button').getAttribute('onclick')")).toString();
        // The apostrophe is written as %27. Plain, it would end the quoted address in the middle
        // and break the script.
        QVERIFY2(onclick.contains(QStringLiteral("org-files?name=it%27s'")), qPrintable(onclick));
        QVERIFY2(onclick.startsWith(QStringLiteral("location.href='https://localhost:")), qPrintable(onclick));
        QCOMPARE(js(QStringLiteral("document.querySelector('button').textContent")), QVariant(QStringLiteral("Retry")));
        QTRY_VERIFY_WITH_TIMEOUT(m_pagesFinished > finishedBefore, 30000);
        // The local page is no service page: not remembered.
        QVERIFY(!isServiceURL(m_web->webView()->url()));
        // The remembered address is still one of the service, so the next start does not lead to
        // the offline page.
        QVERIFY(UserDefaults::standard().string(QStringLiteral("lastWebURL")).value_or(QString()).startsWith(
            webBaseURL().toString()));
        screenshot(QStringLiteral("web-window-offline.png"));

        // Back online, Retry shows the app again.
        m_backend->config().apiPort = apiPort;
        m_backend->config().webPort = webPort;
        QVERIFY(m_backend->start());
        // The address after the click is short-lived: signed out, the application sends it on to
        // "/". The spy keeps the first one, which has to be the address that failed.
        QSignalSpy urls(page(), &QWebEnginePage::urlChanged);
        js(QStringLiteral("document.querySelector('button').click()"));
        QTRY_VERIFY_WITH_TIMEOUT(!urls.isEmpty(), 30000);
        QCOMPARE(urls[0][0].toUrl().toString(QUrl::FullyEncoded), retry);
        QVERIFY(showsWebApp(webBaseURL()));
    }
};

VT_DESKTOP_TEST_MAIN(TstWebWindow)
#include "tst_web_window.moc"
