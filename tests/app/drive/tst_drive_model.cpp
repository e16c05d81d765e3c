// The drive model against a scripted server and the in-process File Provider system, on the
// fake clock: status lines, the set-up prompt, health, turning drives on and off, sign-out,
// the poll and its cursor checks, pause, progress counts, and operations that interleave.
#include "drive/DriveModel.h"
#include "tests/app/drive/DriveTestSupport.h"
#include "fileprovider/InProcessSystem.h"
#include "tests/app/drive/RealtimeTestSupport.h"
#include "drive/SetupAnalytics.h"
#include "sync/SyncErrorReporter.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"
#include "defaults/UserDefaults.h"
#include "sync/Whoami.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <thread>

using namespace vt;
using namespace vt::test;
using Health = DriveModel::Health;

namespace {

// The sync actions share this one path and differ only in the "action" field of the JSON body, so
// actionCount() has to look at both.
const QString syncPath = QStringLiteral("/functions/v1/org-files-sync-v1");

// The shape of one row of the user_roles answer: the organization's name sits in a nested object,
// not beside its id.
QJsonObject roleRow(const QString &id, const QString &name)
{
    return {{"organization_id", id}, {"organizations", QJsonObject{{"name", name}}}, {"role", "member"}};
}

// A session as the web page's reader gives it.
StoredSession sessionOf(const QString &user, const QString &token)
{
    // The source "web" matters: a session marked so ends when adoptWebSession() is told that the
    // page has none, while one from signIn() below survives that. The expiry is 30 days ahead, far
    // beyond the hour or less by which these tests move the fake clock.
    StoredSession s;
    s.source = QStringLiteral("web");
    s.accessToken = token;
    s.refreshToken = QStringLiteral("refresh-") + user;
    s.userId = user;
    s.expiresAt = QDateTime::currentDateTimeUtc().addDays(30);
    return s;
}

// The in-process system, with domain listings held back while `hold` is set: each held one
// answers, with the domains as they were when it was asked, when the test releases it.
class HeldListings final : public fp::DomainService {
public:
    // Only domain listings are diverted. The other calls go straight to the wrapped system, so a
    // test can add or remove domains while a listing is still waiting.
    explicit HeldListings(std::shared_ptr<fp::InProcessSystem> system) : system(std::move(system)) {}
    fp::ManagerPtr managerFor(const fp::Domain &domain) override { return system->managerFor(domain); }
    void getDomains(fp::DomainsHandler completion) override
    {
        if (!hold)
            return system->getDomains(std::move(completion));
        // The domains are copied now, not at release. With o1 present at this moment and o2 added
        // later, the held answer still says only o1, which is what makes it stale.
        held.push_back([domains = system->domains(), completion] { completion(domains, std::nullopt); });
    }
    void addDomain(const fp::Domain &domain, fp::ErrorHandler completion) override { system->addDomain(domain, std::move(completion)); }
    void removeDomain(const fp::Domain &domain, fp::RemoveDomainMode mode, fp::URLHandler completion) override
    {
        system->removeDomain(domain, mode, std::move(completion));
    }
    // The entry is swapped for an empty function before it runs, so the handler may ask for
    // another listing and grow the list without disturbing the call in progress. The other indices
    // stay as they were. An entry can be released once: a second call would find an empty function
    // and throw.
    void release(std::size_t i) { std::exchange(held[i], nullptr)(); }

    std::shared_ptr<fp::InProcessSystem> system;
    bool hold = false;
    std::vector<std::function<void()>> held;
};

} // namespace

// One stub server serves all the slots, while the model, the domain system, the defaults and the
// channels are rebuilt by init() for each. A test scripts the answers through the fields below,
// then drives the model in one of three ways: runModel() finishes an operation with the clock
// standing still, runToEndLater() starts one and leaves it waiting, and tick() moves the clock by
// one poll interval.
class TstDriveModel : public QObject {
    Q_OBJECT

    FakeClock m_clock{QDateTime::currentDateTimeUtc()};
    FixedRandom m_random{0};
    std::unique_ptr<StubServer> m_stub;
    std::unique_ptr<TempContainer> m_container;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<fp::InProcessSystem> m_system;
    std::shared_ptr<HeldListings> m_listings;
    std::unique_ptr<FakeChannels> m_channels;
    // A plain pointer, because cleanup() has to delete the model at a set point: after it has
    // stopped being the shared one and before the domain system goes.
    DriveModel *m_model = nullptr;

    // What the scripted server answers.
    QJsonArray m_roles;
    QHash<QString, StubResponse> m_whoami; // by organization id; default: active
    QHash<QString, QString> m_cursor;      // by organization id
    std::optional<StubResponse> m_listFolder;
    std::optional<StubResponse> m_rolesAnswer;
    // With one of these set, the matching answer is streamed: the request is counted as received,
    // but the operation goes on waiting until the test calls sendBody(). That opens the gap in
    // which a test signs out or changes the session.
    bool m_streamRoles = false;
    bool m_streamListFolder = false;
    bool m_streamWhoami = false;
    // Asked before the answers above; none falls through to them.
    std::function<std::optional<StubResponse>(const RecordedRequest &)> m_answer;

    DriveModel &model() { return *m_model; }

    // Runs an operation to its end without moving the clock: the realtime sockets' timers
    // stay where the test put them.
    template<typename T>
    void runModel(QCoro::Task<T> task)
    {
        // The operation is started and the event loop runs until it is done, up to 60 real
        // seconds. An operation that ends in an error fails the check after it, so callers need to
        // look only at the model's state.
        const auto out = runToEndLater(std::move(task));
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 60000);
        QVERIFY(!out->error);
    }

    int actionCount(const QString &action) const
    {
        int n = 0;
        // The comparison yields 0 or 1, and that is what is added. Requests are counted from the
        // last m_stub->clear(), so tests that expect an exact number clear first or compare with
        // an earlier count.
        for (const auto &r : m_stub->requests())
            n += r.path == syncPath && r.json().toObject().value("action").toString() == action;
        return n;
    }
    int rolesRequests() const
    {
        int n = 0;
        for (const auto &r : m_stub->requests())
            n += r.path == QLatin1String("/rest/v1/user_roles");
        return n;
    }
    // An empty domain matches calls for whatever domain, and code 0 matches whatever error code.
    // With o1 and o2 both told of -1000, the kind alone gives 2, and the kind with "o1" gives 1.
    int managerCalls(fp::ManagerCall::Kind kind, const QString &domain = {}, int code = 0) const
    {
        int n = 0;
        for (const auto &c : m_system->calls())
            n += c.kind == kind && (domain.isEmpty() || c.domainIdentifier == domain) && (code == 0 || c.errorCode == code);
        return n;
    }
    void addDomain(const QString &id, const QString &name, bool enabled = true)
    {
        // The flag is captured by reference, which works because the in-process system answers
        // before addDomain() returns; the check below holds it to that. The domain goes straight
        // into the system, so the model learns of it only at its next listing, usually through
        // refreshDomains().
        bool done = false;
        m_system->addDomain(fp::Domain(id, name), [&done](fp::OptionalError) { done = true; });
        QVERIFY(done);
        // A domain starts enabled, and being turned off is a second step, as when the user
        // switches it off in the system's settings.
        if (!enabled)
            m_system->setUserEnabled(id, false);
    }
    void signIn()
    {
        // The session goes through the store rather than straight into the model, so session.json
        // exists on disk and the sign-out tests can check that it is removed. The expiry is
        // counted from the fake clock, which may be ahead of the real one by now.
        saveTestSession(m_clock.now().addDays(1));
        model().setSession(SessionStore::shared().loadSession());
        QVERIFY(model().session());
    }
    // Every open connection hears a frame, so that realtime stays live across clock moves.
    void keepAlive()
    {
        // Cancelled channels are left out, since their queue is already finished. The ref matches
        // no join, so the frame only counts as something heard and does not join a channel.
        for (const auto &c : m_channels->made)
            if (!c->cancelled)
                c->push({{"event", "phx_reply"}, {"ref", "hb"}, {"payload", QJsonObject{{"status", "ok"}}}});
    }
    void joinAll()
    {
        // A channel that has not sent its join yet is skipped, because the reply takes its ref
        // from that frame. A caller therefore waits for a sent frame first; otherwise nothing is
        // answered and the wait for isLive() runs out.
        for (const auto &c : m_channels->made)
            if (!c->cancelled && !c->sent.isEmpty())
                c->replyToJoin();
        QTRY_VERIFY(model().nudges().isLive());
    }
    // One poll tick, run to its end.
    void tick()
    {
        // The target is read before the clock moves. The frames go out first because realtime
        // counts as live only for 55 s after something was heard: at 30 s a tick, two silent ticks
        // would make 60 s and change how the poll behaves. The tick's own work runs on after the
        // count has risen, so the wait also needs ticksRunning() to be back at 0.
        const qint64 next = model().pollTicks() + 1;
        keepAlive();
        m_clock.advance(DriveModel::pollInterval);
        QTRY_VERIFY(model().pollTicks() == next && model().ticksRunning() == 0);
    }

private slots:
    void initTestCase()
    {
        m_stub = std::make_unique<StubServer>();
        QVERIFY(useStubBackend(*m_stub, m_clock, m_random));
        // Installed once for the whole class. It reads the fields at the moment a request comes
        // in, so a test may change an answer between two operations, or while one is running.
        m_stub->setHandler([this](const RecordedRequest &r) -> std::optional<StubResponse> {
            if (m_answer)
                if (auto answer = m_answer(r))
                    return answer;
            // A full answer in m_rolesAnswer comes first and is sent at once, even with
            // m_streamRoles set. Without it the rows of m_roles are sent, whole or streamed.
            if (r.path == QLatin1String("/rest/v1/user_roles"))
                return m_rolesAnswer ? *m_rolesAnswer
                       : m_streamRoles ? StubResponse::json(200, m_roles).asStream()
                                       : StubResponse::json(200, m_roles);
            const QJsonObject body = r.json().toObject();
            const QString action = body.value("action").toString();
            const QString org = body.value("organization_id").toString();
            if (action == QLatin1String("whoami")) {
                // An organization without an entry is an active one, so a test scripts only the
                // exceptions and can end a trouble by removing the entry.
                StubResponse answer = m_whoami.value(org, StubResponse::json(200, QJsonObject{{"organization_id", org}, {"status", "active"}}));
                return m_streamWhoami ? answer.asStream() : answer;
            }
            // An unscripted cursor stays at "1:1" for good, so the cursor checks see a change only
            // when a test puts a new value in m_cursor.
            if (action == QLatin1String("cursor"))
                return StubResponse::json(200, QJsonObject{{"cursor", m_cursor.value(org, QStringLiteral("1:1"))}});
            if (action == QLatin1String("list_folder")) {
                StubResponse answer = m_listFolder.value_or(StubResponse::json(200, QJsonObject{{"items", QJsonArray()}}));
                return m_streamListFolder ? answer.asStream() : answer;
            }
            // What is not scripted, "track" uploads included, succeeds with an empty object.
            return StubResponse::json(200, QJsonObject());
        });
    }

    void init()
    {
        // The handler stays; the recorded requests go, so that the counters start at 0 in each
        // test.
        m_stub->clear();
        m_roles = QJsonArray{roleRow("o1", "Alpha"), roleRow("o2", "beta")};
        m_whoami.clear();
        m_cursor.clear();
        m_listFolder.reset();
        m_rolesAnswer.reset();
        m_streamRoles = m_streamListFolder = m_streamWhoami = false;
        m_answer = nullptr;
        m_container = std::make_unique<TempContainer>();
        m_dir = std::make_unique<QTemporaryDir>();
        // The defaults live in a file in this test's own directory, so "driveMetadataBuild" is
        // unset at the start, whatever an earlier test stored.
        UserDefaults::setStandardForTesting(std::make_shared<UserDefaults>(m_dir->filePath("defaults.json")));
        // This cache belongs to the process, not to the model. Membership answers from the test
        // before would otherwise stand in for the ones scripted here.
        WhoamiCache::shared().clearForTesting();
        m_system = std::make_shared<fp::InProcessSystem>(m_dir->filePath("system"));
        m_listings = std::make_shared<HeldListings>(m_system);
        // The wrapper is installed, not the system itself, so the model's listings can be held.
        // The helpers talk to m_system directly and pass it by.
        fp::setDomainService(m_listings);
        m_channels = std::make_unique<FakeChannels>(m_clock);
        RealtimeEnvironment env;
        env.clock = &m_clock;
        env.random = &m_random;
        env.connect = m_channels->factory();
        env.url = QUrl(QStringLiteral("wss://realtime.test/socket"));
        env.deviceId = QStringLiteral("this-device");
        m_model = new DriveModel(env);
        DriveModel::setSharedForTesting(m_model);
        SetupEventUploader::shared().resetForTesting();
    }

    void cleanup()
    {
        // Stops the sockets and the poll before the model goes.
        m_model->setSession(std::nullopt);
        // With no session there is nothing to listen to, so this closes the sockets that are still
        // open.
        m_model->updateNudges();
        DriveModel::setSharedForTesting(nullptr);
        delete m_model;
        m_model = nullptr;
        // Work already queued by the model gets its turn here, while the domain service and the
        // container still exist. The teardown below takes them away.
        FakeClock::settle();
        fp::setDomainService(nullptr);
        m_listings.reset();
        m_system.reset();
        UserDefaults::setStandardForTesting(nullptr);
        m_container.reset();
    }

    // Most rows put the model in two states at once to fix which one is shown: a required update
    // wins over health, off in settings over pause, pause over offline, and offline over unpaid.
    // The menu line repeats the status text unless the drive is on and files are moving; then
    // uploads win over downloads, so counts of 1 and 3 give "Uploading 1 file", in the singular.
    void statusAndMenuLines()
    {
        using Setup = std::function<void(DriveModel &)>;
        const auto signedIn = [](DriveModel &m) { m.setSession(sessionOf("u", "t")); };
        // The returned function runs long after on() has returned, so it takes copies of the ids
        // and the health map. Rows that need one more state call it first and then add their own.
        const auto on = [signedIn](QSet<QString> ids, QHash<QString, Health> health = {}) {
            return [=](DriveModel &m) {
                signedIn(m);
                m.setConnected(ids);
                m.setHealth(health);
            };
        };
        const QString ellipsis(QChar(0x2026));
        struct Row {
            const char *name;
            Setup setup;
            QString status;
            QString menu; // empty: the status text
        };
        const QList<Row> rows = {
            {"no session, no domains", [](DriveModel &) {}, "Sign in to turn on the drive", {}},
            {"no session, two domains", [](DriveModel &m) { m.setConnected({"o1", "o2"}); },
             "Drive paused \u2014 sign in again", {}},
            {"update wins over health", [on](DriveModel &m) { on({"o1"}, {{"o1", Health::offline}})(m); m.setUpdateRequired(true); },
             "Please update Vantrel Tavisk", {}},
            {"expired", [on](DriveModel &m) { on({"o1"})(m); m.setSignInExpired(true); }, "Sign-in expired \u2014 sign in again", {}},
            {"connected signed out", on({"o1"}, {{"o1", Health::signedOut}}), "Sign-in expired \u2014 sign in again", {}},
            {"signed out but not connected", on({"o1"}, {{"o2", Health::signedOut}}), "Drive is on", {}},
            {"off in settings beats pause", [on](DriveModel &m) { on({"o1"}, {{"o1", Health::offline}})(m); m.setSyncPaused(true); m.setDisabledInMacOS({"o1"}); },
             "Turned off in macOS settings", {}},
            {"pause beats offline", [on](DriveModel &m) { on({"o1"}, {{"o1", Health::offline}})(m); m.setSyncPaused(true); },
             "Syncing paused", {}},
            {"offline beats unpaid", on({"o1", "o2"}, {{"o1", Health::offline}, {"o2", Health::unpaid}}),
             "Offline \u2014 syncs when Vantrel is reachable", {}},
            {"unpaid names in scalar order", [on](DriveModel &m) {
                 // The organizations are handed over as beta, Alpha and the text names Alpha,
                 // beta: the names are sorted, not taken in list order.
                 on({"o1", "o2"}, {{"o1", Health::unpaid}, {"o2", Health::unpaid}})(m);
                 m.setOrganizations({{"o2", "beta"}, {"o1", "Alpha"}});
             },
             "Storage unpaid \u2014 uploads paused for Alpha, beta", {}},
            {"unavailable unknown organization", on({"o9"}, {{"o9", Health::unavailable}}), "Not available for an organization", {}},
            {"drive on, nothing moving", on({"o1"}), "Drive is on", "Drive is on"},
            {"three downloads", [on](DriveModel &m) { on({"o1"})(m); m.publishCounts(0, 3); }, "Drive is on",
             "Downloading 3 files" + ellipsis},
            {"uploads before downloads", [on](DriveModel &m) { on({"o1"})(m); m.publishCounts(1, 3); }, "Drive is on",
             "Uploading 1 file" + ellipsis},
            {"counts hidden behind another status", [on](DriveModel &m) { on({"o1"})(m); m.setSyncPaused(true); m.publishCounts(4, 0); },
             "Syncing paused", {}},
            {"nothing turned on", on({}), "No organization turned on", {}},
        };
        for (const Row &row : rows) {
            // A fresh model for each row, apart from the fixture's, so no state is carried from
            // one row to the next. The states are assigned directly and the server is not asked.
            DriveModel m;
            row.setup(m);
            // The message carries the row's name and the text actually shown; a bare comparison in
            // this loop would not say which row failed.
            QVERIFY2(m.statusText() == row.status, qPrintable(QString::fromUtf8(row.name) + ": " + m.statusText()));
            const QString menu = row.menu.isEmpty() ? row.status : row.menu;
            QVERIFY2(m.menuStatusLine() == menu, qPrintable(QString::fromUtf8(row.name) + ": " + m.menuStatusLine()));
        }
    }

    void changeNotices()
    {
        DriveModel m;
        QSignalSpy expired(&m, &DriveModel::signInExpiredChanged);
        m.markSignInExpired();
        QCOMPARE(expired.count(), 0); // no session: nothing changes
        m.setSession(sessionOf("u", "t"));
        m.markSignInExpired();
        m.markSignInExpired();
        QCOMPARE(expired.count(), 1);
        QVERIFY(m.signInExpired());

        // Every other assignment notifies, equal values included.
        QSignalSpy connected(&m, &DriveModel::connectedChanged);
        QSignalSpy status(&m, &DriveModel::statusChanged);
        m.setConnected({"o1"});
        m.setConnected({"o1"});
        QCOMPARE(connected.count(), 2);
        // A lower bound only, because other assignments may announce the status as well. The
        // connected set has one source here, so its count above is exact.
        QVERIFY(status.count() >= 2);

        // The counts only on a change.
        QSignalSpy up(&m, &DriveModel::uploadingFilesChanged);
        QSignalSpy down(&m, &DriveModel::downloadingFilesChanged);
        // Uploads go from 0 to 2 and then stay at 2, which makes one notice. Downloads stay at 0,
        // which makes none.
        m.publishCounts(2, 0);
        m.publishCounts(2, 0);
        QCOMPARE(up.count(), 1);
        QCOMPARE(down.count(), 0);
    }

    void launchReadsTheSessionThenLoadsAndPolls()
    {
        // Saved before start(), because start() takes its session from the store and not from the
        // test.
        saveTestSession(m_clock.now().addDays(1));
        int prompts = 0;
        model().start();
        // The hook set right after start() is in place before the first load can fire it.
        model().onNeedsSetup = [&prompts] { ++prompts; };
        // start() returns before the session is read. The rest happens once the event loop runs,
        // which is why a hook set on the line after start() still catches the first prompt.
        QVERIFY(!model().session());
        QTRY_VERIFY(model().isPolling());
        QCOMPARE(model().session()->accessToken, QStringLiteral("access-1"));
        QCOMPARE(model().organizations().size(), 2);
        QCOMPARE(prompts, 1);
        // A launch also goes through the metadata build check, and the stored build is its trace.
        QVERIFY(UserDefaults::standard().string("driveMetadataBuild"));
        tick();
        QCOMPARE(model().pollTicks(), 1);
    }

    void setUpPromptRule()
    {
        int prompts = 0;
        model().onNeedsSetup = [&prompts] { ++prompts; };
        QVERIFY(!model().shouldPromptSetup()); // no session
        signIn();
        runModel(model().loadOrganizations());
        QCOMPARE(model().organizations(), (QList<Organization>{{"o1", "Alpha"}, {"o2", "beta"}}));
        QCOMPARE(prompts, 1);
        runModel(model().loadOrganizations());
        QCOMPARE(prompts, 1); // once per launch from loads

        // A drive off in the system's settings: every turn-on asks again.
        addDomain("o2", "beta", false);
        // o2 is the drive that is off, yet turning on o1 is what asks: the rule looks at the
        // connected domains together, not just at the one being turned on. Turning o1 on again
        // asks once more, since the limit of one prompt applies to loads only.
        runModel(model().setOrganization("o1", "Alpha", true));
        QCOMPARE(model().status(), QStringLiteral("Alpha is now in the Finder sidebar under Locations."));
        QCOMPARE(model().connected(), (QSet<QString>{"o1", "o2"}));
        QCOMPARE(model().disabledInMacOS(), QSet<QString>{"o2"});
        QCOMPARE(prompts, 2);
        runModel(model().setOrganization("o1", "Alpha", true));
        QCOMPARE(prompts, 3);

        // A failed list keeps the previous one, says why and is recorded for set-up analytics.
        FakeClock::settle();
        // The queue also holds the other set-up events made so far, so only the sync errors are
        // picked out. Events are queued a little behind the operation that makes them, hence the
        // settling before each look.
        const auto syncErrors = [] {
            QStringList details;
            for (const auto &q : SetupEventUploader::shared().queue())
                if (q.event == QLatin1String("sync_error"))
                    details << q.detailsJSON;
            return details;
        };
        QCOMPARE(syncErrors(), QStringList());
        m_rolesAnswer = StubResponse::json(401, QJsonObject{{"message", "JWT expired"}});
        // The load itself ends normally: the 401 turns into text in orgsError(), and the two
        // organizations from before are still listed.
        runModel(model().loadOrganizations());
        QCOMPARE(model().orgsError(), std::optional<QString>(QStringLiteral("Your sign-in expired. Sign in again inside Vantrel Tavisk.")));
        QCOMPARE(model().organizations().size(), 2);
        FakeClock::settle();
        QCOMPARE(syncErrors(), QStringList{QStringLiteral(R"({"where":"organizations"})")});
    }

    void healthFromMembership()
    {
        signIn();
        // Five organizations for five outcomes. o1 has no entry and is active; o3 is refused with
        // 401 and counts as signed out; o4 is not a member and counts as unavailable.
        for (const QString id : {"o1", "o2", "o3", "o4", "o5"})
            addDomain(id, id.toUpper());
        // The status is compared with its case: "Active" is not "active", so o2 counts as unpaid.
        m_whoami.insert("o2", StubResponse::json(200, QJsonObject{{"status", "Active"}}));
        m_whoami.insert("o3", StubResponse::json(401, QJsonObject{{"error", "not_signed_in"}}));
        m_whoami.insert("o4", StubResponse::json(403, QJsonObject{{"error", "not_member"}}));
        m_whoami.insert("o5", StubResponse::json(409, QJsonObject{{"error", "something_else"}}));
        runModel(model().refreshDomains());
        // Plants an earlier value for o5. Its 409 carries a code that says nothing about
        // membership, so the check must leave the organization as it was: offline before, offline
        // after.
        model().setHealth({{"o5", Health::offline}});
        runModel(model().refreshHealth());
        const QHash<QString, Health> expected{{"o1", Health::ok}, {"o2", Health::unpaid}, {"o3", Health::signedOut},
                                              {"o4", Health::unavailable}, {"o5", Health::offline}};
        QCOMPARE(model().health(), expected);
        QCOMPARE(managerCalls(fp::ManagerCall::signalErrorResolved), 0);

        // Every trouble over: both codes to every domain, once.
        m_whoami.clear();
        // Without this the next check could be answered from the cache with the old troubles,
        // whatever the server now says.
        WhoamiCache::shared().clearForTesting();
        runModel(model().refreshHealth());
        QCOMPARE(model().health().value("o5"), Health::ok);
        // o1 was never in trouble and is told all the same: the signal goes out when the last
        // trouble ends, and to the healthy domains too.
        for (const QString id : {"o1", "o5"}) {
            QCOMPARE(managerCalls(fp::ManagerCall::signalErrorResolved, id, -1000), 1);
            QCOMPARE(managerCalls(fp::ManagerCall::signalErrorResolved, id, -1004), 1);
        }
        // Taken as a baseline: o6 below goes from unknown to ok, which ends no trouble, so the
        // count must not rise.
        const int resolved = managerCalls(fp::ManagerCall::signalErrorResolved);
        // A new connected organization whose check fails otherwise starts as ok.
        addDomain("o6", "O6");
        m_whoami.insert("o6", StubResponse::json(409, QJsonObject{{"error", "something_else"}}));
        runModel(model().refreshDomains());
        runModel(model().refreshHealth());
        QCOMPARE(model().health().value("o6"), Health::ok);
        QCOMPARE(managerCalls(fp::ManagerCall::signalErrorResolved), resolved);
    }

    void turningOnFails()
    {
        signIn();
        QList<QSet<QString>> marked; // unavailableOrgs at each change
        // Keeps a copy of the set at each notice. The final state alone could not show that an
        // organization was marked and then cleared.
        connect(m_model, &DriveModel::unavailableOrgsChanged, this, [this, &marked] { marked.append(model().unavailableOrgs()); });
        // Two separate refusals: list_folder stops the turn-on, and whoami answers the probe made
        // by the reload that follows. The second half of this test lifts only the whoami one.
        m_listFolder = StubResponse::json(403, QJsonObject{{"error", "rollout_off"}});
        m_whoami.insert("o1", StubResponse::json(403, QJsonObject{{"error", "rollout_off"}}));
        runModel(model().setOrganization("o1", "Alpha", true));
        QCOMPARE(model().status(), SyncAPIError::message("rollout_off"));
        QVERIFY(model().connected().isEmpty());
        // The folder is asked for before a domain is added, so a refused turn-on leaves nothing in
        // Finder to take back.
        QCOMPARE(managerCalls(fp::ManagerCall::addDomain), 0);
        // Marked by the failure itself, then kept by the reload's fresh probes.
        QCOMPARE(marked, (QList<QSet<QString>>{{"o1"}, {"o1"}}));
        QVERIFY(model().hasAvailableOrganization()); // o2 is still there

        // Available again by the time of the reload: marked, then cleared by the rebuilt set.
        marked.clear();
        // Now whoami answers active while list_folder still refuses. The turn-on fails with the
        // same text, but the reload finds the organization available and drops the mark.
        m_whoami.remove("o1");
        runModel(model().setOrganization("o1", "Alpha", true));
        QCOMPARE(marked, (QList<QSet<QString>>{{"o1"}, {}}));
        QCOMPARE(model().status(), SyncAPIError::message("rollout_off"));
    }

    void turningOffAndPreservedFolders()
    {
        signIn();
        addDomain("o1", "Alpha");
        addDomain("o2", "beta");
        const QString kept = m_dir->filePath("kept");
        QVERIFY(QDir().mkpath(kept));
        // Only o2 leaves a folder behind. It is empty at first, so the same provider serves both
        // the case with nothing kept and the one with a kept file.
        m_system->setPreservedFilesProvider([kept](const fp::Domain &d, auto done) {
            done(d.identifier() == QLatin1String("o2") ? std::optional<QUrl>(QUrl::fromLocalFile(kept)) : std::nullopt);
        });
        runModel(model().refreshDomains());

        // With unsent files the removal waits for the user.
        auto up = fp::Manager::forDomain(fp::Domain("o2", "beta"))->globalProgress(fp::ProgressKind::uploading);
        // 3 files in all and 0 done make 3 unsent, the number that the question must show.
        up->setFileTotalCount(3);
        up->setFileCompletedCount(0);
        runModel(model().setOrganization("o2", "beta", false));
        QVERIFY(model().pendingRemoval());
        QCOMPARE(model().pendingRemoval()->unsentFiles, 3);
        QCOMPARE(model().pendingRemoval()->org->id, QStringLiteral("o2"));
        QCOMPARE(managerCalls(fp::ManagerCall::removeDomain), 0);

        // Confirmed with an empty kept folder: nothing listed.
        runModel(model().confirmPendingRemoval());
        QVERIFY(!model().pendingRemoval());
        QCOMPARE(model().status(), QStringLiteral("beta removed from Finder. Every file had finished uploading to Vantrel."));
        QVERIFY(model().preservedFolders().isEmpty());
        QCOMPARE(model().connected(), QSet<QString>{"o1"});

        // A folder holding files is listed, once however often it comes back.
        QFile f(kept + "/draft.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // The removal takes the domain away, so it is added anew for the second round.
        // removeOrganization() is the step behind the question and removes without asking. Both
        // rounds give back the same folder, and the list must still hold it once.
        for (int i = 0; i < 2; ++i) {
            addDomain("o2", "beta");
            runModel(model().removeOrganization("o2", "beta"));
            QCOMPARE(model().status(), QStringLiteral("beta removed from Finder. Files that had not finished uploading were kept on this Mac (see below)."));
        }
        QCOMPARE(model().preservedFolders(), QList<QUrl>{QUrl::fromLocalFile(kept)});

        // Nothing unsent: removed at once, with the plain mode never used.
        runModel(model().setOrganization("o1", "Alpha", false));
        QCOMPARE(model().status(), QStringLiteral("Alpha removed from Finder. Every file had finished uploading to Vantrel."));
        QVERIFY(model().connected().isEmpty());
        for (const auto &c : m_system->calls())
            if (c.kind == fp::ManagerCall::removeDomain)
                QCOMPARE(c.mode, 1);
    }

    void signOutAsksThenRemovesEverything()
    {
        signIn();
        addDomain("o1", "Alpha");
        addDomain("o2", "beta");
        runModel(model().loadOrganizations());
        auto up = fp::Manager::forDomain(fp::Domain("o1", "Alpha"))->globalProgress(fp::ProgressKind::uploading);
        // Only the total is set. The completed count is still 0, so 2 files are unsent.
        up->setFileTotalCount(2);
        runModel(model().signOut());
        QVERIFY(model().pendingRemoval());
        // A pending removal with no organization stands for the sign-out as a whole. Until it is
        // confirmed, the session and both domains stay in place.
        QVERIFY(!model().pendingRemoval()->org);
        QCOMPARE(model().pendingRemoval()->unsentFiles, 2);
        QVERIFY(model().session());
        QCOMPARE(m_system->domains().size(), 2);

        const QString kept = m_dir->filePath("kept");
        // A subfolder alone is enough for the kept folder to count as not empty, unlike the bare
        // one in the test before.
        QVERIFY(QDir().mkpath(kept + "/Alpha"));
        // Both domains give back the same folder, so the list at the end must hold it once and not
        // twice.
        m_system->setPreservedFilesProvider([kept](const fp::Domain &, auto done) { done(QUrl::fromLocalFile(kept)); });
        runModel(model().confirmPendingRemoval());
        QVERIFY(m_system->domains().isEmpty());
        QVERIFY(!model().session());
        QVERIFY(!QFile::exists(m_container->file("session.json")));
        QVERIFY(model().organizations().isEmpty() && model().connected().isEmpty() && model().health().isEmpty());
        QCOMPARE(model().status(), QStringLiteral("Signed out. Files that had not finished uploading were kept on this Mac (see below)."));
        QCOMPARE(model().preservedFolders(), QList<QUrl>{QUrl::fromLocalFile(kept)});
        QCOMPARE(model().statusText(), QStringLiteral("Sign in to turn on the drive"));
    }

    void signOutEdgeCases()
    {
        // No domains at all: the session goes, the status is empty.
        signIn();
        // An earlier text, so that the empty status at the end shows that the sign-out cleared it.
        model().setStatus("before");
        runModel(model().signOut());
        QVERIFY(!model().session());
        QCOMPARE(model().status(), QString());

        // A domain that cannot be removed is named; the sign-out completes.
        signIn();
        addDomain("o1", "Alpha");
        // The system never had a domain "gone", so removing it fails. Calling this step directly
        // skips the question and lets the test name a domain that a listing would not return. o1
        // is removed without mention; only the failed one is named.
        runModel(model().removeAllDomains({fp::Domain("o1", "Alpha"), fp::Domain("gone", "Gone Org")}));
        QCOMPARE(model().status(),
                 QStringLiteral("Signed out, but Gone Org could not be removed from Finder. Its files are still on this Mac."));
        QVERIFY(!model().session());
        QVERIFY(!QFile::exists(m_container->file("session.json")));
    }

    // A sign-out while an organization load or a turn-on waits for the server: the late answer
    // must not bring back organizations, health or a drive.
    void signOutDuringAWaitWins()
    {
        signIn();
        m_streamRoles = true;
        auto load = runToEndLater(model().loadOrganizations());
        QVERIFY(m_stub->waitForRequests(1));
        // The sign-out must fall between the question and its answer. The request has arrived at
        // this point and its body is still held.
        QTRY_COMPARE(rolesRequests(), 1);
        runModel(model().signOut());
        QVERIFY(!model().session());
        m_stub->sendBody();
        QTRY_VERIFY(load->done);
        QVERIFY(model().organizations().isEmpty());
        QVERIFY(model().health().isEmpty());
        QCOMPARE(model().statusText(), QStringLiteral("Sign in to turn on the drive"));

        signIn();
        // Only list_folder is held in this round. The turn-on is past its start and would add the
        // domain as its next step.
        m_streamRoles = false;
        m_streamListFolder = true;
        m_stub->clear();
        auto turnOn = runToEndLater(model().setOrganization("o1", "Alpha", true));
        QTRY_COMPARE(actionCount("list_folder"), 1);
        runModel(model().signOut());
        m_stub->sendBody();
        QTRY_VERIFY(turnOn->done);
        // The folder answer was a good one, and still no domain is added: after the wait, the
        // turn-on has to see that its session is gone.
        QCOMPARE(managerCalls(fp::ManagerCall::addDomain), 0);
        QVERIFY(m_system->domains().isEmpty());

        // A sign-out while the health checks wait: the map stays empty.
        signIn();
        addDomain("o1", "Alpha");
        runModel(model().refreshDomains());
        m_streamListFolder = false;
        m_streamWhoami = true;
        // Clears the requests so far, so that the one whoami counted below is the one now being
        // held.
        m_stub->clear();
        auto health = runToEndLater(model().refreshHealth());
        QTRY_COMPARE(actionCount("whoami"), 1);
        runModel(model().signOut());
        m_stub->sendBody();
        QTRY_VERIFY(health->done);
        QVERIFY(model().health().isEmpty());
    }

    // An answer that comes back after the session changed hands belongs to the old session, and
    // a domain listing overtaken by a later one is stale: neither may change what the model shows.
    void lateAnswersChangeNothing_data()
    {
        // The part before the slash names the operation that is late, and the part after it says
        // how the session changes meanwhile. The test branches on both.
        QTest::addColumn<QString>("row");
        QTest::newRow("health: 401 for user-1 after user-2 was adopted") << "health/adopted";
        QTest::newRow("health: 401 for user-1 after a native sign-in") << "health/signedIn";
        QTest::newRow("availability: not_member for user-1 after a refresh to user-2") << "availability/refreshed";
        QTest::newRow("availability: not_member for user-1 after the page signed out") << "availability/webSignOut";
        QTest::newRow("organizations: 401 for the old token after the same user's new session was adopted")
            << "organizations/adopted";
        QTest::newRow("domains: the first of two listings answers last") << "domains/overlap";
    }
    void lateAnswersChangeNothing()
    {
        QFETCH(QString, row);
        const bool health = row.startsWith("health");
        if (health)
            addDomain("o1", "Alpha");
        // A first adoption with good answers gives the state to protect: two organizations, none
        // of them unavailable, and o1 ok where health is tested.
        runModel(model().adoptWebSession(sessionOf("user-1", "access-1")));
        QCOMPARE(model().organizations().size(), 2);
        QVERIFY(model().unavailableOrgs().isEmpty());
        if (health)
            QCOMPARE(model().health(), (QHash<QString, Health>{{"o1", Health::ok}}));

        // From now on user-1's token is refused (health) or not a member (availability); the
        // first such answer is held until the session has changed.
        WhoamiCache::shared().clearForTesting();
        bool held = false;
        // Only role and whoami requests that carry the token access-1 are refused. Those of a new
        // session fall through to the ordinary good answers, so a bad value in the model at the
        // end can have come only from the old session.
        m_answer = [&](const RecordedRequest &r) -> std::optional<StubResponse> {
            if (r.path == QLatin1String("/auth/v1/token"))
                return StubResponse::json(200, QJsonObject{{"access_token", "access-3"}, {"refresh_token", "refresh-3"},
                                                           {"expires_in", 3600}, {"user", QJsonObject{{"id", "user-3"}}}});
            const bool roles = r.path == QLatin1String("/rest/v1/user_roles");
            if ((!roles && r.json().toObject().value("action").toString() != QLatin1String("whoami"))
                || r.header("authorization") != "Bearer access-1")
                return std::nullopt;
            StubResponse answer = roles    ? StubResponse::json(401, QJsonObject{{"message", "JWT expired"}})
                                  : health ? StubResponse::json(401, QJsonObject{{"error", "not_signed_in"}})
                                           : StubResponse::json(403, QJsonObject{{"error", "not_member"}});
            // Only the first refusal is held back; later ones with the old token are sent whole. A
            // single sendBody() is then enough to let the late operation finish.
            if (held)
                return answer;
            held = true;
            return answer.asStream();
        };

        if (row == QLatin1String("domains/overlap")) {
            addDomain("o1", "Alpha");
            // The first listing is asked with o1 alone, the second with o1 and o2. The second is
            // released first and sets both. When the first comes after it with only o1, taking it
            // would drop o2 from the connected and the watched domains.
            m_listings->hold = true;
            auto first = runToEndLater(model().refreshDomains());
            addDomain("o2", "beta");
            auto second = runToEndLater(model().refreshDomains());
            // Both listings must have been asked before one is released, or the order of the
            // answers would not be the one under test.
            QTRY_COMPARE(m_listings->held.size(), std::size_t(2));
            m_listings->release(1);
            QTRY_VERIFY(second->done);
            QCOMPARE(model().connected(), (QSet<QString>{"o1", "o2"}));
            m_listings->release(0);
            QTRY_VERIFY(first->done);
            QCOMPARE(model().connected(), (QSet<QString>{"o1", "o2"}));
            QCOMPARE(model().watchedDomains(), (QSet<QString>{"o1", "o2"}));
            return;
        }

        const bool organizations = row.startsWith("organizations");
        auto late = health          ? runToEndLater(model().refreshHealth())
                    : organizations ? runToEndLater(model().loadOrganizations())
                                    : runToEndLater(model().checkAvailability());
        // The change of session has to wait until the refusal is on its way, or the late operation
        // might start under the new session and nothing would be tested.
        QTRY_VERIFY(held);
        // The user stays the same here and only the token changes, so comparing user ids would not
        // be enough to tell that the answer is out of date.
        if (organizations)
            runModel(model().adoptWebSession(sessionOf("user-1", "access-2")));
        else if (row == QLatin1String("health/adopted"))
            runModel(model().adoptWebSession(sessionOf("user-2", "access-2")));
        else if (row == QLatin1String("health/signedIn"))
            runModel(model().signIn("someone@example.com", "secret"));
        else if (row == QLatin1String("availability/refreshed"))
            model().sessionRefreshed(sessionOf("user-2", "access-2"));
        else
            runModel(model().adoptWebSession(std::nullopt));
        m_stub->sendBody();
        QTRY_VERIFY(late->done);
        if (health) {
            // Had the 401 been taken over, o1 would be signed out and the status line would ask
            // for a new sign-in.
            QCOMPARE(model().health(), (QHash<QString, Health>{{"o1", Health::ok}}));
            QCOMPARE(model().statusText(), QStringLiteral("Drive is on"));
        } else if (organizations) {
            QCOMPARE(model().orgsError(), std::nullopt);
            QCOMPARE(model().organizations().size(), 2);
        } else {
            QVERIFY2(model().unavailableOrgs().isEmpty(), qPrintable(model().unavailableOrgs().values().join(',')));
        }
    }

    // Queued sync errors go up on the 300-second timer that start() sets, and not before.
    void syncErrorsAreUploadedEveryFiveMinutes()
    {
        saveTestSession(m_clock.now().addDays(1));
        model().start();
        QTRY_VERIFY(model().isPolling());
        // Collects the codes from all "track" calls so far, so the lists below grow and are not
        // replaced. Set-up analytics sends events named sync_error too, with details such as
        // {"where":"organizations"}; the test for "code" leaves those out.
        const auto uploaded = [this] {
            QStringList codes;
            for (const auto &r : m_stub->requests()) {
                const QJsonObject body = r.json().toObject();
                if (body.value("action").toString() != QLatin1String("track"))
                    continue;
                for (const QJsonValue &e : body.value("events").toArray())
                    if (e.toObject().value("event").toString() == QLatin1String("sync_error")
                        && e.toObject().value("details").toObject().contains("code"))
                        codes << e.toObject().value("details").toObject().value("code").toString();
            }
            return codes;
        };
        SyncErrorReporter::recordBlocking("o1", "first_failure", "list_folder", 500);
        // Nine ticks of 30 s make 270 s, still short of the timer. The tenth brings it to 300 s.
        for (int i = 1; i < 10; ++i)
            tick();
        QCOMPARE(uploaded(), QStringList());
        tick(); // 300 s after start()
        QTRY_COMPARE(uploaded(), QStringList{"first_failure"});
        // The queue is emptied only after the upload has been answered, a moment after the server
        // has seen the request, so this waits as well.
        QTRY_VERIFY(SyncErrorReporter::load().queue.isEmpty());

        // A second round, to show that the timer repeats: nothing new goes up until 600 s, and the
        // first error is not sent again.
        SyncErrorReporter::recordBlocking("o1", "second_failure", "list_folder", 500);
        for (int i = 1; i < 10; ++i)
            tick();
        QCOMPARE(uploaded(), QStringList{"first_failure"});
        tick();
        QTRY_COMPARE(uploaded(), (QStringList{"first_failure", "second_failure"}));
    }

    // Every new session that ends an expiry (or is the first) tells the extension that the
    // authentication and reachability errors are resolved, before the organizations reload.
    void errorsResolvedBeforeTheReload_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("expected"); // resolutions and the list load, in order
        const QStringList resolvedThenLoaded{"resolved o1 -1000", "resolved o1 -1004", "organizations"};
        QTest::newRow("adopted, nobody signed in before") << "adopt/none" << resolvedThenLoaded;
        QTest::newRow("adopted, another user while expired") << "adopt/expired" << resolvedThenLoaded;
        // The organizations are already loaded and the user is the same, so the errors are
        // resolved but no list is loaded. With nothing wrong, as in the row after it, neither
        // happens.
        QTest::newRow("adopted, same user signed out at the server")
            << "adopt/signedOut" << QStringList{"resolved o1 -1000", "resolved o1 -1004"};
        QTest::newRow("adopted, same user, nothing wrong") << "adopt/fine" << QStringList{};
        QTest::newRow("native sign-in while expired") << "signIn/expired" << resolvedThenLoaded;
    }
    void errorsResolvedBeforeTheReload()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, expected);
        addDomain("o1", "Alpha");
        // In the rows other than the first, user-1 is signed in beforehand and has the
        // organizations loaded, so what follows is caused by the second session alone.
        if (how != QLatin1String("adopt/none")) {
            runModel(model().adoptWebSession(sessionOf("user-1", "access-1")));
            QCOMPARE(model().organizations().size(), 2);
        }
        if (how.endsWith("/expired"))
            model().markSignInExpired();
        if (how == QLatin1String("adopt/signedOut"))
            model().setHealth({{"o1", Health::signedOut}});

        // The domain system and the stub server write into this one list, which makes the order
        // between the two visible. Both recorders are set only now, so that the preparation above
        // leaves nothing in it.
        QStringList happened;
        connect(m_system.get(), &fp::InProcessSystem::errorResolved, this,
                [&happened](const QString &id, const QString &, int code) { happened << QStringLiteral("resolved %1 %2").arg(id).arg(code); });
        m_answer = [&happened](const RecordedRequest &r) -> std::optional<StubResponse> {
            if (r.path == QLatin1String("/rest/v1/user_roles"))
                happened << QStringLiteral("organizations");
            if (r.path == QLatin1String("/auth/v1/token"))
                return StubResponse::json(200, QJsonObject{{"access_token", "access-3"}, {"refresh_token", "refresh-3"},
                                                           {"expires_in", 3600}, {"user", QJsonObject{{"id", "user-3"}}}});
            return std::nullopt;
        };
        if (how == QLatin1String("signIn/expired"))
            runModel(model().signIn("someone@example.com", "secret"));
        else if (how == QLatin1String("adopt/expired"))
            runModel(model().adoptWebSession(sessionOf("user-2", "access-2")));
        else
            runModel(model().adoptWebSession(sessionOf("user-1", "access-9")));
        QCOMPARE(happened, expected);
        QVERIFY(!model().signInExpired());
        QVERIFY(model().session());
        // The recorder writes to a list local to this slot, and cleanup() still works with the
        // system, so the connection ends here.
        disconnect(m_system.get(), &fp::InProcessSystem::errorResolved, this, nullptr);
    }

    void adoptingAndRefreshingSessions()
    {
        // Same user, new token, organizations loaded: saved and replaced, nothing reloaded.
        signIn();
        runModel(model().loadOrganizations());
        const int loads = rolesRequests();
        // The stored session is replaced as a whole: its source is "web" from here on, although it
        // began as a native one.
        runModel(model().adoptWebSession(sessionOf("user-1", "access-2")));
        QCOMPARE(model().session()->accessToken, QStringLiteral("access-2"));
        QCOMPARE(SessionStore::shared().loadSession()->source, std::optional<QString>(QStringLiteral("web")));
        QCOMPARE(rolesRequests(), loads);
        // Another user: reloaded.
        runModel(model().adoptWebSession(sessionOf("user-2", "access-3")));
        // The rise is exactly one: the new token for the same user loaded nothing, and the other
        // user loaded the list once.
        QCOMPARE(rolesRequests(), loads + 1);

        // The page signed out: a web session is dropped, the domains stay.
        addDomain("o1", "Alpha");
        runModel(model().refreshDomains());
        runModel(model().adoptWebSession(std::nullopt));
        QVERIFY(!model().session());
        QVERIFY(!QFile::exists(m_container->file("session.json")));
        // The domains are still connected, so the text speaks of a paused drive. With none it
        // would be "Sign in to turn on the drive".
        QCOMPARE(model().statusText(), QStringLiteral("Drive paused \u2014 sign in again"));
        // A native session is not the page's to end.
        signIn();
        runModel(model().adoptWebSession(std::nullopt));
        QVERIFY(model().session());

        // A refresh while not expired changes only the session; while expired it resolves.
        m_system->clearCalls();
        model().sessionRefreshed(sessionOf("user-1", "access-4"));
        // Checking for nothing needs this: the signals go out behind the call, and an early look
        // would find 0 even if some were on their way.
        FakeClock::settle();
        QCOMPARE(managerCalls(fp::ManagerCall::signalErrorResolved), 0);
        model().markSignInExpired();
        model().sessionRefreshed(sessionOf("user-1", "access-5"));
        QVERIFY(!model().signInExpired());
        // One connected domain times the two codes, -1000 and -1004, makes 2.
        QTRY_COMPARE(managerCalls(fp::ManagerCall::signalErrorResolved), 2);
    }

    // No join is answered here, so realtime never goes live and the poll carries the whole load: a
    // refresh every 4 ticks, or 2 minutes, and a cursor check every 30, or 15 minutes. The 60
    // ticks cover two cursor checks.
    void pollWithoutLiveRealtime()
    {
        signIn();
        addDomain("o1", "Alpha");
        runModel(model().refreshDomains());
        model().startPoller();
        QList<qint64> refreshes, checks;
        for (int i = 1; i <= 60; ++i) {
            // The counts are taken before the tick and compared after it, so a tick is noted when
            // it signalled at all, however many signals it made.
            const int signalled = managerCalls(fp::ManagerCall::signalEnumerator, "o1");
            const int cursors = actionCount("cursor");
            tick();
            if (managerCalls(fp::ManagerCall::signalEnumerator, "o1") > signalled)
                refreshes << i;
            if (actionCount("cursor") > cursors)
                checks << i;
        }
        QList<qint64> every4;
        for (int i = 4; i <= 60; i += 4)
            every4 << i;
        QCOMPARE(refreshes, every4);
        QCOMPARE(checks, (QList<qint64>{30, 60}));
    }

    void pollWithLiveRealtimeAndAMissedChange()
    {
        signIn();
        addDomain("o1", "Alpha");
        runModel(model().refreshDomains());
        runModel(model().refreshHealth());
        QTRY_COMPARE(m_channels->count(), 1);
        // joinAll() answers only channels that have sent their join, so the frame has to be there
        // first.
        QTRY_VERIFY(!m_channels->last().sent.isEmpty());
        joinAll();
        model().startPoller();
        QList<qint64> refreshes;
        const auto run = [&](int from, int to) {
            for (int i = from; i <= to; ++i) {
                const int signalled = managerCalls(fp::ManagerCall::signalEnumerator, "o1");
                tick();
                if (managerCalls(fp::ManagerCall::signalEnumerator, "o1") > signalled)
                    refreshes << i;
            }
        };
        // With live realtime the refreshes at 4, 8 and so on fall away and only the one at 30 is
        // left. The cursor check at 30 is the first, so it has nothing to compare with and just
        // records "1:1".
        run(1, 30);
        QCOMPARE(refreshes, QList<qint64>{30});
        QCOMPARE(model().cursorChecks().value("o1").cursor, QStringLiteral("1:1"));

        // The cursor moves with no broadcast: at 60 the socket is replaced and marked stale.
        m_cursor.insert("o1", QStringLiteral("1:7"));
        run(31, 60);
        QCOMPARE(refreshes, (QList<qint64>{30, 60}));
        QCOMPARE(m_channels->count(), 2);
        QVERIFY(m_channels->made[0]->cancelled);
        QVERIFY(model().nudges().stale.contains("o1"));
        QVERIFY(!model().nudges().isLive());
        // Until the new socket hears a broadcast, every fourth tick refreshes.
        run(61, 64);
        // Ticks are counted on from the start of the poll, so the next refresh is at 64, the next
        // multiple of 4, and not four ticks after the socket was replaced.
        QCOMPARE(refreshes.last(), 64);
        QTRY_VERIFY(!m_channels->last().sent.isEmpty());
        // Joining alone does not clear the stale mark; it takes a broadcast. This one names the
        // device's own id, so it shows that the socket hears without being a change to fetch.
        m_channels->last().replyToJoin();
        m_channels->last().broadcast(QJsonObject{{"device_id", "this-device"}});
        QTRY_VERIFY(model().nudges().isLive());
        run(65, 68);
        // Tick 68 would have refreshed if the socket still counted as stale. That 64 is still the
        // last one shows that the slow rhythm is back.
        QCOMPARE(refreshes.last(), 64);

        // A moved cursor with a broadcast since the last check only updates the record.
        m_cursor.insert("o1", QStringLiteral("1:9"));
        run(69, 90);
        QCOMPARE(m_channels->count(), 2);
        QCOMPARE(model().cursorChecks().value("o1").cursor, QStringLiteral("1:9"));
        QCOMPARE(model().cursorChecks().value("o1").at, m_clock.now());
    }

    void cursorRecordsFollowConnected()
    {
        signIn();
        addDomain("o1", "Alpha");
        addDomain("o2", "beta");
        runModel(model().refreshDomains());
        model().updateNudges();
        runModel(model().checkCursors());
        QCOMPARE(model().cursorChecks().keys().size(), 2);
        bool removed = false;
        // Taken out of the system behind the model's back. The id alone picks the domain, so the
        // name may stay empty.
        m_system->removeDomain(fp::Domain("o2", {}), fp::RemoveDomainMode::removeAll, [&](auto, auto) { removed = true; });
        QVERIFY(removed);
        runModel(model().refreshDomains());
        // The record of o2 must be gone after this round. Left behind, it would be compared with a
        // fresh cursor if o2 were turned on again later.
        runModel(model().checkCursors());
        QCOMPARE(model().cursorChecks().keys(), QList<QString>{"o1"});
    }

    void nudgesPauseAndResume()
    {
        addDomain("o1", "Alpha");
        // The domain exists, but with nobody signed in a nudge must not reach it.
        runModel(model().nudge("o1"));
        QCOMPARE(managerCalls(fp::ManagerCall::signalEnumerator), 0); // no session
        signIn();
        runModel(model().refreshDomains());
        runModel(model().nudge("o1"));
        QCOMPARE(managerCalls(fp::ManagerCall::signalEnumerator, "o1"), 1);

        model().startPoller();
        QTRY_COMPARE(m_channels->count(), 1);
        // Pausing stops the poll, closes the sockets and turns nudges away, which is why the count
        // of signals below stays at 1.
        model().toggleSyncPaused();
        QVERIFY(model().syncPaused());
        QVERIFY(!model().isPolling());
        QVERIFY(model().nudges().sockets.empty());
        // The socket had sent its join; pausing closed it.
        QVERIFY(!m_channels->last().sent.isEmpty());
        QVERIFY(m_channels->last().cancelled);
        runModel(model().nudge("o1"));
        QCOMPARE(managerCalls(fp::ManagerCall::signalEnumerator, "o1"), 1);
        QCOMPARE(model().statusText(), QStringLiteral("Syncing paused"));

        // Starts the count afresh, so the signals below are those of the resume alone.
        m_system->clearCalls();
        model().toggleSyncPaused();
        QVERIFY(model().isPolling());
        QCOMPARE(model().nudges().sockets.size(), std::size_t(1));
        // Resume: both errors resolved, then one full refresh, without a tick.
        QTRY_COMPARE(managerCalls(fp::ManagerCall::signalEnumerator, "o1"), 1);
        QCOMPARE(managerCalls(fp::ManagerCall::signalErrorResolved, "o1", -1000), 1);
        QCOMPARE(managerCalls(fp::ManagerCall::signalErrorResolved, "o1", -1004), 1);
        // The refresh came from the resume itself. The clock has not moved, so no tick can have
        // made it.
        QCOMPARE(model().pollTicks(), 0);
        tick();
        QCOMPARE(model().pollTicks(), 1);
    }

    void progressCounts()
    {
        addDomain("o1", "Alpha");
        addDomain("o2", "beta");
        const auto progress = [](const QString &id, fp::ProgressKind kind) {
            return fp::Manager::forDomain(fp::Domain(id, {}))->globalProgress(kind);
        };
        auto up1 = progress("o1", fp::ProgressKind::uploading);
        up1->setFileTotalCount(5);
        // 5 less 7 is -2. If that went into the sum, the 3 files left for o2 would show as 1; held
        // at 0, the total is 3.
        up1->setFileCompletedCount(7); // more done than asked: counts as 0
        auto up2 = progress("o2", fp::ProgressKind::uploading);
        up2->setFileTotalCount(4);
        up2->setFileCompletedCount(1);
        auto down2 = progress("o2", fp::ProgressKind::downloading);
        down2->setFileTotalCount(12);
        runModel(model().refreshDomains());
        QTRY_COMPARE(model().uploadingFiles(), 3);
        QTRY_COMPARE(model().downloadingFiles(), 12);
        QCOMPARE(model().watchedDomains(), (QSet<QString>{"o1", "o2"}));

        // A change from another thread reaches the model on its own.
        std::thread([up2] {
            up2->setFileCompletedCount(3);
            up2->setCompletedUnitCount(1);
        }).join();
        QTRY_COMPARE(model().uploadingFiles(), 1);

        // The same domains again: no new observation, no republishing.
        QSignalSpy up(m_model, &DriveModel::uploadingFilesChanged);
        QSignalSpy down(m_model, &DriveModel::downloadingFilesChanged);
        runModel(model().refreshDomains());
        FakeClock::settle();
        QCOMPARE(up.count() + down.count(), 0);
        down2->setFileCompletedCount(12);
        down2->setCompletedUnitCount(1);
        QTRY_COMPARE(model().downloadingFiles(), 0);
        // With both counts at 0 the menu line falls back to the status text.
        QCOMPARE(model().menuStatusLine(), model().statusText());
    }

    void metadataBuildReimportsOncePerBuild()
    {
        addDomain("o1", "Alpha");
        // With no build stored the items are re-imported once and the build is stored. The second
        // call finds it unchanged and leaves the domain alone.
        runModel(model().checkDriveMetadataBuild());
        QCOMPARE(managerCalls(fp::ManagerCall::reimportItems, "o1"), 1);
        QVERIFY(UserDefaults::standard().string("driveMetadataBuild"));
        runModel(model().checkDriveMetadataBuild());
        QCOMPARE(managerCalls(fp::ManagerCall::reimportItems, "o1"), 1);
        // A new build, and a re-import that fails: stored all the same.
        UserDefaults::standard().setString("driveMetadataBuild", "old");
        // The failure is set before the check, so the second re-import is counted but does not
        // succeed. Because the build is stored even then, the same build does not try again at the
        // next launch.
        m_system->setFailure(fp::ManagerCall::reimportItems, fp::Error(fp::ErrorCode::serverUnreachable));
        runModel(model().checkDriveMetadataBuild());
        QCOMPARE(managerCalls(fp::ManagerCall::reimportItems, "o1"), 2);
        QVERIFY(UserDefaults::standard().string("driveMetadataBuild") != QStringLiteral("old"));
    }

private:
    template<typename T>
    std::shared_ptr<Outcome<T>> runToEndLater(QCoro::Task<T> task)
    {
        // The result object is shared between the wrapped task and the test. The test watches its
        // done flag while the operation is still waiting, and the task fills it in when it ends,
        // with a value or an error.
        auto out = std::make_shared<Outcome<T>>();
        m_pending.push_back(std::make_shared<QCoro::Task<void>>(captureInto(std::move(task), out)));
        return out;
    }
    // Holds the started tasks as long as the fixture lives, including those whose result object
    // the test has already let go.
    std::vector<std::shared_ptr<QCoro::Task<void>>> m_pending;
};

VT_TEST_MAIN(TstDriveModel)
#include "tst_drive_model.moc"
