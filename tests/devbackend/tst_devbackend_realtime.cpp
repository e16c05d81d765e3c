// The realtime websocket: Phoenix joins and heartbeats, "changed" broadcasts, and its test hooks.
#include "tests/devbackend/BackendHarness.h"
#include "devbackend/Jwt.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>

using namespace vt;
using namespace vt::test;

namespace {

// Drives the development backend's realtime websocket from a real client socket and checks the
// frames that come back. Socket connects on construction, stores incoming messages in arrival
// order, and lets a test pull the next one of a given event, so the tests read as send, then
// expect. Each test gets its own backend, access token and organization id from init(), and the
// file changes that should cause broadcasts go through the harness's sync and control calls, not
// through the socket. A test has to wait for the connection before it sends, and for the join
// reply before it expects broadcasts.
class Socket {
public:
    // Sets everything up before open(), because opening is asynchronous: the constructor returns
    // while the handshake is still pending, and the signals arrive once the event loop runs.
    // Callers therefore follow it with waitConnected() or waitClosed(). The lambdas capture
    // `this`, so a Socket must stay where it was built.
    Socket(BackendHarness &h, const QByteArray &key, const QString &vsn = QStringLiteral("1.0.0"))
    {
        // The TLS configuration has to be in place before open(), since the handshake uses it.
        m_ws.setSslConfiguration(h.tls());
        QObject::connect(&m_ws, &QWebSocket::textMessageReceived, [this](const QString &t) {
            m_frames.append(QJsonDocument::fromJson(t.toUtf8()).object());
        });
        // The harness's URL is reused with its host and port; just the scheme and the query are
        // replaced. The key and the serializer version travel in the query string.
        QUrl url = h.api(QStringLiteral("realtime/v1/websocket"));
        url.setScheme(QStringLiteral("wss"));
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("apikey"), QString::fromUtf8(key));
        q.addQueryItem(QStringLiteral("vsn"), vsn);
        url.setQuery(q);
        // Errors are logged and not recorded, so a test notices a failed connection through a wait
        // that returns false; the log line then tells why.
        QObject::connect(&m_ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [this](QAbstractSocket::SocketError e) {
            qWarning("websocket error %d: %s", int(e), qPrintable(m_ws.errorString()));
        });
        // This handler logs and does not call ignoreSslErrors(), so a certificate problem still
        // makes the connection fail.
        QObject::connect(&m_ws, &QWebSocket::sslErrors, [](const QList<QSslError> &errors) {
            for (const auto &e : errors)
                qWarning("tls: %s", qPrintable(e.errorString()));
        });
        m_ws.open(url);
    }
    bool waitConnected() { return QTest::qWaitFor([&] { return m_ws.state() == QAbstractSocket::ConnectedState; }, 30000); }
    // A handshake that failed ends in the unconnected state as well, so a test that must know the
    // server hung up on purpose also checks the close code.
    bool waitClosed() { return QTest::qWaitFor([&] { return m_ws.state() == QAbstractSocket::UnconnectedState; }, 30000); }
    void send(const QJsonObject &frame) { m_ws.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact))); }
    // The desktop client's join; `token`, when given, rides along as "access_token".
    void join(const QString &org, const QString &ref, const QJsonValue &token = QJsonValue::Undefined)
    {
        // With "self" false the channel asks not to get its own broadcasts back. The tests cause
        // their changes over HTTP, not on this socket, so that setting does not hide them.
        QJsonObject payload{{QStringLiteral("config"), QJsonObject{
                                {QStringLiteral("broadcast"), QJsonObject{{QStringLiteral("self"), false}}},
                                {QStringLiteral("presence"), QJsonObject{{QStringLiteral("key"), QString()}}},
                                {QStringLiteral("private"), false}}}};
        // Undefined means "leave the key out", which differs from sending a JSON null: a null
        // `token` would pass this check and be put in the payload.
        if (!token.isUndefined())
            payload.insert(QStringLiteral("access_token"), token);
        // The join's own ref doubles as its join_ref. Later frames that belong to this channel
        // repeat it as join_ref, as the token updates below do with "1".
        send({{QStringLiteral("topic"), QStringLiteral("realtime:org-files:") + org},
              {QStringLiteral("event"), QStringLiteral("phx_join")},
              {QStringLiteral("payload"), payload},
              {QStringLiteral("ref"), ref},
              {QStringLiteral("join_ref"), ref}});
    }
    // Heartbeats go to the fixed topic "phoenix" and carry no join_ref, as they belong to the
    // connection and not to a channel. Their answer is a "phx_reply" just like a join's, so tests
    // tell the two apart by ref.
    void heartbeat(const QString &ref)
    {
        send({{QStringLiteral("topic"), QStringLiteral("phoenix")}, {QStringLiteral("event"), QStringLiteral("heartbeat")},
              {QStringLiteral("payload"), QJsonObject()}, {QStringLiteral("ref"), ref}});
    }
    // The next unread frame whose event is `event`, waiting up to `ms`; empty when none came.
    QJsonObject next(const QString &event, int ms = 30000)
    {
        QJsonObject found;
        (void)QTest::qWaitFor([&] {
            // Starts at the first unread frame, so a frame that came in before the call is found
            // at once. Matching moves m_seen past the frames that were skipped too: with
            // [phx_reply, broadcast, phx_reply] unread, asking for "broadcast" gives index 1, sets
            // m_seen to 2, and the first reply can no longer be fetched. Without a match m_seen
            // stays put and nothing is lost.
            for (qsizetype i = m_seen; i < m_frames.size(); ++i) {
                if (m_frames[i].value(QLatin1String("event")).toString() == event) {
                    found = m_frames[i];
                    m_seen = i + 1;
                    return true;
                }
            }
            return false;
        }, ms);
        // After a timeout this is still the empty object, which is why tests compare with
        // QJsonObject() to assert that nothing was sent.
        return found;
    }
    QList<QJsonObject> &frames() { return m_frames; }
    QWebSocket &ws() { return m_ws; }

private:
    QWebSocket m_ws;
    // Holds one entry for each text message. A message that is not a JSON object is stored as an
    // empty object, so it matches no event name in next().
    QList<QJsonObject> m_frames;
    // Index of the first unread entry in m_frames; it only grows, and frames are not removed.
    qsizetype m_seen = 0;
};

// Shared by the backend's configuration and the tests' own signJwt() calls, so a test can make a
// token whose signature holds while one claim is wrong.
const QByteArray kSecret = "realtime-test-jwt-secret-0123456789abcdef";

// Reads the middle of the three dot-separated parts, which is base64url-encoded JSON, and does not
// check the signature. Input without a second part gives an empty object, since value(1) falls
// back to an empty array.
QJsonObject claimsOf(const QByteArray &jwt)
{
    return QJsonDocument::fromJson(QByteArray::fromBase64(jwt.split('.').value(1), QByteArray::Base64UrlEncoding)).object();
}

} // namespace

// No state is carried between tests: Qt Test calls init() and cleanup() around every test function
// and every data row, so hooks switched on in one test, such as refused joins, cannot leak into
// the next.
class TstDevBackendRealtime : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // The secret is fixed before start() so that tokens signed in a test with kSecret are
        // checked against the same value. Signing in and looking up the organization need the
        // running server, hence the order.
        m_h = std::make_unique<BackendHarness>([](devbackend::BackendConfig &c) { c.jwtSecret = kSecret; });
        QVERIFY(m_h->start());
        m_token = m_h->signIn();
        m_org = m_h->orgId(QStringLiteral("Northwind Studio"));
    }
    // The sockets are locals of the test bodies, so they are already destroyed when the backend
    // goes away here.
    void cleanup() { m_h.reset(); }

    void joinHeartbeatAndChangedBroadcast()
    {
        Socket s(*m_h, m_h->key());
        QVERIFY(s.waitConnected());
        s.join(m_org, QStringLiteral("1"));
        // Waiting for the reply also makes sure that the join has been handled before the change
        // below is made; a change made earlier could miss this channel.
        const QJsonObject reply = s.next(QStringLiteral("phx_reply"));
        QCOMPARE(reply.value(QLatin1String("ref")).toString(), QStringLiteral("1"));
        QCOMPARE(reply.value(QLatin1String("join_ref")).toString(), QStringLiteral("1"));
        QCOMPARE(reply.value(QLatin1String("topic")).toString(), QStringLiteral("realtime:org-files:") + m_org);
        QCOMPARE(reply.value(QLatin1String("payload")).toObject().value(QLatin1String("status")).toString(), QStringLiteral("ok"));

        s.heartbeat(QStringLiteral("2"));
        const QJsonObject beat = s.next(QStringLiteral("phx_reply"));
        QCOMPARE(beat.value(QLatin1String("topic")).toString(), QStringLiteral("phoenix"));
        QCOMPARE(beat.value(QLatin1String("ref")).toString(), QStringLiteral("2"));
        QCOMPARE(beat.value(QLatin1String("payload")).toObject().value(QLatin1String("status")).toString(), QStringLiteral("ok"));

        // The device id travels verbatim, lower or upper case as sent.
        QCOMPARE(m_h->sync(m_token, QStringLiteral("create_folder"), m_org, {{QStringLiteral("name"), QStringLiteral("Nudge")}},
                           "0f8fad5b-d9cb-469f-a165-70867728950e").status, 200);
        const QJsonObject b = s.next(QStringLiteral("broadcast"));
        QCOMPARE(b.value(QLatin1String("topic")).toString(), QStringLiteral("realtime:org-files:") + m_org);
        // A missing key would read as undefined, for which isNull() is false, so this demands a
        // "ref" that is present and null.
        QVERIFY(b.value(QLatin1String("ref")).isNull());
        // There are two levels: the frame's payload names the event "changed" and holds an inner
        // payload, and that one carries the device id.
        const QJsonObject payload = b.value(QLatin1String("payload")).toObject();
        QCOMPARE(payload.value(QLatin1String("event")).toString(), QStringLiteral("changed"));
        QCOMPARE(payload.value(QLatin1String("payload")).toObject(),
                 (QJsonObject{{QStringLiteral("device_id"), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")}}));

        // Another organization's change is not sent here; a server job's change has no device.
        const QString harbor = m_h->orgId(QStringLiteral("Harbor Research"));
        // This change comes before the tier change on purpose. If it leaked to this channel, the
        // next broadcast read would be the one with device "X" and the comparison with an empty
        // payload would fail.
        m_h->sync(m_token, QStringLiteral("create_folder"), harbor, {{QStringLiteral("name"), QStringLiteral("Quiet")}}, "X");
        const QJsonObject archive = m_h->child(m_token, m_org, QString(), QStringLiteral("Archive 2019.zip"));
        m_h->control(QStringLiteral("set_tier"), {{QStringLiteral("item_ids"), QJsonArray{archive.value(QLatin1String("id"))}},
                                                  {QStringLiteral("tier"), QStringLiteral("restoring")}});
        const QJsonObject job = s.next(QStringLiteral("broadcast"));
        QCOMPARE(job.value(QLatin1String("payload")).toObject().value(QLatin1String("payload")).toObject(), QJsonObject());
        // Absence can't be waited for, so the event loop runs for 100 ms to let a stray frame
        // arrive, and next() then needs just a short look.
        QTest::qWait(100);
        QCOMPARE(s.next(QStringLiteral("broadcast"), 10), QJsonObject());
    }

    void everyCursorMoveIsBroadcast()
    {
        Socket s(*m_h, m_h->key());
        QVERIFY(s.waitConnected());
        s.join(m_org, QStringLiteral("1"));
        // The reply's content is not checked here; the call holds the test back until the join has
        // been answered.
        s.next(QStringLiteral("phx_reply"));
        // The inner lookup finds the id of Projects at the top level, and the outer one finds
        // Brief.txt inside it.
        const QJsonObject brief = m_h->child(m_token, m_org, m_h->child(m_token, m_org, QString(), QStringLiteral("Projects"))
                                                                 .value(QLatin1String("id")).toString(), QStringLiteral("Brief.txt"));
        const QString id = brief.value(QLatin1String("id")).toString();
        // The versions chain: the seeded item is at 1, the rename takes it to 2, and so the delete
        // below passes 2. A different device id for each write shows which write a broadcast
        // belongs to.
        m_h->sync(m_token, QStringLiteral("rename_move"), m_org, {{QStringLiteral("item_id"), id}, {QStringLiteral("base_version"), 1},
                                                                  {QStringLiteral("name"), QStringLiteral("B.txt")}}, "D1");
        QCOMPARE(s.next(QStringLiteral("broadcast")).value(QLatin1String("payload")).toObject().value(QLatin1String("payload"))
                     .toObject().value(QLatin1String("device_id")).toString(), QStringLiteral("D1"));
        m_h->sync(m_token, QStringLiteral("delete"), m_org, {{QStringLiteral("item_id"), id}, {QStringLiteral("base_version"), 2}}, "D2");
        QCOMPARE(s.next(QStringLiteral("broadcast")).value(QLatin1String("payload")).toObject().value(QLatin1String("payload"))
                     .toObject().value(QLatin1String("device_id")).toString(), QStringLiteral("D2"));
        // A refused write moves nothing and sends nothing.
        m_h->sync(m_token, QStringLiteral("delete"), m_org, {{QStringLiteral("item_id"), id}, {QStringLiteral("base_version"), 2}}, "D3");
        QTest::qWait(100);
        QCOMPARE(s.next(QStringLiteral("broadcast"), 10), QJsonObject());
    }

    void refusedConnectionsAndJoins()
    {
        // The refusal comes as a close frame with the policy code, so the handshake itself
        // succeeds first. That is why the test waits for the close and does not assert that the
        // socket never connected.
        Socket wrongKey(*m_h, "sb_publishable_not-the-key");
        QVERIFY(wrongKey.waitClosed());
        QCOMPARE(wrongKey.ws().closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);

        Socket s(*m_h, m_h->key());
        QVERIFY(s.waitConnected());
        // A join to an unknown organization gets an error reply, but the connection stays open, as
        // the second join on the same socket shows.
        s.join(QStringLiteral("00000000-0000-0000-0000-000000000000"), QStringLiteral("1"));
        QCOMPARE(s.next(QStringLiteral("phx_reply")).value(QLatin1String("payload")).toObject().value(QLatin1String("status")).toString(),
                 QStringLiteral("error"));
        // The organization in the next join is one that other tests join with success, so the
        // error there is down to this switch.
        m_h->control(QStringLiteral("realtime"), {{QStringLiteral("refuse_joins"), true}});
        s.join(m_org, QStringLiteral("2"));
        QCOMPARE(s.next(QStringLiteral("phx_reply")).value(QLatin1String("payload")).toObject().value(QLatin1String("status")).toString(),
                 QStringLiteral("error"));
    }

    // A join may carry an access token (the platform's clients send one); it must hold. The
    // desktop client's join carries none and stays accepted on the key.
    void joinsWithAccessTokens_data()
    {
        // Qt Test runs the _data function before init(), when there is no backend or token yet.
        // The column therefore holds labels, which the test body turns into real values.
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("none") << "none" << true;
        QTest::newRow("the publishable key") << "key" << true;
        QTest::newRow("a live session's") << "live" << true;
        QTest::newRow("another project's") << "forged" << false;
        QTest::newRow("tampered") << "tampered" << false;
        QTest::newRow("expired") << "expired" << false;
        QTest::newRow("signed out") << "signed_out" << false;
        QTest::newRow("not a token") << "garbage" << false;
        QTest::newRow("not text") << "number" << false;
    }
    void joinsWithAccessTokens()
    {
        QFETCH(QString, token);
        QFETCH(bool, accepted);
        const QJsonObject claims = claimsOf(m_token);
        // The "none" row matches no branch below and stays undefined, so join() leaves
        // "access_token" out altogether.
        QJsonValue sent = QJsonValue::Undefined;
        if (token == QLatin1String("key"))
            sent = QString::fromUtf8(m_h->key());
        if (token == QLatin1String("live"))
            sent = QString::fromUtf8(m_token);
        // The claims are those of the live token, so the signature is the sole difference.
        if (token == QLatin1String("forged"))
            sent = QString::fromUtf8(devbackend::signJwt(claims, "another project's secret"));
        // Replaces the last two characters of the signature and keeps the length. The choice makes
        // sure the text changes: an ending "Qk" becomes "AA", while an ending "AA" becomes "BB".
        if (token == QLatin1String("tampered"))
            sent = QString::fromUtf8(m_token.chopped(2) + (m_token.endsWith("AA") ? "BB" : "AA"));
        // Signed with the backend's own secret and expired an hour ago, so the refusal must come
        // from the "exp" claim and not from the signature.
        if (token == QLatin1String("expired")) {
            QJsonObject old = claims;
            old.insert(QStringLiteral("exp"), Clock::shared().now().toSecsSinceEpoch() - 3600);
            sent = QString::fromUtf8(devbackend::signJwt(old, kSecret));
        }
        // A second session is signed out, which leaves m_token's session alone. The token itself
        // is unchanged by the logout, so the backend has to look at the session to refuse it.
        if (token == QLatin1String("signed_out")) {
            const QByteArray other = m_h->signIn();
            QCOMPARE(m_h->request("POST", m_h->api(QStringLiteral("auth/v1/logout?scope=local")),
                                  {{"apikey", m_h->key()}, {"Authorization", "Bearer " + other}}).status, 204);
            sent = QString::fromUtf8(other);
        }
        if (token == QLatin1String("garbage"))
            sent = QStringLiteral("not.a.token");
        // A JSON number, to show that a value of the wrong type is refused and not treated as
        // absent.
        if (token == QLatin1String("number"))
            sent = 42;
        Socket s(*m_h, m_h->key());
        QVERIFY(s.waitConnected());
        s.join(m_org, QStringLiteral("1"), sent);
        const QJsonObject reply = s.next(QStringLiteral("phx_reply"));
        QCOMPARE(reply.value(QLatin1String("ref")).toString(), QStringLiteral("1"));
        const QJsonObject payload = reply.value(QLatin1String("payload")).toObject();
        QCOMPARE(payload.value(QLatin1String("status")).toString(), accepted ? QStringLiteral("ok") : QStringLiteral("error"));
        // Only the start of the reason is fixed; the text after it may differ from case to case.
        if (!accepted)
            QVERIFY(payload.value(QLatin1String("response")).toObject().value(QLatin1String("reason")).toString()
                        .startsWith(QLatin1String("InvalidJWTToken")));
        // The reply alone could be misleading, so the server's own count is checked too. This
        // socket is the only one on a fresh backend, which makes the count 1 or 0.
        QCOMPARE(m_h->control(QStringLiteral("realtime_state"), {{QStringLiteral("organization_id"), m_org}})
                     .value(QLatin1String("joined")).toInt(), accepted ? 1 : 0);
    }

    // A token sent later on a joined channel: a good one keeps it, a bad one ends it.
    void tokenUpdatesOnAJoinedChannel()
    {
        Socket s(*m_h, m_h->key());
        QVERIFY(s.waitConnected());
        s.join(m_org, QStringLiteral("1"), QString::fromUtf8(m_token));
        QCOMPARE(s.next(QStringLiteral("phx_reply")).value(QLatin1String("payload")).toObject().value(QLatin1String("status")).toString(),
                 QStringLiteral("ok"));
        const QString topic = QStringLiteral("realtime:org-files:") + m_org;
        // Sends an "access_token" event on the channel; join_ref "1" ties it to the join above.
        auto push = [&](const QByteArray &token, const QString &ref) {
            s.send({{QStringLiteral("topic"), topic}, {QStringLiteral("event"), QStringLiteral("access_token")},
                    {QStringLiteral("payload"), QJsonObject{{QStringLiteral("access_token"), QString::fromUtf8(token)}}},
                    {QStringLiteral("ref"), ref}, {QStringLiteral("join_ref"), QStringLiteral("1")}});
        };
        push(m_h->signIn(), QStringLiteral("2"));
        s.heartbeat(QStringLiteral("3")); // answered after the token, which changed nothing
        // next() returns the earliest unread reply. Had the token update been answered, that would
        // be ref "2", so getting "3" also proves that a good token is accepted silently.
        QCOMPARE(s.next(QStringLiteral("phx_reply")).value(QLatin1String("ref")).toString(), QStringLiteral("3"));
        QCOMPARE(m_h->control(QStringLiteral("realtime_state"), {{QStringLiteral("organization_id"), m_org}}).value(QLatin1String("joined")).toInt(), 1);
        // Same claims, foreign signature: the server answers with "phx_close" for the channel, and
        // its joined count drops to 0.
        push(devbackend::signJwt(claimsOf(m_token), "another project's secret"), QStringLiteral("4"));
        QCOMPARE(s.next(QStringLiteral("phx_close")).value(QLatin1String("topic")).toString(), topic);
        QCOMPARE(m_h->control(QStringLiteral("realtime_state"), {{QStringLiteral("organization_id"), m_org}}).value(QLatin1String("joined")).toInt(), 0);
    }

    void testHooks()
    {
        Socket s(*m_h, m_h->key());
        QVERIFY(s.waitConnected());
        s.join(m_org, QStringLiteral("1"));
        s.next(QStringLiteral("phx_reply"));
        QCOMPARE(m_h->control(QStringLiteral("realtime_state"), {{QStringLiteral("organization_id"), m_org}}).value(QLatin1String("joined")).toInt(), 1);

        m_h->control(QStringLiteral("realtime"), {{QStringLiteral("withhold_heartbeats"), true}});
        s.heartbeat(QStringLiteral("2"));
        // The silence is what is being tested, so the wait is cut to 300 ms instead of the default
        // 30 seconds.
        QCOMPARE(s.next(QStringLiteral("phx_reply"), 300), QJsonObject());
        // One control call does two things: it lets heartbeats be answered again and makes the
        // server send "phx_error" on this organization's channel.
        m_h->control(QStringLiteral("realtime"), {{QStringLiteral("withhold_heartbeats"), false}, {QStringLiteral("send_error"), m_org}});
        QCOMPARE(s.next(QStringLiteral("phx_error")).value(QLatin1String("topic")).toString(), QStringLiteral("realtime:org-files:") + m_org);

        m_h->control(QStringLiteral("close_websockets"), {{QStringLiteral("organization_id"), m_org}});
        QVERIFY(s.waitClosed());
        // The client can see the close before the server has dropped its side, so the control call
        // is repeated until the count is 0. Without an organization id, the state is asked for the
        // backend as a whole.
        QTRY_COMPARE_WITH_TIMEOUT(m_h->control(QStringLiteral("realtime_state")).value(QLatin1String("connections")).toInt(), 0, 30000);
    }

    void arraySerializer()
    {
        // Serializer "2.0.0" frames are [join_ref, ref, topic, event, payload].
        Socket s(*m_h, m_h->key(), QStringLiteral("2.0.0"));
        // Socket's own handler parses messages as objects, and an array becomes an empty object
        // there, so next() can't find these frames. The test collects them itself.
        QList<QJsonArray> frames;
        // Connected before the event loop first runs in waitConnected(), so no frame can slip by.
        QObject::connect(&s.ws(), &QWebSocket::textMessageReceived, [&](const QString &t) {
            frames.append(QJsonDocument::fromJson(t.toUtf8()).array());
        });
        QVERIFY(s.waitConnected());
        // Written as raw text because send() takes an object. The empty payload shows that a join
        // without any "config" is accepted as well.
        s.ws().sendTextMessage(QStringLiteral("[\"3\",\"3\",\"realtime:org-files:%1\",\"phx_join\",{}]").arg(m_org));
        QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 1, 30000);
        QCOMPARE(frames[0].at(1).toString(), QStringLiteral("3"));
        QCOMPARE(frames[0].at(3).toString(), QStringLiteral("phx_reply"));
        m_h->sync(m_token, QStringLiteral("create_folder"), m_org, {{QStringLiteral("name"), QStringLiteral("Arrays")}}, "DV");
        QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 2, 30000);
        QCOMPARE(frames[1].at(3).toString(), QStringLiteral("broadcast"));
        // Index 4 is the frame's payload; the device id sits in the inner payload, just as with
        // the object serializer.
        QCOMPARE(frames[1].at(4).toObject().value(QLatin1String("payload")).toObject().value(QLatin1String("device_id")).toString(),
                 QStringLiteral("DV"));
    }

private:
    // Owns the backend for one test. The token and the organization id below come from this
    // instance and are renewed with it.
    std::unique_ptr<BackendHarness> m_h;
    QByteArray m_token;
    QString m_org;
};

// The class has Q_OBJECT in a .cpp file, so the generated moc code has to be included here, after
// the class is complete.
VT_TEST_MAIN(TstDevBackendRealtime)
#include "tst_devbackend_realtime.moc"
