/*
 * Drives one AppDelegate, launched in the test process, through its menus, tray panel, windows,
 * notifications and session syncs, and starts the built program as child processes for what needs
 * a real start. initTestCase builds the surroundings first (a session bus, a token server, a fake
 * clock, defaults in a temporary home), then the model, then the delegate on top of it. The test
 * methods share all of these and run in the order they are declared, so each puts back the state
 * it changed. In-process effects are read from widgets, signals and the model; the child processes
 * are read by their log on stderr and their exit codes. The test that ends the event loop has to
 * stay last.
 */
#include "app/AppDelegate.h"
#include "session/AppRequest.h"
#include "tests/app/support/DesktopServices.h"
#include "tests/app/support/DesktopTestMain.h"
#include "drive/DriveModel.h"
#include "web/DropWebView.h"
#include "tests/support/FakeClock.h"
#include "session/SessionStore.h"
#include "drive/SetupAnalytics.h"
#include "session/SharedConfig.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "app/SingleInstance.h"
#include "shell/StatusItem.h"
#include "setup/FilesSettingsView.h"
#include "tests/app/support/QuickTree.h"
#include "shell/StatusPanel.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempContainer.h"
#include "defaults/UserDefaults.h"
#include "web/WebWindowController.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QClipboard>
#include <QLineEdit>
#include <QTimer>
#include <QJsonObject>
#include <QLabel>
#include <QStyle>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <csignal>
#include <sys/stat.h>

using namespace vt;
using namespace vt::test;

namespace {

// Emits logind's PrepareForSleep from a connection that owns logind's name.
void emitPrepareForSleep(bool goingToSleep)
{
    // connectToBus gives back the existing connection when its name is already in use, so a later
    // call sends on the same one. The pair sent for sleep and resume therefore reaches the bus in
    // the order it was emitted.
    QDBusConnection login = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("login1"));
    // The bus matches a subscription to a well-known sender name against that name's owner, so the
    // signal has to leave from the connection that holds the name.
    login.registerService(QStringLiteral("org.freedesktop.login1"));
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    // The signal's one argument, by logind's convention: true just before the machine sleeps,
    // false once it has resumed.
    signal << goingToSleep;
    login.send(signal);
}

} // namespace

// The fixture for all the tests below. The fake clock and the refresh counter run on from test to
// test, and some tests compare them with absolute values, so a new test that moves time or causes
// a refresh belongs after sessionSyncEveryMinuteAndOnWake.
class TestAppDelegate : public QObject {
    Q_OBJECT

    std::unique_ptr<DesktopServices> m_services;
    // Holds the files the tests read and write directly, such as session.json and the
    // restoring-o1.json marker.
    std::unique_ptr<TempContainer> m_container;
    // Time for the sync timer, the setup snooze and the daily notice; it moves when a test
    // advances it, so an hour or a day costs no waiting.
    std::unique_ptr<FakeClock> m_clock;
    // Home folder of the started programs, and the place of this process's own defaults file,
    // app.json.
    QTemporaryDir m_home;
    // Shared by the started programs, so that they count as starts by one user and meet at the
    // same lock.
    QTemporaryDir m_runtime;
    std::unique_ptr<StubServer> m_tokens;
    QPointer<QWidget> m_editWindow; // the window whose focused widget the edit items act on
    // Token requests answered so far, and also the number put into each answer: the third refresh
    // hands out access-3. It is atomic, so the count can be read whatever thread the server's
    // handler runs on.
    std::atomic<int> m_refreshes{0};
    // The delegate is constructed on a reference to this model, so the model is created before it
    // and released after it.
    std::unique_ptr<DriveModel> m_model;
    std::unique_ptr<AppDelegate> m_delegate;
    // Delegates launched with other arguments, kept until the end with their models.
    std::vector<std::pair<std::unique_ptr<DriveModel>, std::unique_ptr<AppDelegate>>> m_others;

    // The real program on this test's bus, its log lines on stderr; `env` adds to or
    // overrides its environment.
    std::unique_ptr<QProcess> startApp(const QStringList &args, const QProcessEnvironment &extra = {})
    {
        // Returns without waiting for the program to come up; callers follow with waitLaunched,
        // waitForFinished or a wait for the bus name. The caller owns the process, and destroying
        // a QProcess that still runs kills it.
        auto p = std::make_unique<QProcess>();
        // Starting from this process's environment hands the child VANTREL_API_BASE_URL as set in
        // initTestCase, so its requests go to the stub server too.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The user's runtime folder is this test's own: a run elsewhere on the machine is
        // another user as far as these starts go.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The tests follow the program by its info lines, such as "launched", "web path ..." and
        // "reopen", so info logging has to be on for its category.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("vt.app.info=true"));
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        // Inserted last so that a caller's value wins: oneInstanceWithoutARuntimeFolder passes an
        // empty XDG_RUNTIME_DIR, which replaces the m_runtime path set above.
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        p->setProcessEnvironment(env);
        // Keeps stdout apart, so readAllStandardError returns log lines alone.
        p->setProcessChannelMode(QProcess::SeparateChannels);
        p->start(QStringLiteral(VT_APP_BINARY), args);
        return p;
    }

    // Waits until the program has run its launch steps (its window is up) or has ended; the
    // log read so far goes to `log`.
    static bool waitLaunched(QProcess &app, QByteArray &log)
    {
        // readAllStandardError empties the buffer it reads, so each poll appends to the log
        // instead of looking at the newest piece; a word split over two reads is still found. The
        // wait also ends as soon as the process is gone, which spares a failed start the full
        // minute.
        QTest::qWaitFor([&] { return (log += app.readAllStandardError()).contains("launched") || app.state() == QProcess::NotRunning; },
                        60000);
        // Picks up what was written between the last poll and the end of the process, so a failure
        // message built from the log carries the final lines.
        log += app.readAllStandardError();
        // Both are needed: a program that logged its launch and then ended does not count as
        // launched.
        return log.contains("launched") && app.state() == QProcess::Running;
    }

    // Asks politely first: terminate() sends SIGTERM on Unix, and after ten seconds without an
    // exit the process is killed. Either way it has been waited for on return, so its lock and bus
    // name are no longer held by a running process.
    static void endApp(QProcess &app)
    {
        if (app.state() == QProcess::NotRunning)
            return;
        app.terminate();
        if (!app.waitForFinished(10000)) {
            app.kill();
            app.waitForFinished();
        }
    }

    // Runs `script` in the web window's page and answers its result.
    QVariant pageEval(const QString &script)
    {
        // runJavaScript answers later through a callback, while callers want a plain value, so the
        // result is collected in locals and the event loop runs until the callback has come.
        // Because of this wait, whatever the script did to the page is done before the caller's
        // next step.
        QVariant result;
        bool done = false;
        m_delegate->web()->webView()->page()->runJavaScript(script, [&](const QVariant &v) {
            result = v;
            done = true;
        });
        // QTRY_VERIFY leaves its function with a bare return, which a function returning QVariant
        // cannot have; the lambda gives it one to return from. After a timeout the test is marked
        // failed and the caller gets an invalid QVariant.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(done, 30000); }();
        return result;
    }

    // Triggers the Edit menu's `item` by the menu or by its key on the focused widget.
    void edit(const QString &item, bool byKey)
    {
        QAction *action = menuAction(m_delegate->mainMenu(), QStringLiteral("Edit"), item);
        QVERIFY2(action, qPrintable(item));
        // Other tests' windows share the display and may have taken the focus meanwhile.
        if (m_editWindow && !m_editWindow->isActiveWindow()) {
            m_editWindow->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(m_editWindow));
        }
        // The menu path triggers the action itself, without a key event; the key path below has to
        // get through the focused widget and the shortcut handling, where a widget may claim the
        // key first.
        if (!byKey) {
            action->trigger();
            return;
        }
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        // The key is taken from the action, so the test follows the menu's own shortcut. An item
        // without one fails at the next check, since an empty sequence would press nothing.
        const QKeySequence key = action->shortcut();
        QVERIFY(!key.isEmpty());
        QTest::keySequence(focus, key);
    }

    // The panel's real buttons, clicked where they are drawn.
    void clickPanelButton(const QString &name)
    {
        StatusPanel *panel = m_delegate->panel();
        QQuickItem *button = itemNamed(qobject_cast<QQuickItem *>(panel->rootObject()), name);
        // A hidden or disabled button still has a position, so a click there would go nowhere or
        // to something else; it is refused with the button's name. The return leaves this helper
        // and not the calling test, which then fails on the missing effect.
        QVERIFY2(button && shown(button) && button->isEnabled(), qPrintable(name));
        // Retried, because the panel may still be laying itself out right after it was shown.
        QTRY_VERIFY(insideSurface(panel->quickWidget(), button));
        // Scene coordinates start at the quick widget's top left corner, so the mapped centre
        // serves directly as the click position. A button of 100 by 20 at (10, 200) is clicked at
        // (60, 210).
        const QPoint at = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseClick(panel->quickWidget(), Qt::LeftButton, {}, at);
    }

    // The settings windows opened before read the (empty) domain list, and a reading still on
    // its way would undo the turned-on drives a test sets: a newer reading makes it stale.
    void settleDomainReads()
    {
        auto reading = m_model->refreshDomains();
        QTRY_VERIFY(reading.isReady());
    }

    // Opens the panel by the tray icon's own activated signal, so the delegate's handling of a
    // click is part of the test. The panel has to be closed beforehand, because the same signal on
    // an open panel closes it.
    void openPanel()
    {
        QSystemTrayIcon *tray = m_delegate->statusItem()->trayIcon();
        QVERIFY(tray);
        QVERIFY(!m_delegate->panel()->isVisible());
        emit tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(m_delegate->panel()->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(m_delegate->panel()));
    }

    // Takes the web paths out of a program's log in the order they were written. The marker "web
    // path " is nine characters long, so a line ending in "web path /b?x=1" gives "/b?x=1"; lines
    // without the marker are passed over.
    static QStringList webPaths(const QByteArray &log)
    {
        QStringList paths;
        for (const QByteArray &line : log.split('\n')) {
            const int at = line.indexOf("web path ");
            if (at >= 0)
                paths << QString::fromUtf8(line.mid(at + 9)).trimmed();
        }
        return paths;
    }

private slots:
    // The order matters: the server address, the clock and the defaults are in place before the
    // model and the delegate are made, and the leftover request is posted before launch().
    void initTestCase()
    {
        // The token service: each refresh gives a session that is due again by the next sync.
        m_tokens = std::make_unique<StubServer>();
        // Any path but the token endpoint gets a 404, so other requests to this server fail at
        // once instead of waiting.
        m_tokens->setHandler([this](const RecordedRequest &r) -> std::optional<StubResponse> {
            if (r.path != QStringLiteral("/auth/v1/token"))
                return StubResponse::text(404, "{}");
            // Counted before the answer is built, so the first refresh yields access-1 and
            // refresh-1, never a zero.
            const int n = ++m_refreshes;
            return StubResponse::json(200, QJsonObject{{"access_token", QStringLiteral("access-%1").arg(n)},
                                                       {"refresh_token", QStringLiteral("refresh-%1").arg(n)},
                                                       {"expires_in", 1},
                                                       {"token_type", "bearer"},
                                                       {"user", QJsonObject{{"id", "user-1"}, {"email", "ana@example.com"}}}});
        });
        // Set before the model and the delegate exist, and kept for the whole run, since the
        // programs started later inherit it.
        qputenv("VANTREL_API_BASE_URL", m_tokens->url().toString().toUtf8());
        m_services = std::make_unique<DesktopServices>();
        QVERIFY2(m_services->isConnected(), "no private session bus");
        QVERIFY(m_home.isValid());
        m_container = std::make_unique<TempContainer>();
        m_clock = std::make_unique<FakeClock>();
        // Installed before the model and the delegate are made, so the minute timer is on the fake
        // clock from its first second.
        m_clock->install();
        // Keeps the snooze and other stored choices in the temporary home, so the run neither
        // reads nor changes those of the user running it.
        UserDefaults::setStandardForTesting(std::make_shared<UserDefaults>(m_home.filePath(QStringLiteral("app.json"))));
        m_model = std::make_unique<DriveModel>();
        // The first argument stands for the program's name, as in argv. The session bus is passed
        // in, so the sleep signal sent by emitPrepareForSleep can reach the delegate without a
        // system bus.
        m_delegate = std::make_unique<AppDelegate>(*m_model, QStringList{QStringLiteral("vantrel-tavisk")},
                                                   QDBusConnection::sessionBus());
        // Left by the extension while the app was not running; nothing announces it again.
        AppRequest::Request left = AppRequest::Request::make(AppRequest::Kind::restoreReady);
        left.name = QStringLiteral("left.mov");
        AppRequest::post(left);
        m_delegate->launch();
        // Page loads start syncs of their own (the web window's tests cover them); here only
        // the timer and the wake count.
        m_delegate->web()->onPageFinished = {};
        FakeClock::settle();
    }

    // Takes things down in the reverse of their making. Within each pair of m_others the second
    // member, the delegate, is destroyed before the model it was built on, and the main pair
    // follows the same order here.
    void cleanupTestCase()
    {
        m_others.clear();
        // Names the main delegate as the shared one again after the other delegates are gone, so
        // the shared pointer refers to a live object while the rest is taken down.
        ShellDelegate::setShared(m_delegate.get());
        m_delegate.reset();
        m_model.reset();
        UserDefaults::setStandardForTesting(nullptr);
    }

    void routes_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("first");  // organization, or the web path
        QTest::addColumn<QString>("second"); // item
        // The column holds a plain int, so the enumerators are converted once here and the rows
        // stay short.
        const int reveal = UrlRoute::reveal, web = UrlRoute::web, none = UrlRoute::ignored;
        QTest::newRow("item") << "vantrel://files/A/B" << reveal << "A" << "B";
        QTest::newRow("item, trailing slash") << "vantrel://files/A/B/" << reveal << "A" << "B";
        // Empty path parts are dropped: "//A//B" counts as the two parts A and B, while a true
        // third part makes the URL ignored.
        QTest::newRow("item, doubled slash") << "vantrel://files//A//B" << reveal << "A" << "B";
        QTest::newRow("org only") << "vantrel://files/A" << none << "" << "";
        QTest::newRow("three parts") << "vantrel://files/A/B/C" << none << "" << "";
        QTest::newRow("web bare") << "vantrel://web" << web << "/" << "";
        QTest::newRow("web path query") << "vantrel://web/org-files?x=1" << web << "/org-files?x=1" << "";
        // With no path the root is put in front of the query, so the result always starts with a
        // slash and can be resolved against a base address.
        QTest::newRow("web query only") << "vantrel://web?x=1" << web << "/?x=1" << "";
        // A question mark with nothing after it is left out of the web path.
        QTest::newRow("web empty query") << "vantrel://web/a?" << web << "/a?" << "";
        // The path stays percent-encoded; decoded, the blank would have to be encoded again before
        // the path could go into a URL.
        QTest::newRow("web encoded") << "vantrel://web/a%20b" << web << "/a%20b" << "";
        QTest::newRow("other host") << "vantrel://settings/x" << none << "" << "";
        QTest::newRow("host case") << "vantrel://WEB/x" << web << "/x" << ""; // hosts are case-free in URLs
        QTest::newRow("other scheme") << "https://web/x" << none << "" << "";
        QTest::newRow("scheme case") << "Vantrel://web/x" << web << "/x" << "";
        // A single slash after the scheme starts a path, not a host: "web" is then the first path
        // part and the host is empty, which matches no route.
        QTest::newRow("no host") << "vantrel:/web/x" << none << "" << "";
        QTest::newRow("no scheme") << "//web/x" << none << "" << "";
    }
    void routes()
    {
        QFETCH(QString, url);
        QFETCH(int, kind);
        QFETCH(QString, first);
        QFETCH(QString, second);
        const UrlRoute r = routeUrl(QUrl(url));
        QCOMPARE(int(r.kind), kind);
        // The column has two meanings, so the field to compare is chosen by kind: the path for a
        // web route, the organization for the others. For an ignored URL this checks that the
        // organization is empty.
        QCOMPARE(kind == UrlRoute::web ? r.path : r.organization, first);
        QCOMPARE(r.item, second);
    }

    // Five URLs go in and two web paths come out, in order. The unknown host, the foreign scheme
    // and the incomplete item URL between and after them are skipped without stopping the rest.
    void urlsRouteInOrder()
    {
        QSignalSpy opened(m_delegate.get(), &AppDelegate::webPathOpened);
        m_delegate->openUrls({QUrl("vantrel://web/one"), QUrl("vantrel://elsewhere/x"), QUrl("mailto:a@b"),
                              QUrl("vantrel://web?q=2"), QUrl("vantrel://files/A")});
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened[0][0].toString(), "/one");
        QCOMPARE(opened[1][0].toString(), "/?q=2");
    }

    // Each sync runs for real: the stored session, due for a refresh every time, is refreshed
    // by each one and reaches the drive model.
    void sessionSyncEveryMinuteAndOnWake()
    {
        StoredSession stored;
        stored.accessToken = QStringLiteral("access-0");
        stored.refreshToken = QStringLiteral("refresh-0");
        // Ten seconds in the past on the fake clock, so the very first sync already finds the
        // token expired.
        stored.expiresAt = m_clock->now().addSecs(-10);
        stored.userId = QStringLiteral("user-1");
        SessionStore::shared().saveSession(stored);
        // An empty string stands for no session, so the comparisons below also work while the
        // model is signed out.
        const auto modelToken = [this] { return m_model->session() ? m_model->session()->accessToken : QString(); };
        // Without this the later wait for access-1 could pass on a token that was there from the
        // start.
        QVERIFY(modelToken() != QStringLiteral("access-1"));
        QSignalSpy syncs(m_delegate.get(), &AppDelegate::sessionSyncDue);
        // 59 seconds give no sync and the 60th gives the first. This counts from launch, so it
        // holds as long as no earlier test has advanced the clock.
        m_clock->advanceSeconds(59);
        QCOMPARE(syncs.size(), 0);
        m_clock->advanceSeconds(1);
        QCOMPARE(syncs.size(), 1);
        // Each refresh has reached the model (and the store) before the next sync is due.
        QTRY_COMPARE(m_refreshes.load(), 1);
        QTRY_COMPARE(modelToken(), QStringLiteral("access-1"));
        m_clock->advanceSeconds(60);
        QTRY_COMPARE(m_refreshes.load(), 2);
        QTRY_COMPARE(modelToken(), QStringLiteral("access-2"));
        m_clock->advanceSeconds(60);
        QTRY_COMPARE(m_refreshes.load(), 3);
        // Three minutes, three syncs: a refresh reaching the store and the model does not itself
        // start another sync.
        QCOMPARE(syncs.size(), 3);
        QTRY_COMPARE(modelToken(), QStringLiteral("access-3"));

        // Moves away from the minute mark: 5 of the next 60 seconds have passed, so the fourth
        // sync cannot come from the timer.
        m_clock->advanceSeconds(5);
        emitPrepareForSleep(true);
        emitPrepareForSleep(false);
        QTRY_COMPARE(syncs.size(), 4);
        QTRY_COMPARE(m_refreshes.load(), 4);
        // Going to sleep is no wake: the one sync came from the resume.
        FakeClock::settle();
        // Looked at again after settling, because the wait above ends at the fourth sync and would
        // not notice a fifth that arrived a moment later.
        QCOMPARE(syncs.size(), 4);
        QCOMPARE(m_refreshes.load(), 4);
        QTRY_COMPARE(modelToken(), QStringLiteral("access-4"));

        // Removing the file also proves that the session was stored there, as remove() fails on a
        // missing file. Later tests count on an empty store: trayClickRefreshesAndTogglesPanel
        // expects the drive to read as signed out.
        QVERIFY(QFile::remove(m_container->file(QStringLiteral("session.json"))));
        m_model->setSession(std::nullopt);
    }

    // Closing has to hide the window and keep the object, since the pointer taken before the close
    // is used after it. reopen() then shows that same window with its page.
    void webWindowOutlivesClosingAndComesBack()
    {
        QMainWindow *web = m_delegate->webWindow();
        QVERIFY(web->isVisible()); // shown at launch
        web->close();
        QCoreApplication::processEvents();
        QVERIFY(!web->isVisible());
        m_delegate->reopen();
        QVERIFY(web->isVisible());
        QCOMPARE(m_delegate->webWindow(), web);
    }

    // The settings window is kept for the whole run: a second request returns the same object
    // while it is visible and also after it was closed. The QPointer would turn null if the window
    // were deleted, and the comparisons would then fail.
    void settingsWindowIsMadeOnce()
    {
        QAction *item = menuAction(m_delegate->mainMenu(), "Files", QStringLiteral("Drive settings\u2026"));
        QVERIFY(item);
        QCOMPARE(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
        item->trigger();
        QPointer<QWidget> first = m_delegate->settingsWindow();
        QVERIFY(first && first->isVisible());
        QCOMPARE(first->windowTitle(), "Files");
        item->trigger();
        QCOMPARE(m_delegate->settingsWindow(), first.data());
        first->close();
        item->trigger();
        QCOMPARE(m_delegate->settingsWindow(), first.data());
        QVERIFY(first->isVisible());
        first->close();
    }

    // Unlike the settings window, the setup window starts afresh once it has been closed: a
    // request while it is visible returns the same object, and a request after closing makes a new
    // one.
    void setupWindowReusedOnlyWhileVisible()
    {
        m_delegate->showDriveSetup(false);
        QPointer<QWidget> first = m_delegate->setupWindow();
        QVERIFY(first && first->isVisible());
        m_delegate->showDriveSetup(false);
        QCOMPARE(m_delegate->setupWindow(), first.data());
        first->close();
        m_delegate->showDriveSetup(false);
        // If the closed window has been deleted meanwhile, first is null here and this comparison
        // says little; the visibility check that follows then shows that a window was made.
        QVERIFY(m_delegate->setupWindow() != first.data());
        QVERIFY(m_delegate->setupWindow()->isVisible());
        QCOMPARE(m_delegate->setupWindow()->windowOpacity(), 0.0); // fades in from nothing
        m_delegate->setupWindow()->close();
    }

    // The request for left.mov was posted before launch(), so this notification can come only from
    // the delegate looking through waiting requests as it starts. It is waited for, as
    // notifications arrive over the bus.
    void requestsLeftBeforeLaunchAreHandled()
    {
        QTRY_VERIFY(summaries(m_services->notifications()).contains(QStringLiteral("\u201Cleft.mov\u201D is ready")));
    }

    void needsSetupHookHonoursTheSnooze()
    {
        QVERIFY(m_model->onNeedsSetup);
        // May be null or a setup window closed by an earlier test. Snoozed means that this pointer
        // stays the same and nothing becomes visible, whichever it was.
        const QPointer<QWidget> before = m_delegate->setupWindow();
        QVERIFY(!before || !before->isVisible());
        snoozeSetup(1);
        m_model->onNeedsSetup();
        QCOMPARE(m_delegate->setupWindow(), before.data());
        QVERIFY(!before || !before->isVisible());
        // The snooze was for one hour, 3600 seconds, so one second more puts the fake clock past
        // its end.
        m_clock->advanceSeconds(3601);
        QVERIFY(!isSetupSnoozed());
        m_model->onNeedsSetup();
        QVERIFY(m_delegate->setupWindow() && m_delegate->setupWindow()->isVisible());
        m_delegate->setupWindow()->close();
    }

    void driveSetupSwitchIgnoresTheSnooze_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("opens");
        QTest::newRow("switch") << QStringLiteral("--drive-setup") << true;
        // The switch counts as a whole argument: with "=1" attached it is not recognized, and the
        // snooze keeps the window closed.
        QTest::newRow("switch with a value") << QStringLiteral("--drive-setup=1") << false;
    }
    void driveSetupSwitchIgnoresTheSnooze()
    {
        QFETCH(QString, argument);
        QFETCH(bool, opens);
        // With a day's snooze in force the ordinary setup prompt stays quiet, so a window that
        // opens was opened by the switch.
        snoozeSetup(24);
        auto model = std::make_unique<DriveModel>();
        auto delegate = std::make_unique<AppDelegate>(*model, QStringList{QStringLiteral("vantrel-tavisk"), argument},
                                                      QDBusConnection::sessionBus());
        delegate->launch();
        // The tests that follow go through the main delegate, so it is named as the shared one
        // again after this second launch.
        ShellDelegate::setShared(m_delegate.get());
        QWidget *setup = delegate->setupWindow();
        // Kept in a variable and compared at the very end: a failing QCOMPARE returns at once and
        // would leave the window, the duplicate shortcuts and the snooze behind for later tests.
        const bool shown = setup && setup->isVisible();
        if (setup)
            setup->close();
        // The menus' keys are the application's: only the main delegate's may answer them.
        for (QAction *a : delegate->mainMenu()->findChildren<QAction *>())
            a->setShortcut(QKeySequence());
        m_others.emplace_back(std::move(model), std::move(delegate));
        // Zero hours ends the snooze, so it does not reach into the next row or the next test.
        snoozeSetup(0);
        QCOMPARE(shown, opens);
    }

    void checkForUpdatesOpensTheWebsite()
    {
        // No update framework here: the web base URL goes to the desktop's browser.
        OpenedUrls opened;
        const QString scheme = webBaseURL().scheme();
        QVERIFY(!scheme.isEmpty());
        // From here on QDesktopServices passes URLs of this scheme to opened.open() instead of
        // starting a browser.
        QDesktopServices::setUrlHandler(scheme, &opened, "open");
        QAction *item = menuAction(m_delegate->mainMenu(), "Vantrel Tavisk", QStringLiteral("Check for Updates\u2026"));
        QVERIFY(item);
        item->trigger();
        // Taken off before the comparison, which may return early, and before opened goes out of
        // scope, so the handler never outlives its receiver.
        QDesktopServices::unsetUrlHandler(scheme);
        QCOMPARE(opened.urls, QList<QUrl>{webBaseURL()});
    }

    // Every item of the menu does what it says here (none is a leftover of another desktop):
    // each is triggered and its effect seen; an item without a check here fails.
    void menuItemsAllAct()
    {
        // Answers each path with a small page, so the view can move between /a and /b without a
        // network.
        StubServer pages;
        pages.setHandler([](const RecordedRequest &r) -> std::optional<StubResponse> {
            return StubResponse::text(200, "<!doctype html><title>" + r.path.toUtf8() + "</title>").withHeader("Content-Type", "text/html");
        });
        QWebEngineView *view = m_delegate->web()->webView();
        const auto loadPage = [&](const QString &path) {
            QSignalSpy loaded(view, &QWebEngineView::loadFinished);
            view->load(pages.url().resolved(QUrl(path)));
            QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
        };
        // Two pages in this order give the history that Back and Forward need; the view stands at
        // /b when the menu checks begin.
        loadPage(QStringLiteral("/a"));
        loadPage(QStringLiteral("/b"));
        QTRY_COMPARE(view->url().path(), QStringLiteral("/b"));

        // A native field in a window of its own, for the edit items.
        QWidget fieldWindow;
        auto *field = new QLineEdit(QStringLiteral("typed"), &fieldWindow);
        fieldWindow.show();
        fieldWindow.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&fieldWindow));
        field->setFocus();
        // Starts with nothing selected, so the selection seen later is the work of Select All.
        field->deselect();
        QClipboard *clipboard = QGuiApplication::clipboard();
        // Other tests' windows share the display and may take the focus meanwhile.
        const auto fieldFocused = [&] {
            if (!fieldWindow.isActiveWindow()) {
                fieldWindow.activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(&fieldWindow));
            }
        };
        OpenedUrls opened;
        QDesktopServices::setUrlHandler(webBaseURL().scheme(), &opened, "open");

        using Check = std::function<void(QAction *)>;
        // Closed first, so that a visible window afterwards is the result of the trigger and not
        // left over from the item checked before.
        const auto settingsShown = [this](QAction *a) {
            if (m_delegate->settingsWindow())
                m_delegate->settingsWindow()->close();
            a->trigger();
            QTRY_VERIFY(m_delegate->settingsWindow() && m_delegate->settingsWindow()->isVisible());
            m_delegate->settingsWindow()->close();
        };
        // Builds a check for a given page. The path is captured by value because the parameter is
        // gone by the time the check runs; the view is captured by reference and lives until the
        // end of the test.
        const auto loadsOnTrigger = [&](const QString &path) {
            return [&, path](QAction *a) {
                QSignalSpy loaded(view, &QWebEngineView::loadFinished);
                a->trigger();
                QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
                QCOMPARE(view->url().path(), path);
            };
        };
        // One check per menu item, keyed "menu title/item text". The checks are not independent:
        // the edit ones pass the field's text and the clipboard on to each other, and the view
        // ones pass on the history position.
        const QHash<QString, Check> checks{
            {QStringLiteral("Vantrel Tavisk/About Vantrel Tavisk"),
             [](QAction *a) {
                 a->trigger();
                 QWidget *about = nullptr;
                 // The search is repeated on each poll, since the window may appear after the
                 // trigger has returned.
                 QTRY_VERIFY([&] {
                     for (QWidget *w : QApplication::topLevelWidgets())
                         if (w->isVisible() && w->windowTitle() == QStringLiteral("About Vantrel Tavisk"))
                             about = w;
                     return about != nullptr;
                 }());
                 about->close();
             }},
            {QStringLiteral("Vantrel Tavisk/Check for Updates\u2026"),
             [&](QAction *a) {
                 a->trigger();
                 QCOMPARE(opened.urls, QList<QUrl>{webBaseURL()});
             }},
            // Quits for real in the last test: the loop it ends must be running.
            {QStringLiteral("Vantrel Tavisk/Quit Vantrel Tavisk"), [](QAction *a) { QCOMPARE(a->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q)); }},
            {QStringLiteral("Edit/Select All"),
             [&](QAction *a) {
                 fieldFocused();
                 a->trigger();
                 QCOMPARE(field->selectedText(), QStringLiteral("typed"));
             }},
            {QStringLiteral("Edit/Copy"),
             [&](QAction *a) {
                 // Puts known text on the clipboard, so that "typed" can have come only from the
                 // copy. The selection is the one Select All made just before.
                 clipboard->setText(QStringLiteral("before"));
                 fieldFocused();
                 a->trigger();
                 QTRY_COMPARE(clipboard->text(), QStringLiteral("typed"));
             }},
            {QStringLiteral("Edit/Cut"),
             [&](QAction *a) {
                 // Works on the same selection as Copy and empties the field, which gives Paste an
                 // empty field to fill.
                 fieldFocused();
                 a->trigger();
                 QCOMPARE(field->text(), QString());
             }},
            {QStringLiteral("Edit/Paste"),
             [&](QAction *a) {
                 clipboard->setText(QStringLiteral("pasted"));
                 fieldFocused();
                 a->trigger();
                 QCOMPARE(field->text(), QStringLiteral("pasted"));
             }},
            {QStringLiteral("Edit/Undo"),
             [&](QAction *a) {
                 // Takes back the paste alone: the field returns to the empty text Cut left, not
                 // to "typed". Redo then brings "pasted" back.
                 fieldFocused();
                 a->trigger();
                 QCOMPARE(field->text(), QString());
             }},
            {QStringLiteral("Edit/Redo"),
             [&](QAction *a) {
                 fieldFocused();
                 a->trigger();
                 QCOMPARE(field->text(), QStringLiteral("pasted"));
             }},
            {QStringLiteral("View/Back"), loadsOnTrigger(QStringLiteral("/a"))},
            {QStringLiteral("View/Forward"), loadsOnTrigger(QStringLiteral("/b"))},
            {QStringLiteral("View/Reload"), loadsOnTrigger(QStringLiteral("/b"))},
            {QStringLiteral("Files/Drive settings\u2026"), settingsShown},
            // No drive on this machine: the settings window stands in for it.
            {QStringLiteral("Files/Open drive in Finder"), settingsShown},
            {QStringLiteral("Window/Minimize"),
             [&](QAction *a) {
                 // The Window items act on the active window, so the field's window is made active
                 // first; otherwise the web window would be minimized.
                 fieldWindow.activateWindow();
                 QVERIFY(QTest::qWaitForWindowActive(&fieldWindow));
                 a->trigger();
                 QTRY_VERIFY(fieldWindow.isMinimized());
                 // Brought back because the Close check needs this window active again. That
                 // relies on Minimize standing before Close in the menu.
                 fieldWindow.showNormal();
             }},
            {QStringLiteral("Window/Close"),
             [&](QAction *a) {
                 fieldWindow.activateWindow();
                 QVERIFY(QTest::qWaitForWindowActive(&fieldWindow));
                 a->trigger();
                 QTRY_VERIFY(!fieldWindow.isVisible());
             }},
        };
        // The edit items in the order that makes each one's effect show.
        const QStringList order{"Edit/Select All", "Edit/Copy", "Edit/Cut", "Edit/Paste", "Edit/Undo", "Edit/Redo",
                                "View/Back", "View/Forward", "View/Reload"};
        QList<QAction *> items;
        QStringList titles, checked;
        for (QAction *top : m_delegate->mainMenu()->actions()) {
            QVERIFY(top->menu());
            titles << shownTitle(top->menu()->title());
            for (QAction *a : top->menu()->actions()) {
                if (a->isSeparator())
                    continue;
                // An item added to the menu without an entry in checks fails here, by name, before
                // anything is triggered.
                QVERIFY2(checks.contains(titles.last() + QLatin1Char('/') + a->text()), qPrintable(a->text()));
                QVERIFY(!a->text().contains(QStringLiteral("Hide")));
                items << a;
            }
        }
        QCOMPARE(titles, QStringList({"Vantrel Tavisk", "Edit", "View", "Files", "Window"}));
        const auto keyOf = [&](QAction *a) {
            for (QAction *top : m_delegate->mainMenu()->actions())
                if (top->menu()->actions().contains(a))
                    return shownTitle(top->menu()->title()) + QLatin1Char('/') + a->text();
            return QString();
        };
        // Listed items sort by their place in order, and the others all get its size, 9, and so
        // come last. Cut is 2, Back is 6 and About is 9. The sort is stable, so the unlisted items
        // keep their menu order, and Window/Close hides the field's window after the edit items
        // have used it.
        std::stable_sort(items.begin(), items.end(), [&](QAction *x, QAction *y) {
            const qsizetype i = order.indexOf(keyOf(x)), j = order.indexOf(keyOf(y));
            return (i < 0 ? order.size() : i) < (j < 0 ? order.size() : j);
        });
        for (QAction *a : items) {
            const QString key = keyOf(a);
            // Asked just before the trigger and not for all items up front, as an item can depend
            // on the one before it: there is nowhere to go forward to until Back has run.
            QVERIFY2(a->isEnabled(), qPrintable(key));
            checks.value(key)(a);
            // A failed QVERIFY inside a check returns from that lambda alone, so the failure is
            // looked up here; the loop stops and the message names the item.
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(key));
            checked << key;
        }
        QDesktopServices::unsetUrlHandler(webBaseURL().scheme());
        // The other half of the check in the first loop: every item had an entry there, and here
        // every entry had an item. With 16 entries, an item missing from the menu would leave 15
        // checked.
        QCOMPARE(checked.size(), checks.size());
        QCOMPARE(menuAction(m_delegate->mainMenu(), "Edit", "Redo")->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    }

    // Undo, Redo, Cut, Copy, Paste and Select All act on the focused web view's page (its
    // text and its fields) and on a focused field of a native view, by the menu and by the key.
    void editMenuActsOnTheFocusedView_data()
    {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("menu") << false;
        QTest::newRow("key") << true;
    }
    // Works through three places in turn: text on a web page, a field in that page and a field in
    // the settings view. Each step uses what the step before left in the selection, the field or
    // the clipboard.
    void editMenuActsOnTheFocusedView()
    {
        QFETCH(bool, byKey);
        StubServer server;
        server.setHandler([](const RecordedRequest &) -> std::optional<StubResponse> {
            return StubResponse::text(200, "<!doctype html><p id=t>Copied from the page</p><input id=f value=\"field text\">")
                .withHeader("Content-Type", "text/html");
        });
        QWebEngineView *view = m_delegate->web()->webView();
        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        view->load(server.url());
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
        // loadFinished is also emitted for a failed load, with false as its argument, so its
        // arrival alone does not prove that the page is there.
        QVERIFY(loaded.last().first().toBool());
        QMainWindow *window = m_delegate->webWindow();
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        m_editWindow = window;
        view->setFocus();
        // The web view hands the keyboard focus to a child widget of its own, so the test is for a
        // focus widget inside the view, not the view itself.
        QTRY_VERIFY(QApplication::focusWidget() && view->isAncestorOf(QApplication::focusWidget()));
        QClipboard *clipboard = QGuiApplication::clipboard();

        // Text selected on the page itself.
        clipboard->setText(QStringLiteral("before"));
        // Takes the focus off any field first, so that Copy acts on the page's selection. pageEval
        // returns after the script has run, so the selection exists when the command is sent.
        pageEval(QStringLiteral("document.activeElement.blur(); getSelection().selectAllChildren(document.getElementById('t')); "
                                "getSelection().toString()"));
        edit(QStringLiteral("Copy"), byKey);
        // The page lives in another process and the clipboard changes some time after the command,
        // hence the wait and its long limit.
        QTRY_COMPARE_WITH_TIMEOUT(clipboard->text(), QStringLiteral("Copied from the page"), 20000);

        // A field of the page.
        pageEval(QStringLiteral("document.getElementById('f').focus(); document.getElementById('f').setSelectionRange(0, 0); 1"));
        edit(QStringLiteral("Select All"), byKey);
        // The selection is read back by its offsets in the field's value, and the script runs
        // again on each poll until Select All has reached the page.
        QTRY_COMPARE(pageEval(QStringLiteral("var f = document.getElementById('f'); f.value.substring(f.selectionStart, f.selectionEnd)")).toString(),
                     QStringLiteral("field text"));
        edit(QStringLiteral("Cut"), byKey);
        QTRY_COMPARE_WITH_TIMEOUT(clipboard->text(), QStringLiteral("field text"), 20000);
        QTRY_COMPARE(pageEval(QStringLiteral("document.getElementById('f').value")).toString(), QString());
        // Replaces the text Cut has just put on the clipboard, so the next result can be told from
        // a cut that was simply pasted back.
        clipboard->setText(QStringLiteral("pasted"));
        edit(QStringLiteral("Paste"), byKey);
        QTRY_COMPARE(pageEval(QStringLiteral("document.getElementById('f').value")).toString(), QStringLiteral("pasted"));
        edit(QStringLiteral("Undo"), byKey);
        // Empty again: one Undo takes back the paste and leaves the cut in force.
        QTRY_COMPARE(pageEval(QStringLiteral("document.getElementById('f').value")).toString(), QString());
        edit(QStringLiteral("Redo"), byKey);
        QTRY_COMPARE(pageEval(QStringLiteral("document.getElementById('f').value")).toString(), QStringLiteral("pasted"));
        QDir().mkpath(QStringLiteral(VT_SCREENSHOT_DIR));
        // The data tag, menu or key, is part of the file name, so the second row does not
        // overwrite the first one's picture.
        window->grab().save(QStringLiteral(VT_SCREENSHOT_DIR "/web-window-edit-") + QLatin1String(QTest::currentDataTag()) + QStringLiteral(".png"));

        // A field of the settings window's declarative view.
        m_delegate->showFilesSettings();
        QWidget *settings = m_delegate->settingsWindow();
        QVERIFY(QTest::qWaitForWindowActive(settings));
        // From here edit() has to bring this window to the front; with the old value it would give
        // the focus back to the web window.
        m_editWindow = settings;
        auto *host = settings->findChild<FilesSettingsView *>();
        QVERIFY(host);
        QQuickItem *email = itemNamed(qobject_cast<QQuickItem *>(host->rootObject()), QStringLiteral("emailField"));
        QVERIFY(email && shown(email));
        email->setProperty("text", QStringLiteral("someone@example.com"));
        host->quickWidget()->setFocus();
        email->forceActiveFocus();
        QTRY_VERIFY(email->hasActiveFocus());
        clipboard->setText(QStringLiteral("before"));
        edit(QStringLiteral("Select All"), byKey);
        // Compared without waiting, unlike the page's field, because this one belongs to the same
        // process and has changed when edit() returns.
        QCOMPARE(email->property("selectedText").toString(), QStringLiteral("someone@example.com"));
        edit(QStringLiteral("Copy"), byKey);
        QTRY_COMPARE(clipboard->text(), QStringLiteral("someone@example.com"));
        edit(QStringLiteral("Cut"), byKey);
        QCOMPARE(email->property("text").toString(), QString());
        edit(QStringLiteral("Undo"), byKey);
        QCOMPARE(email->property("text").toString(), QStringLiteral("someone@example.com"));
        settings->close();
        // The settings window is hidden by closing but not deleted, so the QPointer would not
        // clear itself.
        m_editWindow = nullptr;
    }

    // About is wide enough for its title in a title bar (with the bar's icon and buttons) and
    // shows its texts whole.
    void aboutFitsItsTitle()
    {
        QAction *item = menuAction(m_delegate->mainMenu(), QStringLiteral("Vantrel Tavisk"), QStringLiteral("About Vantrel Tavisk"));
        QVERIFY(item);
        item->trigger();
        QWidget *about = nullptr;
        QTRY_VERIFY([&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == QStringLiteral("About Vantrel Tavisk"))
                    about = w;
            return about != nullptr;
        }());
        QVERIFY(QTest::qWaitForWindowExposed(about));
        const int titleBar = about->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, about);
        const int title = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(about->windowTitle());
        // Four bar heights are allowed beside the title for the icon and the buttons. With a title
        // of 150 pixels and a bar of 24 the window has to be at least 246 wide.
        QVERIFY2(about->width() >= title + 4 * titleBar, qPrintable(QStringLiteral("%1 < %2").arg(about->width()).arg(title + 4 * titleBar)));
        const QStringList texts{QStringLiteral("Vantrel Tavisk"), QStringLiteral("Version ") + QCoreApplication::applicationVersion()};
        for (const QString &text : texts) {
            QLabel *label = nullptr;
            for (QLabel *l : about->findChildren<QLabel *>())
                if (l->text() == text)
                    label = l;
            QVERIFY2(label && label->isVisible(), qPrintable(text));
            // A label narrower than its size hint would cut its text off.
            QVERIFY(label->width() >= label->sizeHint().width());
        }
        QDir().mkpath(QStringLiteral(VT_SCREENSHOT_DIR));
        about->grab().save(QStringLiteral(VT_SCREENSHOT_DIR "/about.png"));
        about->close();
    }

    // Alt and a menu title's marked letter open that menu.
    void menuTitlesHaveMnemonics()
    {
        QMainWindow *window = m_delegate->webWindow();
        window->show();
        window->activateWindow();
        // Mnemonics are shortcuts of the active window, so the key press waits until this window
        // is active.
        QVERIFY(QTest::qWaitForWindowActive(window));
        QMenu *edit = nullptr;
        for (QAction *top : m_delegate->mainMenu()->actions()) {
            if (top->menu() && shownTitle(top->menu()->title()) == QStringLiteral("Edit"))
                edit = top->menu();
        }
        QVERIFY(edit);
        QTest::keyClick(window, Qt::Key_E, Qt::AltModifier);
        QTRY_VERIFY(edit->isVisible());
        // An open menu takes mouse and keyboard input for itself, so it is closed, and seen
        // closed, before the next test.
        edit->close();
        QTRY_VERIFY(!edit->isVisible());
    }

    // A click on the tray item opens the panel, which first asks the server how each drive is
    // (here it cannot: the status line changes from the upload count to what went wrong) and
    // recounts restores; a second click closes it.
    void trayClickRefreshesAndTogglesPanel()
    {
        settleDomainReads();
        StoredSession s;
        // The session is given to the model alone and not to the store. The model therefore shows
        // a signed-in drive until opening the panel makes it ask, which is how the two states of
        // the status line can be told apart.
        s.accessToken = QStringLiteral("a");
        s.userId = QStringLiteral("u");
        m_model->setSession(s);
        m_model->setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}});
        m_model->setConnected({QStringLiteral("o1")});
        m_model->setHealth({{QStringLiteral("o1"), DriveModel::Health::ok}});
        m_model->publishCounts(3, 0);
        QFile marker(m_container->file(QStringLiteral("restoring-o1.json")));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        // Two entries, so the restoring row should count 2 once the marker has been read.
        marker.write(R"({"i1":"a.mov","i2":"b.mov"})");
        marker.close();
        auto *root = qobject_cast<QQuickItem *>(m_delegate->panel()->rootObject());
        QVERIFY(root);
        QTRY_COMPARE(itemNamed(root, QStringLiteral("statusLine"))->property("text").toString(), QStringLiteral("Uploading 3 files\u2026"));
        // The marker is already on disk but not yet counted, which shows that the count seen later
        // comes from opening the panel.
        QVERIFY(!shown(itemNamed(root, QStringLiteral("restoringRow"))));

        openPanel();
        // No session in the store: the server cannot be asked, so the drive reads signed out.
        QTRY_COMPARE(itemNamed(root, QStringLiteral("statusLine"))->property("text").toString(),
                     QStringLiteral("Sign-in expired \u2014 sign in again"));
        QTRY_VERIFY(shown(itemNamed(root, QStringLiteral("restoringRow"))));
        QCOMPARE(itemNamed(root, QStringLiteral("restoringRow"))->property("count").toString(), QStringLiteral("2"));
        QDir().mkpath(QStringLiteral(VT_SCREENSHOT_DIR));
        m_delegate->panel()->grab().save(QStringLiteral(VT_SCREENSHOT_DIR "/app-panel-after-refresh.png"));

        // Emitted directly, since openPanel() insists on a closed panel.
        emit m_delegate->statusItem()->trayIcon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!m_delegate->panel()->isVisible());
        QFile::remove(m_container->file(QStringLiteral("restoring-o1.json")));
        m_model->publishCounts(0, 0);
        m_model->setHealth({});
        m_model->setConnected({});
        m_model->setSession(std::nullopt);
    }

    // Each button of the panel does what it says; those that lead elsewhere close the panel.
    void panelButtonsAct()
    {
        QSignalSpy opened(m_delegate.get(), &AppDelegate::webPathOpened);
        openPanel();
        clickPanelButton(QStringLiteral("openFilesPage"));
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.first().first().toString(), QStringLiteral("/org-files"));
        QTRY_VERIFY(!m_delegate->panel()->isVisible());

        openPanel();
        // The test compares with the state it found instead of assuming one, and the second click
        // restores it. If syncing was on, the first click pauses it and the button then reads
        // "Resume syncing".
        const bool paused = m_model->syncPaused();
        clickPanelButton(QStringLiteral("toggleSync"));
        QTRY_COMPARE(m_model->syncPaused(), !paused);
        QTRY_COMPARE(itemNamed(qobject_cast<QQuickItem *>(m_delegate->panel()->rootObject()), QStringLiteral("toggleSync"))->property("text").toString(),
                     paused ? QStringLiteral("Pause syncing") : QStringLiteral("Resume syncing"));
        clickPanelButton(QStringLiteral("toggleSync"));
        QTRY_COMPARE(m_model->syncPaused(), paused);
        // Pausing and resuming leave the panel open, unlike the buttons that lead to another
        // window.
        QVERIFY(m_delegate->panel()->isVisible());

        clickPanelButton(QStringLiteral("openSettings"));
        QTRY_VERIFY(m_delegate->settingsWindow() && m_delegate->settingsWindow()->isVisible());
        QTRY_VERIFY(!m_delegate->panel()->isVisible());
        m_delegate->settingsWindow()->close();

        // No drive on this machine: "Open drive" leads to the settings window instead.
        openPanel();
        clickPanelButton(QStringLiteral("openDrive"));
        QTRY_VERIFY(!m_delegate->panel()->isVisible());
        QTRY_VERIFY(m_delegate->settingsWindow()->isVisible());
        m_delegate->settingsWindow()->close();
    }

    void unpaidNoticeFollowsModelChange()
    {
        settleDomainReads();
        // Forgets the notices of earlier tests, so that the counts below start at zero.
        m_services->clear();
        m_model->setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}});
        m_model->setConnected({QStringLiteral("o1")});
        m_model->setHealth({{QStringLiteral("o1"), DriveModel::Health::unpaid}});
        const auto notices = [this](const char *org) {
            return summaries(m_services->notifications()).count(QLatin1String(org) + QStringLiteral(": storage needs a top-up"));
        };
        QTRY_COMPARE(notices("Acme"), 1);
        // A later change the same day reaches the check (a second organization turning unpaid
        // is announced) but adds no second notice for the first.
        m_model->setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}, {QStringLiteral("o2"), QStringLiteral("Beta")}});
        m_model->setConnected({QStringLiteral("o1"), QStringLiteral("o2")});
        m_model->setHealth({{QStringLiteral("o1"), DriveModel::Health::unpaid}, {QStringLiteral("o2"), DriveModel::Health::unpaid}});
        // Beta's notice shows that the check ran again after the change; without that, Acme's
        // unchanged count would prove nothing.
        QTRY_COMPARE(notices("Beta"), 1);
        FakeClock::settle();
        QCOMPARE(notices("Acme"), 1);
        // A day later, still unpaid: the next change announces both again.
        m_clock->advanceSeconds(86400);
        // The numbers do not matter here: any change to the model makes the check run, and the
        // clock alone announces nothing.
        m_model->publishCounts(1, 0);
        QTRY_COMPARE(notices("Acme"), 2);
        QTRY_COMPARE(notices("Beta"), 2);
        m_model->publishCounts(0, 0);
        m_model->setHealth({});
        m_model->setConnected({});
    }

    void secondStartsForwardInOrder()
    {
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        // A program left over from before would receive the URLs meant for the one started next,
        // so the name has to be free.
        QVERIFY(!bus->isServiceRegistered(SingleInstance::serviceName()));
        auto app = startApp({QStringLiteral("vantrel://web/first")});
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(SingleInstance::serviceName()).value()
                                     || app->state() == QProcess::NotRunning,
                                 30000);
        QVERIFY2(app->state() == QProcess::Running, app->readAllStandardError().constData());

        // Four URLs, of which the unknown host is dropped, so three paths should arrive. Each
        // start is waited for before the next, which fixes the order between the processes as
        // well.
        auto second = startApp({QStringLiteral("vantrel://web/a"), QStringLiteral("vantrel://nowhere/x"),
                                QStringLiteral("vantrel://web/b?x=1"), QStringLiteral("vantrel://web")});
        QVERIFY(second->waitForFinished(30000));
        QCOMPARE(second->exitCode(), 0);
        auto third = startApp({QStringLiteral("vantrel://web/c")});
        QVERIFY(third->waitForFinished(30000));
        QCOMPARE(third->exitCode(), 0);
        // A start without arguments has nothing to forward and asks the running program to show
        // itself, which it logs as "reopen".
        auto plain = startApp({});
        QVERIFY(plain->waitForFinished(30000));
        QCOMPARE(plain->exitCode(), 0);

        QByteArray log;
        QTRY_VERIFY_WITH_TIMEOUT((log += app->readAllStandardError()).contains("reopen"), 30000);
        QCOMPARE(webPaths(log), QStringList({"/first", "/a", "/b?x=1", "/", "/c"}));
        // The plain start came last, so its line has to follow the last forwarded path; requests
        // are handled in the order the starts made them.
        QVERIFY(log.indexOf("reopen") > log.lastIndexOf("web path /c"));
        QCOMPARE(app->state(), QProcess::Running); // still the one instance

        app->terminate();
        if (!app->waitForFinished(10000)) {
            app->kill();
            app->waitForFinished();
        }
    }

    // A FIFO, a 100 MB file and a link to a device, all named like requests, neither hold the
    // launch nor get read; they are gone once the window is up.
    void launchPastAnyRequestEntry()
    {
        const QString dir = *AppRequest::directory();
        // Opening a FIFO for reading blocks until something opens it for writing, which nothing
        // does here, so a launch that simply opened the entry would hang.
        QVERIFY(::mkfifo(QFile::encodeName(dir + QStringLiteral("/evil.json")).constData(), 0600) == 0);
        QFile big(dir + QStringLiteral("/big.json"));
        // Growing the file by resize() writes no data, so the 104857600 bytes take next to no time
        // to set up.
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(100 * 1024 * 1024));
        big.close();
        // The device never reaches an end of file, so reading the entry to its end would not
        // finish.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), dir + QStringLiteral("/zero.json")));
        auto app = startApp({});
        QByteArray log;
        // The result is kept and the program ended before the checks, as a failing check returns
        // at once.
        const bool launched = waitLaunched(*app, log);
        endApp(*app);
        QVERIFY2(launched, log.constData());
        QVERIFY(log.contains("web window shown"));
        // QDir::System is needed for the listing to include the FIFO; without it a leftover one
        // would go unnoticed and the folder would look empty.
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList());
    }

    // One instance per user, whatever the bus: a start that cannot reach the running one
    // says so and ends; once that one is gone (even killed), a start runs at once.
    void secondStartNeverRunsBesideAnUnreachableFirst()
    {
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        QVERIFY(!bus->isServiceRegistered(SingleInstance::serviceName()));
        auto first = startApp({});
        QByteArray firstLog;
        QVERIFY2(waitLaunched(*first, firstLog), firstLog.constData());
        QVERIFY(bus->isServiceRegistered(SingleInstance::serviceName()));

        // Started from a terminal without this session's bus.
        QProcessEnvironment noBus;
        // Points at a socket that does not exist, so no bus can be reached, while the runtime
        // folder stays the shared one. The lock is then the one thing that can tell this start of
        // the first.
        noBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + m_home.filePath(QStringLiteral("no-bus")));
        auto elsewhere = startApp({QStringLiteral("vantrel://web/elsewhere")}, noBus);
        QVERIFY(elsewhere->waitForFinished(60000));
        const QByteArray elsewhereLog = elsewhere->readAllStandardError();
        QVERIFY2(elsewhere->exitCode() != 0, elsewhereLog.constData());
        QVERIFY2(elsewhereLog.contains("already running"), elsewhereLog.constData());
        QVERIFY(!elsewhereLog.contains("launched"));

        // The first stopped: it holds the name but cannot answer.
        QCOMPARE(::kill(pid_t(first->processId()), SIGSTOP), 0);
        auto second = startApp({QStringLiteral("vantrel://web/second")});
        // Kept for later so that the first program is resumed before any check can return;
        // otherwise it could be left stopped.
        const bool ended = second->waitForFinished(60000);
        const QByteArray secondLog = second->readAllStandardError();
        ::kill(pid_t(first->processId()), SIGCONT);
        QVERIFY2(ended, secondLog.constData());
        QVERIFY2(second->exitCode() != 0, secondLog.constData());
        QVERIFY2(secondLog.contains("already running") && secondLog.contains("does not answer"), secondLog.constData());
        QVERIFY(!secondLog.contains("launched"));

        // Killed, it leaves its lock behind for the next start to take over.
        first->kill();
        // SIGKILL gives the program no chance to tidy up, so the next start meets the lock just as
        // it was left.
        QVERIFY(first->waitForFinished(30000));
        auto third = startApp({});
        QByteArray thirdLog;
        const bool launched = waitLaunched(*third, thirdLog);
        // When the launch has failed the name will not appear, so the second condition ends the
        // wait at once and the log is reported sooner.
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(SingleInstance::serviceName()).value() || !launched, 30000);
        endApp(*third);
        QVERIFY2(launched, thirdLog.constData());
    }

    // Without a runtime folder the lock lives in the user's state folder: still one instance.
    void oneInstanceWithoutARuntimeFolder()
    {
        QProcessEnvironment noRuntime;
        // An empty value, which startApp lets win over its own folder, stands for a session
        // without a runtime folder.
        noRuntime.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString());
        auto first = startApp({}, noRuntime);
        QByteArray firstLog;
        QVERIFY2(waitLaunched(*first, firstLog), firstLog.constData());
        QVERIFY(QFileInfo::exists(m_home.filePath(QStringLiteral(".local/state/vantrel-tavisk/vantrel-tavisk.lock"))));
        // No runtime folder and no bus either: the second start has nothing but the lock in the
        // state folder to learn of the first by.
        QProcessEnvironment alone = noRuntime;
        alone.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + m_home.filePath(QStringLiteral("no-bus")));
        auto second = startApp({}, alone);
        const bool ended = second->waitForFinished(60000);
        const QByteArray secondLog = second->readAllStandardError();
        endApp(*first);
        QVERIFY2(ended, secondLog.constData());
        QVERIFY2(second->exitCode() != 0 && secondLog.contains("already running"), secondLog.constData());
    }

    // Last, as they end the application's loop: the panel's Quit button and the menu's Quit
    // item each end it (here a loop this test runs).
    void quitEndsTheLoop()
    {
        // Runs the given action inside a real event loop and answers whether it ended that loop. A
        // quit gives exec() the result 0, while the timer that guards against hanging ends it with
        // 2 and so makes the answer false.
        const auto endsLoop = [](std::function<void()> quit) {
            // Queued so that it runs once exec() has started; a quit before that would have no
            // loop to end.
            QTimer::singleShot(0, qApp, quit);
            QTimer stuck; // ends the loop only when Quit did nothing
            stuck.setSingleShot(true);
            QObject::connect(&stuck, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
            stuck.start(30000);
            return QCoreApplication::exec() == 0;
        };
        openPanel();
        QVERIFY(endsLoop([this] { clickPanelButton(QStringLiteral("quit")); }));
        QAction *quit = menuAction(m_delegate->mainMenu(), QStringLiteral("Vantrel Tavisk"), QStringLiteral("Quit Vantrel Tavisk"));
        QVERIFY(quit);
        // exec() can be entered again after it has returned, so the menu's item gets a loop of its
        // own and is judged apart from the panel's button.
        QVERIFY(endsLoop([quit] { quit->trigger(); }));
    }
};

// The test class is declared with Q_OBJECT in a source file and not in a header, so moc's output
// for it has to be included after the class.
VT_DESKTOP_TEST_MAIN(TestAppDelegate)
#include "tst_app_delegate.moc"
