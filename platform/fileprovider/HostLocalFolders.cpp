// The host's local-first folders: folders made here that exist locally until the server has them.
#include "fileprovider/HostState.h"

namespace vt::fp {

using namespace detail;

// Stands in for the server's identifier while a folder is still to be created: key "k1" gives
// "local-folder:k1". folderCreated later replaces it in the changes that use it.
ItemIdentifier Host::localFolderId(const QString &key) { return ItemIdentifier(QStringLiteral("local-folder:") + key); }

// The reverse of localFolderId: "local-folder:k1" gives "k1", and an identifier without the prefix
// gives an empty string. Callers use the empty result to mean that the parent is not waiting to be
// created.
QString Host::localFolderKey(const ItemIdentifier &parent)
{
    static const QString prefix = QStringLiteral("local-folder:");
    const QString raw = parent.rawValue();
    return raw.startsWith(prefix) ? raw.mid(prefix.size()) : QString();
}

// Records the folder as a pending creation and sends it now or with the current burst. True means
// that the change is stored, not that the server has the folder; on false nothing was queued.
bool Host::createFolderLater(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name)
{
    DomainState *d = state(domainId);
    if (!d)
        return false;
    PendingChange change;
    change.key = key;
    change.kind = PendingChange::create;
    change.folder = true;
    change.parent = parent;
    change.name = name;
    if (!storePending(*d, change))
        return false;
    // The outer folder was refused earlier, and this one cannot be created before it, so the outer
    // one is tried again.
    if (const QString outer = localFolderKey(parent); d->refusedFolders.contains(outer))
        retryAfterLocalChange(domainId, outer);
    countProgress(*d, ProgressKind::uploading, 0, 0);
    // With the burst it belongs to: the folder goes first, what is made inside after it.
    if (m_sendQuiet.count() > 0) {
        // A deferred key is left for the burst's own sending; folderCreated also passes over such
        // keys.
        d->deferred.insert(key);
        armSending(*d);
    } else {
        trySend(*d, key);
    }
    return true;
}

// Turns a folder kept only on this computer, with all it holds, into changes to send. Each entry
// keeps its key, and its local record goes only after its pending change is made, or its file
// handed to commitFile. An entry that cannot be queued or moved stays local.
bool Host::syncLocalFolder(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name)
{
    DomainState *d = state(domainId);
    if (!d)
        return false;
    const QList<LocalEntry> entries = d->store.localEntries();
    const auto folder = std::find_if(entries.cbegin(), entries.cend(), [&](const LocalEntry &e) { return e.key == key; });
    if (folder == entries.cend() || !folder->isFolder)
        return false;
    // What it holds, folders before what they hold.
    QList<LocalEntry> inside;
    QStringList folders{key};
    // The list grows while it is walked, hence the index. If A holds file f and folder B, and B
    // holds file g, inside becomes f, B, g: a folder comes before its contents.
    for (qsizetype i = 0; i < folders.size(); ++i)
        for (const LocalEntry &e : entries)
            if (e.parentKey == folders[i]) {
                inside.append(e);
                if (e.isFolder)
                    folders.append(e.key);
            }
    const auto batch = batchWrites(domainId);
    if (!createFolderLater(domainId, key, parent, name))
        return false;
    // Removed after the pending creation is stored, so the folder is recorded in at least one of
    // the two places throughout.
    d->store.removeLocalEntry(key);
    for (const LocalEntry &e : std::as_const(inside)) {
        // The parent was queued under its old key, so the identifier built from that key names its
        // pending creation.
        const ItemIdentifier within = localFolderId(e.parentKey);
        if (e.isFolder) {
            if (!createFolderLater(domainId, e.key, within, e.name))
                continue;
        } else {
            const QString staged = newStagingPath(domainId);
            if (!moveFile(e.path, staged))
                continue; // its bytes stay where they are, and the file with them
            commitFile(domainId, e.key, within, e.name, std::nullopt, staged, [](std::optional<PlainItem>, OptionalError) {});
        }
        d->store.removeLocalEntry(e.key);
    }
    emit pendingChanged(domainId);
    return true;
}

// Takes a server folder out of syncing and keeps its contents here. The walk lists every folder
// inside, then fetches every file, and keepWalked turns the result into local entries. An error on
// the way ends the walk with an empty key, before any entry is written or removal queued.
void Host::keepFolderHere(const QString &domainId, const ItemIdentifier &folder, const QString &parentKey, const QString &name,
                          KeptHandler done)
{
    struct Walk {
        QList<ItemIdentifier> folders;
        // Index of the next folder to list; the walk moves on to fetching when it reaches the end
        // of folders.
        qsizetype listed = 0;
        QList<PlainItem> items; // below the folder, each folder before what it holds
        // Index into items of the next one to look at for fetching.
        qsizetype fetched = 0;
        QHash<ItemIdentifier, QString> paths;
    };
    auto walk = std::make_shared<Walk>();
    walk->folders = {folder};
    // The walk holds itself until it ends; what runs after that uses copies only.
    auto step = std::make_shared<std::function<void()>>();
    // Clearing step destroys the running closure and what it captured, this lambda's own copies
    // included, so the handler and the error are copied to the stack first.
    auto fail = [step, done](const Error &error) {
        const KeptHandler finish = done;
        const Error why = error;
        *step = nullptr;
        finish(QString(), why);
    };
    *step = [this, domainId, folder, parentKey, name, walk, step, fail, done] {
        if (!state(domainId))
            return fail(Error(ErrorCode::domainNotFound));
        // Every folder inside is listed afresh, then every file fetched, one after another.
        if (walk->listed < walk->folders.size()) {
            const ItemIdentifier at = walk->folders[walk->listed++];
            return listFolder(domainId, at, [walk, step, fail](QList<PlainItem> children, OptionalError error) {
                if (error)
                    return fail(*error);
                // Children are added only after their folder was, so keepWalked can look up a
                // parent's key before it meets the child.
                for (const auto &child : children) {
                    walk->items.append(child);
                    if (child.type && child.type->conformsToDirectory())
                        walk->folders.append(child.identifier);
                }
                // An empty step means that the walk has already ended.
                if (*step)
                    (*step)();
            });
        }
        auto isFolder = [](const PlainItem &item) { return item.type && item.type->conformsToDirectory(); };
        // Folders have no contents to fetch and are passed over.
        while (walk->fetched < walk->items.size() && isFolder(walk->items[walk->fetched]))
            ++walk->fetched;
        if (walk->fetched < walk->items.size()) {
            const ItemIdentifier id = walk->items[walk->fetched++].identifier;
            return fetchContents(domainId, id, [walk, step, fail, id](QString path, OptionalError error) {
                if (error)
                    return fail(*error);
                walk->paths.insert(id, path);
                if (*step)
                    (*step)();
            });
        }
        // Everything still needed, this included, is copied out of the closure, because the next
        // assignment destroys it.
        Host *self = this;
        const QString domain = domainId, parentEntry = parentKey, folderName = name;
        const ItemIdentifier top = folder;
        const QList<PlainItem> items = walk->items;
        const QHash<ItemIdentifier, QString> paths = walk->paths;
        const KeptHandler finish = done;
        *step = nullptr;
        self->keepWalked(domain, top, parentEntry, folderName, items, paths, finish);
    };
    (*step)();
}

// Checks that nothing would be lost, copies the bytes on a worker, then writes the entries and
// queues the server folder's removal. Every EBUSY refusal comes before the first file or entry is
// made.
void Host::keepWalked(const QString &domainId, const ItemIdentifier &folder, const QString &parentKey, const QString &name,
                      const QList<PlainItem> &items, const QHash<ItemIdentifier, QString> &paths, KeptHandler done)
{
    DomainState *d = state(domainId);
    if (!d)
        return done(QString(), Error(ErrorCode::domainNotFound));
    // What would be lost with the server's folder refuses it: changes still to send inside, and
    // names no entry here can hold.
    const Error busy(QStringLiteral("NSPOSIXErrorDomain"), EBUSY);
    QSet<ItemIdentifier> inside{folder};
    for (const auto &item : items) {
        inside.insert(item.identifier);
        // The length is counted in UTF-8 bytes, not characters: 128 letters of two bytes each make
        // 256 and are refused.
        if (item.name.contains(QLatin1Char('/')) || item.name.toUtf8().size() > 255)
            return done(QString(), busy);
    }
    // Both ends count: a change to an item inside, and one that would put something inside.
    for (const auto &change : std::as_const(d->pending))
        if (inside.contains(change.parent) || inside.contains(change.item))
            return done(QString(), busy);
    // Files kept here inside it already would lose their place.
    for (const auto &entry : d->store.localEntries())
        if (inside.contains(ItemIdentifier(entry.parentKey)))
            return done(QString(), busy);
    const auto newKey = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); };
    const QString key = newKey();
    // Maps server identifiers to new local keys. It starts with the top folder, so its direct
    // children find their parent key; deeper ones find the key added earlier in the loop.
    QHash<ItemIdentifier, QString> keys{{folder, key}};
    QList<LocalEntry> entries{{key, parentKey, name, true, {}}};
    QList<std::pair<QString, QString>> copies;
    for (const auto &item : items) {
        const QString k = newKey();
        keys.insert(item.identifier, k);
        if (item.type && item.type->conformsToDirectory()) {
            entries.append({k, keys.value(item.parent), item.name, true, {}});
        } else {
            const QString path = localDirectory(domainId) + QLatin1Char('/') + k;
            entries.append({k, keys.value(item.parent), item.name, false, path});
            copies.append({paths.value(item.identifier), path});
        }
    }
    // The bytes are linked (or copied) on a worker; the entries and the removal follow.
    QDir().mkpath(localDirectory(domainId));
    // The worker touches only files and its own copies; host state is used again in the posted
    // part.
    threadPool(Pool::compute)->start([this, link = d->link, domainId, folder, entries, copies, key, done] {
        bool ok = true;
        // A hard link is tried first and a full copy if that fails. After the first failure, ok
        // stays false and the remaining files are skipped.
        for (const auto &[from, to] : copies)
            ok = ok && (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 || QFile::copy(from, to));
        link->post([this, domainId, folder, entries, copies, key, ok, done] {
            DomainState *d = state(domainId);
            // It is all or nothing: if one file failed or the domain is gone, the files made here
            // are removed and no removal is queued.
            if (!ok || !d) {
                for (const auto &copy : copies)
                    QFile::remove(copy.second);
                return done(QString(), d ? Error(ErrorCode::cannotSynchronize) : Error(ErrorCode::domainNotFound));
            }
            {
                const auto batch = batchWrites(domainId);
                for (const auto &entry : entries)
                    d->store.putLocalEntry(entry);
            }
            // Queued last, once the local entries that take the folder's place have been put in
            // the store.
            removeItemLater(domainId, folder);
            done(key, std::nullopt);
        });
    });
}

// Called with the identifier a created folder received. Changes that named the placeholder as
// their parent now name the real folder, and those that were waiting for it are sent.
void Host::folderCreated(DomainState &d, const QString &key, const ItemIdentifier &id)
{
    const ItemIdentifier local = localFolderId(key);
    const QSet<QString> waiting = d.inFolder.take(key);
    QStringList next;
    for (auto &change : d.pending) {
        if (change.parent == local) {
            change.parent = id;
            d.store.putPending(change);
        }
        // Keys are only gathered here, because sending could alter the pending list while it is
        // being walked. Deferred ones go with their burst.
        if (waiting.contains(change.key) && !d.deferred.contains(change.key))
            next.append(change.key);
    }
    for (auto &later : d.followUps)
        if (later.parent == local)
            later.parent = id;
    // In the order they were made.
    for (const QString &k : std::as_const(next))
        trySend(d, k);
}

// Gives up on sending a pending folder and keeps it, with what was made inside, as local entries.
void Host::keepFolderLocal(DomainState &d, const QString &key)
{
    const PendingChange *folder = findPending(d, key);
    if (!folder)
        return;
    const QString domainId = d.domain.identifier();
    // The top entry records its parent's raw identifier, while entries below it record the plain
    // key of their folder. It is written before dropPending, which ends the change that folder
    // points to.
    d.store.putLocalEntry(LocalEntry{key, folder->parent.rawValue(), folder->name, true, {}});
    dropPending(d, key);
    // Everything made inside stays here too, folders before what they hold.
    QStringList folders{key};
    for (qsizetype i = 0; i < folders.size(); ++i) {
        const QString outer = folders[i];
        d.inFolder.remove(outer);
        const ItemIdentifier local = localFolderId(outer);
        // A copy, since the loop drops changes from the original.
        const auto pending = d.pending;
        for (const auto &change : pending) {
            // A change already being sent is left for its answer.
            if (!(change.parent == local) || d.sending.contains(change.key))
                continue;
            if (change.kind == PendingChange::create && change.folder) {
                d.store.putLocalEntry(LocalEntry{change.key, outer, change.name, true, {}});
                // Appending the key makes the outer loop handle this folder's contents in a later
                // round.
                folders.append(change.key);
            } else if (change.kind == PendingChange::create) {
                const QString path = localDirectory(domainId) + QLatin1Char('/') + change.key;
                // Discarded contents leave no entry: their staged file is deleted and the change
                // is dropped below.
                if (change.discarded)
                    QFile::remove(change.stagedPath);
                else if (moveFile(change.stagedPath, path))
                    d.store.putLocalEntry(LocalEntry{change.key, outer, change.name, false, path});
                else
                    continue; // its bytes stay pending where they are
            } else if (change.kind == PendingChange::move) {
                // A server item that was to move inside: it stays where the server keeps it.
                emit itemsChanged(domainId, {change.item}, {});
            }
            dropPending(d, change.key);
            // Each file's bytes moved: stored before the next one moves.
            d.store.flush();
            // Whoever waited for the server's item learns that there will be none.
            for (const auto &done : d.waiting.take(change.key))
                done(std::nullopt, Error(ErrorCode::excludedFromSync));
        }
    }
}

} // namespace vt::fp
