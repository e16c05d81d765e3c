// The state the host keeps per domain, and the small helpers its files share: private to the host.
#pragma once

#include "fileprovider/Host.h"

#include "fileprovider/ReplicaStore.h"
#include "async/ThreadAnchor.h"
#include "async/WorkerPool.h"

#include "async/Clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <atomic>
#include <mutex>

namespace vt::fp {

namespace detail {

// Lets answers from other threads reach the host while it lives, and never after.
struct HostLink {
    QMutex mutex;
    QObject *host = nullptr;

    void post(std::function<void()> fn)
    {
        QMutexLocker lock(&mutex);
        if (host)
            postTo(host, std::move(fn));
    }
};

inline QList<PlainItem> plainItems(const ItemList &items)
{
    QList<PlainItem> result;
    result.reserve(items.size());
    for (const auto &item : items)
        if (item)
            result.append(PlainItem(*item));
    return result;
}

inline bool isRetryable(const Error &error)
{
    return error.is(ErrorCode::notAuthenticated) || error.is(ErrorCode::serverUnreachable);
}

// The item a rename or move answered, as this computer may take it. When the server's bytes
// changed elsewhere since `seen` (the item as the change was made against it), it keeps the
// version and bytes seen here under its new name and place: a deletion made on what this
// computer saw must not carry a version whose bytes it never had. The change feed brings the
// server's version.
inline PlainItem keptSeen(const PlainItem &seen, const PlainItem &answered)
{
    if ((seen.type && seen.type->conformsToDirectory()) || answered.version.contentVersion == seen.version.contentVersion)
        return answered;
    PlainItem kept = seen;
    kept.name = answered.name;
    kept.parent = answered.parent;
    return kept;
}

inline qint64 nowMs() { return Clock::shared().now().toMSecsSinceEpoch(); }

inline Error replicaError()
{
    return Error(ErrorCode::cannotSynchronize,
                 {{QLatin1String(localizedDescriptionKey), QStringLiteral("The replica could not be written.")}});
}

// Moves a file into place; falls back to copying across file systems.
inline bool moveFile(const QString &from, const QString &to)
{
    QFile::remove(to);
    if (QFile::rename(from, to))
        return true;
    if (!QFile::copy(from, to))
        return false;
    QFile::remove(from);
    return true;
}

// Follows one fetch's progress on the threads that change it, for the file the fetch names.
struct FetchWatcher {
    std::mutex mutex;
    ProgressObservation parent;
    ProgressObservation child;
    bool named = false;
    // The bytes in the named file, as last told, and whether a note of them is on its way.
    std::atomic<qint64> written{0};
    std::atomic<bool> posted{false};

    // Ends both observations; no callback runs after this returns.
    void stop()
    {
        ProgressObservation p, c;
        {
            std::lock_guard lock(mutex);
            p = std::move(parent);
            c = std::move(child);
        }
    }
};

// One fetch under way, on the host's thread: what follows its progress, and the file it writes
// once named.
struct FetchWatch {
    quint64 serial = 0;
    qint64 size = 0; // the item's, as the replica held it when the fetch began
    std::shared_ptr<FetchWatcher> watcher;
    GrowingContentsPtr growing;
    QList<Host::GrowingHandler> waiters;
};

} // namespace detail

struct Host::DomainState {
    Domain domain;
    std::shared_ptr<ReplicatedExtension> extension;
    EnumeratorPtr enumerator;
    // The items live in the store (read as needed); a snapshot is staged there too.
    ReplicaStore store;
    std::optional<SyncAnchor> anchor;
    Phase phase = Phase::idle;
    quint64 request = 0;
    // The page to ask again when the snapshot's last request failed.
    Page page;
    // The items of the snapshot page being received: stored once the next page is asked for, so
    // that storing one page and fetching the next overlap.
    QList<PlainItem> pageItems;
    // The change page being received.
    QList<ReplicaChange> changes;
    // A signal came while busy: sync again when done.
    bool signalled = false;
    HostEvent::Operation failedOperation = HostEvent::snapshot;
    int failedCode = 0;
    OptionalError lastError;
    std::shared_ptr<detail::HostLink> link;

    // Local files.
    QString stateDir;
    QHash<ItemIdentifier, ReplicaStore::Contents> contents;
    QHash<ItemIdentifier, QList<Host::PathHandler>> fetching;
    // Per fetch under way: what follows its progress, and the file it writes once named.
    QHash<ItemIdentifier, detail::FetchWatch> watches;
    quint64 nextFetch = 1;
    QHash<ItemIdentifier, qint64> listedAt; // Clock milliseconds
    struct Listing {
        quint64 request = 0;
        EnumeratorPtr enumerator;
        // What the pages so far listed: each page is stored as it comes.
        QSet<ItemIdentifier> seen;
        QList<std::function<void(OptionalError)>> waiters;
    };
    QHash<ItemIdentifier, Listing> listings;
    // Keys being sent now, with the handlers waiting for their answer; a commit of a key being
    // sent waits as a follow-up.
    QHash<QString, QList<Host::ItemResultHandler>> sending;
    QHash<QString, PendingChange> followUps;
    // Progress objects the extension returned for work under way; cancelled on close.
    QList<ProgressPtr> work;
    // The store's pending changes, in order, and their keys.
    QList<PendingChange> pending;
    QSet<QString> pendingKeys;
    // Work that waits for a key's change to be answered.
    QHash<QString, QList<std::function<void()>>> parked;
    // Handlers of changes not sent yet, handed over when they are.
    QHash<QString, QList<Host::ItemResultHandler>> waiting;
    // Saves held back until the domain is quiet.
    QSet<QString> deferred;
    qint64 deferredSince = 0;
    std::unique_ptr<TimerHandle> sendTimer;
    // While set, the extension's calls for the changes sent wait here until what marks those
    // changes sent is stored: a burst is marked in one transaction (armSending).
    std::optional<QList<std::function<void()>>> sendsAfterStore;
    // The server could not be reached: work that failed for it is tried again on this timer.
    bool unreachable = false;
    int retryAttempt = 0;
    std::unique_ptr<TimerHandle> retryTimer;
    // Work refused for want of a session waits until that is resolved; refused again after a
    // resolution (the renewal failed, or raced another), it is tried on this back-off until
    // something goes through.
    bool authRetrying = false;
    int authAttempt = 0;
    std::unique_ptr<TimerHandle> authTimer;
    // Changes that wait for a folder made here to exist on the server, by the folder's key.
    QHash<QString, QSet<QString>> inFolder;
    // Folder creations the server refused: each save inside one tries it again, and finds it
    // here without a walk over the queue.
    QSet<QString> refusedFolders;
    // Items with a deletion on its way: hidden from listings.
    QSet<ItemIdentifier> removing;
    // Items with a move on its way, by the key of the move: shown where they go.
    QHash<ItemIdentifier, QString> moving;
    // Items written here while a snapshot ran: the snapshot may not know them yet.
    QSet<ItemIdentifier> touched;
    // Saved files accepted since the domain opened.
    qint64 uploaded = 0;
    // Tries the replica's waiting writes again.
    std::unique_ptr<TimerHandle> storeRetry;
    // Per item, the version each of this host's accepted contents made from the version it was
    // based on: an edit begun on those bytes before they were accepted is based on what they made.
    QHash<ItemIdentifier, QList<std::pair<ItemVersion, ItemVersion>>> ownVersions;
    // Modification times programs set here, by item key or staged file (ReplicaStore::KeptTime).
    QHash<QString, ReplicaStore::KeptTime> keptTimes;
};

} // namespace vt::fp
