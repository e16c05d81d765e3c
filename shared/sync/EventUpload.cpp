#include "sync/EventUpload.h"

#include "session/SessionLock.h"
#include "session/SharedConfig.h"

#include <QHash>
#include <QSysInfo>

// Coroutine calls with arguments are made into a named task first and awaited after: GCC 12
// destroys the by-value arguments of a call inside a co_await expression twice.

namespace vt {

QString operatingSystemVersionString()
{
    static const QString text = QSysInfo::prettyProductName() + QStringLiteral("; Linux ") + QSysInfo::kernelVersion();
    return text;
}

QCoro::Task<void> SyncAPI::postTrackEvents(QJsonArray events) const
{
    // The copy lives in the coroutine frame, so the call does not depend on the original object
    // while it is suspended.
    const SyncAPI api = *this;
    const QJsonObject params{{QStringLiteral("events"), events},
                             {QStringLiteral("device_name"), api.deviceName},
                             {QStringLiteral("app_version"), appVersion()},
                             {QStringLiteral("os_version"), operatingSystemVersionString()}};
    auto calling = api.call(QStringLiteral("track"), params, SyncAPI::syncFunctionURL());
    co_await std::move(calling);
}

QCoro::Task<bool> sendEventBatch(QString organizationId, QJsonArray rows)
{
    // The computer's name is read for every batch.
    SyncAPI api(organizationId, SyncAPI::localDeviceName());
    try {
        auto posting = api.postTrackEvents(rows);
        co_await std::move(posting);
    } catch (const SyncAPIError &e) {
        // The result tells whether the batch is settled, not whether it was accepted. A 400 counts
        // as settled, because sending the same rows again would hold up the queue behind them;
        // other server errors leave the batch for a later flush.
        co_return e.is(SyncAPIError::Case::server) && e.status() == 400;
    } catch (...) {
        co_return false;
    }
    co_return true;
}

QJsonObject SyncErrorReporter::row(const SyncErrorReporter::Queued &record, const QString &appVersion, const QString &os)
{
    return {{QStringLiteral("event"), QStringLiteral("sync_error")},
            {QStringLiteral("occurred_at"), record.occurredAt},
            {QStringLiteral("details"), QJsonObject{{QStringLiteral("code"), record.code},
                                                    {QStringLiteral("action"), record.action},
                                                    {QStringLiteral("http_status"), record.httpStatus},
                                                    {QStringLiteral("app_version"), appVersion},
                                                    {QStringLiteral("os"), os}}}};
}

// Groups appear in the order their organization is first met, and records keep their order within
// a group: A1, B1, A2 gives [A1, A2] and [B1].
QList<QList<SyncErrorReporter::Queued>> SyncErrorReporter::groupByOrganization(const QList<Queued> &queue)
{
    QList<QList<Queued>> groups;
    // Maps an organization to its position in the outer list; a position stays valid when that
    // list grows, where a pointer into it might not.
    QHash<QString, qsizetype> index;
    for (const auto &record : queue) {
        auto it = index.constFind(record.organizationId);
        if (it == index.cend()) {
            it = index.insert(record.organizationId, groups.size());
            groups.append(QList<Queued>());
        }
        groups[it.value()].append(record);
    }
    return groups;
}

QCoro::Task<void> SyncErrorReporter::flush()
{
    try {
        // Reading and emptying the queue happen in one hold of the lock, so two flushes cannot
        // take the same record. An empty queue is not written back.
        auto taking = withSessionLock([] {
            SyncErrorReporter::State state = SyncErrorReporter::load();
            const QList<Queued> taken = state.queue;
            if (!taken.isEmpty()) {
                state.queue.clear();
                SyncErrorReporter::save(state);
            }
            return taken;
        });
        const QList<Queued> work = co_await std::move(taking);
        if (work.isEmpty())
            co_return;

        const QString version = appVersion();
        const QString os = operatingSystemVersionString();
        QList<Queued> putBack;
        const auto groups = groupByOrganization(work);
        for (const auto &group : groups) {
            for (qsizetype start = 0; start < group.size(); start += flushBatchSize) {
                const auto batch = group.mid(start, flushBatchSize);
                QJsonArray rows;
                for (const auto &record : batch)
                    rows.append(row(record, version, os));
                auto sending = sendEventBatch(batch.first().organizationId, rows);
                const bool done = co_await std::move(sending);
                if (!done) {
                    // Puts back the failed batch and the rest of its group, then goes on with the
                    // next organization. If a batch held 10 records, a failure at start 10 in a
                    // group of 25 would return records 10 to 24.
                    putBack.append(group.mid(start));
                    break;
                }
            }
        }
        if (putBack.isEmpty())
            co_return;

        // The state is loaded afresh because records may have been queued while the batches were
        // being sent; saving the earlier copy would erase them.
        auto puttingBack = withSessionLock([putBack] {
            SyncErrorReporter::State state = SyncErrorReporter::load();
            // Records put back go in front, as they were queued earlier, and the cut below takes
            // from the front. With a limit of 100, 30 put back and 90 new ones, the first 20 are
            // dropped.
            QList<Queued> merged = putBack + state.queue;
            if (merged.size() > SyncErrorReporter::maxQueued)
                merged.remove(0, merged.size() - SyncErrorReporter::maxQueued);
            state.queue = merged;
            SyncErrorReporter::save(state);
        });
        co_await std::move(puttingBack);
    } catch (...) {
        // The flush never fails; records it could not put back are lost, as when the process
        // ends during a flush.
    }
}

} // namespace vt
