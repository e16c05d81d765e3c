/*
 * Serves Phoenix Channels over websockets: accept checks a connection and registers it, onText
 * answers its frames, and broadcastChanged pushes to the clients that joined a topic. m_clients
 * owns the clients, while signal handlers and snapshots hold raw pointers to them, so removal goes
 * through drop and send looks the pointer up before using it. A client's joins map is what ties it
 * to topics: a join fills it, a leave or a failed token removes the entry, and broadcasts, error
 * frames and counts read it.
 */
#include "devbackend/RealtimeHub.h"

#include "devbackend/Jwt.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>

namespace vt::devbackend {

// Lives at a fixed address behind a unique_ptr, so the raw pointers captured by the signal
// handlers stay valid when m_clients grows.
struct RealtimeHub::Client {
    std::unique_ptr<QWebSocket> socket;
    bool arrays = false; // serializer "2.0.0"
    QHash<QString, QString> joins; // topic -> join_ref
};

RealtimeHub::RealtimeHub(QByteArray publishableKey, std::function<bool(const QString &)> orgExists,
                         QObject *parent)
    : QObject(parent), m_key(std::move(publishableKey)), m_orgExists(std::move(orgExists))
{
}

RealtimeHub::~RealtimeHub()
{
    // Destroying a socket may still emit disconnected; without this, drop would run on a list that
    // is being torn down.
    for (auto &c : m_clients)
        c->socket->disconnect(this);
}

void RealtimeHub::accept(std::unique_ptr<QWebSocket> socket)
{
    const QUrl url = socket->requestUrl();
    const QUrlQuery query(url);
    const QString vsn = query.queryItemValue(QStringLiteral("vsn"));
    QString path = url.path();
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    // Fully decoded, so a key with percent escapes in the URL compares equal to the plain bytes in
    // m_key.
    const bool keyOk = constantTimeEquals(query.queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded).toUtf8(), m_key);
    // A missing vsn is accepted and gets object frames, like "1.0.0".
    if (path != QLatin1String("realtime/v1/websocket") || !keyOk
        || !(vsn.isEmpty() || vsn == QLatin1String("1.0.0") || vsn == QLatin1String("2.0.0"))) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        socket.release()->deleteLater();
        return;
    }
    auto client = std::make_unique<Client>();
    client->arrays = vsn == QLatin1String("2.0.0");
    client->socket = std::move(socket);
    Client *raw = client.get();
    connect(raw->socket.get(), &QWebSocket::textMessageReceived, this,
            [this, raw](const QString &text) { onText(raw, text); });
    connect(raw->socket.get(), &QWebSocket::disconnected, this, [this, raw] { drop(raw); });
    m_clients.push_back(std::move(client));
}

void RealtimeHub::drop(Client *client)
{
    // Runs from the socket's own disconnected signal, so the socket is released to deleteLater
    // rather than destroyed while it is still emitting. A client already removed is not found and
    // nothing happens.
    auto it = std::find_if(m_clients.begin(), m_clients.end(), [client](const auto &c) { return c.get() == client; });
    if (it == m_clients.end())
        return;
    (*it)->socket->disconnect(this);
    (*it)->socket.release()->deleteLater();
    m_clients.erase(it);
}

void RealtimeHub::send(Client *client, const QString &topic, const QString &event, const QJsonValue &payload,
                       const QJsonValue &ref, const QJsonValue &joinRef)
{
    // Compares addresses only, so a client that has been dropped is not dereferenced here.
    if (std::none_of(m_clients.begin(), m_clients.end(), [client](const auto &c) { return c.get() == client; }))
        return; // gone meanwhile
    QByteArray frame;
    if (client->arrays) {
        frame = QJsonDocument(QJsonArray{joinRef, ref, topic, event, payload}).toJson(QJsonDocument::Compact);
    } else {
        QJsonObject o{{QStringLiteral("topic"), topic},
                      {QStringLiteral("event"), event},
                      {QStringLiteral("payload"), payload},
                      {QStringLiteral("ref"), ref}};
        if (!joinRef.isUndefined())
            o.insert(QStringLiteral("join_ref"), joinRef);
        frame = QJsonDocument(o).toJson(QJsonDocument::Compact);
    }
    client->socket->sendTextMessage(QString::fromUtf8(frame));
}

void RealtimeHub::onText(Client *client, const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    QString topic, event;
    QJsonValue payload, ref, joinRef;
    // A frame in the other serializer's shape, or an array without exactly five places, is dropped
    // without a reply.
    if (client->arrays && doc.isArray() && doc.array().size() == 5) {
        const QJsonArray a = doc.array();
        joinRef = a[0];
        ref = a[1];
        topic = a[2].toString();
        event = a[3].toString();
        payload = a[4];
    } else if (!client->arrays && doc.isObject()) {
        const QJsonObject o = doc.object();
        topic = o.value(QLatin1String("topic")).toString();
        event = o.value(QLatin1String("event")).toString();
        payload = o.value(QLatin1String("payload"));
        ref = o.value(QLatin1String("ref"));
        joinRef = o.value(QLatin1String("join_ref"));
    } else {
        return;
    }
    // Echoes the ref of the frame being answered, which is how the client pairs a reply with its
    // request.
    auto reply = [&](const QString &status, const QJsonObject &response, const QJsonValue &jr) {
        send(client, topic, QStringLiteral("phx_reply"),
             QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("response"), response}}, ref, jr);
    };
    if (topic == QLatin1String("phoenix") && event == QLatin1String("heartbeat")) {
        if (!m_withholdHeartbeats)
            reply(QStringLiteral("ok"), {}, QJsonValue::Null);
        return;
    }
    // A token that comes along must hold; none at all is the desktop client's join.
    const QJsonValue token = payload.toObject().value(QLatin1String("access_token"));
    // A token that is present but not a string is checked as empty text, not treated as absent.
    const QString tokenProblem = token.isUndefined() || !m_tokenCheck
                                     ? QString()
                                     : m_tokenCheck(token.isString() ? token.toString() : QString());
    if (event == QLatin1String("phx_join")) {
        const QString prefix = QStringLiteral("realtime:org-files:");
        // For "realtime:org-files:42" the id handed to m_orgExists is "42". The prefix has to
        // match topicFor, or broadcasts would look for a topic nobody joined.
        const bool known = topic.startsWith(prefix) && m_orgExists(topic.mid(prefix.size()));
        if (m_refuseJoins || !known || !tokenProblem.isEmpty()) {
            // When several reasons apply, a forced refusal is named first, then an unknown topic,
            // then the token.
            reply(QStringLiteral("error"), {{QStringLiteral("reason"), m_refuseJoins ? QStringLiteral("join refused")
                                                                       : !known      ? QStringLiteral("unknown topic")
                                                                                     : tokenProblem}},
                  joinRef);
            return;
        }
        // Kept because later pushes on this topic carry the join_ref; joining again replaces it.
        client->joins.insert(topic, joinRef.toString());
        reply(QStringLiteral("ok"), {{QStringLiteral("postgres_changes"), QJsonArray()}}, joinRef);
        return;
    }
    if (event == QLatin1String("phx_leave")) {
        client->joins.remove(topic);
        reply(QStringLiteral("ok"), {}, joinRef);
        return;
    }
    if (event == QLatin1String("access_token") && client->joins.contains(topic)) {
        // A refreshed token keeps the channel; one that does not hold ends it.
        if (!tokenProblem.isEmpty()) {
            // Taken out before the two frames are sent, so the channel no longer counts as joined
            // while its ref is still at hand.
            const QString jr = client->joins.take(topic);
            // The channel field drops the nine characters of "realtime:", giving "org-files:42".
            send(client, topic, QStringLiteral("system"),
                 QJsonObject{{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("message"), tokenProblem},
                             {QStringLiteral("extension"), QStringLiteral("system")}, {QStringLiteral("channel"), topic.mid(9)}},
                 QJsonValue::Null, jr);
            send(client, topic, QStringLiteral("phx_close"), QJsonObject(), QJsonValue::Null, jr);
        }
        return;
    }
    // Client broadcasts and presence are not part of this service.
}

std::vector<RealtimeHub::Client *> RealtimeHub::joinedTo(const QString &topic) const
{
    // A snapshot: a send may end a connection and shrink the list.
    std::vector<Client *> out;
    for (const auto &c : m_clients) {
        if (c->joins.contains(topic))
            out.push_back(c.get());
    }
    return out;
}

void RealtimeHub::broadcastChanged(const QString &organizationId, const QString &deviceId)
{
    const QString topic = topicFor(organizationId);
    QJsonObject inner;
    if (!deviceId.isEmpty())
        inner.insert(QStringLiteral("device_id"), deviceId);
    const QJsonObject payload{{QStringLiteral("type"), QStringLiteral("broadcast")},
                              {QStringLiteral("event"), QStringLiteral("changed")},
                              {QStringLiteral("payload"), inner}};
    // Only array clients are given their join_ref; for object clients the undefined value keeps
    // the key out of the frame.
    for (Client *c : joinedTo(topic))
        send(c, topic, QStringLiteral("broadcast"), payload, QJsonValue::Null,
             c->arrays ? QJsonValue(c->joins.value(topic)) : QJsonValue(QJsonValue::Undefined));
}

void RealtimeHub::closeAll(const QString &organizationId)
{
    // Collected first because abort() can emit disconnected at once, and drop would then erase
    // from m_clients during the loop.
    std::vector<QWebSocket *> sockets;
    for (auto &c : m_clients) {
        if (organizationId.isEmpty() || c->joins.contains(topicFor(organizationId)))
            sockets.push_back(c->socket.get());
    }
    for (QWebSocket *s : sockets)
        s->abort();
}

void RealtimeHub::sendError(const QString &organizationId)
{
    const QString topic = topicFor(organizationId);
    // Unlike a broadcast, this carries the join_ref for object clients too, and it leaves the join
    // in place.
    for (Client *c : joinedTo(topic))
        send(c, topic, QStringLiteral("phx_error"), QJsonObject(), QJsonValue::Null, QJsonValue(c->joins.value(topic)));
}

int RealtimeHub::joinedCount(const QString &organizationId) const
{
    return int(std::count_if(m_clients.begin(), m_clients.end(),
                             [&](const auto &c) { return c->joins.contains(topicFor(organizationId)); }));
}

} // namespace vt::devbackend
