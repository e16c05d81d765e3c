// The "Files" settings view driven by clicks against real processes: the development backend
// and the file-provider daemon with the real plug-in. Sign-in with a wrong and a right
// password, a drive turned on and off, a failed and a good refresh, and a sign-out with an
// unsent file through the removal alert to the kept folder, with screenshots on the way.
#include "tests/fileproviderd/DriveModelHarness.h"

#include "tests/app/support/DesktopServices.h"
#include "tests/app/support/DesktopTestMain.h"
#include "tests/app/setup/tst_files_settings_support.h"

using namespace vt::test;

class FilesSettingsEndToEnd : public DriveModelTestBase {
    Q_OBJECT

    std::unique_ptr<DesktopServices> m_services;

    bool domainInDaemon() const { return domainLine().startsWith(m_org.toUtf8() + '\t'); }

private slots:
    void initTestCase()
    {
        m_services = std::make_unique<DesktopServices>(DesktopServices::fileManager);
        QVERIFY(m_services->isConnected());
        // The view starts signed out.
        CHECKED(startModelRun(DaemonBus::own, true));
    }
    void cleanupTestCase() { stopModelRun(); }

    void signInToRemoval()
    {
        SettingsWindow w(model());
        QVERIFY2(w.ready(), qPrintable(w.errors()));
        QVERIFY(w.isShown(QStringLiteral("signInForm")));
        QVERIFY(!w.isEnabled(QStringLiteral("signInButton")));
        CHECKED(w.screenshot(QStringLiteral("signed-out")));

        // While a sign-in runs the button says so and cannot be pressed again.
        QStringList whileBusy;
        QObject::connect(&model(), &DriveModel::busyChanged, &w.view, [&] {
            if (model().busy())
                whileBusy << w.text(QStringLiteral("signInButton")) + (w.isEnabled(QStringLiteral("signInButton")) ? "/on" : "/off");
        });

        // A wrong password: the server's message; the password goes, the email stays.
        CHECKED(w.type(QStringLiteral("emailField"), demoEmail));
        CHECKED(w.type(QStringLiteral("passwordField"), QStringLiteral("not-the-password")));
        CHECKED(w.click(QStringLiteral("signInButton")));
        QTRY_VERIFY_WITH_TIMEOUT(w.text(QStringLiteral("passwordField")).isEmpty(), 60000);
        QCOMPARE(w.text(QStringLiteral("resultText")), QStringLiteral("Invalid login credentials"));
        QVERIFY(w.isShown(QStringLiteral("resultText")));
        QCOMPARE(w.text(QStringLiteral("emailField")), demoEmail);
        QVERIFY(w.isShown(QStringLiteral("signInForm")));
        QCOMPARE(whileBusy, QStringList{QStringLiteral("Signing in\u2026/off")});
        QCOMPARE(w.text(QStringLiteral("signInButton")), QStringLiteral("Sign in"));

        // The right one, by the Return key in the password field.
        CHECKED(w.type(QStringLiteral("passwordField"), m_password));
        w.item(QStringLiteral("passwordField"))->forceActiveFocus();
        QTRY_VERIFY(w.item(QStringLiteral("passwordField"))->hasActiveFocus());
        QTest::keyClick(w.view.quickWidget(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(w.isShown(QStringLiteral("accountBlock")), 60000);
        QCOMPARE(w.text(QStringLiteral("signedInAs")), QStringLiteral("Signed in as ") + demoEmail);
        QVERIFY(w.isShown(QStringLiteral("signOutButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!model().busy(), 60000);
        QStringList names = w.rowNames();
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("Harbor Research"), orgName}));
        QVERIFY(!w.isShown(QStringLiteral("resultText")));

        // On: the daemon has the drive and mounts it; the switch shows it.
        QQuickItem *toggle = w.child(w.row(m_org), QStringLiteral("orgToggle"));
        QVERIFY(toggle && !toggle->property("checked").toBool() && toggle->isEnabled());
        CHECKED(w.click(toggle));
        QTRY_VERIFY_WITH_TIMEOUT(domainInDaemon(), 60000);
        CHECKED(waitForDomain());
        QTRY_VERIFY_WITH_TIMEOUT(w.child(w.row(m_org), QStringLiteral("orgToggle"))->property("checked").toBool(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(w.text(QStringLiteral("resultText")), orgName + QStringLiteral(" is now in the Finder sidebar under Locations."), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(w.text(QStringLiteral("statusLine")), QStringLiteral("Drive is on"), 30000);
        QCOMPARE(w.item(QStringLiteral("statusLine"))->property("symbol").toString(), QStringLiteral("check"));
        CHECKED(w.screenshot(QStringLiteral("signed-in")));

        // Off, with every file sent: the daemon drops it, no alert.
        CHECKED(w.click(w.child(w.row(m_org), QStringLiteral("orgToggle"))));
        QTRY_VERIFY_WITH_TIMEOUT(!domainInDaemon(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.child(w.row(m_org), QStringLiteral("orgToggle"))->property("checked").toBool(), 30000);
        QVERIFY(!w.dialogOpen());

        // A failed organization load: the orange label in place of the list; Refresh stays.
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("user_roles")},
                                          {QStringLiteral("count"), 1},
                                          {QStringLiteral("status"), 500}});
        CHECKED(w.click(QStringLiteral("refreshButton")));
        QTRY_VERIFY_WITH_TIMEOUT(w.isShown(QStringLiteral("orgsError")), 60000);
        QCOMPARE(w.text(QStringLiteral("orgsError")), QStringLiteral("Your organizations could not be loaded. Press Refresh to try again."));
        QCOMPARE(w.item(QStringLiteral("orgsError"))->property("symbol").toString(), QStringLiteral("warning"));
        QVERIFY(!w.isShown(QStringLiteral("orgList")));
        QVERIFY(w.isEnabled(QStringLiteral("refreshButton")));
        CHECKED(w.click(QStringLiteral("refreshButton")));
        QTRY_VERIFY_WITH_TIMEOUT(w.isShown(QStringLiteral("orgList")), 60000);
        QVERIFY(!w.isShown(QStringLiteral("orgsError")));
        QTRY_VERIFY_WITH_TIMEOUT(w.row(m_org), 30000);

        // On again, and a file the server cannot take yet.
        CHECKED(w.click(w.child(w.row(m_org), QStringLiteral("orgToggle"))));
        QTRY_VERIFY_WITH_TIMEOUT(domainInDaemon(), 60000);
        CHECKED(waitForDomain());
        failUploads();
        CHECKED(writeLocal(at(QStringLiteral("unsent.txt")), "not yet on the server"));
        QTRY_VERIFY_WITH_TIMEOUT(unsentUploads(fp::Domain(m_org, orgName)) == 1, 30000);

        // Sign-out asks first; waiting keeps everything.
        CHECKED(w.click(QStringLiteral("signOutButton")));
        QTRY_VERIFY_WITH_TIMEOUT(w.dialogOpen(), 60000);
        QCOMPARE(w.dialog()->property("title").toString(), QStringLiteral("1 file is still uploading"));
        CHECKED(w.screenshot(QStringLiteral("confirming-removal")));
        CHECKED(w.click(QStringLiteral("waitForUploads")));
        QTRY_VERIFY(!w.dialogOpen());
        QVERIFY(!model().pendingRemoval());
        QVERIFY(w.isShown(QStringLiteral("accountBlock")));
        QVERIFY(domainInDaemon());

        // Removed anyway: signed out, the unsent file kept in a folder that is listed.
        CHECKED(w.click(QStringLiteral("signOutButton")));
        QTRY_VERIFY_WITH_TIMEOUT(w.dialogOpen(), 60000);
        CHECKED(w.click(QStringLiteral("removeAnyway")));
        QTRY_VERIFY_WITH_TIMEOUT(w.isShown(QStringLiteral("signInForm")), 60000);
        control(QStringLiteral("clear_faults"));
        QVERIFY(!w.dialogOpen());
        QTRY_VERIFY_WITH_TIMEOUT(!domainInDaemon(), 30000);
        QCOMPARE(w.text(QStringLiteral("resultText")),
                 QStringLiteral("Signed out. Files that had not finished uploading were kept on this Mac (see below)."));
        QTRY_COMPARE(w.all(QStringLiteral("keptFolder")).size(), 1);
        QQuickItem *box = w.all(QStringLiteral("keptFolder")).first();
        const QUrl keptUrl = box->property("folder").toUrl();
        QCOMPARE(model().preservedFolders(), QList<QUrl>{keptUrl});
        const QString keptPath = w.child(box, QStringLiteral("keptFolderPath"))->property("text").toString();
        QDirIterator kept(keptPath, QDir::Files, QDirIterator::Subdirectories);
        QStringList keptNames;
        while (kept.hasNext())
            keptNames << QFileInfo(kept.next()).fileName();
        QVERIFY2(keptNames.contains(QStringLiteral("unsent.txt")), qPrintable(keptPath + QLatin1Char(':') + keptNames.join(QLatin1Char(','))));

        // Revealed in the file manager, then dismissed; the folder stays on disk.
        CHECKED(w.click(w.child(box, QStringLiteral("showInFinder"))));
        QTRY_COMPARE(m_services->fileManagerCalls().size(), 1);
        QCOMPARE(m_services->fileManagerCalls().first().uris, QStringList{keptUrl.toString(QUrl::FullyEncoded)});
        CHECKED(w.click(w.child(box, QStringLiteral("dismissFolder"))));
        QTRY_VERIFY(w.all(QStringLiteral("keptFolder")).isEmpty());
        QVERIFY(model().preservedFolders().isEmpty());
        QVERIFY(QFileInfo(keptPath).isDir());
    }
};

VT_DESKTOP_TEST_MAIN(FilesSettingsEndToEnd)
#include "tst_files_settings_endtoend.moc"
