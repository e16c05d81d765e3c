// The "Files" settings view over a drive model put into each state directly: what it shows,
// which controls it enables, the removal alert's title and dismissals, and the kept folders.
#include "tests/app/support/DesktopServices.h"
#include "tests/app/support/DesktopTestMain.h"
#include "drive/DriveModel.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/app/setup/tst_files_settings_support.h"
#ifdef VT_WITH_APP
#include "app/AppDelegate.h"
#endif

#include <QScopeGuard>
#include <QTemporaryDir>

using namespace vt;
using namespace vt::test;

namespace {

// Builds a signed-in session without any sign-in taking place: the token and user id are fixed
// fillers, and just the email and the source differ between tests. Leaving `source` out stands for
// the app's own sign-in; accountBlock passes "web" for the other kind.
StoredSession session(const QString &email, std::optional<QString> source = std::nullopt)
{
    StoredSession s;
    s.accessToken = QStringLiteral("a");
    s.userId = QStringLiteral("u");
    s.email = email;
    s.source = std::move(source);
    return s;
}

// The ids, not the names, are what the tests hand to setConnected, setUnavailableOrgs,
// setDisabledInMacOS and row(); the names are what the view is expected to print. Keep both
// distinct, or a check on one organization could match another's row.
const Organization acme{QStringLiteral("o1"), QStringLiteral("Acme")};
const Organization beta{QStringLiteral("o2"), QStringLiteral("Beta")};
const Organization gamut{QStringLiteral("o3"), QStringLiteral("Gamut")};

} // namespace

// Each test function that needs a view builds its own DriveModel and a SettingsWindow over it,
// pushes state in through the model's setters and reads the result back from named items, so no
// state passes from one data row to the next through the model. The container is a member and so
// outlives every test function.
class FilesSettingsTest : public QObject {
    Q_OBJECT

    TempContainer m_container;

private slots:
    // The `state` strings are private to this pair of functions: statusLine() turns them into
    // model calls. "on" has no branch of its own there, because it is the base state that the two
    // transfer rows build on.
    void statusLine_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("drive on") << QStringLiteral("on") << QStringLiteral("Drive is on") << QStringLiteral("check");
        QTest::newRow("uploading") << QStringLiteral("uploading") << QStringLiteral("Uploading 1 file\u2026") << QStringLiteral("pause");
        QTest::newRow("downloading") << QStringLiteral("downloading") << QStringLiteral("Downloading 2 files\u2026") << QStringLiteral("pause");
        QTest::newRow("signed out") << QStringLiteral("out") << QStringLiteral("Sign in to turn on the drive") << QStringLiteral("pause");
    }
    void statusLine()
    {
        QFETCH(QString, state);
        QFETCH(QString, line);
        QFETCH(QString, symbol);
        // The model is declared before the window that refers to it, so it is destroyed after it.
        // The other tests here keep the same order.
        DriveModel model;
        SettingsWindow w(model);
        QVERIFY2(w.ready(), qPrintable(w.errors()));
        // "out" skips the whole block and leaves a fresh model with no session, which must read as
        // signed out. The other rows get a session, one connected organization and a good health
        // entry for it.
        if (state != QStringLiteral("out")) {
            model.setSession(session(QStringLiteral("a@example.com")));
            model.setOrganizations({acme});
            model.setConnected({acme.id});
            model.setHealth({{acme.id, DriveModel::Health::ok}});
        }
        // The first count is uploads, the second downloads: (1, 0) must give "Uploading 1 file…"
        // and (0, 2) "Downloading 2 files…", which covers both the singular and the plural
        // wording.
        if (state == QStringLiteral("uploading"))
            model.publishCounts(1, 0);
        if (state == QStringLiteral("downloading"))
            model.publishCounts(0, 2);
        QCOMPARE(w.text(QStringLiteral("title")), QStringLiteral("Vantrel Files"));
        QQuickItem *status = w.item(QStringLiteral("statusLine"));
        QCOMPARE(status->property("text").toString(), line);
        QCOMPARE(status->property("symbol").toString(), symbol);
        // The colour has no data column since it follows from the symbol: the "drive on" row
        // expects the first value, the three "pause" rows the second.
        QCOMPARE(status->property("color").value<QColor>(), symbol == QStringLiteral("check") ? QColor("#34a853") : QColor("#f08c00"));
        // Neither notice nor result text without their state.
        QVERIFY(!w.isShown(QStringLiteral("turnedOffNotice")));
        QVERIFY(!w.isShown(QStringLiteral("resultText")));
    }

    // The button needs text in both fields; one filled field is not enough, whichever it is.
    void signInButton_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("both empty") << QString() << QString() << false;
        QTest::newRow("no password") << QStringLiteral("a@example.com") << QString() << false;
        QTest::newRow("no email") << QString() << QStringLiteral("secret") << false;
        QTest::newRow("both") << QStringLiteral("a@example.com") << QStringLiteral("secret") << true;
        // Not trimmed: spaces count.
        QTest::newRow("spaces") << QStringLiteral(" ") << QStringLiteral(" ") << true;
    }
    void signInButton()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(bool, enabled);
        DriveModel model;
        SettingsWindow w(model);
        QVERIFY2(w.ready(), qPrintable(w.errors()));
        // A model that was never given a session shows the form and hides the account block;
        // accountBlock() checks the form disappears once a session is set.
        QVERIFY(w.isShown(QStringLiteral("signInForm")));
        QVERIFY(!w.isShown(QStringLiteral("accountBlock")));
        QCOMPARE(w.text(QStringLiteral("signInHint")),
                 QStringLiteral("Sign in inside Vantrel Tavisk and the drive picks it up. Or sign in here with your email."));
        CHECKED(w.type(QStringLiteral("emailField"), email));
        CHECKED(w.type(QStringLiteral("passwordField"), password));
        QCOMPARE(w.isEnabled(QStringLiteral("signInButton")), enabled);
        QCOMPARE(w.text(QStringLiteral("signInButton")), QStringLiteral("Sign in"));
        // The enum value is read through the property system, so it is compared as a plain int.
        QCOMPARE(w.item(QStringLiteral("passwordField"))->property("echoMode").toInt(), 2); // TextInput.Password
    }

    void accountBlock_data()
    {
        // Qt Test checks each cell against its column's type, so the rows spell out
        // std::optional<QString> rather than passing a bare string or nullopt.
        QTest::addColumn<std::optional<QString>>("source");
        QTest::addColumn<bool>("signOut");
        QTest::newRow("own sign-in") << std::optional<QString>() << true;
        QTest::newRow("from the web page") << std::optional<QString>(QStringLiteral("web")) << false;
    }
    void accountBlock()
    {
        QFETCH(std::optional<QString>, source);
        QFETCH(bool, signOut);
        DriveModel model;
        SettingsWindow w(model);
        QVERIFY2(w.ready(), qPrintable(w.errors()));
        // Set after the window exists, so this also covers the switch from the sign-in form to the
        // account block in an open view.
        model.setSession(session(QStringLiteral("a@example.com"), source));
        model.setOrganizations({acme, beta});
        QVERIFY(!w.isShown(QStringLiteral("signInForm")));
        QCOMPARE(w.text(QStringLiteral("signedInAs")), QStringLiteral("Signed in as a@example.com"));
        QCOMPARE(w.text(QStringLiteral("orgsHeading")), QStringLiteral("Choose which organizations appear in Finder:"));
        QTRY_COMPARE(w.rowNames(), (QStringList{QStringLiteral("Acme"), QStringLiteral("Beta")}));
        QVERIFY(w.isShown(QStringLiteral("refreshButton")) && w.isEnabled(QStringLiteral("refreshButton")));
        // Signing out is offered just for a session without a source; with "web" the button is
        // hidden while the refresh button stays usable.
        QCOMPARE(w.isShown(QStringLiteral("signOutButton")), signOut);
    }

    // Unavailable and off: the note and a locked switch; unavailable but on: can be turned
    // off, no note. A drive switched off by the system: the notice and its row's note.
    void organizationRows()
    {
        RecordingDelegate delegate;
        // A failed check returns from the function early, so the shared delegate is cleared by a
        // guard. It is declared after `delegate` and therefore runs before that object is
        // destroyed, leaving no dangling pointer behind for later tests.
        const auto noDelegate = qScopeGuard([] { ShellDelegate::setShared(nullptr); });
        DriveModel model;
        SettingsWindow w(model);
        QVERIFY2(w.ready(), qPrintable(w.errors()));
        model.setSession(session(QStringLiteral("a@example.com")));
        model.setOrganizations({acme, beta, gamut});
        // Together the three sets give each organization its own case: acme is unavailable and not
        // connected, beta is unavailable but connected, and gamut is connected but disabled in
        // macOS.
        model.setConnected({beta.id, gamut.id});
        model.setUnavailableOrgs({acme.id, beta.id});
        model.setDisabledInMacOS({gamut.id});
        QTRY_COMPARE(w.rowNames().size(), 3);

        struct Expect {
            Organization org;
            bool on, enabled, unavailableNote, offNote;
        };
        // `on` follows the connected set alone, so gamut stays checked although macOS has disabled
        // it. The switch locks just when an organization is both off and unavailable: acme is
        // locked, while beta can still be turned off.
        for (const Expect &e : {Expect{acme, false, false, true, false}, Expect{beta, true, true, false, false},
                                Expect{gamut, true, true, false, true}}) {
            QQuickItem *row = w.row(e.org.id);
            QVERIFY2(row, qPrintable(e.org.name));
            QQuickItem *toggle = w.child(row, QStringLiteral("orgToggle"));
            QCOMPARE(toggle->property("checked").toBool(), e.on);
            QCOMPARE(toggle->isEnabled(), e.enabled);
            QCOMPARE(shown(w.child(row, QStringLiteral("orgUnavailable"))), e.unavailableNote);
            QCOMPARE(shown(w.child(row, QStringLiteral("orgOffInSystem"))), e.offNote);
        }
        QCOMPARE(w.child(w.row(acme.id), QStringLiteral("orgUnavailable"))->property("text").toString(), QStringLiteral("Not available yet"));
        QCOMPARE(w.child(w.row(gamut.id), QStringLiteral("orgOffInSystem"))->property("text").toString(), QStringLiteral("Off in macOS"));

        QVERIFY(w.isShown(QStringLiteral("turnedOffNotice")));
        QCOMPARE(w.text(QStringLiteral("turnedOffText")),
                 QStringLiteral("macOS turned this drive off. Turn Vantrel Files back on in System Settings to see your files in Finder."));
        CHECKED(w.screenshot(QStringLiteral("turned-off")));
        CHECKED(w.click(QStringLiteral("showMeHow")));
        // The list must hold exactly one entry, so a click that reached the delegate twice would
        // fail too.
        QTRY_COMPARE(delegate.driveSetups, QList<bool>{false});

        // The rows follow the model: back on in the system, the notice goes.
        model.setDisabledInMacOS({});
        // The notice and the row's note are separate items, so each is waited for on its own.
        QTRY_VERIFY(!w.isShown(QStringLiteral("turnedOffNotice")));
        QTRY_VERIFY(!shown(w.child(w.row(gamut.id), QStringLiteral("orgOffInSystem"))));
        ShellDelegate::setShared(nullptr);
        // Without a delegate the button does nothing.
        model.setDisabledInMacOS({gamut.id});
        QTRY_VERIFY(w.isShown(QStringLiteral("showMeHow")));
        CHECKED(w.click(QStringLiteral("showMeHow")));
        // Still the single entry from the first click: the second one was made with no delegate
        // set and must add nothing.
        QCOMPARE(delegate.driveSetups, QList<bool>{false});
    }

    void removalTitle_data()
    {
        // The counts in the rows are written as qint64(...) because a plain int literal would not
        // match this column's type.
        QTest::addColumn<qint64>("unsent");
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("org");
        QTest::addColumn<QString>("title");
        QTest::newRow("one, sign-out") << qint64(1) << true << QString() << QStringLiteral("1 file is still uploading");
        QTest::newRow("three of Acme") << qint64(3) << true << QStringLiteral("Acme") << QStringLiteral("3 files are still uploading from Acme");
        QTest::newRow("one of Acme") << qint64(1) << true << QStringLiteral("Acme") << QStringLiteral("1 file is still uploading from Acme");
        QTest::newRow("many, no grouping") << qint64(12345) << true << QString() << QStringLiteral("12345 files are still uploading");
        // The daemon has not told the count: no number is given.
        QTest::newRow("unknown, sign-out") << qint64(1) << false << QString() << QStringLiteral("Files may still be uploading");
        // The count is 2 here and 1 in the row above, yet both expect the same plural wording:
        // once the count is unknown, its value must not influence the title.
        QTest::newRow("unknown of Acme") << qint64(2) << false << QStringLiteral("Acme") << QStringLiteral("Files may still be uploading from Acme");
    }
    void removalTitle()
    {
        QFETCH(qint64, unsent);
        QFETCH(bool, known);
        QFETCH(QString, org);
        QFETCH(QString, title);
        DriveModel::PendingRemoval removal;
        removal.unsentFiles = unsent;
        removal.countKnown = known;
        // An empty name in the data stands for a sign-out: `org` stays unset and the title loses
        // its "from …" ending.
        if (!org.isEmpty())
            removal.org = Organization{QStringLiteral("o1"), org};
        // A static function, so the wording is tested without a model or a window;
        // removalAlertCancels() checks that the open dialog carries the same title.
        QCOMPARE(FilesSettingsModel::removalTitle(removal), title);
    }

    // Waiting and every other dismissal cancel the removal.
    void removalAlertCancels_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("wait for uploads") << QStringLiteral("wait");
        QTest::newRow("escape") << QStringLiteral("escape");
    }
    void removalAlertCancels()
    {
        QFETCH(QString, how);
        DriveModel model;
        SettingsWindow w(model);
        QVERIFY2(w.ready(), qPrintable(w.errors()));
        // The session is there for the last check, that cancelling a removal leaves the user
        // signed in.
        model.setSession(session(QStringLiteral("a@example.com")));
        QVERIFY(!w.dialogOpen());
        // Setting the pending removal is all it takes to open the alert. The known flag is left at
        // its default, and the title below still gives the number 3.
        model.setPendingRemoval(DriveModel::PendingRemoval{acme, 3});
        QTRY_VERIFY(w.dialogOpen());
        QCOMPARE(w.dialog()->property("title").toString(), QStringLiteral("3 files are still uploading from Acme"));
        QCOMPARE(w.text(QStringLiteral("removalMessage")),
                 QStringLiteral("If you remove it now, nothing is lost: the unsent files are kept in a folder on this Mac and you are shown where."));
        QCOMPARE(w.text(QStringLiteral("removeAnyway")), QStringLiteral("Remove anyway \u2014 unsent files are kept"));
        QCOMPARE(w.text(QStringLiteral("waitForUploads")), QStringLiteral("Wait for uploads"));
        if (how == QStringLiteral("wait")) {
            CHECKED(w.click(QStringLiteral("waitForUploads")));
        } else {
            // The key goes to the widget that hosts the scene, not to the dialog item, so it takes
            // the route of a real key press.
            QTest::keyClick(w.view.quickWidget(), Qt::Key_Escape);
        }
        // Both sides must follow: the model drops its pending removal and the dialog closes. A
        // dialog that merely hid itself would leave the removal pending.
        QTRY_VERIFY(!model.pendingRemoval());
        QTRY_VERIFY(!w.dialogOpen());
        QVERIFY(model.session());
    }

    void keptFolders()
    {
        // Has to exist before "Show in Finder" is clicked, since the calls checked below are the
        // ones it records.
        DesktopServices services(DesktopServices::fileManager);
        QVERIFY(services.isConnected());
        QTemporaryDir kept, other;
        const QUrl twice = QUrl::fromLocalFile(kept.path()), once = QUrl::fromLocalFile(other.path());
        DriveModel model;
        SettingsWindow w(model);
        QVERIFY2(w.ready(), qPrintable(w.errors()));
        // The same folder is listed twice on purpose: the view must show three boxes in the
        // model's order, without merging the copies.
        model.setPreservedFolders({twice, once, twice});
        QTRY_COMPARE(w.all(QStringLiteral("keptFolder")).size(), 3);
        QStringList paths;
        for (QQuickItem *box : w.all(QStringLiteral("keptFolder")))
            paths << w.child(box, QStringLiteral("keptFolderPath"))->property("text").toString();
        QCOMPARE(paths, (QStringList{kept.path(), other.path(), kept.path()}));
        CHECKED(w.screenshot(QStringLiteral("kept-folders")));

        // Index 1 is `once`, the folder listed a single time, so the URI checked below cannot be
        // confused with that of its neighbours.
        QQuickItem *second = w.all(QStringLiteral("keptFolder")).at(1);
        CHECKED(w.click(w.child(second, QStringLiteral("showInFinder"))));
        QTRY_COMPARE(services.fileManagerCalls().size(), 1);
        QCOMPARE(services.fileManagerCalls().first().method, QStringLiteral("ShowItems"));
        // The call carries a percent-encoded file URL, not the plain path that the box displays.
        QCOMPARE(services.fileManagerCalls().first().uris, QStringList{once.toString(QUrl::FullyEncoded)});

        // One "Dismiss" takes every copy of that folder off the list; the folder stays.
        CHECKED(w.click(w.child(w.all(QStringLiteral("keptFolder")).first(), QStringLiteral("dismissFolder"))));
        QTRY_COMPARE(model.preservedFolders(), QList<QUrl>{once});
        QTRY_COMPARE(w.all(QStringLiteral("keptFolder")).size(), 1);
        QVERIFY(QFileInfo(kept.path()).isDir());
    }

#ifdef VT_WITH_APP
    // The app's "Files" window holds the view, takes its size and keeps following it.
    void filesWindow()
    {
        DriveModel model;
        AppDelegate app(model, {}, QDBusConnection::sessionBus());
        // Created before the window opens, so a signal emitted during showFilesSettings() is
        // counted as well.
        QSignalSpy refreshed(&model, &DriveModel::disabledInMacOSChanged);
        app.showFilesSettings();
        QWidget *window = app.settingsWindow();
        QVERIFY(window && window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Files"));
        auto *view = window->findChild<FilesSettingsView *>();
        QVERIFY(view);
        QTRY_VERIFY(refreshed.count() > 0);
        QTRY_COMPARE(window->size(), view->size());
        // Equal minimum and maximum sizes mean the user cannot resize the window; its size comes
        // from the view.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QVERIFY(view->width() >= 420 && view->height() >= 380);

        // Taken before the folders are added: two kept folders must make the view taller, and the
        // window has to grow with it.
        const int before = window->height();
        QTemporaryDir a, b;
        model.setPreservedFolders({QUrl::fromLocalFile(a.path()), QUrl::fromLocalFile(b.path())});
        QTRY_VERIFY(window->height() > before);
        // Growing is not enough by itself; the window must end at exactly the view's size again.
        QTRY_COMPARE(window->size(), view->size());
        window->close();
    }
#endif
};

VT_DESKTOP_TEST_MAIN(FilesSettingsTest)
#include "tst_files_settings.moc"
