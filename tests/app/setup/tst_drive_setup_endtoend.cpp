// The set-up wizard against real processes: the development backend and the file-provider
// daemon with the real extension plug-in. A new user signs in, turns an organization on, and
// switches the drive in the drive switch page; the wizard's steps follow through the real
// drive model, its one-second re-read sees the daemon's switch, and the events are recorded in
// order. Screenshots of each step go to the build's screenshots folder.
#include "app/AppDelegate.h"
#include "tests/app/support/DesktopTestMain.h"
#include "tests/fileproviderd/DriveModelHarness.h"
#include "setup/DriveSwitches.h"
#include "drive/SetupAnalytics.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/app/setup/tst_drive_setup_support.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QRegularExpression>

using namespace vt::test;

class TstDriveSetupEndToEnd : public DriveModelTestBase {
    Q_OBJECT

    std::unique_ptr<AppDelegate> m_delegate;
    OpenedUrls m_opened;

    QCheckBox *driveSwitch(DriveSwitches *page) const
    {
        for (QCheckBox *box : page->switches())
            if (box->property("domain").toString() == m_org)
                return box;
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        // A new user: nobody is signed in on this machine yet.
        CHECKED(startModelRun(DaemonBus::session, true));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opened, "open");
        m_delegate = std::make_unique<AppDelegate>(model(), QStringList{QStringLiteral("vantrel-tavisk")},
                                                   QDBusConnection::sessionBus());
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        delete DriveSwitches::shared();
        m_delegate.reset();
        setLoginItemsSettingsOpener(nullptr);
        stopModelRun();
    }

    void fromNothingToADrive()
    {
        m_delegate->showDriveSetup(false);
        QWidget *window = m_delegate->setupWindow();
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        auto *viewPtr = window->findChild<DriveSetupView *>();
        QVERIFY(viewPtr);
        const DriveSetupView &view = *viewPtr;
        QVERIFY(drawn(view));

        // Signed out: only step 1 is current.
        QCOMPARE(stepLine(view, 1), QStringLiteral("active: Sign in inside the Vantrel Tavisk window."));
        QCOMPARE(stepLine(view, 2), QStringLiteral("waiting: Turn one on in Drive settings."));
        QCOMPARE(stepLine(view, 3), QStringLiteral("waiting: A one-time switch that keeps your Mac safe."));
        QVERIFY(!shown(item(view, QStringLiteral("openDriveSettings"))));
        QVERIFY(!shown(item(view, QStringLiteral("allowCard"))));
        QVERIFY(screenshot(window, view, QStringLiteral("drive-setup-1-sign-in")));

        // The model's sign-in against the backend.
        CHECKED(signInDemo());
        QTRY_COMPARE_WITH_TIMEOUT(stepLine(view, 1), QStringLiteral("done: Signed in as demo@vantrel.test"), 20000);
        QTRY_COMPARE(stepLine(view, 2), QStringLiteral("active: Turn one on in Drive settings."));
        QCOMPARE(stepLine(view, 3), QStringLiteral("waiting: A one-time switch that keeps your Mac safe."));
        QTRY_VERIFY(shown(item(view, QStringLiteral("openDriveSettings"))));
        QVERIFY(screenshot(window, view, QStringLiteral("drive-setup-2-organization")));

        // Turning the organization on adds its drive in the daemon, switched on.
        CHECKED(runTask(model().setOrganization(m_org, orgName, true)));
        QVERIFY2(model().connected().contains(m_org), qPrintable(model().status()));
        QTRY_VERIFY(shown(item(view, QStringLiteral("successScreen"))));
        QCOMPARE(text(item(view, QStringLiteral("successText"))), orgName + QStringLiteral(" is in the Finder sidebar under Locations."));

        // Switched off in the drive switch page: the re-read brings step 3 back with its card.
        DriveSwitches *page = DriveSwitches::showShared();
        QTRY_VERIFY_WITH_TIMEOUT(driveSwitch(page), 20000);
        QVERIFY(driveSwitch(page)->isChecked());
        driveSwitch(page)->click();
        QTRY_VERIFY_WITH_TIMEOUT(domainLine().contains("\tdisabled\t"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(view, QStringLiteral("stepsScreen"))), 20000);
        QTRY_COMPARE(stepLine(view, 3), QStringLiteral("active: A one-time switch that keeps your Mac safe."));
        QCOMPARE(stepLine(view, 2), QStringLiteral("done: ") + orgName);
        page->close();
        QTRY_VERIFY(shown(item(view, QStringLiteral("allowCard"))));
        QVERIFY(screenshot(window, view, QStringLiteral("drive-setup-3-allow")));

        // The card's button opens the page again; the wizard waits for the switch.
        QVERIFY(click(view, item(view, QStringLiteral("openSystemSettings"))));
        QTRY_VERIFY(page->isVisible());
        QTRY_VERIFY(shown(item(view, QStringLiteral("waitingForSwitch"))));
        QCOMPARE(text(item(view, QStringLiteral("openSystemSettings"))), QStringLiteral("Open System Settings again"));
        QVERIFY(screenshot(window, view, QStringLiteral("drive-setup-3-waiting")));
        QVERIFY(screenshot(page, view, QStringLiteral("drive-switches")));
        QTRY_VERIFY_WITH_TIMEOUT(driveSwitch(page) && driveSwitch(page)->isEnabled() && !driveSwitch(page)->isChecked(), 20000);
        driveSwitch(page)->click();
        QTRY_VERIFY_WITH_TIMEOUT(domainLine().contains("\tenabled\t"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(view, QStringLiteral("successScreen"))), 20000);
        QCOMPARE(stepLine(view, 3), QStringLiteral("done: Allowed"));
        QVERIFY(screenshot(window, view, QStringLiteral("drive-setup-success")));
        page->close();

        // "Open in Finder" opens the drive's folder and closes the wizard.
        QVERIFY(click(view, item(view, QStringLiteral("openInFinder"))));
        QTRY_VERIFY(!window->isVisible());
        CHECKED(waitForDomain());
        QTRY_VERIFY_WITH_TIMEOUT(!m_opened.urls.isEmpty(), 30000);
        QCOMPARE(m_opened.urls.first().toLocalFile(), m_mount);

        QStringList events = setupEvents(m_container->path());
        events.replaceInStrings(QRegularExpression(QStringLiteral("\"seconds_since_shown\":\\d+")),
                                QStringLiteral("\"seconds_since_shown\":N"));
        QCOMPARE(events, (QStringList{QStringLiteral("setup_shown {\"org_chosen\":false,\"signed_in\":false}"),
                                      QStringLiteral("organization_turned_on {}"),
                                      QStringLiteral("macos_allowed_detected {\"seconds_since_shown\":N}"),
                                      QStringLiteral("system_settings_opened {}"),
                                      QStringLiteral("macos_allowed_detected {\"seconds_since_shown\":N}"),
                                      QStringLiteral("finder_opened_from_setup {}")}));
    }
};

VT_DESKTOP_TEST_MAIN(TstDriveSetupEndToEnd)
#include "tst_drive_setup_endtoend.moc"
