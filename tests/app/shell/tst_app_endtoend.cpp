// The app against real processes: the development backend and the file-provider daemon with
// the real extension plug-in, on this test's private session bus together with the desktop's
// file manager and notification server. vantrel://files/ links reveal drive items in the
// mounted folder, through the delegate in this process and through a second start of the real
// program that forwards to a running one.
#include "app/AppDelegate.h"
#include "tests/app/support/DesktopServices.h"
#include "tests/app/support/DesktopTestMain.h"
#include "tests/fileproviderd/DriveModelHarness.h"
#include "web/DropWebView.h"
#include "shell/FinderHelpers.h"
#include "drive/SetupAnalytics.h"
#include "session/SharedConfig.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "app/SingleInstance.h"
#include "web/WebWindowController.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QDesktopServices>
#include <QMainWindow>
#include <QSignalSpy>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

using namespace vt::test;

namespace {

// A started program, asked to end when it goes out of scope (also after a failed check).
struct EndProcess {
    // Sends an end request first and waits up to 20 seconds, so the program can shut down in
    // order; kill comes only when that wait fails. The object is deleted last, after the child has
    // ended, because destroying a QProcess that still runs would kill its child.
    void operator()(QProcess *p) const
    {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(20000)) {
                p->kill();
                p->waitForFinished();
            }
        }
        delete p;
    }
};
using Process = std::unique_ptr<QProcess, EndProcess>;

} // namespace

// The slots run in declaration order and share one bus, one backend run, one delegate and one
// drive. What a slot leaves in the drive, such as the folder "Dropped", is still there for the
// slots after it, so a check on the whole tree needs a listing taken in the same slot.
class TstAppEndToEnd : public DriveModelTestBase {
    Q_OBJECT

    std::unique_ptr<DesktopServices> m_services;
    std::unique_ptr<AppDelegate> m_delegate;
    OpenedUrls m_opened;

    // The organization's id and the item's id follow the fixed host as two path segments. The
    // item's path is not part of the link, so a slot that knows a path asks idOfPath first.
    static QUrl filesUrl(const QString &org, const QString &item)
    {
        return QUrl(QStringLiteral("vantrel://files/%1/%2").arg(org, item));
    }

    // The real program on this bus, with the drive's container and configuration.
    Process startApp(const QStringList &args)
    {
        // Returns as soon as the start is requested. A program that cannot start or ends early
        // shows up only as QProcess::NotRunning, so the caller has to watch the state while it
        // waits.
        Process p(new QProcess);
        QProcessEnvironment env = clientEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // secondStartOfTheProgramReveals looks for the program's info lines on its standard error.
        // This rule turns them on, and the next setting keeps Qt from sending them to another log
        // target.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("vt.app.info=true"));
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_defaults.filePath(QStringLiteral("app-config")));
        // A runtime folder of its own: the one-per-user lock of other runs on this machine is
        // not this test's.
        QDir().mkpath(m_defaults.filePath(QStringLiteral("runtime")));
        // Each start gets the same folder, so two programs started by this test still meet each
        // other.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_defaults.filePath(QStringLiteral("runtime")));
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(VT_APP_BINARY), args);
        return p;
    }

private slots:
    void initTestCase()
    {
        m_services = std::make_unique<DesktopServices>();
        QVERIFY2(m_services->isConnected(), "no private session bus");
        CHECKED(startModelRun(DaemonBus::session, false));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opened, "open");

        // Signed in with no drive on: the model asks for the set-up window, which a snooze
        // holds back.
        snoozeSetup(24);
        m_delegate = std::make_unique<AppDelegate>(model(), QStringList{QStringLiteral("vantrel-tavisk")},
                                                   QDBusConnection::sessionBus());
        m_delegate->launch();
        // The model marks the prompt also when the window is held back. Waiting for that mark
        // first makes the missing window below an effect of the snooze and not of looking too
        // early.
        QTRY_VERIFY_WITH_TIMEOUT(model().promptedThisLaunch(), 60000);
        QVERIFY(model().session());
        QVERIFY(!m_delegate->setupWindow());
        CHECKED(turnDriveOn());
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        // The delegate was built on model(), so it goes before stopModelRun ends the run.
        m_delegate.reset();
        stopModelRun();
    }

    void revealsInTheMountedFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("file in a subfolder") << QStringLiteral("Projects/Brief.txt");
        QTest::newRow("file two folders down") << QStringLiteral("Projects/Website/logo.svg");
        QTest::newRow("folder") << QStringLiteral("Projects/Website");
    }
    void revealsInTheMountedFolder()
    {
        QFETCH(QString, path);
        const QString id = idOfPath(path);
        QVERIFY2(!id.isEmpty(), qPrintable(path));
        m_services->clear();
        m_delegate->openUrls({filesUrl(m_org, id)});
        // Either outcome ends the wait, so a refusal fails on the next line with the alert's text
        // instead of after 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!m_services->fileManagerCalls().isEmpty() || !visibleAlerts().isEmpty(), 30000);
        QVERIFY2(visibleAlerts().isEmpty(), qPrintable(visibleAlerts().value(0) ? visibleAlerts().first()->text() : QString()));
        const auto calls = m_services->fileManagerCalls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].method, QStringLiteral("ShowItems"));
        QCOMPARE(calls[0].uris.size(), 1);
        const QString shown = QUrl(calls[0].uris[0]).toLocalFile();
        QCOMPARE(shown, at(path));
        // The path is the item inside the mount, not a copy beside it.
        QVERIFY(shown.startsWith(m_mount + QLatin1Char('/')));
        const QFileInfo info(shown);
        QVERIFY2(info.exists(), qPrintable(shown));
        QCOMPARE(info.isDir(), path == QLatin1String("Projects/Website"));
    }

    void unknownItemSaysNotYet()
    {
        m_services->clear();
        m_delegate->openUrls({filesUrl(m_org, QStringLiteral("no-such-item"))});
        QTRY_VERIFY_WITH_TIMEOUT(!visibleAlerts().isEmpty(), 30000);
        QMessageBox *alert = visibleAlerts().first();
        QCOMPARE(alert->text(), QStringLiteral("This item is not in Finder yet"));
        QCOMPARE(alert->buttons().size(), 1);
        // Later slots wait for visible alerts or rule them out, so this one must be gone before
        // the slot ends.
        alert->buttons().first()->click();
        QTRY_VERIFY(visibleAlerts().isEmpty());
        QVERIFY(m_services->fileManagerCalls().isEmpty());
    }

    void driveNotOnOffersSetUpDespiteSnooze()
    {
        // An organization of the user whose drive is not on this machine.
        const QString other = organizationId(QStringLiteral("Harbor Research"));
        // The three checks pin down the case: the organization exists, its drive is not connected
        // and the snooze still holds. The item's id can then be anything, because there is no
        // drive to look it up in.
        QVERIFY(!other.isEmpty());
        QVERIFY(!model().connected().contains(other));
        QVERIFY(isSetupSnoozed());
        m_services->clear();
        m_delegate->openUrls({filesUrl(other, QStringLiteral("any-item"))});
        QTRY_VERIFY_WITH_TIMEOUT(!visibleAlerts().isEmpty(), 30000);
        QMessageBox *alert = visibleAlerts().first();
        QCOMPARE(alert->text(), QStringLiteral("This organization's drive is not on this Mac"));
        QVERIFY(clickButton(alert, QStringLiteral("Set up the drive")));
        // No set-up window existed after launch, so the pointer is tested before its visibility.
        // The slot only opens and closes the window; it does not go through with the set-up.
        QTRY_VERIFY(m_delegate->setupWindow() && m_delegate->setupWindow()->isVisible());
        m_delegate->setupWindow()->close();
        QVERIFY(m_services->fileManagerCalls().isEmpty());
    }

    // A dropped folder goes into the real drive without its links: the private file a link
    // points at reaches neither the drive's folder nor the server.
    void droppedFolderKeepsItsLinksOut()
    {
        const QByteArray secret = "private bytes behind a link in a dropped folder";
        QTemporaryDir outside, from;
        QVERIFY(outside.isValid() && from.isValid());
        {
            // The block ends before the drop so that both files are closed and their bytes written
            // out. The folder is made before brief.txt, since opening a QFile creates no missing
            // folders.
            QFile priv(outside.filePath(QStringLiteral("private.txt")));
            QVERIFY(priv.open(QIODevice::WriteOnly));
            priv.write(secret);
            QDir().mkpath(from.filePath(QStringLiteral("Dropped")));
            QFile brief(from.filePath(QStringLiteral("Dropped/brief.txt")));
            QVERIFY(brief.open(QIODevice::WriteOnly));
            brief.write("brief");
        }
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("private.txt")), from.filePath(QStringLiteral("Dropped/notes.txt"))));
        // The first link leads to the private file itself, this one to the folder that holds it,
        // so following either would bring the same bytes along.
        QVERIFY(QFile::link(outside.path(), from.filePath(QStringLiteral("Dropped/outside"))));
        m_services->clear();
        runTask(vt::dropFiles({QUrl::fromLocalFile(from.filePath(QStringLiteral("Dropped")))}, m_org, std::nullopt));
        QTRY_COMPARE_WITH_TIMEOUT(m_services->notifications().size(), 1, 30000);
        // The count is of dropped items, here the one folder, not of the files inside it.
        QCOMPARE(m_services->notifications().first().summary, QStringLiteral("1 item added to the drive"));
        QVERIFY2(m_services->notifications().first().body.contains(QStringLiteral("Dropped/notes.txt")),
                 qPrintable(m_services->notifications().first().body));

        // Uploaded: the file beside the links is on the server.
        QTRY_VERIFY_WITH_TIMEOUT(!idOfPath(QStringLiteral("Dropped/brief.txt")).isEmpty(), 120000);
        QCOMPARE(serverBytes(idOfPath(QStringLiteral("Dropped/brief.txt"))), std::optional<QByteArray>("brief"));
        QStringList dropped;
        for (const QString &line : serverTree())
            if (line.contains(QStringLiteral("Dropped")))
                dropped << line;
        // A listing line is the kind, the size for a file, and the path: "brief" has 5 bytes,
        // hence "f 5 Dropped/brief.txt". The exact list also rules out an empty entry left where a
        // link was.
        QCOMPARE(dropped, (QStringList{"d Dropped", "f 5 Dropped/brief.txt"}));
        // Names alone would miss private bytes stored under some other name, so the content of
        // each live item that is not a folder is searched too. An item without bytes on the server
        // passes.
        for (const QJsonObject &item : liveItems()) {
            if (item.value(QLatin1String("kind")).toString() == QLatin1String("folder"))
                continue;
            const auto bytes = serverBytes(item.value(QLatin1String("id")).toString());
            QVERIFY2(!bytes || !bytes->contains(secret), qPrintable(item.value(QLatin1String("name")).toString()));
        }
        QStringList local;
        for (const QString &line : folderTree())
            if (line.contains(QStringLiteral("Dropped")))
                local << line;
        QCOMPARE(local, (QStringList{"d Dropped", "f 5 Dropped/brief.txt"}));
    }

    // A folder of the drive dropped onto its own subfolder: nothing is copied, the notice says why.
    void folderDroppedIntoItselfCopiesNothing()
    {
        const QString website = idOfPath(QStringLiteral("Projects/Website"));
        QVERIFY(!website.isEmpty());
        const QStringList before = folderTree();
        m_services->clear();
        runTask(vt::dropFiles({QUrl::fromLocalFile(at(QStringLiteral("Projects")))}, m_org, website));
        QTRY_COMPARE_WITH_TIMEOUT(m_services->notifications().size(), 1, 30000);
        QCOMPARE(m_services->notifications().first().summary, QStringLiteral("Some items were not added"));
        QCOMPARE(m_services->notifications().first().body,
                 QStringLiteral("0 of 1 were copied into the drive. Try the others again. A folder cannot be copied into itself: Projects."));
        QCOMPARE(folderTree(), before);
    }

    void openDriveMenuOpensTheMount()
    {
        QAction *item = menuAction(m_delegate->mainMenu(), QStringLiteral("Files"), QStringLiteral("Open drive in Finder"));
        QVERIFY(item);
        m_opened.urls.clear();
        item->trigger();
        // With one drive on, its root folder is opened as a URL, so it turns up in m_opened and
        // not among the file manager's calls.
        QTRY_COMPARE_WITH_TIMEOUT(m_opened.urls, QList<QUrl>{QUrl::fromLocalFile(m_mount)}, 30000);
    }

    void webLinksLoadInTheWebWindow()
    {
        QWebEnginePage *page = m_delegate->web()->webView()->page();
        QList<QUrl> started;
        const auto watch = connect(page, &QWebEnginePage::loadingChanged, this, [&](const QWebEngineLoadingInfo &info) {
            if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                started << info.url();
        });
        // The two links that must load nothing come before the one that must, so the check after
        // the wait also covers them.
        m_delegate->openUrls({QUrl(QStringLiteral("vantrel://elsewhere/x")), QUrl(QStringLiteral("https://example.com/y")),
                              QUrl(QStringLiteral("vantrel://web/org-files?x=1"))});
        const QUrl expected = webBaseURL().resolved(QUrl(QStringLiteral("/org-files?x=1")));
        // A load that starts while another is under way may be announced only by the page's URL.
        QTRY_VERIFY_WITH_TIMEOUT(started.contains(expected) || page->url() == expected || page->requestedUrl() == expected, 30000);
        disconnect(watch);
        for (const QUrl &url : std::as_const(started))
            QVERIFY2(url.path() != QLatin1String("/x") && url.path() != QLatin1String("/y"), qPrintable(url.toString()));
        QVERIFY(m_delegate->webWindow()->isVisible());
    }

    void secondStartOfTheProgramReveals()
    {
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        // If the service name were already taken, the wait below would succeed before the started
        // program had claimed it.
        QVERIFY(!bus->isServiceRegistered(SingleInstance::serviceName()));
        auto app = startApp({});
        // A program that dies ends the wait as well, and the check after it then shows its error
        // output.
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(SingleInstance::serviceName()).value()
                                     || app->state() == QProcess::NotRunning,
                                 60000);
        QVERIFY2(app->state() == QProcess::Running, app->readAllStandardError().constData());

        m_services->clear();
        const QString brief = idOfPath(QStringLiteral("Projects/Brief.txt"));
        QVERIFY(!brief.isEmpty());
        // This start has to hand all three links to the running program and end by itself with 0.
        // The reveal and the log lines checked below therefore belong to the first program.
        auto second = startApp({QStringLiteral("vantrel://elsewhere/x"), filesUrl(m_org, brief).toString(),
                                QStringLiteral("vantrel://web/org-files?x=1")});
        QVERIFY(second->waitForFinished(60000));
        QCOMPARE(second->exitCode(), 0);

        QByteArray log;
        // readAllStandardError returns each byte once, so the output is gathered in log; otherwise
        // a line read during one poll would be missing from the next.
        const auto logged = [&](const QByteArray &line) { return (log += app->readAllStandardError()).contains(line); };
        QTRY_VERIFY_WITH_TIMEOUT(!m_services->fileManagerCalls().isEmpty() || app->state() != QProcess::Running, 60000);
        QVERIFY2(!m_services->fileManagerCalls().isEmpty(), (log += app->readAllStandardError()).constData());
        const auto calls = m_services->fileManagerCalls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].method, QStringLiteral("ShowItems"));
        QCOMPARE(calls[0].uris, QStringList{QUrl::fromLocalFile(at(QStringLiteral("Projects/Brief.txt"))).toString(QUrl::FullyEncoded)});
        QTRY_VERIFY_WITH_TIMEOUT(logged("web path /org-files?x=1"), 30000);
        // Checked after the line for the last argument has appeared. The path /x belongs to the
        // first argument, whose host is neither "files" nor "web".
        QVERIFY2(!log.contains("web path /x"), log.constData());
        QCOMPARE(app->state(), QProcess::Running);
    }
};

VT_DESKTOP_TEST_MAIN(TstAppEndToEnd)
#include "tst_app_endtoend.moc"
