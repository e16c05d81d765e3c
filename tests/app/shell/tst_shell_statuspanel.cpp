// The tray panel's view: texts, rows and buttons read from its object tree for each drive
// state, with a screenshot of each written under the build's screenshots folder.
#include "tests/app/support/DesktopTestMain.h"
#include "drive/DriveModel.h"
#include "tests/app/support/QuickTree.h"
#include "shell/StatusPanel.h"
#include "shell/StatusPanelModel.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempContainer.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSignalSpy>

using namespace vt;
using namespace vt::test;

// Builds the panel on a real DriveModel with a stubbed backend, then checks what it shows by
// finding items by name in its object tree. QtTest runs the slots on one instance in declaration
// order, so the container, the stub and the four counters carry over from one test to the next.
class StatusPanelTest : public QObject {
    Q_OBJECT

    TempContainer m_container;
    // VT_DESKTOP_TEST_MAIN constructs the test object after the QApplication, so this server
    // starts with an application in place.
    StubServer m_stub;
    // Counts of the four panel actions. states() hands out the callbacks but presses no button, so
    // storageLineAndActions() can expect each one to go from 0 to 1.
    int m_opened = 0, m_filesPage = 0, m_settings = 0, m_quit = 0;

private slots:
    // Runs before the tests make their models, so the stub's address is in the environment before
    // the first refresh.
    void initTestCase()
    {
        // The backend's storage summary: Acme's comes back, Beta's fails.
        qputenv("VANTREL_API_BASE_URL", m_stub.url().toString().toUtf8());
        // Only a request for o1 gets a summary. The 500 for o2 must leave Beta without a block and
        // Acme's untouched. Credit left is balance plus limit: 30000 + 50000 = 80000 paise, the
        // figure states() expects.
        m_stub.setHandler([](const RecordedRequest &r) -> std::optional<StubResponse> {
            if (r.json().toObject().value(QStringLiteral("p_organization_id")) == QStringLiteral("o1"))
                return StubResponse::text(200, R"({"ok":true,"month_charged_paise":12300,"balance_paise":30000,"credit_limit_paise":50000})");
            return StubResponse::text(500, "{}");
        });
    }

    void states_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("healthy");
        QTest::addColumn<QStringList>("rows"); // "label=count"
        QTest::addColumn<QStringList>("storage");
        // This row runs before the restoring files exist; from the next row on they stay in
        // m_container.
        QTest::newRow("signed-out") << QStringLiteral("signed-out") << QStringLiteral("Sign in to turn on the drive") << false << QStringList() << QStringList();
        // The 5 is the total over both organizations: three entries in restoring-o1.json and two
        // in restoring-o2.json.
        QTest::newRow("drive-on") << QStringLiteral("drive-on") << QStringLiteral("Drive is on") << true << QStringList{QStringLiteral("Restoring from archive=5")}
                                  << QStringList{QStringLiteral("Acme")};
        // With 1 upload and 3 downloads the status line speaks of the upload alone, while the rows
        // show both counts.
        QTest::newRow("uploading") << QStringLiteral("uploading") << QStringLiteral("Uploading 1 file\u2026") << true
                                   << QStringList{QStringLiteral("Uploading=1"), QStringLiteral("Downloading=3"), QStringLiteral("Restoring from archive=5")}
                                   << QStringList{QStringLiteral("Acme")};
        // Acme is offline and Beta is ok, so one organization in trouble is enough to decide the
        // line and the symbol. Acme's storage block is still expected, as the stub keeps answering
        // for it.
        QTest::newRow("trouble") << QStringLiteral("trouble") << QStringLiteral("Offline \u2014 syncs when Vantrel is reachable") << false
                                 << QStringList{QStringLiteral("Restoring from archive=5")} << QStringList{QStringLiteral("Acme")};
    }

    // Sets up the model for one row, refreshes the panel model, shows the panel and then reads the
    // tree. Texts and visibility are compared only once the refresh has ended and a frame has been
    // drawn; earlier reads could see the state before either.
    void states()
    {
        QFETCH(QString, state);
        QFETCH(QString, line);
        QFETCH(bool, healthy);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, storage);

        DriveModel model;
        StatusPanelModel panelModel([]() -> QCoro::Task<StoredSession> { co_return StoredSession(); });
        if (state != QStringLiteral("signed-out")) {
            StoredSession s;
            s.accessToken = QStringLiteral("a");
            s.userId = QStringLiteral("u");
            model.setSession(s);
            model.setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}, {QStringLiteral("o2"), QStringLiteral("Beta")}});
            model.setConnected({QStringLiteral("o1"), QStringLiteral("o2")});
            model.setHealth({{QStringLiteral("o1"), state == QStringLiteral("trouble") ? DriveModel::Health::offline : DriveModel::Health::ok},
                             {QStringLiteral("o2"), DriveModel::Health::ok}});
            // Both files close at the end of this block, which flushes them before refresh() runs.
            // WriteOnly truncates, so writing them again for each signed-in row leaves the same
            // content.
            QFile a(m_container.file(QStringLiteral("restoring-o1.json"))), b(m_container.file(QStringLiteral("restoring-o2.json")));
            QVERIFY(a.open(QIODevice::WriteOnly) && b.open(QIODevice::WriteOnly));
            a.write(R"({"1":"a","2":"b","3":"c"})");
            b.write(R"({"4":"d","5":"e"})");
        }
        // Only this row publishes counts; in the others the uploading and downloading rows must
        // stay hidden.
        if (state == QStringLiteral("uploading"))
            model.publishCounts(1, 3);

        StatusPanel panel(model, panelModel, {[this] { ++m_opened; }, [this] { ++m_filesPage; }, [this] { ++m_settings; }, [this] { ++m_quit; }});
        // A QML load error would otherwise surface later as a null item. The message tests for an
        // empty error list first, because first() must not be called on one.
        QVERIFY2(panel.quickWidget()->status() == QQuickWidget::Ready, qPrintable(panel.quickWidget()->errors().isEmpty() ? QString() : panel.quickWidget()->errors().first().toString()));
        // The task is held so that its end can be polled. QTRY_VERIFY keeps the event loop running
        // meanwhile, which the network replies need.
        auto refreshing = panelModel.refresh(model);
        QTRY_VERIFY(refreshing.isReady());
        // The spy is attached before the panel is shown, so that the first frame is not missed.
        QSignalSpy frames(panel.quickWidget()->quickWindow(), &QQuickWindow::afterRendering);
        panel.showNear(QRect());
        QTRY_VERIFY(panel.isVisible());
        QTRY_VERIFY(frames.count() > 0);

        auto *root = qobject_cast<QQuickItem *>(panel.rootObject());
        QVERIFY(root);
        QCOMPARE(itemNamed(root, QStringLiteral("statusLine"))->property("text").toString(), line);
        QCOMPARE(itemNamed(root, QStringLiteral("statusSymbol"))->property("healthy").toBool(), healthy);

        // Hidden rows are left out, so this list checks visibility, label, count and order in one
        // comparison.
        QStringList shownRows;
        for (const QString &name : {QStringLiteral("uploadingRow"), QStringLiteral("downloadingRow"), QStringLiteral("restoringRow")}) {
            QQuickItem *row = itemNamed(root, name);
            QVERIFY(row);
            if (shown(row))
                shownRows << row->property("label").toString() + QLatin1Char('=') + row->property("count").toString();
        }
        QCOMPARE(shownRows, rows);
        // The section around the rows must disappear with the last of them, or an empty block
        // would be left in the panel.
        QCOMPARE(shown(itemNamed(root, QStringLiteral("activity"))), !rows.isEmpty());

        QStringList blocks;
        for (QQuickItem *block : itemsNamed(root, QStringLiteral("storageBlock"))) {
            blocks << block->property("name").toString();
            QCOMPARE(block->property("line").toString(),
                     QStringLiteral("Storage this month ") + rupeesText(12300) + QStringLiteral(" \u00B7 Credit left ") + rupeesText(80000));
        }
        // Compared after the loop because the loop alone would pass with no blocks at all. Beta is
        // absent here since its request failed.
        QCOMPARE(blocks, storage);
        QCOMPARE(shown(itemNamed(root, QStringLiteral("storage"))), !storage.isEmpty());

        for (const QString &button : {QStringLiteral("openDrive"), QStringLiteral("openFilesPage"), QStringLiteral("openSettings"),
                                      QStringLiteral("toggleSync"), QStringLiteral("quit")}) {
            QQuickItem *b = itemNamed(root, button);
            // The null test comes first, so a missing button fails with its name instead of
            // crashing in shown().
            QVERIFY2(b && shown(b) && b->isEnabled(), qPrintable(button));
        }
        QCOMPARE(itemNamed(root, QStringLiteral("toggleSync"))->property("text").toString(), QStringLiteral("Pause syncing"));
        QCOMPARE(itemNamed(root, QStringLiteral("openSettings"))->property("text").toString(), QStringLiteral("Drive settings\u2026"));

        // The bottom-most row, buttons and all, is on the surface rather than cut off below it.
        QTRY_VERIFY(insideSurface(panel.quickWidget(), itemNamed(root, QStringLiteral("quit"))->parentItem()));
        // The scene is drawn in a window of its own behind the widget; if the two sizes differ,
        // the content is cut off or leaves a gap.
        QCOMPARE(panel.quickWidget()->quickWindow()->size(), panel.quickWidget()->size());

        // save() does not create folders, so the path is made first; mkpath also succeeds when it
        // is already there.
        QDir().mkpath(QStringLiteral(VT_SCREENSHOT_DIR));
        const QImage shot = panel.grab().toImage();
        // The grabbed image is in device pixels: a panel of 300 x 400 at a ratio of 2 gives an
        // image of 600 x 800.
        QCOMPARE(shot.size(), panel.size() * panel.devicePixelRatio());
        QVERIFY(shot.save(QStringLiteral(VT_SCREENSHOT_DIR "/status-panel-") + state + QStringLiteral(".png")));
    }

    // Rows added while the panel is open grow the surface along with the popup.
    void growsWhileOpen()
    {
        DriveModel model;
        StatusPanelModel panelModel([]() -> QCoro::Task<StoredSession> { co_return StoredSession(); });
        StatusPanel panel(model, panelModel, {});
        QSignalSpy frames(panel.quickWidget()->quickWindow(), &QQuickWindow::afterRendering);
        panel.showNear(QRect());
        QTRY_VERIFY(frames.count() > 0);
        auto *root = qobject_cast<QQuickItem *>(panel.rootObject());
        QVERIFY(root);
        // This item is kept across the growth below, so the test relies on the button row staying
        // the same object while rows appear above it.
        QQuickItem *lastRow = itemNamed(root, QStringLiteral("quit"))->parentItem();
        QTRY_VERIFY(insideSurface(panel.quickWidget(), lastRow));
        // Taken only after the first layout has settled. Measured earlier, the panel's initial
        // sizing could pass for the growth this test waits for.
        const int before = panel.height();

        StoredSession s;
        s.accessToken = QStringLiteral("a");
        s.userId = QStringLiteral("u");
        model.setSession(s);
        model.setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}});
        model.setConnected({QStringLiteral("o1")});
        model.setHealth({{QStringLiteral("o1"), DriveModel::Health::ok}});
        // The model is changed with the panel already open and without a refresh, so the rows can
        // appear only through the model's own notifications.
        model.publishCounts(4, 2);
        // The new row is awaited first, then the height, then the surface, since each may follow
        // the one before in a later pass of the event loop.
        QTRY_VERIFY(shown(itemNamed(root, QStringLiteral("downloadingRow"))));
        QTRY_VERIFY(panel.height() > before);
        QTRY_VERIFY(insideSurface(panel.quickWidget(), lastRow));
        QCOMPARE(panel.quickWidget()->quickWindow()->size(), panel.quickWidget()->size());
    }

    // Uses the view object directly, without a window or QML.
    void storageLineAndActions()
    {
        DriveModel model;
        model.setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}});
        StatusPanelModel panelModel([]() -> QCoro::Task<StoredSession> { co_return StoredSession(); });
        StatusPanelView view(model, panelModel, {[this] { ++m_opened; }, [this] { ++m_filesPage; }, [this] { ++m_settings; }, [this] { ++m_quit; }});
        // An organization alone gives no storage block: refresh() has not run, so there are no
        // figures to show.
        QVERIFY(view.storageBlocks().isEmpty());
        view.openDrive();
        view.openFilesPage();
        view.openSettings();
        view.quit();
        QCOMPARE((QList<int>{m_opened, m_filesPage, m_settings, m_quit}), (QList<int>{1, 1, 1, 1}));
    }
};

VT_DESKTOP_TEST_MAIN(StatusPanelTest)
#include "tst_shell_statuspanel.moc"
