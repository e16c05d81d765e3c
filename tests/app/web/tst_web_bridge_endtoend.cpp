// The web window's bridge and file drops end to end: the development backend's web application
// in the app delegate's own web window, the daemon with the real plug-in serving the
// organization's drive, and the desktop's file manager and notifications on this test's session
// bus. Two more processes of this program show what the window keeps across a restart.
#include "app/AppDelegate.h"
#include "tests/support/ChildProcess.h"
#include "tests/app/support/DesktopServices.h"
#include "tests/fileproviderd/DriveModelHarness.h"
#include "web/DropWebView.h"
#include "tests/support/FakeClock.h"
#include "tests/app/support/PrivateBus.h"
#include "web/ServiceHost.h"
#include "drive/SetupAnalytics.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "web/WebBridge.h"
#include "web/WebProfile.h"
#include "tests/app/web/WebSessionTestSupport.h"
#include "web/WebWindowController.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMimeData>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace vt::test;

namespace {

// QJsonDocument takes an array or an object at its root, so the value is wrapped in an array and
// the two brackets are cut off again: x becomes ["x"], and the middle three of its five bytes are
// "x". Quotes and backslashes come out escaped, so the result can stand in a script as it is.
QString jsLiteral(const QJsonValue &value)
{
    const QByteArray list = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(list.mid(1, list.size() - 2));
}

// The page's own session entry, as supabase-js keeps it ("sb-<host>-auth-token").
const char pageRefreshTokenScript[] =
    "(() => { for (let i = 0; i < localStorage.length; ++i) { const k = localStorage.key(i);"
    " if (/^sb-.+-auth-token$/.test(k)) return JSON.parse(localStorage.getItem(k)).refresh_token; }"
    " return ''; })()";

// Three conditions, since each can hold too early: the URL has the path, loading has ended, and
// the page has set its own ready mark. The query is not compared. runScript's "<no answer>"
// differs from true, so a silent page counts as not ready and is asked again until the time is up.
bool pageShows(QWebEnginePage *page, const QString &path)
{
    return QTest::qWaitFor([&] {
        return page->url().path() == path && !page->isLoading()
               && runScript(page, QStringLiteral("document.body.dataset.ready === 'true'")) == QVariant(true);
    }, 60000);
}

// Signs in through the page's own form; the application then shows "/org-files".
bool signInOnPage(QWebEnginePage *page, const QString &password)
{
    if (!QTest::qWaitFor([&] {
            return runScript(page, QStringLiteral("!!document.getElementById('sign-in-button')")) == QVariant(true);
        }, 60000))
        return false;
    // Both values go in through one arg() call, which fills the places in a single pass, so a %1
    // or %2 within the password is left alone.
    runScript(page, QStringLiteral("document.getElementById('email').value = %1;"
                                   "document.getElementById('password').value = %2;"
                                   "document.getElementById('sign-in-button').click(); true")
                        .arg(jsLiteral(DriveTestBase::demoEmail), jsLiteral(password)));
    return pageShows(page, QStringLiteral("/org-files"));
}

QJsonArray rectJson(const QRect &r) { return {r.x(), r.y(), r.width(), r.height()}; }

// A child's one line for the test.
void answer(const QJsonObject &o)
{
    // Compact JSON has no line breaks, so the object is one line for readChildLine. The flush
    // matters because stdout to a pipe is buffered and the parent waits for the line before it
    // waits for the exit.
    std::fprintf(stdout, "%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

int fail(const char *what)
{
    answer({{"error", QString::fromLatin1(what)}});
    return 1;
}

} // namespace

// The first run of the window: signs in on the page, leaves a mark in its localStorage, moves
// the window away from where it starts, and ends as the app does. Prints the window's frame.
VT_CHILD_ROLE(firstWindow)
{
    auto web = std::make_unique<WebWindowController>();
    QMainWindow *window = web->window();
    window->show();
    if (!QTest::qWaitForWindowExposed(window, 30000))
        return fail("window not exposed");
    QWebEnginePage *page = web->webView()->page();
    // The form is taken from the start page. With no argument, value(0) is an empty password and
    // the sign-in fails, instead of an index out of range.
    if (!pageShows(page, QStringLiteral("/")) || !signInOnPage(page, args.value(0)))
        return fail("no sign-in on the page");
    if (runScript(page, QStringLiteral("localStorage.setItem('vt-restart-mark', 'kept'); true")) != QVariant(true))
        return fail("no mark");

    const QRect available = window->screen()->availableGeometry();
    // Two thirds of the screen, placed a quarter into the room left over, so the window sits off
    // centre. A free area of 1920 by 1080 at 0,0 gives 1280 by 720 at 160,90; the test's check
    // against 1280 by 820 still holds through the height. Small screens get at least 640 by 480.
    const QSize size(std::max(640, available.width() * 2 / 3), std::max(480, available.height() * 2 / 3));
    const QRect frame(available.topLeft() + QPoint((available.width() - size.width()) / 4, (available.height() - size.height()) / 4),
                      size);
    window->setGeometry(frame);
    if (!QTest::qWaitFor([&] { return window->geometry() == frame; }, 30000))
        return fail("the window did not take its new frame");
    answer({{"geometry", rectJson(window->geometry())}});
    window->close();
    web.reset();
    return 0;
}

// The next run on the same profile and defaults: what the window shows. Prints it.
VT_CHILD_ROLE(secondWindow)
{
    WebWindowController web;
    QMainWindow *window = web.window();
    window->show();
    if (!QTest::qWaitForWindowExposed(window, 30000))
        return fail("window not exposed");
    QWebEnginePage *page = web.webView()->page();
    // Not pageShows: which path comes back is part of what this run reports, so readiness is
    // awaited without naming one.
    if (!QTest::qWaitFor([&] {
            return !page->isLoading()
                   && runScript(page, QStringLiteral("document.body.dataset.ready === 'true'")) == QVariant(true);
        }, 60000))
        return fail("the page never got ready");
    // A mark that was lost reads as null and prints as an empty text, which the parent's
    // comparison with "kept" turns down.
    answer({{"geometry", rectJson(window->geometry())},
            {"path", page->url().path()},
            {"who", runScript(page, QStringLiteral("document.getElementById('who').textContent")).toString()},
            {"mark", runScript(page, QStringLiteral("localStorage.getItem('vt-restart-mark')")).toString()},
            {"organizations", runScript(page, QStringLiteral("!!document.getElementById('organization')")).toBool()}});
    return 0;
}

// The tests share one delegate, one drive model and one web page, and run in the order they are
// declared. The first signs in on the page and the later ones rely on that; the restart test
// stands apart, with processes and a profile of its own.
class TstWebBridgeEndToEnd : public DriveModelTestBase {
    Q_OBJECT

    QTemporaryDir m_appHome;
    std::unique_ptr<DesktopServices> m_services;
    // Holds the delegate's own sync timer, so that only page loads start syncs here.
    FakeClock m_launchClock{QDateTime::currentDateTimeUtc()};
    std::unique_ptr<AppDelegate> m_delegate;
    QString m_projects;

    WebWindowController *web() const { return m_delegate->web(); }
    QWebEnginePage *page() const { return web()->webView()->page(); }
    QVariant js(const QString &script) const { return runScript(page(), script); }

    QString webURL(const QString &path) const { return m_web.resolved(QUrl(path)).toString(); }

    // Loads the folder's files page and waits for that document's own report of it.
    void showFolder(const QString &folderId)
    {
        // Emptied first, so that a report left from an earlier showing of the same folder can't
        // satisfy the wait.
        web()->filesLocation.reset();
        web()->open(QStringLiteral("/org-files/") + folderId);
        QTRY_COMPARE_WITH_TIMEOUT(web()->filesLocation, (vt::FilesLocation{m_org, folderId}), 60000);
        QVERIFY(pageShows(page(), QStringLiteral("/org-files/") + folderId));
    }

    // Posts `message` through the bridge from the page's main frame.
    void post(const QJsonObject &message)
    {
        QCOMPARE(js(QStringLiteral("window.webkit.messageHandlers.vantrelDesktop.postMessage(%1); true").arg(jsLiteral(message))),
                 QVariant(true));
    }

    QStringList shownItems() const
    {
        QStringList shown;
        for (const auto &call : m_services->fileManagerCalls()) {
            if (call.method == QLatin1String("ShowItems"))
                for (const QString &uri : call.uris)
                    shown << QUrl(uri).toLocalFile();
        }
        return shown;
    }

    // As a desktop drag delivers files: enter, move and drop on the widget that takes drops.
    void dropFiles(const QList<QUrl> &files)
    {
        DropWebView *view = web()->webView();
        // A QWebEngineView hands focus to an inner widget that does the drawing and takes drops;
        // events sent to the view itself would miss the page. The view is the fallback when that
        // widget takes none.
        QWidget *target = view->focusProxy() && view->focusProxy()->acceptDrops() ? view->focusProxy() : view;
        const QPoint at(target->width() / 2, target->height() / 2);
        QMimeData data;
        data.setUrls(files);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
    }

    // Writes below m_appHome but outside the drive. A failed open or a short write gives an
    // invalid URL, which callers check; the file is closed, and so flushed, by the time they get
    // it.
    QUrl localFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_appHome.filePath(QStringLiteral("outside/") + name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return QUrl::fromLocalFile(path);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_appHome.isValid());
        keepUserFilesIn(m_appHome.path());
        m_services = std::make_unique<DesktopServices>();
        QVERIFY2(m_services->isConnected(), "no private session bus");
        CHECKED(startModelRun(DaemonBus::session, false, m_appHome.filePath(QStringLiteral("app.json"))));

        snoozeSetup(24);
        m_launchClock.install();
        m_delegate = std::make_unique<AppDelegate>(model(), QStringList{QStringLiteral("vantrel-tavisk")},
                                                   QDBusConnection::sessionBus());
        m_delegate->launch();
        // Everything after the launch runs on real time; the timer stays on the held clock.
        Clock::setShared(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(model().promptedThisLaunch(), 60000);
        QVERIFY(model().session());
        // Starting point for the first test: the session is the app's own, with no source, until
        // the page's is adopted with "web".
        QCOMPARE(model().session()->source, std::nullopt);
        CHECKED(turnDriveOn());
        m_projects = idOfPath(QStringLiteral("Projects"));
        QVERIFY(!m_projects.isEmpty());
    }

    void cleanupTestCase()
    {
        // The delegate was built on the model, so it goes first.
        m_delegate.reset();
        stopModelRun();
    }

    void signInOnThePageIsAdoptedAfterItsLoad()
    {
        QVERIFY(pageShows(page(), QStringLiteral("/")));
        const QString nativeToken = model().session()->refreshToken;
        // Expiries on the page are whole seconds: a page session issued in the second of the
        // app's own would not be the later one, and the app would rightly keep its own. A longer
        // life makes the page's the newer session however fast the machine is.
        control(QStringLiteral("set_config"), {{QStringLiteral("access_token_seconds"), 7200}});
        // The result waits in a variable until the lifetime is back at 3600; checking it at once
        // could leave 7200 in force for the later tests.
        const bool signedIn = signInOnPage(page(), m_password);
        control(QStringLiteral("set_config"), {{QStringLiteral("access_token_seconds"), 3600}});
        QVERIFY(signedIn);
        const QString pageToken = js(QString::fromLatin1(pageRefreshTokenScript)).toString();
        QVERIFY(!pageToken.isEmpty());
        QVERIFY(pageToken != nativeToken);
        // Nothing here asks for a sync: the finished load of "/org-files" does.
        QTRY_VERIFY_WITH_TIMEOUT(model().session() && model().session()->refreshToken == pageToken, 60000);
        QCOMPARE(model().session()->source, std::optional<QString>(QStringLiteral("web")));
        QCOMPARE(model().session()->email, demoEmail);
        QCOMPARE(SessionStore::shared().loadSession()->refreshToken, pageToken);
        QVERIFY(model().connected().contains(m_org));
    }

    void showInFinderFromThePageReveals()
    {
        showFolder(m_projects);
        const QString brief = idOfPath(QStringLiteral("Projects/Brief.txt"));
        QVERIFY(!brief.isEmpty());
        m_services->clear();
        // The page's own button for the row.
        QCOMPARE(js(QStringLiteral("(() => { const b = document.querySelector('li[data-id=' + JSON.stringify(%1) + '] .reveal');"
                                   " if (!b) return false; b.click(); return true; })()")
                        .arg(jsLiteral(brief))),
                 QVariant(true));
        // Waits for either outcome, so that a refusal with an alert fails on the next line at once
        // and not after 30 s.
        QTRY_VERIFY_WITH_TIMEOUT(!m_services->fileManagerCalls().isEmpty() || !visibleAlerts().isEmpty(), 30000);
        QVERIFY(visibleAlerts().isEmpty());
        QCOMPARE(shownItems(), QStringList{at(QStringLiteral("Projects/Brief.txt"))});
        QVERIFY(QFileInfo::exists(shownItems().first()));
    }

    void showInFinderRefusesForeignFramesAndBadBodies()
    {
        showFolder(m_projects);
        // Three items, one each for the message with a malformed version, the foreign frame and
        // the valid request. A path that turns up wrongly would thus tell which message got
        // through.
        const QString brief = idOfPath(QStringLiteral("Projects/Brief.txt"));
        const QString logo = idOfPath(QStringLiteral("Projects/Website/logo.svg"));
        const QString website = idOfPath(QStringLiteral("Projects/Website"));
        QVERIFY(!brief.isEmpty() && !logo.isEmpty() && !website.isEmpty());
        const QJsonObject reveal{{"v", 1}, {"type", "showInFinder"}, {"organizationId", m_org}};

        // The development backend's own application from another origin, posting from its frame.
        QUrl foreign = m_web;
        // Same server under another host name, hence another origin. The query marks the frame for
        // the script below, and the check that follows makes sure that the app does not count this
        // address as its own.
        foreign.setHost(QStringLiteral("127.0.0.1"));
        foreign.setQuery(QStringLiteral("vt-foreign-frame"));
        QVERIFY(!vt::isServiceURL(foreign));
        QJsonObject fromFrame = reveal;
        fromFrame.insert("itemId", logo);
        QWebEngineScript poster;
        poster.setName(QStringLiteral("test: foreign frame posts"));
        poster.setInjectionPoint(QWebEngineScript::DocumentReady);
        poster.setWorldId(QWebEngineScript::MainWorld);
        // Scripts skip subframes by default; the condition in the source keeps it quiet in the top
        // frame and in other frames.
        poster.setRunsOnSubFrames(true);
        poster.setSourceCode(QStringLiteral("if (location.search === '?vt-foreign-frame' && window !== window.top)"
                                            " window.webkit.messageHandlers.vantrelDesktop.postMessage(%1);")
                                 .arg(jsLiteral(fromFrame)));
        webProfile()->scripts()->insert(poster);
        // The script sits in the profile the app uses, so it must go even when a failed check
        // returns early; later tests load pages from it.
        const auto unpost = qScopeGuard([&] { webProfile()->scripts()->remove(poster); });

        QSignalSpy arrived(web()->bridge(), &vt::WebBridge::messageReceived);
        m_services->clear();
        // The version as the text "1" instead of the number 1; the rest is a complete request, so
        // the type alone is what is wrong with it.
        QJsonObject textVersion = reveal;
        textVersion.insert("v", "1");
        textVersion.insert("itemId", brief);
        CHECKED(post(textVersion));
        CHECKED(post(reveal)); // no itemId
        js(QStringLiteral("(() => { const f = document.createElement('iframe'); f.src = %1; document.body.append(f); })()")
               .arg(jsLiteral(foreign.toString())));
        // All three reached the bridge, the frame's with its own host.
        QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), 3, 60000);
        QStringList hosts;
        for (const auto &m : arrived)
            hosts << m[1].toUrl().host();
        hosts.sort();
        QCOMPARE(hosts, (QStringList{QStringLiteral("127.0.0.1"), m_web.host(), m_web.host()}));

        // A valid message after them is revealed, and it alone.
        QJsonObject valid = reveal;
        valid.insert("itemId", website);
        CHECKED(post(valid));
        QTRY_VERIFY_WITH_TIMEOUT(!shownItems().isEmpty() || !visibleAlerts().isEmpty(), 30000);
        QVERIFY(visibleAlerts().isEmpty());
        // The earlier messages had arrived before this one was posted, so had one of them been
        // accepted, its path would show up in this list too.
        QCOMPARE(shownItems(), QStringList{at(QStringLiteral("Projects/Website"))});
    }

    void droppedFilesGoIntoTheShownDriveFolder()
    {
        showFolder(m_projects);
        // 28 fixed bytes and 16 random ones in hex make 60; with the random name, a file left by
        // another run can't pass for this one.
        const QByteArray bytes = "dropped onto the files page\n" + randomBytes(16).toHex();
        const QString name = QStringLiteral("dropped-%1.txt").arg(QString::fromLatin1(randomBytes(4).toHex()));
        const QUrl file = localFile(name, bytes);
        QVERIFY(file.isValid());
        m_services->clear();
        dropFiles({file});

        // A missing file has size 0, so the one comparison waits for the file to appear and for
        // its last byte.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(at(QStringLiteral("Projects/") + name)).size() == bytes.size(), 60000);
        QFile copied(at(QStringLiteral("Projects/") + name));
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), bytes);
        QTRY_VERIFY_WITH_TIMEOUT(summaries(m_services->notifications()).contains(QStringLiteral("1 item added to the drive")), 30000);
        // The extension uploads it into the same folder on the server.
        QTRY_VERIFY_WITH_TIMEOUT(serverChild(m_projects, name).value(QLatin1String("size_bytes")).toInteger() == bytes.size(), 120000);
        QCOMPARE(serverBytes(serverChild(m_projects, name).value(QLatin1String("id")).toString()), std::optional<QByteArray>(bytes));
        QVERIFY(QFileInfo::exists(file.toLocalFile())); // copied, not moved
    }

    void dropsElsewhereGoToThePage_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("home page") << "/";
        QTest::newRow("files of an organization not on this machine") << "/org-files?org=HARBOR";
    }
    void dropsElsewhereGoToThePage()
    {
        QFETCH(QString, path);
        const QString harbor = organizationId(QStringLiteral("Harbor Research"));
        QVERIFY(!harbor.isEmpty() && !model().connected().contains(harbor));
        path.replace(QStringLiteral("HARBOR"), harbor);
        web()->open(path);
        QVERIFY(pageShows(page(), QUrl(webURL(path)).path()));
        // Waits for the page to report this organization with no folder, so the drop meets a known
        // location and not the one a previous test left.
        if (path.contains(harbor))
            QTRY_COMPARE_WITH_TIMEOUT(web()->filesLocation, (vt::FilesLocation{harbor, std::nullopt}), 30000);
        // A page receives a drop when dragover is cancelled, and cancelling the drop keeps the
        // browser from opening the file. The names land in window.vtDropped, which starts as null,
        // so null later on means that no drop came.
        QCOMPARE(js(QStringLiteral("(() => { window.vtDropped = null;"
                                   " document.addEventListener('dragover', (e) => e.preventDefault());"
                                   " document.addEventListener('drop', (e) => { e.preventDefault();"
                                   " window.vtDropped = [...e.dataTransfer.files].map((f) => f.name); }); return true; })()")),
                 QVariant(true));
        const QString name = QStringLiteral("for-the-page-%1.txt").arg(QString::fromLatin1(randomBytes(4).toHex()));
        const QUrl file = localFile(name, "for the page\n");
        QVERIFY(file.isValid());
        m_services->clear();
        dropFiles({file});
        // The page got the drop, so the app did not take it.
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("window.vtDropped")), QVariant(QVariantList{name}), 30000);
        QVERIFY(!QFileInfo::exists(at(name)));
        QVERIFY(!QFileInfo::exists(at(QStringLiteral("Projects/") + name)));
    }

    void aRestartKeepsThePageSignedInAndTheWindowWhereItWas()
    {
        // A profile apart from the running app's, shared by both children: the first starts signed
        // out and the second finds what the first left.
        QTemporaryDir profileHome;
        QVERIFY(profileHome.isValid());
        QProcessEnvironment env = clientEnvironment();
        for (const char *dir : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
            env.insert(QString::fromLatin1(dir), profileHome.filePath(QString::fromLatin1(dir)));
        // Gives the exit code and the printed object, with -1 for a child that crashed or did not
        // end in time. Up to three minutes go to the line and one more to the exit; a child still
        // running then is killed, and on trouble its line and the last 4000 bytes of its errors
        // are logged.
        const auto run = [&](const QString &role, const QStringList &args) {
            auto child = startChild(role, args, env);
            const QByteArray line = readChildLine(*child, 180000);
            const bool ended = child->waitForFinished(60000);
            const QByteArray err = child->readAllStandardError();
            if (!ended)
                child->kill();
            if (!ended || child->exitStatus() != QProcess::NormalExit || child->exitCode() != 0)
                qWarning("%s: exit %d\n%s\n%s", qPrintable(role), child->exitCode(), line.constData(), err.right(4000).constData());
            return std::make_pair(ended && child->exitStatus() == QProcess::NormalExit ? child->exitCode() : -1,
                                  QJsonDocument::fromJson(line).object());
        };

        const auto [firstCode, first] = run(QStringLiteral("firstWindow"), {m_password});
        QCOMPARE(firstCode, 0);
        const QJsonArray frame = first.value("geometry").toArray();
        QCOMPARE(frame.size(), 4);
        // Not the frame the window has without a saved one.
        QVERIFY(frame.at(2).toInt() != 1280 || frame.at(3).toInt() != 820);

        const auto [secondCode, second] = run(QStringLiteral("secondWindow"), {});
        QCOMPARE(secondCode, 0);
        QCOMPARE(second.value("mark").toString(), QStringLiteral("kept"));
        // Signed in still: the last page, its organizations and the user's address.
        QCOMPARE(second.value("path").toString(), QStringLiteral("/org-files"));
        QCOMPARE(second.value("who").toString(), demoEmail);
        QVERIFY(second.value("organizations").toBool());
        QCOMPARE(second.value("geometry").toArray(), frame);
    }
};

// Serves both as test and as child. The child branch comes before the private bus is started, so a
// child runs no daemon of its own; the web engine's preparation and the platform choice apply to
// both.
int main(int argc, char **argv)
{
    prepareWebEngine();
    // An empty DISPLAY counts as none: offscreen is used then, xcb otherwise, and a
    // QT_QPA_PLATFORM from outside is overwritten. Set here because QApplication reads it when it
    // is built.
    const char *display = std::getenv("DISPLAY");
    ::setenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen", 1);
    if (argc >= 3 && std::strcmp(argv[1], "--vt-child") == 0) {
        QApplication app(argc, argv);
        return runChildIfAsked(argc, argv);
    }
    startPrivateSessionBus();
    QApplication app(argc, argv);
    TstWebBridgeEndToEnd tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_web_bridge_endtoend.moc"
