#pragma once

#include "async/Cancellation.h"
#include "async/Clock.h"
#include "async/Random.h"
#include "drive/RealtimeChannel.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vt {

// What the realtime classes need from outside; tests put fakes in.
struct RealtimeEnvironment {
    Clock *clock = nullptr;          // none: Clock::shared()
    RandomSource *random = nullptr;  // none: RandomSource::shared()
    ChannelFactory connect;          // empty: WebSocketChannel::open
    std::optional<QUrl> url;         // none: realtimeURL()
    std::optional<QString> deviceId; // none: deviceIDAsync(), once per socket

    Clock &theClock() const { return clock ? *clock : Clock::shared(); }
    RandomSource &theRandom() const { return random ? *random : RandomSource::shared(); }
};

// The backend's realtime endpoint: "wss", the publishable key and the serializer version.
QUrl realtimeURL();

// The wait before the next connection: 1 s after a joined one, else 2, 4, ... 32, then 60 s
// for consecutive failures; plus `jitter` in [0, 1) s.
Millis reconnectDelay(int failedInARow, double jitter);

// One organization's channel, reconnecting until stopped. Main thread only.
class OrgSocket : public QObject {
public:
    static constexpr Millis heartbeatInterval{25000};
    static constexpr Millis silenceLimit{55000};

    OrgSocket(QString organizationId, std::function<void()> onBroadcast, std::function<void()> onChanged,
              RealtimeEnvironment env = {});
    ~OrgSocket() override;

    const QString organizationId;

    // Starts the reconnect loop on a later turn, unless it runs.
    void start();
    // Ends the loop and the connection; does not wait for them.
    void stop();

    bool isJoined() const { return m_joined; }
    QDateTime lastHeard() const { return m_lastHeard; }
    std::optional<QDateTime> lastBroadcast() const { return m_lastBroadcast; }
    qint64 ref() const { return m_ref; }
    bool isRunning() const { return m_runner.has_value(); }

    static QJsonObject joinFrame(const QString &organizationId, const QString &ref);
    static QJsonObject heartbeatFrame(const QString &ref);

private:
    // The loops hold the socket weakly and look at it after every wait.
    static QCoro::Task<void> run(QPointer<OrgSocket> self, CancellationToken cancel);
    static QCoro::Task<bool> connectOnce(QPointer<OrgSocket> self, CancellationToken cancel);
    static QCoro::Task<void> heartbeat(QPointer<OrgSocket> self, std::shared_ptr<RealtimeChannel> channel,
                                       CancellationToken cancel);
    enum class Next { receive, leave };
    Next handle(const ChannelMessage &message, const QString &joinRef, bool &joined);

    const std::function<void()> m_onBroadcast;
    const std::function<void()> m_onChanged;
    const RealtimeEnvironment m_env;
    QString m_deviceId;
    std::shared_ptr<RealtimeChannel> m_task;
    std::optional<CancellationSource> m_runner;
    bool m_joined = false;
    QDateTime m_lastHeard = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); // the distant past
    std::optional<QDateTime> m_lastBroadcast;
    qint64 m_ref = 0;
};

// One socket per connected organization, and the throttled nudges of their broadcasts.
// Main thread only.
class RealtimeNudges : public QObject {
public:
    static constexpr Millis nudgeInterval{5000};

    explicit RealtimeNudges(RealtimeEnvironment env = {});
    ~RealtimeNudges() override;

    std::function<void(const QString &organizationId)> onChange;
    std::map<QString, std::unique_ptr<OrgSocket>> sockets;
    // Organizations whose socket may have missed a change.
    QSet<QString> stale;

    bool isLive() const;
    void update(const QSet<QString> &organizations, bool paused);
    // A started socket wired to this instance, not stored.
    std::unique_ptr<OrgSocket> makeSocket(const QString &organizationId);
    void broadcastHeard(const QString &organizationId);
    void nudge(const QString &organizationId);

    bool hasPendingNudge(const QString &organizationId) const { return m_pending.count(organizationId) > 0; }

private:
    static QCoro::Task<void> deliver(QPointer<RealtimeNudges> self, QString organizationId, Millis delay,
                                     CancellationToken cancel, Clock *clock);

    const RealtimeEnvironment m_env;
    std::map<QString, CancellationSource> m_pending;
    QHash<QString, QDateTime> m_lastSent;
};

} // namespace vt
