// The drive services against the development backend over TLS: realtime joins, heartbeats,
// broadcasts and the backend's faults (the sockets' time on a fake clock), the organization
// list of the demo user, and set-up events reaching "track".
#include "tests/devbackend/BackendHarness.h"
#include "tests/support/FakeClock.h"
#include "net/HttpClient.h"
#include "drive/OrganizationList.h"
#include "drive/RealtimeNudges.h"
#include "session/SessionStore.h"
#include "drive/SetupAnalytics.h"
#include "session/SharedConfig.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QLoggingCategory>

using namespace vt;
using namespace vt::test;

namespace {

const QString thisDevice = QStringLiteral("THIS-MAC-0001");
constexpr int budgetMs = 30000; // a loaded machine moves loopback TLS slowly; conditions end the wait

} // namespace

class TstDriveBackend : public QObject {
    Q_OBJECT

    std::unique_ptr<BackendHarness> m_h;
    std::unique_ptr<TempContainer> m_container;
    QByteArray m_token;
    QString m_org;
    QString m_harbor;

    // The sockets' own time; HTTP and the backend keep the real one.
    std::unique_ptr<FakeClock> m_clock;
    FixedRandom m_random{0.5};
    std::unique_ptr<RealtimeNudges> m_nudges;
    QStringList m_changes;
    int m_connections = 0;

    OrgSocket &socket() { return *m_nudges->sockets.at(m_org); }
    int joinedOnServer() { return m_h->control("realtime_state", {{"organization_id", m_org}}).value("joined").toInt(); }
    void changeFrom(const QByteArray &device)
    {
        static int n = 0;
        QCOMPARE(m_h->sync(m_token, "create_folder", m_org, {{"name", QStringLiteral("Nudge %1").arg(++n)}}, device).status, 200);
    }
    // The wait the reconnect loop asked of the clock after a connection ended.
    bool waitsForReconnect(Millis expected)
    {
        return QTest::qWaitFor([&] { return !socket().isJoined() && !m_clock->requestedDelays().empty()
                                            && m_clock->requestedDelays().back() == expected; }, budgetMs);
    }
    // The next connection starts after exactly `wait`, not a moment before, and joins.
    void reconnectsAfter(Millis wait)
    {
        QVERIFY(waitsForReconnect(wait));
        const int before = m_connections;
        m_clock->advance(wait - Millis(10));
        QCOMPARE(m_connections, before);
        m_clock->advance(Millis(10));
        QCOMPARE(m_connections, before + 1);
    }
    void joins()
    {
        QVERIFY(QTest::qWaitFor([&] { return socket().isJoined(); }, budgetMs));
        QTRY_COMPARE_WITH_TIMEOUT(joinedOnServer(), 1, budgetMs);
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("vt.devbackend.info=false"));
        m_h = std::make_unique<BackendHarness>();
        QVERIFY(m_h->start());
        // Read once per process: set before anything looks at the configuration.
        qputenv("VANTREL_API_BASE_URL", m_h->backend().apiBaseUrl().toString().toUtf8());
        qputenv("VANTREL_PUBLISHABLE_KEY", m_h->key());
        qputenv("VANTREL_CA_CERT", m_h->backend().caPath().toUtf8());
        QCOMPARE(apiBaseURL(), m_h->backend().apiBaseUrl());
        installExtraCACertificate(extraCACertificatePath());

        m_container = std::make_unique<TempContainer>();
        const Reply signedIn = m_h->token("password", {{"email", "demo@vantrel.test"}, {"password", BackendHarness::password()}});
        QCOMPARE(signedIn.status, 200);
        const QJsonObject s = signedIn.json();
        StoredSession session;
        session.accessToken = s.value("access_token").toString();
        session.refreshToken = s.value("refresh_token").toString();
        session.userId = s.value("user").toObject().value("id").toString();
        session.email = QStringLiteral("demo@vantrel.test");
        session.expiresAt = Clock::shared().now().addSecs(3000);
        SessionStore::shared().saveSession(session);
        m_token = session.accessToken.toUtf8();
        m_org = m_h->orgId(QStringLiteral("Northwind Studio"));
        m_harbor = m_h->orgId(QStringLiteral("Harbor Research"));
        QVERIFY(!m_org.isEmpty() && !m_harbor.isEmpty());
    }
    void cleanupTestCase()
    {
        m_container.reset();
        m_h.reset();
    }

    void init()
    {
        m_clock = std::make_unique<FakeClock>(QDateTime::currentDateTimeUtc());
        RealtimeEnvironment env;
        env.clock = m_clock.get();
        env.random = &m_random;
        env.deviceId = thisDevice;
        env.connect = [this](const QUrl &url) {
            ++m_connections;
            return WebSocketChannel::open(url);
        };
        m_nudges = std::make_unique<RealtimeNudges>(env);
        m_changes.clear();
        m_nudges->onChange = [this](const QString &id) { m_changes.append(id); };
        m_connections = 0;
        m_h->control("realtime", {{"withhold_heartbeats", false}, {"refuse_joins", false}});
    }
    void cleanup()
    {
        m_nudges.reset();
        QTRY_COMPARE_WITH_TIMEOUT(m_h->control("realtime_state").value("connections").toInt(), 0, budgetMs);
        m_clock.reset();
    }

    void joinsHeartbeatsAndNudgesForOtherDevices()
    {
        m_nudges->update({m_org}, false);
        joins();
        QVERIFY(m_nudges->isLive());

        // The heartbeat is answered: the answer counts as heard.
        m_clock->advance(Millis(25000));
        QVERIFY(QTest::qWaitFor([&] { return socket().lastHeard() == m_clock->now(); }, budgetMs));
        QCOMPARE(socket().ref(), 2);

        // Another device's change nudges once.
        changeFrom("OTHER-DEVICE");
        QTRY_COMPARE_WITH_TIMEOUT(m_changes, QStringList{m_org}, budgetMs);
        QCOMPARE(*socket().lastBroadcast(), m_clock->now());

        // This machine's own change clears the stale mark, and nudges nothing.
        m_clock->advance(Millis(10000));
        m_nudges->stale.insert(m_org);
        QVERIFY(!m_nudges->isLive());
        changeFrom(thisDevice.toUtf8());
        QVERIFY(QTest::qWaitFor([&] { return socket().lastBroadcast() == m_clock->now(); }, budgetMs));
        QVERIFY(m_nudges->stale.isEmpty());
        QVERIFY(m_nudges->isLive());
        m_clock->advance(Millis(10000));
        QCOMPARE(m_changes.size(), 1);

        // Another organization's changes are not this socket's.
        QCOMPARE(m_h->sync(m_token, "create_folder", m_harbor, {{"name", "Elsewhere"}}, "OTHER-DEVICE").status, 200);
        changeFrom("OTHER-DEVICE"); // ordered after the one above on the server
        QTRY_COMPARE_WITH_TIMEOUT(m_changes.size(), 2, budgetMs);
        m_clock->advance(Millis(10000));
        QCOMPARE(m_changes.size(), 2);
        QCOMPARE(m_connections, 1);
    }

    void threeQuickBroadcastsMakeTwoNudges()
    {
        m_nudges->update({m_org}, false);
        joins();
        const QDateTime start = m_clock->now();
        for (int i = 0; i < 3; ++i) {
            if (i)
                m_clock->advance(Millis(300));
            const QDateTime at = m_clock->now();
            changeFrom("OTHER-DEVICE");
            QVERIFY(QTest::qWaitFor([&] { return socket().lastBroadcast() == at; }, budgetMs));
            QTRY_COMPARE_WITH_TIMEOUT(m_changes.size(), 1, budgetMs); // the first at once
        }
        m_clock->advance(Millis(5000) - Millis(start.msecsTo(m_clock->now())) - Millis(1));
        QCOMPARE(m_changes.size(), 1);
        m_clock->advance(Millis(1));
        QCOMPARE(m_changes.size(), 2); // the other two, folded, 5 s after the first
        m_clock->advance(Millis(60000));
        QCOMPARE(m_changes.size(), 2);
    }

    void liveUntil55SecondsOfSilence()
    {
        m_h->control("realtime", {{"withhold_heartbeats", true}});
        m_nudges->update({m_org}, false);
        joins();
        const QDateTime heard = socket().lastHeard();
        m_clock->advance(Millis(54900) - Millis(heard.msecsTo(m_clock->now())));
        QVERIFY(m_nudges->isLive());
        QCOMPARE(socket().ref(), 3); // two heartbeats went unanswered
        m_clock->advance(Millis(100));
        QVERIFY(!m_nudges->isLive());
        QVERIFY(socket().isJoined()); // closed only at the next heartbeat time
        m_clock->advance(Millis(19999));
        QVERIFY(socket().isJoined());
        m_clock->advance(Millis(1)); // 75 s after the join: the connection ends
        reconnectsAfter(Millis(1500)); // it had been joined: 1 s + jitter
        m_h->control("realtime", {{"withhold_heartbeats", false}});
        joins();
        QVERIFY(m_nudges->isLive());
    }

    void serverFaultsEndTheConnectionAndBackOff()
    {
        m_nudges->update({m_org}, false);
        joins();

        // The server drops the socket.
        m_h->control("close_websockets", {{"organization_id", m_org}});
        reconnectsAfter(Millis(1500));
        joins();

        // "phx_error" on the channel.
        m_h->control("realtime", {{"send_error", m_org}});
        reconnectsAfter(Millis(1500));
        joins();

        // Refused joins count as failed connections in a row: 2, 4, 8 s, each + jitter.
        m_h->control("realtime", {{"refuse_joins", true}});
        m_h->control("close_websockets", {{"organization_id", m_org}});
        reconnectsAfter(Millis(1500));
        for (int wait : {2500, 4500, 8500})
            reconnectsAfter(Millis(wait));
        m_h->control("realtime", {{"refuse_joins", false}});
        reconnectsAfter(Millis(16500));
        joins();
        QVERIFY(m_nudges->isLive());
    }

    void organizationsOfTheDemoUser()
    {
        auto out = runToEnd(fetchOrganizations(), *m_clock);
        QVERIFY(out->done);
        QVERIFY(!out->error);
        QCOMPARE(*out->value, (QList<Organization>{{m_harbor, "Harbor Research"}, {m_org, "Northwind Studio"}}));
    }

    void setupEventsReachTrack()
    {
        // An undecodable queue file reads as empty; of 520 events while no organization is known,
        // the newest 500 stay; they go in calls of 50 once there is one.
        QFile garbage(*SetupEventUploader::queueFileURL());
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("\x00\xff not a queue", 16);
        garbage.close();
        SetupEventUploader &uploader = SetupEventUploader::shared();
        uploader.resetForTesting();
        uploader.setCandidateSource({});
        for (int i = 0; i < 520; ++i) {
            auto out = runToEnd(uploader.enqueue(QStringLiteral("setup_step_%1").arg(i), QStringLiteral(R"({"step":%1})").arg(i),
                                                 QStringLiteral("2026-12-01T10:00:00Z")),
                                *m_clock);
            QVERIFY(out->done);
        }
        QCOMPARE(uploader.queue().size(), 500);
        m_h->control("requests", {{"clear", true}});

        const QString harbor = m_harbor;
        uploader.setCandidateSource([harbor] { return UploadCandidates{{}, {{harbor, "Harbor Research"}}}; });
        auto out = runToEnd(uploader.flush(), *m_clock);
        uploader.setCandidateSource({});
        QVERIFY(out->done);
        QVERIFY(uploader.queue().isEmpty());

        const QJsonArray events = m_h->control("track_events", {{"organization_id", m_harbor}}).value("events").toArray();
        QCOMPARE(events.size(), 500);
        for (int i = 0; i < 500; ++i) {
            const QJsonObject e = events[i].toObject();
            const QJsonObject row = e.value("event").toObject();
            QCOMPARE(row.value("event").toString(), QStringLiteral("setup_step_%1").arg(i + 20));
            QCOMPARE(row.value("details").toObject(), (QJsonObject{{"step", i + 20}}));
            QCOMPARE(row.value("occurred_at").toString(), QStringLiteral("2026-12-01T10:00:00Z"));
            QCOMPARE(e.value("device_name").toString(), SyncAPI::localDeviceName());
        }
        int trackCalls = 0;
        for (const QJsonValue &r : m_h->control("requests").value("requests").toArray())
            trackCalls += r.toObject().value("key").toString() == QLatin1String("track");
        QCOMPARE(trackCalls, 10);
    }
};

VT_TEST_MAIN(TstDriveBackend)
#include "tst_drive_backend.moc"
