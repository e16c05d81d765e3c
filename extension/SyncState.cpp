/*
 * Keeps three values per organization in the standard defaults, each under a fixed prefix followed
 * by the organization id. The cursors are read or written in one call, while the list of rejected
 * deletes is read, changed and stored whole, so both functions that change it hold one mutex
 * throughout. rejectedDeletes() itself takes no lock, which lets those two call it while they hold
 * the mutex.
 */
#include "extension/SyncState.h"

#include "extension/FileProviderItem.h"
#include "defaults/UserDefaults.h"

#include <QMutex>

namespace vt::SyncState {

namespace {

QString snapshotKey(const QString &org) { return QStringLiteral("workingSetSnapshotCursor.") + org; }
QString cursorKey(const QString &org) { return QStringLiteral("workingSetCursor.") + org; }
QString rejectedKey(const QString &org) { return QStringLiteral("rejectedDeletes.") + org; }

// A refusal and a change page may update one list at the same time.
QMutex g_listMutex;

} // namespace

std::optional<QString> snapshotCursor(const QString &organizationId)
{
    return UserDefaults::standard().string(snapshotKey(organizationId));
}

void setSnapshotCursor(const QString &cursor, const QString &organizationId)
{
    UserDefaults::standard().setString(snapshotKey(organizationId), cursor);
}

void clearSnapshotCursor(const QString &organizationId) { UserDefaults::standard().remove(snapshotKey(organizationId)); }

std::optional<QString> workingSetCursor(const QString &organizationId)
{
    return UserDefaults::standard().string(cursorKey(organizationId));
}

void setWorkingSetCursor(const QString &cursor, const QString &organizationId)
{
    UserDefaults::standard().setString(cursorKey(organizationId), cursor);
}

std::optional<qint64> seenSequence(const QString &organizationId)
{
    const auto cursor = workingSetCursor(organizationId);
    if (!cursor)
        return std::nullopt;
    // Empty pieces are skipped, so "a:42:" still yields "42", and ":" yields no piece and thus no
    // sequence. A cursor without a colon is its own last piece.
    const QStringList pieces = cursor->split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    return parseDecimalInteger(pieces.last());
}

QStringList rejectedDeletes(const QString &organizationId)
{
    return UserDefaults::standard().stringArray(rejectedKey(organizationId)).value_or(QStringList());
}

void removeRejectedDeletes(const QStringList &ids, const QString &organizationId)
{
    if (ids.isEmpty())
        return;
    QMutexLocker lock(&g_listMutex);
    QStringList list = rejectedDeletes(organizationId);
    // Removes every occurrence of an id, not just the first.
    list.removeIf([&ids](const QString &entry) { return ids.contains(entry); });
    UserDefaults::standard().setStringArray(rejectedKey(organizationId), list);
}

void addRejectedDelete(const QString &id, const QString &organizationId)
{
    QMutexLocker lock(&g_listMutex);
    QStringList list = rejectedDeletes(organizationId);
    // An id already listed keeps its place, so a repeated refusal does not make it newer.
    if (!list.contains(id))
        list.append(id);
    // With 201 entries, mid(1) drops the oldest; a stored list that is longer still is cut to its
    // last 200.
    if (list.size() > maxRejectedDeletes)
        list = list.mid(list.size() - maxRejectedDeletes);
    UserDefaults::standard().setStringArray(rejectedKey(organizationId), list);
}

} // namespace vt::SyncState
