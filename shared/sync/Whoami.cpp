/*
 * Answers what the user may do in an organization, from a process-wide cache or, on a miss, from
 * the backend. SyncAPI::whoami() looks in the cache, calls the server if needed, fills gaps in the
 * reply with defaults and stores the result. The mutex guards only the map and is not held during
 * the call, so simultaneous misses may each ask the server, and the last store wins.
 */
#include "sync/Whoami.h"

#include "async/Clock.h"
#include "sync/JsonRead.h"
#include "sync/SyncAPI.h"

namespace vt {

WhoamiCache &WhoamiCache::shared()
{
    static WhoamiCache cache;
    return cache;
}

std::optional<Whoami> WhoamiCache::cached(const QString &organizationId) const
{
    const QDateTime now = Clock::shared().now();
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.constFind(organizationId);
    if (it == m_entries.cend())
        return std::nullopt;
    // Milliseconds keep the comparison exact at the 600 s edge.
    if (it->at.msecsTo(now) >= qint64(freshSeconds * 1000))
        return std::nullopt;
    // The copy is made while the lock is still held. An expired entry is not removed; the next
    // store replaces it.
    return it->value;
}

void WhoamiCache::store(const Whoami &value, const QString &organizationId)
{
    const QDateTime now = Clock::shared().now();
    std::lock_guard lock(m_mutex);
    m_entries.insert(organizationId, Entry{now, value});
}

void WhoamiCache::clearForTesting()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

QCoro::Task<Whoami> SyncAPI::whoami() const
{
    // The coroutine works on its own copy, so the original object may go away while the call is
    // pending.
    const SyncAPI self = *this;
    if (auto hit = WhoamiCache::shared().cached(self.organizationId))
        co_return *hit;

    const QJsonObject none;
    auto answer = self.call(QStringLiteral("whoami"), none, syncFunctionURL());
    // A failed call throws here, before anything is stored, so errors are not cached.
    const QJsonObject reply = co_await std::move(answer);

    Whoami w;
    w.organizationId = jsonText(reply.value(QLatin1String("organization_id"))).value_or(self.organizationId);
    w.status = jsonText(reply.value(QLatin1String("status"))).value_or(QString());
    w.canManage = jsonBool(reply.value(QLatin1String("can_manage"))).value_or(false);
    // An explicit can_write wins over the role. Without it, only the role "viewer" denies writing;
    // a role that is not text, or no role at all, allows it.
    if (const auto canWrite = jsonBool(reply.value(QLatin1String("can_write")))) {
        w.canWrite = *canWrite;
    } else if (reply.contains(QLatin1String("role"))) {
        const auto role = jsonText(reply.value(QLatin1String("role")));
        w.canWrite = !(role && *role == QLatin1String("viewer"));
    } else {
        w.canWrite = true;
    }
    // Stored under our own organization, whatever the reply names.
    WhoamiCache::shared().store(w, self.organizationId);
    co_return w;
}

} // namespace vt
