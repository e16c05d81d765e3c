#pragma once

#include "SyncAPI.h"
#include "SyncErrorReporter.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <QCoroTask>

namespace vt {

// The operating system's version text sent with events: the distribution's name and the kernel's
// version, "Debian GNU/Linux 12 (bookworm); Linux 6.1.0".
QString operatingSystemVersionString();

// One "track" call of `api`'s organization carrying `events` (rows in order) with the device
// name, app and system versions. Throws what SyncAPI::call throws; a failed "track" is never
// recorded as a sync error.
QCoro::Task<void> postTrackEvents(SyncAPI api, QJsonArray events);

// The app's upload of the sync-error queue that both deliverables fill.
class SyncErrorUpload {
public:
    SyncErrorUpload() = delete;

    static constexpr int batchSize = 50;

    // Takes the whole queue under the session lock, sends it per organization in batches, and
    // puts back in front of what was recorded meanwhile what was not sent (a batch refused with
    // 400 is dropped), keeping the newest 200. Never fails; the lock is never held across a call.
    static QCoro::Task<void> flush();

    static QJsonObject row(const SyncErrorReporter::Queued &record, const QString &appVersion, const QString &os);
    // Each organization's records in queue order; organizations in the order they first appear.
    static QList<QList<SyncErrorReporter::Queued>> groupByOrganization(const QList<SyncErrorReporter::Queued> &queue);
};

// One "track" call for `organizationId` from this computer. True when the batch is done: sent,
// or refused with status 400 (dropped for good); false when it is to be kept for later.
QCoro::Task<bool> sendEventBatch(QString organizationId, QJsonArray rows);

} // namespace vt
