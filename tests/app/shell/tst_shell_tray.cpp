// The tray item of the real app on a private session bus with a desktop's item watcher: it
// registers as on a desktop, and its tool tip and symbol follow the drive model.
#include "tests/app/support/DesktopServices.h"
#include "tests/app/support/DesktopTestMain.h"
#include "drive/DriveModel.h"
#include "shell/StatusItem.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>

using namespace vt;
using namespace vt::test;

// QTest::addColumn and QFETCH carry values in a QVariant, so the function type must be known to
// the meta-type system.
Q_DECLARE_METATYPE(std::function<void(vt::DriveModel &)>)

class ShellTrayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DesktopServices> m_services;
    // StatusItem is built on a reference to this model, so the model is declared first and is
    // destroyed after the item.
    std::unique_ptr<DriveModel> m_model;
    std::unique_ptr<StatusItem> m_item;
    // Goes up each time the item calls back after a model change; tests compare it with an earlier
    // value, as it is not set back between rows.
    int m_afterChange = 0;
    // The distinct images received for each symbol name. Repeats collapse in the set, so a size
    // above 1 means that one symbol was drawn in two ways.
    QHash<QString, QSet<QByteArray>> m_images;

    // The newest registration, or an empty string before the first. The watcher appends and does
    // not remove, so the last entry belongs to the item made most recently once that has
    // registered.
    QString itemService() const
    {
        const QStringList items = m_services->registeredTrayItems();
        return items.isEmpty() ? QString() : items.constLast();
    }

private slots:
    void initTestCase()
    {
        // A skip here skips the whole class and leaves m_services null, which cleanupTestCase()
        // allows for.
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            QSKIP("the tray needs a display: run under xvfb-run");
        // The watcher must be there before the first tray item looks for it.
        m_services = std::make_unique<DesktopServices>(DesktopServices::trayWatcher);
        QVERIFY2(m_services->isConnected(), "no private session bus");
        m_model = std::make_unique<DriveModel>();
        m_item = std::make_unique<StatusItem>(*m_model, [this] { ++m_afterChange; });
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QTRY_VERIFY_WITH_TIMEOUT(!itemService().isEmpty(), 20000);
    }

    void cleanupTestCase()
    {
        // The item goes while its model and the bus services still exist.
        m_item.reset();
        // Both symbols must have been seen by now, which needs at least one "ok" row and one
        // "trouble" row to have run.
        if (m_services)
            QCOMPARE(m_images.size(), 2);
    }

    void followsTheDriveModel_data()
    {
        using Setup = std::function<void(DriveModel &)>;
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("symbol");
        // The helpers are captured by value further down, because the setups are stored in the
        // test table and run after this function has returned.
        const auto signedIn = [](DriveModel &m) {
            StoredSession s;
            s.accessToken = QStringLiteral("a");
            s.userId = QStringLiteral("u");
            m.setSession(s);
        };
        const auto on = [signedIn](DriveModel &m) {
            signedIn(m);
            m.setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}});
            m.setConnected({QStringLiteral("o1")});
            m.setHealth({{QStringLiteral("o1"), DriveModel::Health::ok}});
        };
        QTest::newRow("signed out") << Setup([](DriveModel &) {}) << QStringLiteral("Sign in to turn on the drive") << QStringLiteral("trouble");
        // Being signed in with nothing turned on is not a fault, so the symbol stays "ok"; the
        // same holds for "paused".
        QTest::newRow("no organization") << Setup(signedIn) << QStringLiteral("No organization turned on") << QStringLiteral("ok");
        QTest::newRow("drive on") << Setup(on) << QStringLiteral("Drive is on") << QStringLiteral("ok");
        QTest::newRow("uploading") << Setup([on](DriveModel &m) {
            on(m);
            m.publishCounts(1, 3);
        }) << QStringLiteral("Uploading 1 file\u2026") << QStringLiteral("ok");
        QTest::newRow("downloading") << Setup([on](DriveModel &m) {
            on(m);
            m.publishCounts(0, 12);
        }) << QStringLiteral("Downloading 12 files\u2026") << QStringLiteral("ok");
        QTest::newRow("paused") << Setup([on](DriveModel &m) {
            on(m);
            m.setSyncPaused(true);
        }) << QStringLiteral("Syncing paused") << QStringLiteral("ok");
        QTest::newRow("offline") << Setup([on](DriveModel &m) {
            on(m);
            m.setHealth({{QStringLiteral("o1"), DriveModel::Health::offline}});
        }) << QStringLiteral("Offline \u2014 syncs when Vantrel is reachable") << QStringLiteral("trouble");
        // The expected line names the organization, so the text depends on setOrganizations() as
        // well as on the health.
        QTest::newRow("unpaid") << Setup([on](DriveModel &m) {
            on(m);
            m.setHealth({{QStringLiteral("o1"), DriveModel::Health::unpaid}});
        }) << QStringLiteral("Storage unpaid \u2014 uploads paused for Acme") << QStringLiteral("trouble");
        QTest::newRow("update required") << Setup([on](DriveModel &m) {
            on(m);
            m.setUpdateRequired(true);
        }) << QStringLiteral("Please update Vantrel Tavisk") << QStringLiteral("trouble");
    }

    // Checks each state twice: on the item object in this process, then as a desktop would read it
    // over the bus.
    void followsTheDriveModel()
    {
        QFETCH(std::function<void(DriveModel &)>, setup);
        QFETCH(QString, line);
        QFETCH(QString, symbol);
        // A fresh model state for each row; the item follows the same model throughout.
        m_item.reset();
        m_model = std::make_unique<DriveModel>();
        m_item = std::make_unique<StatusItem>(*m_model, [this] { ++m_afterChange; });
        QTRY_VERIFY_WITH_TIMEOUT(!itemService().isEmpty(), 20000);
        // Read after the item is built, so that callbacks during construction do not count as the
        // change.
        const int changes = m_afterChange;
        setup(*m_model);
        // The "signed out" setup changes nothing, so waiting for a callback there would time out.
        if (QTest::currentDataTag() != QByteArray("signed out"))
            QTRY_VERIFY(m_afterChange > changes);
        QCOMPARE(m_item->symbol(), symbol);
        QCOMPARE(m_item->accessibleText(), QStringLiteral("Vantrel Files: ") + line);
        QCOMPARE(m_item->trayIcon()->toolTip(), line);

        TrayItemState state;
        // The item may publish its new tip a little later, so the read is repeated until the title
        // matches. itemService() is asked again on each try and so picks up a newer registration.
        QTRY_VERIFY_WITH_TIMEOUT(readTrayItem(itemService(), &state) && state.toolTipTitle == line, 20000);
        QCOMPARE(state.status, QStringLiteral("Active"));
        // One image for each symbol, as the desktop receives it.
        const QByteArray image = state.iconName.isEmpty() ? state.firstIconPixmap : state.iconName.toUtf8();
        QVERIFY(!image.isEmpty());
        // An icon may arrive by name or as pixels; either serves as its identity here.
        m_images[symbol].insert(image);
        QCOMPARE(m_images[symbol].size(), 1);
        // Holds from the second row on: "signed out" records "trouble", then "no organization"
        // records "ok", and the two images must differ.
        if (m_images.size() == 2)
            QVERIFY(*m_images.value(QStringLiteral("ok")).begin() != *m_images.value(QStringLiteral("trouble")).begin());
    }
};

VT_DESKTOP_TEST_MAIN(ShellTrayTest)
#include "tst_shell_tray.moc"
