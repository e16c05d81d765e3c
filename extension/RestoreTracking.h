#pragma once

#include "sync/RemoteItem.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <optional>

namespace vt {

// Held for every read-modify-write of any organization's restore marker file.
QMutex &restoreMarkersLock();

// "restoring-<organization id>.json" in the shared container; none without a container, or
// when the id cannot stand in a file name.
std::optional<QString> restoreMarkerURL(const QString &organizationId);

// Updates the organization's marker file from `items` (every item of one change page) and
// returns the names of the items whose restore finished, in the order of `items`.
QStringList trackRestores(const QString &organizationId, const QList<RemoteItem> &items);

} // namespace vt
