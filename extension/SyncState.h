#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace vt {

// What the extension keeps per organization between requests, in its own defaults:
// the working set's change cursor, the cursor taken when a working-set snapshot began, and
// the ids whose deletion the server refused. Thread-safe; each list update is one
// read-modify-write that no other update of the process can interleave with.
namespace SyncState {

inline constexpr int maxRejectedDeletes = 200;

std::optional<QString> snapshotCursor(const QString &organizationId);
void setSnapshotCursor(const QString &cursor, const QString &organizationId);
void clearSnapshotCursor(const QString &organizationId);

std::optional<QString> workingSetCursor(const QString &organizationId);
void setWorkingSetCursor(const QString &cursor, const QString &organizationId);
// The change sequence number: the last ":"-separated piece of the working-set cursor.
std::optional<qint64> seenSequence(const QString &organizationId);

// Oldest first; empty when absent or not a list of texts.
QStringList rejectedDeletes(const QString &organizationId);
// Nothing happens for an empty list; otherwise the remaining ids are stored, also when none
// is left.
void removeRejectedDeletes(const QStringList &ids, const QString &organizationId);
// Appends `id` unless present, keeping the newest 200.
void addRejectedDelete(const QString &id, const QString &organizationId);

} // namespace SyncState

} // namespace vt
