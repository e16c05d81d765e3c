#pragma once

#include "sync/SyncAPI.h"
#include "sync/SyncErrorReporter.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <QCoroTask>

namespace vt {

// The operating system's version text sent with events: the distribution's name and the kernel's
// version, "Debian GNU/Linux 12 (bookworm); Linux 6.1.0".
QString operatingSystemVersionString();

// One "track" call for `organizationId` from this computer. True when the batch is done: sent,
// or refused with status 400 (dropped for good); false when it is to be kept for later.
QCoro::Task<bool> sendEventBatch(QString organizationId, QJsonArray rows);

} // namespace vt
