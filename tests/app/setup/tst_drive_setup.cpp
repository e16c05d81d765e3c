// The set-up wizard over the drive model and the in-process File Provider system, on the fake
// clock: the steps and texts for each drive state, the view's tree and buttons, the events it
// records, its one-second domain re-read, the switch picture, and the snooze through the
// application delegate's set-up window.
#include "app/AppDelegate.h"
#include "tests/app/support/DesktopTestMain.h"
#include "drive/DriveModel.h"
#include "tests/support/FakeClock.h"
#include "fileprovider/InProcessSystem.h"
#include "drive/SetupAnalytics.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/TempContainer.h"
#include "defaults/UserDefaults.h"
#include "tests/app/setup/tst_drive_setup_support.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace vt;
using namespace vt::test;

namespace {

// The token and user id are fixed, so callers vary only the email. Nothing here stores the
// session; a test hands it to the model with setSession.
StoredSession sessionFor(const QString &email)
{
    StoredSession s;
    s.accessToken = QStringLiteral("access");
    s.userId = QStringLiteral("user");
    s.email = email;
    return s;
}

// Going through a set drops order and duplicates. A test that passes {o3, o1} and still expects
// "Acme, Cedar" therefore shows that the names follow the organization list, not the order of the
// ids.
QSet<QString> idSet(const QStringList &ids) { return QSet<QString>(ids.cbegin(), ids.cend()); }

// Runs a task of the model to its end.
bool runToEnd(QCoro::Task<void> task)
{
    bool done = false;
    // The lambda captures nothing on purpose. A coroutine's parameters are kept in its own frame,
    // while captures would belong to the closure object. The task is moved in by value and the
    // flag is a reference to the local above.
    auto driver = [](QCoro::Task<void> t, bool &flag) -> QCoro::Task<void> {
        co_await std::move(t);
        flag = true;
    };
    // The returned task is held in a named variable so that it stays alive through the wait below.
    auto running = driver(std::move(task), done);
    // The wait spins the event loop, so replies and timers the task needs can arrive. The result
    // is false when the task has not finished within 30 seconds, and callers wrap it in QVERIFY.
    return QTest::qWaitFor([&] { return done; }, 30000);
}

} // namespace

// Each test function, and each data row, gets a fresh clock, container, defaults, system and model
// from init, and cleanup takes them down again, so no state passes between rows. Views, delegates
// and set-up models are locals of the tests and are gone before cleanup destroys the model they
// refer to.
class TstDriveSetup : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeClock> m_clock;
    // Its path is where events() looks for the recorded events, so it has to be alive whenever a
    // test calls that.
    std::unique_ptr<TempContainer> m_container;
    std::unique_ptr<QTemporaryDir> m_dir;
    // The same object is registered as the domain service and kept here, so a test can flip
    // switches on the system's side and read its call log while the model talks to it as the
    // service.
    std::shared_ptr<fp::InProcessSystem> m_system;
    std::unique_ptr<DriveModel> m_model;
    // Counts calls of the close callback given to the views. That callback does nothing else, so
    // "closing" does not hide a view in these tests; they call hide() themselves.
    int m_closed = 0;

    DriveModel &model() { return *m_model; }

    // Counts the getDomains calls in the system's log since init. The log also holds reads made
    // while a test prepares its state, so tests take a count first and compare against it instead
    // of expecting absolute numbers.
    int domainReads() const
    {
        int n = 0;
        for (const auto &c : m_system->calls())
            n += c.kind == fp::ManagerCall::getDomains;
        return n;
    }
    // Adds the domain straight to the system, behind the model's back: the model learns of it at
    // its next domain read. The reply must come before addDomain returns, because the flag is
    // checked at once with no wait.
    void addDomain(const QString &id, const QString &name, bool enabled)
    {
        bool added = false;
        m_system->addDomain(fp::Domain(id, name), [&added](fp::OptionalError) { added = true; });
        QVERIFY(added);
        m_system->setUserEnabled(id, enabled);
    }
    // Signed in to Acme and Beta, Acme's drive added but switched off.
    void driveSwitchedOff()
    {
        model().setSession(sessionFor(QStringLiteral("ana@example.com")));
        model().setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}, {QStringLiteral("o2"), QStringLiteral("Beta")}});
        addDomain(QStringLiteral("o1"), QStringLiteral("Acme"), false);
        // The domain was added on the system's side, so the model has to read it before the
        // switched-off state shows up in it.
        QVERIFY(runToEnd(model().refreshDomains()));
        // Beta has no domain, so it must not count as switched off; the set holds o1 alone.
        QCOMPARE(model().disabledInMacOS(), idSet({QStringLiteral("o1")}));
    }
    // Tests compare the whole list, so an extra, missing or misplaced wizard event fails them just
    // as a wrong payload does.
    QStringList events() const { return setupEvents(m_container->path(), wizardEvents()); }
    // Lets the timers due now run and the loop settle, without moving time.
    void settle() { m_clock->advance(Millis(0)); }

private slots:
    void init()
    {
        // The fake clock starts at the real present time and is installed before the rest is
        // built, so the objects made below find it in place.
        m_clock = std::make_unique<FakeClock>(QDateTime::currentDateTimeUtc());
        m_clock->install();
        m_container = std::make_unique<TempContainer>();
        m_dir = std::make_unique<QTemporaryDir>();
        // The standard defaults now live in a file inside the temporary directory, so one test's
        // settings do not reach the next test or the user's own. The directory must exist before
        // this line.
        UserDefaults::setStandardForTesting(std::make_shared<UserDefaults>(m_dir->filePath(QStringLiteral("app.json"))));
        m_system = std::make_shared<fp::InProcessSystem>(m_dir->filePath(QStringLiteral("system")));
        fp::setDomainService(m_system);
        // The uploader is shared by the whole process and outlives a single test, so what an
        // earlier one left in it is reset here, once the new container and defaults are in place.
        SetupEventUploader::shared().resetForTesting();
        // The model comes last, when the clock, the defaults and the domain service it works over
        // are already set.
        m_model = std::make_unique<DriveModel>();
        m_closed = 0;
    }
    void cleanup()
    {
        // A test may have installed an opener that captures one of its own locals by reference.
        // That local is gone by now, so the opener must go too.
        setLoginItemsSettingsOpener(nullptr);
        // The model goes first, while the service, the defaults and the clock are still there for
        // its destructor.
        m_model.reset();
        fp::setDomainService(nullptr);
        m_system.reset();
        // The defaults are backed by a file in m_dir, so they are replaced before the directory is
        // removed.
        UserDefaults::setStandardForTesting(nullptr);
        m_container.reset();
        m_dir.reset();
        m_clock.reset();
    }

    // The connected, disabled and unavailable columns hold organization ids, while the expected
    // rows hold display names. Steps are judged one by one, and the step column is the first that
    // is not done, or 3 when all are.
    void stepsFollowTheModel_data()
    {
        QTest::addColumn<QString>("email");       // none: signed out
        QTest::addColumn<QStringList>("orgs");     // "id=name", in list order
        QTest::addColumn<QStringList>("connected");
        QTest::addColumn<QStringList>("disabled");
        QTest::addColumn<QStringList>("unavailable");
        QTest::addColumn<bool>("orgsFail");        // the organization list could not be loaded
        QTest::addColumn<int>("step");
        QTest::addColumn<QStringList>("rows");     // "state: detail" of steps 1 to 3
        QTest::addColumn<bool>("card");
        QTest::addColumn<QString>("success");      // empty: the steps stay up

        const QString signIn = QStringLiteral("Sign in inside the Vantrel Tavisk window.");
        const QString turnOn = QStringLiteral("Turn one on in Drive settings.");
        const QString keepSafe = QStringLiteral("A one-time switch that keeps your Mac safe.");
        const QStringList two{QStringLiteral("o1=Acme"), QStringLiteral("o2=Beta"), QStringLiteral("o3=Cedar")};
        // A default-built QString is null, which the test reads as "no session". An email that is
        // empty but not null would still sign in.
        const QString none;

        QTest::newRow("signed out") << none << QStringList() << QStringList() << QStringList() << QStringList() << false << 1
                                    << QStringList{QStringLiteral("active: ") + signIn, QStringLiteral("waiting: ") + turnOn,
                                                   QStringLiteral("waiting: ") + keepSafe}
                                    << false << QString();
        // Signing out does not undo the later steps: Beta is on and allowed, so steps 2 and 3 are
        // done while step 1 is active. Without a session there is still no success screen.
        QTest::newRow("signed out, a drive left on") << none << two << QStringList{QStringLiteral("o2")} << QStringList() << QStringList()
                                                     << false << 1
                                                     << QStringList{QStringLiteral("active: ") + signIn, QStringLiteral("done: Beta"),
                                                                    QStringLiteral("done: Allowed")}
                                                     << false << QString();
        // With no organizations known, step 2 keeps its ordinary text. An empty list does not
        // count as every organization being unavailable.
        QTest::newRow("signed in, no email, list not loaded")
            << QString(QLatin1String("")) << QStringList() << QStringList() << QStringList() << QStringList() << false << 2
            << QStringList{QStringLiteral("done: Signed in as "), QStringLiteral("active: ") + turnOn, QStringLiteral("waiting: ") + keepSafe}
            << false << QString();
        // o1 and o3 are unavailable but o2 is not, and one organization left is enough to keep the
        // ordinary text.
        QTest::newRow("signed in, one available") << QStringLiteral("ana@example.com") << two << QStringList() << QStringList()
                                                  << QStringList{QStringLiteral("o1"), QStringLiteral("o3")} << false << 2
                                                  << QStringList{QStringLiteral("done: Signed in as ana@example.com"),
                                                                 QStringLiteral("active: ") + turnOn, QStringLiteral("waiting: ") + keepSafe}
                                                  << false << QString();
        QTest::newRow("every organization unavailable")
            << QStringLiteral("ana@example.com") << two << QStringList() << QStringList()
            << QStringList{QStringLiteral("o1"), QStringLiteral("o2"), QStringLiteral("o3")} << false << 2
            << QStringList{QStringLiteral("done: Signed in as ana@example.com"),
                           QStringLiteral("active: Vantrel Files is not available for your organizations yet."),
                           QStringLiteral("waiting: ") + keepSafe}
            << false << QString();
        // Same ids as the row above, but the list also failed to load. The sign-in text wins over
        // the unavailability text.
        QTest::newRow("list failed, before unavailability")
            << QStringLiteral("ana@example.com") << two << QStringList() << QStringList()
            << QStringList{QStringLiteral("o1"), QStringLiteral("o2"), QStringLiteral("o3")} << true << 2
            << QStringList{QStringLiteral("done: Signed in as ana@example.com"),
                           QStringLiteral("active: Your sign-in expired. Sign in again inside Vantrel Tavisk."),
                           QStringLiteral("waiting: ") + keepSafe}
            << false << QString();
        // Success does not need a fresh list: the load fails here, yet the earlier list still
        // supplies the names. The current step stays at 3 although all three are done.
        QTest::newRow("two on, in list order") << QStringLiteral("ana@example.com") << two
                                               << QStringList{QStringLiteral("o3"), QStringLiteral("o1")} << QStringList() << QStringList()
                                               << true << 3
                                               << QStringList{QStringLiteral("done: Signed in as ana@example.com"),
                                                              QStringLiteral("done: Acme, Cedar"), QStringLiteral("done: Allowed")}
                                               << false << QStringLiteral("Acme, Cedar is in the Finder sidebar under Locations.");
        // One switched-off drive among the connected ones is enough to hold step 3: o1 is allowed,
        // o2 is not, so the card shows and success waits. Step 2 still names both.
        QTest::newRow("on but switched off") << QStringLiteral("ana@example.com") << two << QStringList{QStringLiteral("o1"), QStringLiteral("o2")}
                                             << QStringList{QStringLiteral("o2")} << QStringList() << false << 3
                                             << QStringList{QStringLiteral("done: Signed in as ana@example.com"),
                                                            QStringLiteral("done: Acme, Beta"), QStringLiteral("active: ") + keepSafe}
                                             << true << QString();
        // o9 has no entry in the list, so there is no name to show. Step 2 is done with an empty
        // detail, and the success text falls back to a sentence without a name.
        QTest::newRow("on, not in the list") << QStringLiteral("ana@example.com") << two << QStringList{QStringLiteral("o9")}
                                             << QStringList() << QStringList() << false << 3
                                             << QStringList{QStringLiteral("done: Signed in as ana@example.com"), QStringLiteral("done: "),
                                                            QStringLiteral("done: Allowed")}
                                             << false << QStringLiteral("Your drive is in the Finder sidebar.");
    }

    // The view model's derived values, and the same texts and states in the view's tree.
    void stepsFollowTheModel()
    {
        QFETCH(QString, email);
        QFETCH(QStringList, orgs);
        QFETCH(QStringList, connected);
        QFETCH(QStringList, disabled);
        QFETCH(QStringList, unavailable);
        QFETCH(bool, orgsFail);
        QFETCH(int, step);
        QFETCH(QStringList, rows);
        QFETCH(bool, card);
        QFETCH(QString, success);

        QList<Organization> list;
        // Splits at the first "=": "o1=Acme" gives id "o1" and name "Acme". The second call takes
        // everything from field 1 on, so a name with its own "=" would stay whole.
        for (const QString &o : orgs)
            list.append({o.section(QLatin1Char('='), 0, 0), o.section(QLatin1Char('='), 1)});
        model().setOrganizations(list);
        if (!email.isNull())
            model().setSession(sessionFor(email));
        if (orgsFail) {
            // No session is stored, so the list cannot be fetched; the earlier list stays.
            QVERIFY(runToEnd(model().loadOrganizations()));
            QVERIFY(model().orgsError());
            QCOMPARE(model().organizations().size(), list.size());
        }
        // These states are put straight into the model; no domain is added to the system in this
        // test.
        model().setConnected(idSet(connected));
        model().setDisabledInMacOS(idSet(disabled));
        model().setUnavailableOrgs(idSet(unavailable));

        DriveSetupView view(model(), [this] { ++m_closed; });
        // Ready means the QML loaded without errors. Checking it first makes a broken file fail
        // here and not in a later item lookup.
        QCOMPARE(view.quickWidget()->status(), QQuickWidget::Ready);
        DriveSetupModel &setup = *view.setup();
        QCOMPARE(setup.currentStep(), step);
        QCOMPARE(setup.showAllowCard(), card);
        // The success column does two jobs: an empty text means the wizard is not finished, any
        // other is the exact sentence expected.
        QCOMPARE(setup.signedInAndReady(), !success.isEmpty());
        if (!success.isEmpty())
            QCOMPARE(setup.successText(), success);

        view.show();
        QVERIFY(drawn(view));
        // Steps count from 1 and the list from 0. value() gives an empty string for a missing
        // entry, so a row that is too short fails the comparison instead of asserting.
        for (int n = 1; n <= 3; ++n)
            QCOMPARE(stepLine(view, n), rows.value(n - 1));
        // The two screens are polled because the change may take a few turns of the event loop.
        // The plain checks below rely on it having settled.
        QTRY_COMPARE(shown(item(view, QStringLiteral("successScreen"))), !success.isEmpty());
        QTRY_COMPARE(shown(item(view, QStringLiteral("stepsScreen"))), success.isEmpty());
        if (!success.isEmpty())
            QCOMPARE(text(item(view, QStringLiteral("successText"))), success);
        QCOMPARE(shown(item(view, QStringLiteral("allowCard"))), card && success.isEmpty());
        QQuickItem *driveSettings = item(view, QStringLiteral("openDriveSettings"));
        QCOMPARE(shown(driveSettings), step == 2 && success.isEmpty());
        // Checked in every row, also where the button is hidden: the highlight does not depend on
        // the step.
        QVERIFY(driveSettings->property("highlighted").toBool());
    }

    // Shown at step 3 with the drive switched off: the card's button, then the switch turned
    // on in the settings page, seen by the one-second re-read; then the success screen.
    void allowCardUntilTheSwitchIsOn()
    {
        driveSwitchedOff();
        int opened = 0;
        // Replaces the real opener with a counter, so the click below opens no settings page.
        setLoginItemsSettingsOpener([&opened] { ++opened; });
        DriveSetupView view(model(), [this] { ++m_closed; });
        view.show();
        QVERIFY(drawn(view));
        // The last part of the test depends on this watch: it is how the view finds out that the
        // switch was turned on.
        QVERIFY(view.setup()->isWatching());

        QQuickItem *card = item(view, QStringLiteral("allowCard"));
        QTRY_VERIFY(shown(card));
        QQuickItem *button = item(view, QStringLiteral("openSystemSettings"));
        QCOMPARE(text(button), QStringLiteral("Open System Settings"));
        QVERIFY(button->property("highlighted").toBool());
        QVERIFY(text(item(view, QStringLiteral("allowText"))).startsWith(QStringLiteral("macOS asks you to allow new cloud drives once. ")));
        // The waiting line belongs to the time after the click, and the Drive settings button to
        // step 2, so neither shows yet.
        QVERIFY(!shown(item(view, QStringLiteral("waitingForSwitch"))));
        QVERIFY(!shown(item(view, QStringLiteral("openDriveSettings"))));

        // The switch picture flips every 1.4 s while the card is up.
        QQuickItem *mock = item(view, QStringLiteral("toggleMock"));
        QCOMPARE(mock->property("on").toBool(), false);
        m_clock->advance(Millis(1400));
        QCOMPARE(mock->property("on").toBool(), true);
        m_clock->advance(Millis(1400));
        QCOMPARE(mock->property("on").toBool(), false);

        // One click does two things: it calls the opener, and it moves the card into its waiting
        // state with a new button label, new text and the waiting line.
        QVERIFY(click(view, button));
        QCOMPARE(opened, 1);
        QCOMPARE(text(button), QStringLiteral("Open System Settings again"));
        QCOMPARE(text(item(view, QStringLiteral("allowText"))),
                 QStringLiteral("In System Settings, find **Vantrel Tavisk** under File Providers and switch it on. "
                                "This window updates the moment you do."));
        QTRY_VERIFY(shown(item(view, QStringLiteral("waitingForSwitch"))));
        QCOMPARE(text(item(view, QStringLiteral("waitingText"))), QStringLiteral("Waiting for the switch\u2026"));
        QVERIFY(screenshot(&view, view, QStringLiteral("drive-setup-allow-waiting")));

        // The switch goes on; nothing is seen until the next re-read.
        const int reads = domainReads();
        m_system->setUserEnabled(QStringLiteral("o1"), true);
        settle();
        QVERIFY(shown(card));
        // The picture checks already used 2.8 s. This step runs to 3.8 s and takes in the re-read
        // due at 3 s, which is why the event at the end reports 3 whole seconds.
        m_clock->advance(Millis(1000));
        QTRY_VERIFY(domainReads() > reads);
        QTRY_VERIFY(view.setup()->signedInAndReady());
        QTRY_VERIFY(shown(item(view, QStringLiteral("successScreen"))));
        QTRY_VERIFY(!shown(item(view, QStringLiteral("stepsScreen"))));
        // Beta is in the organization list but has no drive, so the sentence names Acme alone.
        QCOMPARE(text(item(view, QStringLiteral("successText"))), QStringLiteral("Acme is in the Finder sidebar under Locations."));
        QVERIFY(screenshot(&view, view, QStringLiteral("drive-setup-success")));
        const bool toggled = mock->property("on").toBool();
        m_clock->advance(Millis(2800));
        QCOMPARE(mock->property("on").toBool(), toggled);

        // "Done" closes without a dismissal; a "macos_allowed_detected" came once, 3 s after
        // the wizard was shown.
        QVERIFY(click(view, item(view, QStringLiteral("done"))));
        QCOMPARE(m_closed, 1);
        view.hide();
        QVERIFY(!view.setup()->isWatching());
        // org_chosen is already true at the first showing: a drive that was added counts, even
        // while macOS has it switched off.
        QCOMPARE(events(), (QStringList{QStringLiteral("setup_shown {\"org_chosen\":true,\"signed_in\":true}"),
                                        QStringLiteral("system_settings_opened {}"),
                                        QStringLiteral("macos_allowed_detected {\"seconds_since_shown\":3}")}));
    }

    // The re-read runs once a second while shown and stops when the window closes; each
    // showing records "setup_shown" again and closing before the end records the step.
    void watcherAndDismissal()
    {
        // There is an organization but no drive, so the wizard stays at step 2 throughout, and
        // both dismissals carry that number.
        model().setSession(sessionFor(QStringLiteral("ana@example.com")));
        model().setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}});
        DriveSetupView view(model(), [this] { ++m_closed; });
        view.show();
        QTRY_VERIFY(view.setup()->isWatching());
        const int before = domainReads();
        // Each second is awaited to an exact count before the clock moves on, so a skipped or
        // doubled read fails at its own tick and cannot be evened out by a later one.
        for (int tick = 1; tick <= 3; ++tick) {
            m_clock->advance(Millis(1000));
            QTRY_COMPARE(domainReads(), before + tick);
        }
        QVERIFY(screenshot(&view, view, QStringLiteral("drive-setup-step2")));
        // "Open Drive settings" brings the settings window up and leaves the wizard open.
        RecordingDelegate delegate;
        QVERIFY(click(view, item(view, QStringLiteral("openDriveSettings"))));
        QCOMPARE(delegate.filesSettings, 1);
        QCOMPARE(m_closed, 0);
        // Hiding the view is what records the dismissal and stops the watch; the close callback
        // plays no part here.
        view.hide();
        QVERIFY(!view.setup()->isWatching());
        const int afterClose = domainReads();
        m_clock->advance(Millis(3000));
        QCOMPARE(domainReads(), afterClose);

        view.show();
        QTRY_VERIFY(view.setup()->isWatching());
        m_clock->advance(Millis(1000));
        // Exactly one more read: the second showing starts its own one-second rhythm and does not
        // make up for the 3 seconds spent hidden.
        QTRY_COMPARE(domainReads(), afterClose + 1);
        view.hide();
        QCOMPARE(events(), (QStringList{QStringLiteral("setup_shown {\"org_chosen\":false,\"signed_in\":true}"),
                                        QStringLiteral("drive_settings_opened_from_setup {}"),
                                        QStringLiteral("setup_dismissed {\"step\":2}"),
                                        QStringLiteral("setup_shown {\"org_chosen\":false,\"signed_in\":true}"),
                                        QStringLiteral("setup_dismissed {\"step\":2}")}));
    }

    // The drive becoming ready while shown is recorded once; ready already at first showing,
    // or becoming unready, is not.
    void readinessChanges()
    {
        driveSwitchedOff();
        // No view is built here. appear() and disappear() are called by hand in place of showing
        // and hiding one, which leaves the model's changes as the only input.
        DriveSetupModel setup(model(), [] {});
        // This makes the drive ready before appear(), so there is no change to report while the
        // wizard is up.
        model().setDisabledInMacOS({});
        setup.appear();
        model().setDisabledInMacOS({QStringLiteral("o1")});
        // In the system o1 is still switched off, so a domain read during these 2 seconds agrees
        // with the state just set in the model.
        m_clock->advance(Millis(2000));
        model().setDisabledInMacOS({});
        // Neither the repeated empty set nor setting the connected ids may record the event a
        // second time, since the drive was ready before both.
        model().setDisabledInMacOS({});
        model().setConnected({QStringLiteral("o1")});
        // The drive is ready at this point, so leaving records no "setup_dismissed".
        setup.disappear();
        QCOMPARE(events(), (QStringList{QStringLiteral("setup_shown {\"org_chosen\":true,\"signed_in\":true}"),
                                        QStringLiteral("macos_allowed_detected {\"seconds_since_shown\":2}")}));
    }

    // "Remind me tomorrow" in the delegate's set-up window: snoozed for 24 hours, closed; the
    // prompt that respects the snooze stays away until then and comes back after.
    void remindMeTomorrow()
    {
        model().setSession(sessionFor(QStringLiteral("ana@example.com")));
        AppDelegate delegate(model(), {QStringLiteral("vantrel-tavisk")}, QDBusConnection::sessionBus());
        // With false the window opens whatever the snooze says; the calls with true further down
        // are the ones that respect it.
        delegate.showDriveSetup(false);
        QWidget *window = delegate.setupWindow();
        QVERIFY(window);
        auto *view = window->findChild<DriveSetupView *>();
        QVERIFY(view);
        QTRY_VERIFY(window->isVisible());
        QVERIFY(drawn(*view));
        // The window takes the view's size.
        QTRY_COMPARE(window->width(), 520);
        QTRY_COMPARE(window->height(), view->quickWidget()->height());
        QVERIFY(screenshot(window, *view, QStringLiteral("drive-setup-window")));

        QVERIFY(!isSetupSnoozed());
        // The button snoozes first and then closes the window. The wizard was not finished, so the
        // close also counts as a dismissal, and the two events come in that order.
        QVERIFY(click(*view, item(*view, QStringLiteral("remindTomorrow"))));
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(isSetupSnoozed());
        QCOMPARE(events(), (QStringList{QStringLiteral("setup_shown {\"org_chosen\":false,\"signed_in\":true}"),
                                        QStringLiteral("setup_snoozed {\"step\":2}"), QStringLiteral("setup_dismissed {\"step\":2}")}));

        delegate.showDriveSetup(true);
        QVERIFY(!delegate.setupWindow()->isVisible());
        // 24 hours less one minute, 86,340,000 ms: the snooze must still hold. The 120,000 ms
        // added next end one minute past the 24 hours, so the two checks sit on either side of the
        // limit.
        m_clock->advance(Millis(qint64(24) * 3600 * 1000 - 60000));
        delegate.showDriveSetup(true);
        QVERIFY(!delegate.setupWindow()->isVisible());
        m_clock->advance(Millis(120000));
        delegate.showDriveSetup(true);
        QTRY_VERIFY(delegate.setupWindow()->isVisible());
        // One new "setup_shown" only: the two calls held back by the snooze recorded nothing.
        QCOMPARE(events(), (QStringList{QStringLiteral("setup_shown {\"org_chosen\":false,\"signed_in\":true}"),
                                        QStringLiteral("setup_snoozed {\"step\":2}"), QStringLiteral("setup_dismissed {\"step\":2}"),
                                        QStringLiteral("setup_shown {\"org_chosen\":false,\"signed_in\":true}")}));
        // Closed after the events are compared, because closing an unfinished wizard would add
        // another "setup_dismissed" to the list.
        delegate.setupWindow()->close();
    }
};

VT_DESKTOP_TEST_MAIN(TstDriveSetup)
#include "tst_drive_setup.moc"
