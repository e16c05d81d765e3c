// Realtime nudges on a fake clock and scripted connections: frames and refs, the reconnect
// back-off, heartbeats and the silence rule, the device rule and the 5 s nudge throttle.
#include "drive/RealtimeNudges.h"
#include "tests/app/drive/RealtimeTestSupport.h"
#include "session/SharedConfig.h"
#include "tests/support/TestMain.h"

#include <QTest>
#include <QUrlQuery>

using namespace vt;
using namespace vt::test;

namespace {

const QString org = QStringLiteral("org-a");
const QString myDevice = QStringLiteral("MY-DEVICE");
// What the fixed random source returns. It is added in seconds to each reconnect wait, so a 2 s
// wait ends after 2.25 s, a value that both milliseconds and doubles hold exactly.
constexpr double jitter = 0.25;

// The first frame of a fresh instance, hence number 1 in both ref and join_ref. It is compared as
// a whole object, so a key too many fails just like a missing one.
QJsonObject expectedJoin()
{
    const QJsonObject config{{"broadcast", QJsonObject{{"self", false}}},
                             {"presence", QJsonObject{{"key", QString()}}},
                             {"private", false}};
    return {{"topic", "realtime:org-files:org-a"}, {"event", "phx_join"}, {"payload", QJsonObject{{"config", config}}},
            {"ref", "1"}, {"join_ref", "1"}};
}

// Number 2 because the join took 1. It goes to the phoenix topic, not the organization's, and
// carries no join_ref.
QJsonObject expectedHeartbeat()
{
    return {{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", QJsonObject()}, {"ref", "2"}};
}

} // namespace

// Each test opens connections through update() or joined(), plays the server on a FakeChannel,
// moves the clock, and then reads what was sent, what was cancelled and which changes were
// reported. RealtimeNudges gets plain pointers to the clock and the random source, so both have to
// outlive it.
class TstRealtime : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<FixedRandom> m_random;
    std::unique_ptr<FakeChannels> m_channels;
    std::unique_ptr<RealtimeNudges> m_nudges;
    // The ids passed to onChange, in order and with repeats, so its size is the number of nudges
    // so far.
    QStringList m_changes;

    // The URL is given here and not taken from realtimeURL(), which keeps the socket tests apart
    // from the environment variables that connectionURL() depends on.
    RealtimeEnvironment env()
    {
        RealtimeEnvironment e;
        e.clock = m_clock.get();
        e.random = m_random.get();
        e.connect = m_channels->factory();
        e.url = QUrl(QStringLiteral("wss://realtime.test/realtime/v1/websocket"));
        e.deviceId = myDevice;
        return e;
    }

    // One organization's socket through update(), joined.
    FakeChannel &joined(const QString &id = org)
    {
        // update() only starts the work: the first settle() lets the connection open, so that
        // last() is the new channel, and the second lets the join reply be read. Without the
        // second, isJoined() could still be false when the caller looks.
        m_nudges->update({id}, false);
        FakeClock::settle();
        FakeChannel &c = m_channels->last();
        c.replyToJoin();
        FakeClock::settle();
        return c;
    }
    // at() throws for an id that has no socket, so this is for use after update() has created it.
    OrgSocket &socket(const QString &id = org) { return *m_nudges->sockets.at(id); }

    // Seconds from now until the next connection opens.
    double secondsToNextConnection()
    {
        // Settling first lets the loop notice a drop or a refusal and start its wait, before the
        // channels are counted.
        FakeClock::settle();
        const int before = m_channels->count();
        const QDateTime from = m_clock->now();
        // Goes from timer to timer, since heartbeats or waiting nudges may come due before the
        // reconnect. It stops at a new channel, or when no timer is left to advance to.
        while (m_channels->count() == before && m_clock->advanceToNext()) {
        }
        // Measured to the channel's own opening time. A drop at 12:00:00 with a connection opened
        // at 12:00:01.250 gives 1.25; -1 means that none came, which no expected wait can equal.
        return m_channels->count() == before ? -1 : double(from.msecsTo(m_channels->last().openedAt)) / 1000.0;
    }

private slots:
    void initTestCase()
    {
        // An http scheme, a port, a path with a slash at its end and a key containing +, / and =
        // are the parts that connectionURL() follows into the socket's address.
        qputenv("VANTREL_API_BASE_URL", "http://backend.test:8443/base/");
        qputenv("VANTREL_PUBLISHABLE_KEY", "sb_publishable_test+key/=");
    }

    void init()
    {
        // The order matters: the channels take the clock, and env() reads clock, random source and
        // channels, so the nudges come last.
        m_clock = std::make_unique<FakeClock>();
        m_random = std::make_unique<FixedRandom>(jitter);
        m_channels = std::make_unique<FakeChannels>(*m_clock);
        m_nudges = std::make_unique<RealtimeNudges>(env());
        m_changes.clear();
        m_nudges->onChange = [this](const QString &id) { m_changes.append(id); };
    }
    void cleanup()
    {
        // The nudges go first, and the loops they leave get a turn to finish while channels and
        // clock still exist; the other way round they could wake with a pointer to a destroyed
        // clock. The random source stays until the next init() replaces it, when nothing uses it
        // any more.
        m_nudges.reset();
        FakeClock::settle();
        m_channels.reset();
        m_clock.reset();
    }

    void connectionURL()
    {
        // Whatever the base's scheme, the socket speaks TLS; the key is a query item, percent-encoded.
        const QUrl url = realtimeURL();
        QCOMPARE(url.scheme(), QStringLiteral("wss"));
        QCOMPARE(url.host(), QStringLiteral("backend.test"));
        QCOMPARE(url.port(), 8443);
        // The base path is kept in front, and its closing slash does not turn into a double one.
        QCOMPARE(url.path(), QStringLiteral("/base/realtime/v1/websocket"));
        const QUrlQuery query(url);
        const auto items = query.queryItems(QUrl::FullyDecoded);
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0], qMakePair(QStringLiteral("apikey"), QStringLiteral("sb_publishable_test+key/=")));
        QCOMPARE(items[1], qMakePair(QStringLiteral("vsn"), QStringLiteral("1.0.0")));
    }

    void joinAndHeartbeatFramesCarryOneCounter()
    {
        FakeChannel &first = joined();
        QCOMPARE(first.url, QUrl(QStringLiteral("wss://realtime.test/realtime/v1/websocket")));
        const QJsonObject join = first.sentFrame(0);
        QCOMPARE(join, expectedJoin());
        QVERIFY(socket().isJoined());

        // One heartbeat interval after the join, which makes it the second frame on this
        // connection.
        m_clock->advance(Millis(25000));
        QCOMPARE(first.sent.size(), 2);
        QCOMPARE(first.sentFrame(1), expectedHeartbeat());

        // A reconnect's join takes the next number; the counter is never reset.
        first.drop();
        QCOMPARE(secondsToNextConnection(), 1 + jitter);
        QVERIFY(!socket().isJoined());
        // The join took 1 and the heartbeat 2, so the new join carries 3. Its join_ref moves along
        // with ref, because it names the join that the channel now belongs to.
        QCOMPARE(m_channels->last().sentFrame(0).value("ref").toString(), QStringLiteral("3"));
        QCOMPARE(m_channels->last().sentFrame(0).value("join_ref").toString(), QStringLiteral("3"));
        QVERIFY(first.cancelled);
    }

    void failedConnectionsBackOff()
    {
        // Refused joins in a row wait 2, 4, ... 32 s, then 60 s; a joined connection resets the count.
        m_nudges->update({org}, false);
        FakeClock::settle();
        // The nth failure waits 2 to the power of n seconds: five of them reach 32, and the sixth
        // would give 64 but is held at 60. The second 60 shows that the limit stays in force.
        for (double expected : {2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0}) {
            m_channels->last().replyToJoin(QStringLiteral("error"));
            QCOMPARE(secondsToNextConnection(), expected + jitter);
        }
        m_channels->last().replyToJoin();
        FakeClock::settle();
        m_channels->last().drop();
        // The join in between cleared the failures, so this is the shortest wait, 1 s. The drop
        // after it comes before any join and counts as the first failure again, hence 2 s.
        QCOMPARE(secondsToNextConnection(), 1 + jitter);
        m_channels->last().drop(); // never joined
        QCOMPARE(secondsToNextConnection(), 2 + jitter);
    }

    void everyWayOutEndsTheConnection_data()
    {
        // An empty frame stands for a drop by the server. The wait column leaves out the jitter: 1
        // s after a connection that had joined, 2 s after one that never did.
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("joinedFirst");
        QTest::addColumn<double>("wait");
        QTest::newRow("phx_error") << QByteArray(R"({"event":"phx_error","payload":{}})") << true << 1.0;
        QTest::newRow("phx_close") << QByteArray(R"({"event":"phx_close"})") << true << 1.0;
        QTest::newRow("server drops") << QByteArray() << true << 1.0;
        // The ref has to match the join's, which is 1 on a fresh instance. An error reply with
        // another number is ignored, as malformedFramesAreIgnored() shows with 99.
        QTest::newRow("join refused") << QByteArray(R"({"event":"phx_reply","ref":"1","payload":{"status":"error"}})") << false << 2.0;
        // A reply to the join that has no readable status counts as a refusal. The socket does not
        // go on waiting for a better one.
        QTest::newRow("join reply without status") << QByteArray(R"({"event":"phx_reply","ref":"1","payload":{}})") << false << 2.0;
        QTest::newRow("join reply status not text") << QByteArray(R"({"event":"phx_reply","ref":"1","payload":{"status":true}})") << false << 2.0;
        QTest::newRow("never answered, dropped") << QByteArray() << false << 2.0;
    }
    void everyWayOutEndsTheConnection()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, joinedFirst);
        QFETCH(double, wait);
        m_nudges->update({org}, false);
        FakeClock::settle();
        // Taken before the connection ends, since last() names another channel after the
        // reconnect. For the same reason the state is checked before secondsToNextConnection(),
        // which opens that next one.
        FakeChannel &c = m_channels->last();
        if (joinedFirst)
            c.replyToJoin();
        if (frame.isEmpty())
            c.drop();
        else
            c.pushRaw(frame);
        FakeClock::settle();
        QVERIFY(c.cancelled);
        QVERIFY(!socket().isJoined());
        QVERIFY(!m_nudges->isLive());
        QCOMPARE(secondsToNextConnection(), wait + jitter);
    }

    // Silence has two effects at two times. isLive() turns false the moment 55 s have passed,
    // while the connection itself is closed at the next heartbeat time, so a caller can see a
    // socket that is still open but no longer live.
    void silenceEndsTheConnectionAtAHeartbeat()
    {
        FakeChannel &c = joined();
        QVERIFY(m_nudges->isLive());
        // The server answers neither heartbeat. Sending one does not count as hearing something,
        // or the silence would start again at 50 s and the check at 55 s would fail.
        m_clock->advance(Millis(54900));
        QCOMPARE(c.sent.size(), 3); // join, heartbeats at 25 and 50 s
        QVERIFY(m_nudges->isLive());
        m_clock->advance(Millis(100));
        QVERIFY(!m_nudges->isLive()); // 55 s of silence
        QVERIFY(!c.cancelled);        // the test runs at heartbeat times only
        m_clock->advance(Millis(19999));
        QVERIFY(!c.cancelled);
        // This is the third heartbeat time, 75 s after the join. The silence is found first, so
        // the connection closes in place of sending, and the number of frames stays at three.
        m_clock->advance(Millis(1));
        QVERIFY(c.cancelled); // at 75 s
        QCOMPARE(c.sent.size(), 3);
    }

    void anyFrameCountsAsHeard()
    {
        FakeChannel &c = joined();
        // The join reply is 30 s old when the binary frame arrives, and the next heartbeats fall
        // at 50, 75 and 100 s.
        m_clock->advance(Millis(30000));
        c.pushRaw("\x01\x02", true); // binary, ignored but heard
        FakeClock::settle();
        m_clock->advance(Millis(45000)); // 75 s after the join, 45 s after the last frame
        // Without the binary frame this is the moment the connection would have ended, as in the
        // test before. With it the silence is only 45 s, and the heartbeat goes out instead.
        QVERIFY(!c.cancelled);
        QVERIFY(m_nudges->isLive());
        QCOMPARE(c.lastSent().value("event").toString(), QStringLiteral("heartbeat"));
        m_clock->advance(Millis(25000)); // 100 s: 70 s of silence
        QVERIFY(c.cancelled);
    }

    void malformedFramesAreIgnored()
    {
        FakeChannel &c = joined();
        // Twelve frames of three sorts: text that is no JSON object, objects with fields of the
        // wrong type, and sound messages meant for something else. Several would do harm if types
        // were converted freely: the number 1 read as the text "1" would match the join and end
        // the connection.
        const QList<QByteArray> frames{
            "not json", "[1,2,3]", "42", "null", R"({"event":7})", R"({"payload":"x"})",
            R"({"event":"phx_reply","ref":1,"payload":{"status":"error"}})", // ref not text
            R"({"event":"phx_reply","ref":"99","payload":{"status":"error"}})", // a heartbeat's answer
            R"({"event":"broadcast","payload":"changed"})",
            R"({"event":"broadcast","payload":{"event":["changed"]}})",
            R"({"event":"something_else","payload":{"event":"changed"}})",
            QByteArray(100000, '{'),
        };
        for (const QByteArray &f : frames)
            c.pushRaw(f);
        FakeClock::settle();
        QVERIFY(!c.cancelled);
        QVERIFY(socket().isJoined());
        // A broadcast whose payload cannot be read must not count as one, or the time of the last
        // broadcast would vouch for news that never came.
        QVERIFY(!socket().lastBroadcast());
        QVERIFY(m_changes.isEmpty());
    }

    void aFloodEndsTheConnectionAndBacksOff()
    {
        // More unread frames than the queue keeps: the connection ends instead of growing.
        FakeChannel &c = joined();
        // Runs maxWaiting + 1 times without a settle() in between, so the reader gets no turn to
        // empty the queue and the last frame is the one too many.
        for (std::size_t i = 0; i <= MessageQueue::maxWaiting; ++i)
            c.broadcast(QJsonObject{{"device_id", "OTHER"}});
        FakeClock::settle();
        QVERIFY(c.cancelled);
        // The connection had joined, so the flood is handled like a plain drop and waits the
        // shortest time. Exactly one new connection follows.
        QCOMPARE(secondsToNextConnection(), 1 + jitter);
        QVERIFY(m_channels->count() == 2);
    }

    void broadcastsAndTheDeviceRule_data()
    {
        QTest::addColumn<QJsonValue>("inner");
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("heard");
        QTest::addColumn<bool>("nudges");
        // A message from this device proves that the channel works, so it counts as heard, but it
        // reports a change already known here and causes no nudge.
        QTest::newRow("this device") << QJsonValue(QJsonObject{{"device_id", myDevice}}) << "changed" << true << false;
        QTest::newRow("another device") << QJsonValue(QJsonObject{{"device_id", "OTHER"}}) << "changed" << true << true;
        // The ids are compared letter by letter, so my-device is a stranger. The rows below follow
        // the same line: a sender that cannot be read is treated as another device, because a
        // needless nudge costs less than a missed change.
        QTest::newRow("other letter case") << QJsonValue(QJsonObject{{"device_id", myDevice.toLower()}}) << "changed" << true << true;
        QTest::newRow("no device") << QJsonValue(QJsonObject()) << "changed" << true << true;
        QTest::newRow("device not text") << QJsonValue(QJsonObject{{"device_id", 5}}) << "changed" << true << true;
        QTest::newRow("inner payload not an object") << QJsonValue(QStringLiteral("x")) << "changed" << true << true;
        QTest::newRow("another event") << QJsonValue(QJsonObject{{"device_id", "OTHER"}}) << "deleted" << false << false;
    }
    void broadcastsAndTheDeviceRule()
    {
        QFETCH(QJsonValue, inner);
        QFETCH(QString, event);
        QFETCH(bool, heard);
        QFETCH(bool, nudges);
        FakeChannel &c = joined();
        // Put in by hand after the join: the socket is joined and yet not live, so isLive() can
        // turn true again only if the broadcast removes the mark.
        m_nudges->stale.insert(org);
        QVERIFY(!m_nudges->isLive());
        // Moves the clock off the join time, so the time of the last broadcast cannot be mistaken
        // for it.
        m_clock->advance(Millis(3000));
        c.broadcast(inner, event);
        FakeClock::settle();
        QCOMPARE(socket().lastBroadcast().has_value(), heard);
        if (heard)
            QCOMPARE(*socket().lastBroadcast(), m_clock->now());
        QCOMPARE(m_nudges->stale.contains(org), !heard);
        QCOMPARE(m_nudges->isLive(), heard);
        QCOMPARE(m_changes, nudges ? QStringList{org} : QStringList{});
    }

    void nudgesAreThrottledAndFolded()
    {
        FakeChannel &c = joined();
        auto other = [&c] { c.broadcast(QJsonObject{{"device_id", "OTHER"}}); };
        other();
        FakeClock::settle();
        // No time has passed: the first nudge for an organization is not held back.
        QCOMPARE(m_changes.size(), 1);

        // Three quick ones 10 s later: the first at once, the other two folded into one 5 s on.
        m_clock->advance(Millis(10000));
        other();
        FakeClock::settle();
        QCOMPARE(m_changes.size(), 2);
        // The nudge at 10 s closes the window until 15 s. The broadcasts at 10.3 and 10.9 s fall
        // inside it; 4.099 s more reaches 14.999 s with nothing new, and the last millisecond
        // brings the folded nudge.
        m_clock->advance(Millis(300));
        other();
        m_clock->advance(Millis(600));
        other();
        FakeClock::settle();
        QVERIFY(m_nudges->hasPendingNudge(org));
        m_clock->advance(Millis(4099));
        QCOMPARE(m_changes.size(), 2);
        m_clock->advance(Millis(1));
        QCOMPARE(m_changes.size(), 3);

        // 2 s after a nudge: one more 3 s later, whatever arrives meanwhile.
        m_clock->advance(Millis(2000));
        other();
        // Counted from the nudge at 15 s, these six broadcasts run from 17 to 19.5 s. The later
        // ones do not push the waiting nudge back: it comes at 20 s, 5 s after the last one, or a
        // steady stream could delay it for ever.
        for (int i = 0; i < 5; ++i) {
            m_clock->advance(Millis(500));
            other();
        }
        FakeClock::settle();
        QCOMPARE(m_changes.size(), 3);
        m_clock->advance(Millis(500));
        QCOMPARE(m_changes.size(), 4);
        // A minute of quiet shows that the six left one nudge between them and no second one
        // queued.
        m_clock->advance(Millis(60000));
        QCOMPARE(m_changes.size(), 4);
        QVERIFY(!m_nudges->hasPendingNudge(org));
    }

    void updateFollowsTheConnectedSet()
    {
        QVERIFY(!m_nudges->isLive()); // no sockets
        m_nudges->update({QStringLiteral("org-a"), QStringLiteral("org-b")}, false);
        FakeClock::settle();
        QCOMPARE(m_channels->count(), 2);
        for (const auto &c : m_channels->made)
            c->replyToJoin();
        FakeClock::settle();
        // Finds a channel by the topic in its join frame, as the test does not rely on the order
        // in which the two sockets connect.
        auto channelOf = [this](const char *id) -> FakeChannel & {
            for (const auto &c : m_channels->made)
                if (c->sentFrame(0).value("topic").toString().endsWith(QLatin1String(id)))
                    return *c;
            return *m_channels->made.front();
        };
        FakeChannel &a = channelOf("org-a");
        FakeChannel &b = channelOf("org-b");
        QCOMPARE(m_nudges->sockets.size(), std::size_t(2));
        QVERIFY(m_nudges->isLive());
        // Sockets for ids that stay wanted are left alone; a rebuild would show as a third and a
        // fourth channel.
        m_nudges->update({QStringLiteral("org-a"), QStringLiteral("org-b")}, false); // no change
        FakeClock::settle();
        QCOMPARE(m_channels->count(), 2);

        // A waiting nudge and the stale mark of a dropped organization go with its socket.
        b.broadcast(QJsonObject());
        FakeClock::settle();
        // The first broadcast was passed on at once, so this one, 1 s later, has to wait another 4
        // s. That gives the update below a nudge to throw away.
        m_clock->advance(Millis(1000));
        b.broadcast(QJsonObject());
        FakeClock::settle();
        QVERIFY(m_nudges->hasPendingNudge(QStringLiteral("org-b")));
        m_nudges->stale.insert(QStringLiteral("org-b"));
        m_nudges->update({QStringLiteral("org-a")}, false);
        FakeClock::settle();
        QVERIFY(b.cancelled);
        QVERIFY(!a.cancelled);
        QVERIFY(!m_nudges->hasPendingNudge(QStringLiteral("org-b")));
        QVERIFY(!m_nudges->stale.contains(QStringLiteral("org-b")));
        // Well past the time the waiting nudge was due, so the single entry is the first one.
        m_clock->advance(Millis(10000));
        QCOMPARE(m_changes, QStringList{QStringLiteral("org-b")});

        // Paused: nothing is wanted. Resumed: a new socket, and no throttle left from before.
        m_nudges->update({QStringLiteral("org-a"), QStringLiteral("org-b")}, true);
        FakeClock::settle();
        QVERIFY(a.cancelled);
        QVERIFY(m_nudges->sockets.empty());
        const int made = m_channels->count();
        // Two minutes is longer than the longest wait of 60 s plus jitter, so a loop that was
        // still running would have connected again by now.
        m_clock->advance(Millis(120000));
        QCOMPARE(m_channels->count(), made); // stopped loops stay stopped
        FakeChannel &again = joined(QStringLiteral("org-b"));
        again.broadcast(QJsonObject());
        FakeClock::settle();
        QCOMPARE(m_changes, (QStringList{QStringLiteral("org-b"), QStringLiteral("org-b")}));
    }

    void makeSocketIsStartedButNotStored()
    {
        // The caller owns the socket and the map stays empty, yet its broadcasts reach onChange,
        // so the link to the instance is made here and not when the socket is stored.
        std::unique_ptr<OrgSocket> s = m_nudges->makeSocket(org);
        QVERIFY(m_nudges->sockets.empty());
        QVERIFY(s->isRunning());
        FakeClock::settle();
        QCOMPARE(m_channels->count(), 1);
        m_channels->last().replyToJoin();
        m_channels->last().broadcast(QJsonObject());
        FakeClock::settle();
        QCOMPARE(m_changes, QStringList{org}); // wired to this instance
        s.reset(); // released mid-connection: the loops end without touching it
        FakeClock::settle();
        QVERIFY(m_channels->last().cancelled);
        m_clock->advance(Millis(120000));
        QCOMPARE(m_channels->count(), 1);
    }

    void theInstanceGoingAwayEndsEverything()
    {
        FakeChannel &c = joined();
        c.broadcast(QJsonObject());
        FakeClock::settle();
        m_clock->advance(Millis(1000));
        c.broadcast(QJsonObject()); // a nudge waits
        FakeClock::settle();
        // Destroyed with a connection open and a nudge due in 4 s. The two minutes that follow
        // would bring out either a late nudge or a reconnect. cleanup() then resets a pointer that
        // is already empty, which does nothing.
        m_nudges.reset();
        FakeClock::settle();
        QVERIFY(c.cancelled);
        m_clock->advance(Millis(120000));
        QCOMPARE(m_changes.size(), 1);
        QCOMPARE(m_channels->count(), 1);
    }
};

VT_TEST_MAIN(TstRealtime)
#include "tst_realtime.moc"
