/*
 * Keeps one realtime connection per organization and turns "changed" broadcasts into rate-limited
 * calls of onChange. RealtimeNudges::update creates and removes the OrgSockets; each runs a loop
 * that connects, joins its topic, reads until the connection ends, waits and tries again, with a
 * heartbeat coroutine beside every connection. A broadcast goes from handle through the socket's
 * callbacks to nudge, and from there to deliver. The coroutines are static and hold a QPointer to
 * their owner, so after a wait they must check it or their cancellation token before touching the
 * owner.
 */
#include "drive/RealtimeNudges.h"

#include "sync/JsonRead.h"
#include "session/SharedConfig.h"
#include "async/Spawn.h"

#include <QJsonDocument>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

// Coroutine calls with arguments are made into a named task first and awaited after: GCC 12
// destroys the by-value arguments of a call inside a co_await expression twice.

namespace vt {

namespace {

QString frameText(const QJsonObject &frame)
{
    return QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

} // namespace

QUrl realtimeURL()
{
    QUrl url = urlByAppendingPath(apiBaseURL(), QStringLiteral("realtime/v1/websocket"));
    // Replaces whatever scheme the API's base address has, so the connection always uses TLS.
    url.setScheme(QStringLiteral("wss"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("apikey"), publishableKey());
    query.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    url.setQuery(query);
    return url;
}

// Doubles the wait with each failure up to a minute, then adds the jitter in seconds. 0 failures
// give 1 s, 3 give 8 s, and 6 give 64 s, cut to 60 s. The exponent is clamped so a long outage
// cannot make the power grow without bound.
Millis reconnectDelay(int failedInARow, double jitter)
{
    const int exponent = std::clamp(failedInARow, 0, 6);
    const double base = std::min(std::pow(2.0, double(exponent)), 60.0);
    return secondsToMillis(base + jitter);
}

// ---- OrgSocket ------------------------------------------------------------------------------

OrgSocket::OrgSocket(QString organizationId, std::function<void()> onBroadcast, std::function<void()> onChanged,
                     RealtimeEnvironment env)
    : organizationId(std::move(organizationId)), m_onBroadcast(std::move(onBroadcast)),
      m_onChanged(std::move(onChanged)), m_env(std::move(env))
{
}

OrgSocket::~OrgSocket() { stop(); }

// The same ref is used for the message and the join; the server's reply repeats it, which is how
// handle recognises the answer to this join.
QJsonObject OrgSocket::joinFrame(const QString &organizationId, const QString &ref)
{
    const QJsonObject config{{QStringLiteral("broadcast"), QJsonObject{{QStringLiteral("self"), false}}},
                             {QStringLiteral("presence"), QJsonObject{{QStringLiteral("key"), QString()}}},
                             {QStringLiteral("private"), false}};
    return {{QStringLiteral("topic"), QStringLiteral("realtime:org-files:") + organizationId},
            {QStringLiteral("event"), QStringLiteral("phx_join")},
            {QStringLiteral("payload"), QJsonObject{{QStringLiteral("config"), config}}},
            {QStringLiteral("ref"), ref},
            {QStringLiteral("join_ref"), ref}};
}

QJsonObject OrgSocket::heartbeatFrame(const QString &ref)
{
    return {{QStringLiteral("topic"), QStringLiteral("phoenix")},
            {QStringLiteral("event"), QStringLiteral("heartbeat")},
            {QStringLiteral("payload"), QJsonObject()},
            {QStringLiteral("ref"), ref}};
}

// Does nothing while a run is active. After stop() it can be called again: the new run gets its
// own token, and the old one still sees its cancelled one.
void OrgSocket::start()
{
    if (m_runner)
        return;
    m_runner.emplace();
    const CancellationToken token = m_runner->token();
    QPointer<OrgSocket> self(this);
    spawn([self, token] { return run(self, token); });
}

// Cancels the token first, so that when closing the channel ends the pending receive, the loops
// already see the stop and do not reconnect. Calling it twice is harmless.
void OrgSocket::stop()
{
    if (m_runner) {
        m_runner->cancel();
        m_runner.reset();
    }
    if (m_task) {
        m_task->cancel();
        m_task.reset();
    }
    m_joined = false;
}

// The clock and the random source are held by reference across waits, so they must outlive the
// socket. The device id is read once, before the first connection, because handle needs it to tell
// this device's own changes apart.
QCoro::Task<void> OrgSocket::run(QPointer<OrgSocket> self, CancellationToken cancel)
{
    if (!self)
        co_return;
    Clock &clock = self->m_env.theClock();
    RandomSource &random = self->m_env.theRandom();
    if (self->m_env.deviceId) {
        self->m_deviceId = *self->m_env.deviceId;
    } else {
        auto reading = deviceIDAsync();
        const QString id = co_await std::move(reading);
        if (!self)
            co_return;
        self->m_deviceId = id;
    }

    int failedInARow = 0;
    for (;;) {
        if (cancel.isCancelled() || !self)
            co_return;
        auto connecting = connectOnce(self, cancel);
        const bool joined = co_await std::move(connecting);
        if (cancel.isCancelled())
            co_return;
        // A connection that joined resets the count even if it dropped soon after, so the next try
        // comes after about 1 s. Three failures in a row wait 2, 4 and 8 s, plus jitter.
        failedInARow = joined ? 0 : failedInARow + 1;
        // Every way out of a connection passes this wait, so no answer of the server can make
        // the loop spin; an interrupted wait is only a stop, seen above.
        auto waiting = clock.sleep(reconnectDelay(failedInARow, random.unit()), cancel);
        co_await std::move(waiting);
    }
}

// Returns whether the server accepted the join at any time during the connection, not whether it
// is still joined. The channel is held in a local pointer, so it stays usable if the socket goes
// away while a receive waits.
QCoro::Task<bool> OrgSocket::connectOnce(QPointer<OrgSocket> self, CancellationToken cancel)
{
    if (!self)
        co_return false;
    Clock &clock = self->m_env.theClock();
    const QUrl url = self->m_env.url ? *self->m_env.url : realtimeURL();
    std::shared_ptr<RealtimeChannel> channel =
        self->m_env.connect ? self->m_env.connect(url) : WebSocketChannel::open(url);
    if (!channel)
        co_return false;
    // Lets stop() close this connection and so end the receive below.
    self->m_task = channel;
    self->m_joined = false;

    const QString joinRef = QString::number(++self->m_ref);
    channel->send(frameText(joinFrame(self->organizationId, joinRef)));
    // Silence is counted from here, so a connection that never opens is also given up by the
    // heartbeat.
    self->m_lastHeard = clock.now();

    CancellationSource beat(cancel);
    {
        const CancellationToken beatToken = beat.token();
        spawn([self, channel, beatToken] { return heartbeat(self, channel, beatToken); });
    }

    bool joined = false;
    while (!cancel.isCancelled()) {
        auto receiving = channel->receive();
        const std::optional<ChannelMessage> message = co_await std::move(receiving);
        if (!message || !self)
            break;
        // Any message counts as a sign of life, even a binary or unreadable one that handle
        // ignores.
        self->m_lastHeard = clock.now();
        if (self->handle(*message, joinRef, joined) == Next::leave)
            break;
    }

    // Ends this connection's heartbeat before the next connection starts its own; the run's own
    // token is not touched.
    beat.cancel();
    channel->cancel();
    if (self)
        self->m_joined = false;
    co_return joined;
}

// Decides whether the connection goes on. Binary, malformed and unknown messages are ignored; a
// refused join, a close or an error from the server leaves. Both m_joined and the caller's joined
// are set on success: the first is the current state, the second outlasts the connection for the
// retry count.
OrgSocket::Next OrgSocket::handle(const ChannelMessage &message, const QString &joinRef, bool &joined)
{
    if (message.binary)
        return Next::receive;
    const QJsonDocument doc = QJsonDocument::fromJson(message.data);
    if (!doc.isObject())
        return Next::receive;
    const QJsonObject frame = doc.object();
    const QJsonObject payload = jsonObject(frame.value(QLatin1String("payload"))).value_or(QJsonObject());
    const auto event = jsonText(frame.value(QLatin1String("event")));
    if (!event)
        return Next::receive;

    if (*event == QLatin1String("phx_reply")) {
        // Joins and heartbeats draw refs from one counter, so they never match each other: a join
        // with "1" may be followed by heartbeats "2" and "3", and the next connection joins with
        // "4".
        if (jsonText(frame.value(QLatin1String("ref"))) != joinRef)
            return Next::receive; // a heartbeat's answer
        if (jsonText(payload.value(QLatin1String("status"))) != QStringLiteral("ok"))
            return Next::leave;
        m_joined = true;
        joined = true;
        return Next::receive;
    }
    if (*event == QLatin1String("broadcast")) {
        if (jsonText(payload.value(QLatin1String("event"))) != QStringLiteral("changed"))
            return Next::receive;
        m_lastBroadcast = m_env.theClock().now();
        // Either callback may destroy this socket, so no member may be used after one without
        // checking the pointer.
        QPointer<OrgSocket> self(this);
        if (m_onBroadcast)
            m_onBroadcast();
        if (!self)
            return Next::leave;
        const QJsonObject inner = jsonObject(payload.value(QLatin1String("payload"))).value_or(QJsonObject());
        // A change made by this device is not passed on. A broadcast without a device_id compares
        // unequal and counts as someone else's.
        if (jsonText(inner.value(QLatin1String("device_id"))) != m_deviceId && m_onChanged)
            m_onChanged();
        return self ? Next::receive : Next::leave;
    }
    if (*event == QLatin1String("phx_close") || *event == QLatin1String("phx_error"))
        return Next::leave;
    return Next::receive;
}

// Waits before the first beat, then checks for silence before each one. Silence is therefore
// noticed only at a beat, up to one interval after the limit has passed.
QCoro::Task<void> OrgSocket::heartbeat(QPointer<OrgSocket> self, std::shared_ptr<RealtimeChannel> channel,
                                       CancellationToken cancel)
{
    if (!self)
        co_return;
    Clock &clock = self->m_env.theClock();
    while (!cancel.isCancelled()) {
        auto waiting = clock.sleep(heartbeatInterval, cancel);
        co_await std::move(waiting);
        if (cancel.isCancelled() || !self)
            co_return;
        if (self->m_lastHeard.msecsTo(clock.now()) >= silenceLimit.count()) {
            channel->cancel(); // the waiting receive ends, and so does the connection
            co_return;
        }
        channel->send(frameText(heartbeatFrame(QString::number(++self->m_ref))));
    }
}

// ---- RealtimeNudges -------------------------------------------------------------------------

RealtimeNudges::RealtimeNudges(RealtimeEnvironment env) : m_env(std::move(env)) {}

RealtimeNudges::~RealtimeNudges()
{
    for (auto &[id, pending] : m_pending)
        pending.cancel();
}

// True only if every organization's socket is joined and was heard from recently. The empty case
// is tested apart because all_of would answer true for it.
bool RealtimeNudges::isLive() const
{
    if (sockets.empty() || !stale.isEmpty())
        return false;
    const QDateTime now = m_env.theClock().now();
    return std::all_of(sockets.begin(), sockets.end(), [&now](const auto &entry) {
        const OrgSocket &s = *entry.second;
        return s.isJoined() && s.lastHeard().msecsTo(now) < OrgSocket::silenceLimit.count();
    });
}

// The callbacks hold a QPointer rather than this, so a late broadcast cannot reach a destroyed
// owner.
std::unique_ptr<OrgSocket> RealtimeNudges::makeSocket(const QString &organizationId)
{
    QPointer<RealtimeNudges> self(this);
    auto socket = std::make_unique<OrgSocket>(
        organizationId,
        [self, organizationId] {
            if (self)
                self->broadcastHeard(organizationId);
        },
        [self, organizationId] {
            if (self)
                self->nudge(organizationId);
        },
        m_env);
    socket->start();
    return socket;
}

// Brings the sockets in line with the wanted set; a pause wants none and so closes them all.
// Sockets that are still wanted keep their connection.
void RealtimeNudges::update(const QSet<QString> &organizations, bool paused)
{
    const QSet<QString> wanted = paused ? QSet<QString>() : organizations;
    for (auto it = sockets.begin(); it != sockets.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        // Copied because erasing the entry destroys the key, and the id is still needed to clear
        // the other records. With the last delivery time gone, an organization that comes back
        // gets its first nudge without a wait.
        const QString id = it->first;
        it->second->stop();
        it = sockets.erase(it);
        if (auto pending = m_pending.find(id); pending != m_pending.end()) {
            pending->second.cancel();
            m_pending.erase(pending);
        }
        m_lastSent.remove(id);
        stale.remove(id);
    }
    for (const QString &id : wanted) {
        if (!sockets.count(id))
            sockets.emplace(id, makeSocket(id));
    }
}

void RealtimeNudges::broadcastHeard(const QString &organizationId) { stale.remove(organizationId); }

// Delivers at once if the last nudge is at least nudgeInterval old, otherwise when that interval
// is up. Were the interval 10 s and the last delivery 4 s ago, the wait would be 6 s, and further
// changes in that time would add no second nudge.
void RealtimeNudges::nudge(const QString &organizationId)
{
    if (m_pending.count(organizationId))
        return; // the waiting nudge covers this event
    Clock &clock = m_env.theClock();
    // No nudge yet counts as one long ago: no wait.
    Millis delay(0);
    if (const auto last = m_lastSent.constFind(organizationId); last != m_lastSent.cend())
        delay = std::max(Millis(0), nudgeInterval - Millis(last.value().msecsTo(clock.now())));
    // Creates the pending entry before the coroutine starts; it is both the mark that a nudge is
    // waiting and the means to cancel it.
    const CancellationToken token = m_pending[organizationId].token();
    QPointer<RealtimeNudges> self(this);
    Clock *c = &clock;
    spawn([self, organizationId, delay, token, c] { return deliver(self, organizationId, delay, token, c); });
}

QCoro::Task<void> RealtimeNudges::deliver(QPointer<RealtimeNudges> self, QString organizationId, Millis delay,
                                          CancellationToken cancel, Clock *clock)
{
    if (delay > Millis(0)) {
        auto waiting = clock->sleep(delay, cancel);
        co_await std::move(waiting);
    }
    // A cancelled nudge must leave m_pending alone: the organization may have been removed and
    // added again, and the entry would then belong to a newer nudge.
    if (cancel.isCancelled() || !self)
        co_return;
    // Cleared and timed before onChange runs, so a change that arrives during the callback
    // schedules a new nudge, spaced from this one, instead of being swallowed.
    self->m_pending.erase(organizationId);
    self->m_lastSent.insert(organizationId, clock->now());
    if (self->onChange)
        self->onChange(organizationId);
}

} // namespace vt
