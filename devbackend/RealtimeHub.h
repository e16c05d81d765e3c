#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QWebSocket;

namespace vt::devbackend {

// The realtime websocket: Phoenix Channels frames (serializer "1.0.0" objects, or "2.0.0"
// arrays), channel joins on "realtime:org-files:<organization id>", heartbeat replies, and
// "changed" broadcasts.
class RealtimeHub : public QObject {
    Q_OBJECT
public:
    // `orgExists` decides which organization topics can be joined.
    RealtimeHub(QByteArray publishableKey, std::function<bool(const QString &)> orgExists,
                QObject *parent = nullptr);
    ~RealtimeHub() override;

    void accept(std::unique_ptr<QWebSocket> socket);

    // Decides an access token a client sends with a join or later: empty when accepted, else
    // the reason given back. Joins without one are taken on the key alone.
    void setTokenCheck(std::function<QString(const QString &)> check) { m_tokenCheck = std::move(check); }

    // An empty device id leaves "device_id" out (server jobs).
    void broadcastChanged(const QString &organizationId, const QString &deviceId);

    // Test hooks.
    void closeAll(const QString &organizationId = {}); // empty: every socket
    void sendError(const QString &organizationId);
    void setWithholdHeartbeats(bool on) { m_withholdHeartbeats = on; }
    void setRefuseJoins(bool on) { m_refuseJoins = on; }
    int connectionCount() const { return int(m_clients.size()); }
    int joinedCount(const QString &organizationId) const;

    static QString topicFor(const QString &organizationId)
    {
        return QStringLiteral("realtime:org-files:") + organizationId;
    }

private:
    struct Client;
    void onText(Client *client, const QString &text);
    void send(Client *client, const QString &topic, const QString &event, const QJsonValue &payload,
              const QJsonValue &ref, const QJsonValue &joinRef);
    void drop(Client *client);
    std::vector<Client *> joinedTo(const QString &topic) const;

    QByteArray m_key;
    std::function<bool(const QString &)> m_orgExists;
    std::function<QString(const QString &)> m_tokenCheck;
    std::vector<std::unique_ptr<Client>> m_clients;
    bool m_withholdHeartbeats = false;
    bool m_refuseJoins = false;
};

} // namespace vt::devbackend
