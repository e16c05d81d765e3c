#pragma once

#include "async/Clock.h"
#include "fileprovider/Domain.h"
#include "fileprovider/Enumeration.h"
#include "fileprovider/Error.h"
#include "fileprovider/Extension.h"
#include "fileprovider/InProcessSystem.h"
#include "fileprovider/Item.h"
#include "fileprovider/PluginLoader.h"
#include "fileprovider/ReplicaStore.h"

#include <QHash>
#include <QObject>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vt::fp {

namespace detail { struct HostLink; struct FetchWatch; }

// One thing an extension told the host, in the order the host received it.
struct HostEvent {
    enum Kind {
        didEnumerateItems,
        finishEnumeratingUpToPage,
        didUpdateItems,
        didDeleteItems,
        finishEnumeratingChanges,
        finishEnumeratingWithError,
        currentSyncAnchor,
        // A call after the enumeration had finished, or a second anchor answer: ignored.
        callAfterFinish,
        // The extension could not be made or gave no enumerator.
        extensionFailure,
    };
    enum Operation { snapshot, changes, anchor, setUp };

    Kind kind;
    Operation operation;
    QString domainId;
    quint64 requestId = 0;
    QList<ItemIdentifier> identifiers;
    std::optional<QByteArray> bytes; // the page or the anchor
    bool moreComing = false;
    OptionalError error;
};

// An item's contents while its fetch still writes them: a file growing to `size()` bytes, the
// first `available()` of them in it. Lives on the host's thread; changed() tells of more bytes
// and of the end: complete (the file is the domain's contents now, at `path()`, the same inode)
// or failed (no more bytes come; the next fetch starts afresh).
class GrowingContents : public QObject {
    Q_OBJECT
public:
    enum class State { growing, complete, failed };

    GrowingContents(QString path, qint64 size, qint64 available)
        : m_path(std::move(path)), m_size(size), m_available(std::min(available, size))
    {
    }

    const QString &path() const { return m_path; }
    qint64 size() const { return m_size; }
    qint64 available() const { return m_available; }
    State state() const { return m_state; }

signals:
    void changed();

private:
    friend class Host;
    void grow(qint64 available);
    void finish(const QString &path);
    void fail();

    QString m_path;
    qint64 m_size;
    qint64 m_available;
    State m_state = State::growing;
};
using GrowingContentsPtr = std::shared_ptr<GrowingContents>;

// The system's side of the framework for the domains of one InProcessSystem: one extension
// per domain, a replica of the working set kept on disk with its sync anchor, and change
// enumeration when the working set is signalled. Lives on one thread; extensions may answer
// from any thread.
//
// Per domain: with no stored anchor it snapshots the working set page by page, then asks for
// the current anchor; with one (also after a restart) it asks for changes from it, again
// while more are coming. syncAnchorExpired drops the anchor and snapshots again. A failure
// with notAuthenticated or serverUnreachable is retried when that error is signalled
// resolved (or the working set is signalled again); serverUnreachable also on a back-off of
// the host's own, and at once when the server answers again; notAuthenticated on that back-off
// too once a resolution retried it, until something goes through. Other failures wait for the
// next signal.
class Host : public QObject {
    Q_OBJECT
public:
    enum class Phase { idle, snapshotting, askingAnchor, enumeratingChanges, awaitingResolution, unavailable };
    Q_ENUM(Phase)

    // Replicas live in each domain's state folder of `system`.
    Host(std::shared_ptr<InProcessSystem> system, ExtensionFactory factory, QObject *parent = nullptr);
    ~Host() override;

    // Serves every enabled domain of the system, and those added later.
    void start();

    QStringList domainIdentifiers() const;
    Phase phase(const QString &domainId) const;
    bool isIdle(const QString &domainId) const { return phase(domainId) == Phase::idle; }
    std::optional<SyncAnchor> syncAnchor(const QString &domainId) const;
    // Every item of the replica (read whole: for tests and tools); the count without reading them.
    QHash<ItemIdentifier, PlainItem> items(const QString &domainId) const;
    qsizetype itemCount(const QString &domainId) const;
    std::optional<PlainItem> item(const QString &domainId, const ItemIdentifier &id) const;
    // The folders that hold those of `ids` the replica has, each once (where a move on its way
    // puts them), read together.
    QSet<ItemIdentifier> parentsOf(const QString &domainId, const QList<ItemIdentifier> &ids) const;
    OptionalError lastError(const QString &domainId) const;
    std::shared_ptr<ReplicatedExtension> extension(const QString &domainId) const;

    // Where a domain's files appear (the folder the daemon mounts): the folder named after the
    // domain's display name below the root. Items resolve through the replica by their names.
    void setVisibleRoot(const QString &path);
    std::optional<QString> userVisiblePath(const QString &domainId, const ItemIdentifier &item) const;

    // Local files. Callbacks run on the host's thread, once each, possibly before the call
    // returns; a domain closed meanwhile answers domainNotFound.
    using ListHandler = std::function<void(QList<PlainItem> children, OptionalError error)>;
    using PathHandler = std::function<void(QString path, OptionalError error)>;
    using ItemResultHandler = std::function<void(std::optional<PlainItem> item, OptionalError error)>;

    // The children the replica holds now.
    QList<PlainItem> children(const QString &domainId, const ItemIdentifier &folder) const;
    // The same, one at a time, for a caller that needs no list of them (a long folder is not
    // held twice). `visit` must not change the replica.
    void forEachChild(const QString &domainId, const ItemIdentifier &folder, const std::function<void(const PlainItem &)> &visit) const;
    // Whether the folder was listed within the listing lifetime.
    bool isListingFresh(const QString &domainId, const ItemIdentifier &folder) const;
    // Whether the replica can answer for the folder's children: listed once, or holding some.
    bool wasListed(const QString &domainId, const ItemIdentifier &folder) const;
    // The last answer that concerned the server was that it cannot be reached.
    bool isServerUnreachable(const QString &domainId) const;
    // Tries again now, in every domain, the work that failed with `code` (a new sign-in was
    // saved, the network came back), leaving refusals alone.
    void retryFailed(ErrorCode code);
    // Ends the host's own retries of work that failed with `code` until it is resolved again
    // (the user signed out).
    void stopRetrying(ErrorCode code);
    // The host's own retry of work that failed for an unreachable server: 1, 2, 4, ... s, at
    // most this long.
    static constexpr Millis longestRetryDelay{15000};
    // Enumerates the folder page by page; the replica keeps what it lists. Joins a listing
    // already under way.
    void listFolder(const QString &domainId, const ItemIdentifier &folder, ListHandler done);
    // The same, for a caller that reads the children from the replica afterwards: a long
    // folder is not copied for it.
    void refreshFolder(const QString &domainId, const ItemIdentifier &folder, std::function<void(OptionalError error)> done);
    // The local copy of the item's current contents, when there is one.
    std::optional<QString> materialisedPath(const QString &domainId, const ItemIdentifier &id) const;
    // Fetches the item's contents unless they are materialised; joins a fetch under way.
    // `growing`, when given, is told (once, maybe before the call returns) as soon as the fetch
    // names the file it writes and that file will be as long as the item the replica holds;
    // `done` still follows at the end. A fetch that never names such a file tells only `done`.
    using GrowingHandler = std::function<void(GrowingContentsPtr contents)>;
    void fetchContents(const QString &domainId, const ItemIdentifier &id, PathHandler done, GrowingHandler growing = {});

    // The domain's replica writes until the returned guard goes are stored together, in one
    // transaction: a burst of requests costs one.
    [[nodiscard]] std::shared_ptr<void> batchWrites(const QString &domainId);

    // A new file in the domain's staging folder, for contents being written.
    QString newStagingPath(const QString &domainId) const;
    // Hands a saved file to the host: a new item under `parent` (no `item`) or new contents of
    // `item`. The change is stored before this returns (or when the caller's batch of writes
    // ends), so it is sent after a restart too. The
    // host owns `stagedPath` from now on. `key` names the local file while it has no item;
    // commits of the same key are sent in order.
    // `baseVersion`: the item's version when the edit began (the current one when none).
    void commitFile(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name,
                    const std::optional<ItemIdentifier> &item, const QString &stagedPath, ItemResultHandler done,
                    const std::optional<ItemVersion> &baseVersion = std::nullopt);
    // Stores, without sending, the change commitFile would store for these bytes, so a file still
    // being written survives a restart from here on; its commit later replaces it. False when
    // it could not be stored now.
    bool keepFile(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name,
                  const std::optional<ItemIdentifier> &item, const QString &stagedPath,
                  const std::optional<ItemVersion> &baseVersion = std::nullopt);
    // A name already taken on the server is asked again as one that may already exist: the
    // folder an attempt whose answer was lost made, or one made elsewhere since the parent was
    // listed, is taken as this one.
    void createFolder(const QString &domainId, const ItemIdentifier &parent, const QString &name, ItemResultHandler done,
                      bool mayAlreadyExist = false);
    // A folder made here at once and created on the server as a pending change, kept across
    // restarts. Until the server has it, `localFolderId(key)` is the parent of what is made or
    // moved inside; those changes wait for the folder and are sent once it exists. False when
    // the change could not be stored.
    bool createFolderLater(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name);
    // A folder kept here for its name, renamed to `name` under `parent`, a name that may sync:
    // it and everything inside become pending changes, as if made there now (what inside has a
    // name that never syncs stays here once the extension says so). False when it is no such
    // folder or the change could not be stored.
    bool syncLocalFolder(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name);
    // The other way: a server folder renamed to `name`, a name that never syncs. Everything in
    // it is fetched and kept here as local-only entries, under a folder entry in `parentKey`
    // whose key `done` gets, and then the folder is removed from the server. Nothing changes
    // when something inside cannot be fetched or held, has changes still to send, or is kept
    // here already (EBUSY in the POSIX domain).
    using KeptHandler = std::function<void(QString key, OptionalError error)>;
    void keepFolderHere(const QString &domainId, const ItemIdentifier &folder, const QString &parentKey, const QString &name,
                        KeptHandler done);
    static ItemIdentifier localFolderId(const QString &key);
    // The key a parent made by localFolderId stands for; empty for a server identifier.
    static QString localFolderKey(const ItemIdentifier &parent);
    // Renames or moves; the answer is the item as the extension left it (possibly unchanged).
    // Renames, moves and deletions of an item whose contents are being sent wait for them.
    void renameMove(const QString &domainId, const ItemIdentifier &id, const ItemIdentifier &parent,
                    const QString &name, ItemResultHandler done);
    void deleteItem(const QString &domainId, const ItemIdentifier &id, ErrorHandler done);
    // Deletes the item on the server as a pending change: hidden here at once, sent after its
    // contents, kept across restarts until answered.
    void removeItemLater(const QString &domainId, const ItemIdentifier &id);

    // Holds saves back until no save came for `quiet`, and never longer than `longest`; 0 sends
    // each at once.
    void setSendDelay(Millis quiet, Millis longest);
    // What the daemon uses.
    static constexpr Millis burstQuiet{300};
    static constexpr Millis burstLongest{3000};

    QList<PendingChange> pendingChanges(const QString &domainId) const;
    std::optional<PendingChange> pending(const QString &domainId, const QString &key) const;
    // Renames or drops a saved file that has not been accepted yet. While it is being sent the
    // answer is followed by the rename, or by the deletion of what it made. False when the key
    // has no pending change.
    bool updatePending(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name);
    bool discardPending(const QString &domainId, const QString &key);
    // Sends a change the server refused again, after the user changed something.
    void retryAfterLocalChange(const QString &domainId, const QString &key);
    bool isSending(const QString &domainId, const QString &key) const;
    // The newest saved bytes of an item that the server does not have yet.
    struct UnsentContents {
        QString path;
        ItemVersion baseVersion;
    };
    std::optional<UnsentContents> unsentContents(const QString &domainId, const ItemIdentifier &id) const;
    // The key of an item's own unsent contents.
    static QString itemKey(const ItemIdentifier &id);
    std::optional<PlainItem> itemFor(const QString &domainId, const ItemIdentifier &id) const { return item(domainId, id); }
    QList<LocalEntry> localEntries(const QString &domainId) const;
    bool putLocalEntry(const QString &domainId, const LocalEntry &entry);
    bool removeLocalEntry(const QString &domainId, const QString &key);
    // Where local-only files keep their bytes.
    QString localDirectory(const QString &domainId) const;

    // Modification times programs set on files, kept on this computer (the server keeps its own
    // dates), in nanoseconds since the epoch. An item's stands until its bytes change on the
    // server. Bytes not on the server yet keep theirs with their staged file while that file's
    // own time is still the one set, and the item their upload makes takes it over.
    void keepModificationTime(const QString &domainId, const ItemIdentifier &id, qint64 mtimeNs);
    void keepStagedModificationTime(const QString &domainId, const QString &stagedPath, qint64 mtimeNs);
    std::optional<qint64> keptModificationTime(const QString &domainId, const PlainItem &item) const;
    std::optional<qint64> keptStagedModificationTime(const QString &domainId, const QString &stagedPath) const;

    // How long a folder listing counts as fresh.
    static constexpr int listingLifetimeMs = 10000;
    // How often writes the replica could not store are tried again.
    static constexpr Millis storeRetryInterval{2000};

    // The latest calls from the extension, without the items they named (eventRecorded carries
    // those): a log of every page's items would grow with the drive and with every change.
    static constexpr qsizetype eventsKept = 512;
    const QList<HostEvent> &events() const { return m_events; }
    void clearEvents() { m_events.clear(); }

signals:
    void eventRecorded(const vt::fp::HostEvent &event);
    void phaseChanged(const QString &domainId, vt::fp::Host::Phase phase);
    void domainOpened(const QString &domainId);
    void domainClosed(const QString &domainId);
    // Items the replica changed or dropped (change pages, listings, answers to local writes).
    void itemsChanged(const QString &domainId, const QList<vt::fp::ItemIdentifier> &updated,
                      const QList<vt::fp::ItemIdentifier> &deleted);
    // A local file was accepted (pending change sent) or turned local-only.
    void pendingChanged(const QString &domainId);
    // The change under `key` made or changed `item` on the server.
    void pendingAccepted(const QString &domainId, const QString &key, const vt::fp::ItemIdentifier &item);
    // What lastError() or isServerUnreachable() answer for the domain may have changed.
    void statusChanged(const QString &domainId);

private:
    struct DomainState;
    class EnumerationSink;
    class ChangeSink;
    friend class EnumerationSink;
    friend class ChangeSink;

    void openDomain(const QString &domainId);
    // Gives the domain its folder name, or the one its display name asks for now, moving the
    // folder it had (also one an earlier version named after the identifier) when nothing
    // else is where it goes. Only while the domain is not open, so never under a mount.
    void placeFolder(const QString &domainId);
    void closeDomain(const QString &domainId, bool forget);
    void onSignalled(const QString &domainId, const QString &container);
    void onErrorResolved(const QString &domainId, const QString &errorDomain, int code);
    void onEnabledChanged(const QString &domainId, bool enabled);
    void onReimport(const QString &domainId, const QString &below);
    void preserveUnsent(const Domain &domain, InProcessSystem::PreservedFilesDone done);
    void retryStore(DomainState &d);

    class FolderSink;
    friend class FolderSink;
    void requestFolderPage(const QString &domainId, const ItemIdentifier &folder, const Page &page);
    void folderPage(const QString &domainId, const ItemIdentifier &folder, quint64 request, QList<PlainItem> items,
                    std::optional<Page> next, OptionalError error);
    void finishListing(DomainState &d, const ItemIdentifier &folder, OptionalError error);
    void sendPending(DomainState &d, const PendingChange &change);
    // While the result lives, the changes sent wait to reach the extension until what marks
    // them sent is stored, all together; none when an outer one already holds them.
    std::shared_ptr<void> sendAfterStoring(DomainState &d);
    // `mayExist`: the creation was sent as one that may already exist.
    void pendingAnswered(const QString &domainId, PendingChange change, ItemPtr item, bool fetch, OptionalError error,
                         bool mayExist = false);
    // The folder under `key` exists on the server as `id`: what waited inside it names it now.
    void folderCreated(DomainState &d, const QString &key, const ItemIdentifier &id);
    // keepFolderHere() once everything inside is listed and fetched.
    void keepWalked(const QString &domainId, const ItemIdentifier &folder, const QString &parentKey, const QString &name,
                    const QList<PlainItem> &items, const QHash<ItemIdentifier, QString> &paths, KeptHandler done);
    // The folder under `key` stays on this computer, and with it everything staged inside.
    void keepFolderLocal(DomainState &d, const QString &key);
    void sendAllPending(DomainState &d);
    // Notes what an answer said of the server: unreachable arms the retry, anything else
    // retries at once what waits for it.
    void noteServer(DomainState &d, const OptionalError &error);
    // Sends again the changes that failed without a refusal; syncs when that waited for `code`.
    void retryFailedWork(DomainState &d, ErrorCode code);
    PendingChange *findPending(DomainState &d, const QString &key);
    bool storePending(DomainState &d, const PendingChange &change);
    PendingChange savedChange(DomainState &d, const QString &key, const ItemIdentifier &parent, const QString &name,
                              const std::optional<ItemIdentifier> &item, const QString &stagedPath,
                              const std::optional<ItemVersion> &baseVersion) const;
    void buildOnPending(DomainState &d, PendingChange &change, bool ofItem);
    void dropPending(DomainState &d, const QString &key);
    void afterSending(DomainState &d, const QString &key, std::function<void()> then);
    void trySend(DomainState &d, const QString &key);
    void releaseWork(DomainState &d, const ProgressPtr &progress);
    void queueRemoval(DomainState &d, const ItemIdentifier &id);
    QString sameNameAhead(DomainState &d, const PendingChange &change);
    void keepEditsOfDeleted(DomainState &d, const QList<ItemIdentifier> &deleted);
    void forgetContents(DomainState &d, const ItemIdentifier &id);
    // The item and everything below it, parents first.
    static QList<ItemIdentifier> subtreeOf(const DomainState &d, const ItemIdentifier &id);
    void dropUnsentContents(DomainState &d, const ItemIdentifier &id);
    // `seen`: the item's version when the deletion was made here.
    void sendDeletion(const QString &domainId, const ItemIdentifier &id, ErrorHandler done, std::optional<ItemVersion> seen);
    // The version a deletion made against `seen` carries now that the item is at `now`.
    static ItemVersion deletionBase(const DomainState &d, const ItemIdentifier &id, const ItemVersion &now,
                                    const std::optional<ItemVersion> &seen);
    void armSending(DomainState &d);
    // Applies item updates and deletions to the replica and tells listeners.
    void applyLocal(DomainState &d, const QList<PlainItem> &updated, const QList<ItemIdentifier> &deleted);
    void dropStaleContents(DomainState &d, const PlainItem &item);
    // Drops the item's kept time unless it was set on bytes of `contentVersion`.
    void dropStaleTime(DomainState &d, const ItemIdentifier &id, const std::optional<QByteArray> &contentVersion);
    // The time kept with sent bytes passes to the item they made.
    void takeOverKeptTime(DomainState &d, const QString &stagedPath, const PlainItem &item);
    void countProgress(DomainState &d, ProgressKind kind, int started, int finished);
    // Follows a fetch's progress for the file it names (HostContents.cpp).
    void watchFetch(DomainState &d, const ItemIdentifier &id, const ProgressPtr &progress);
    void fetchNamedFile(const QString &domainId, const ItemIdentifier &id, quint64 serial, const QString &path,
                        qint64 total, qint64 written);
    void fetchWrote(const QString &domainId, const ItemIdentifier &id, quint64 serial);
    // The watch of that fetch while it runs; null once it ended or another began.
    detail::FetchWatch *fetchWatch(const QString &domainId, const ItemIdentifier &id, quint64 serial);
    DomainState *state(const QString &domainId);
    const DomainState *state(const QString &domainId) const;

    void sync(DomainState &d);
    void startSnapshot(DomainState &d);
    void requestPage(DomainState &d, const Page &page);
    void requestChanges(DomainState &d);
    void requestAnchor(DomainState &d);
    void settle(DomainState &d);
    void fail(DomainState &d, const Error &error);
    void setLastError(DomainState &d, OptionalError error);
    void setPhase(DomainState &d, Phase phase);
    EnumeratorPtr workingSetEnumerator(DomainState &d);

    // Answers, on this thread.
    void pageItems(const QString &domainId, quint64 request, QList<PlainItem> items);
    void pageFinished(const QString &domainId, quint64 request, std::optional<Page> next);
    void changesUpdated(const QString &domainId, quint64 request, QList<PlainItem> items);
    void changesDeleted(const QString &domainId, quint64 request, QList<ItemIdentifier> ids);
    void changesFinished(const QString &domainId, quint64 request, SyncAnchor anchor, bool moreComing);
    void enumerationFailed(const QString &domainId, quint64 request, HostEvent::Operation op, Error error);
    void anchorAnswered(const QString &domainId, quint64 request, std::optional<SyncAnchor> anchor);
    void callAfterFinish(const QString &domainId, quint64 request, HostEvent::Operation op);

    DomainState *current(const QString &domainId, quint64 request);
    void record(HostEvent event);

    std::shared_ptr<InProcessSystem> m_system;
    std::shared_ptr<detail::HostLink> m_resolverLink;
    ExtensionFactory m_factory;
    QString m_visibleRoot;
    std::map<QString, std::unique_ptr<DomainState>> m_domains;
    QList<HostEvent> m_events;
    quint64 m_nextRequest = 1;
    Millis m_sendQuiet{0};
    Millis m_sendLongest{0};
    bool m_started = false;
};

} // namespace vt::fp

Q_DECLARE_METATYPE(vt::fp::HostEvent)
