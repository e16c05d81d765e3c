// The host's local files: contents fetched and cached, staged files, kept modification times and
// the replica's local entries.
#include "fileprovider/HostState.h"

#include <sys/stat.h>

namespace vt::fp {

using namespace detail;

// Keeps a domain's replica, its cached file contents and its remembered modification times in step
// with one another. A fetch asks the extension once per item, lets later callers join it, moves
// the delivered file into the domain's contents directory and records it under the content version
// it came with. While the extension is still writing, a watcher on its progress posts notes
// through the domain's link, and these feed a GrowingContents that readers can follow before the
// end. Cached bytes and an item's kept time count only while their content version matches the
// replica's item.
void Host::applyLocal(DomainState &d, const QList<PlainItem> &updated, const QList<ItemIdentifier> &deleted)
{
    if (updated.isEmpty() && deleted.isEmpty())
        return;
    QList<ReplicaChange> changes;
    QList<ItemIdentifier> updatedIds;
    for (const auto &item : updated) {
        changes.append(item);
        updatedIds.append(item.identifier);
    }
    for (const auto &id : deleted)
        changes.append(id);
    d.store.updateItems(changes);
    for (const auto &item : updated) {
        dropStaleContents(d, item);
        // Noted while a snapshot runs: pageFinished hands this set to finishSnapshot, so an item
        // written here after its page was listed is not taken for one that is gone. Ids deleted
        // here leave the set again below.
        if (d.phase == Phase::snapshotting || d.phase == Phase::askingAnchor)
            d.touched.insert(item.identifier);
    }
    for (const auto &id : deleted) {
        forgetContents(d, id);
        d.touched.remove(id);
    }
    keepEditsOfDeleted(d, deleted);
    emit itemsChanged(d.domain.identifier(), updatedIds, deleted);
}

// Drops everything kept locally for an item that is gone. The kept time goes first and without a
// version to compare, because an item can have a kept time and no cached contents, in which case
// the early return below is taken.
void Host::forgetContents(DomainState &d, const ItemIdentifier &id)
{
    dropStaleTime(d, id, std::nullopt);
    if (!d.contents.contains(id))
        return;
    QFile::remove(d.contents.take(id).path);
    d.store.removeContents(id);
}

// Looks for edits that were waiting to be sent when their item was deleted. Only a pending
// modifyContents that is not being sent right now is converted; a change of another kind, or one
// already on its way, is left as it is.
void Host::keepEditsOfDeleted(DomainState &d, const QList<ItemIdentifier> &deleted)
{
    bool changed = false;
    for (const auto &id : deleted) {
        PendingChange *unsent = findPending(d, itemKey(id));
        if (!unsent || unsent->kind != PendingChange::modifyContents || d.sending.contains(unsent->key))
            continue;
        // Deleted elsewhere while edited here: the edit makes the file again.
        unsent->kind = PendingChange::create;
        // The old item no longer exists, so the change must not refer to it. The two flags are
        // reset as well, since they describe attempts at the former modification and not the new
        // creation.
        unsent->item = {};
        unsent->attempted = false;
        unsent->refused = false;
        storePending(d, *unsent);
        trySend(d, unsent->key);
        changed = true;
    }
    // One signal covers the whole list, however many edits were converted.
    if (changed)
        emit pendingChanged(d.domain.identifier());
}

// Called with the item as the replica now has it. Cached bytes stay when their content version
// equals the item's, so a rename or another change that leaves contentVersion alone costs no new
// fetch.
void Host::dropStaleContents(DomainState &d, const PlainItem &item)
{
    dropStaleTime(d, item.identifier, item.version.contentVersion);
    auto it = d.contents.find(item.identifier);
    if (it == d.contents.end() || it->contentVersion == item.version.contentVersion)
        return;
    // Open files keep reading the old bytes; the next open fetches the new ones.
    QFile::remove(it->path);
    d.contents.erase(it);
    d.store.removeContents(item.identifier);
}

namespace {

// Modification time in nanoseconds since the epoch, or nullopt when the file cannot be examined.
// For example, tv_sec 2 and tv_nsec 500000000 give 2500000000. The widening to qint64 comes before
// the multiplication, so the product is formed in 64 bits.
std::optional<qint64> fileTimeNs(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

// With a contentVersion, the kept time goes only if it was set on another version; with nullopt it
// goes in any case, which is how forgetContents uses it. The map and the store are changed
// together so that a restart does not bring the time back.
void Host::dropStaleTime(DomainState &d, const ItemIdentifier &id, const std::optional<QByteArray> &contentVersion)
{
    if (d.keptTimes.isEmpty())
        return;
    const QString key = itemKey(id);
    auto it = d.keptTimes.find(key);
    if (it == d.keptTimes.end() || (contentVersion && it->contentVersion == *contentVersion))
        return;
    // The bytes it was set on changed on the server (or the item went): the server's date stands.
    d.keptTimes.erase(it);
    d.store.removeKeptTime(key);
}

// Moves a time kept for a staged file over to the item made from it: the key changes from the
// staged path to the item's key, and the item's content version is attached. It reads the staged
// file's own time, so it has to run while that file is still at stagedPath.
void Host::takeOverKeptTime(DomainState &d, const QString &stagedPath, const PlainItem &item)
{
    const auto it = d.keptTimes.constFind(stagedPath);
    if (it == d.keptTimes.cend())
        return;
    // Copied out because the entry is erased next. The staged entry goes even if the check below
    // fails, as the path will not be looked up for this file again.
    const ReplicaStore::KeptTime kept = *it;
    d.keptTimes.erase(it);
    d.store.removeKeptTime(stagedPath);
    // Written again after the time was set: the bytes are newer than it.
    if (fileTimeNs(stagedPath) != kept.mtimeNs)
        return;
    const ReplicaStore::KeptTime time{kept.mtimeNs, item.version.contentVersion};
    d.keptTimes.insert(itemKey(item.identifier), time);
    d.store.setKeptTime(itemKey(item.identifier), time);
}

// Ties the time to the content version the replica holds now, so it lapses by itself when the
// server's contents change. An unknown domain or item is ignored, since there would be no version
// to tie it to.
void Host::keepModificationTime(const QString &domainId, const ItemIdentifier &id, qint64 mtimeNs)
{
    DomainState *d = state(domainId);
    const auto found = d ? d->store.item(id) : std::nullopt;
    if (!found)
        return;
    const ReplicaStore::KeptTime time{mtimeNs, found->version.contentVersion};
    d->keptTimes.insert(itemKey(id), time);
    d->store.setKeptTime(itemKey(id), time);
}

// A staged file has no item and so no content version; the entry is keyed by path with an empty
// version. Its validity is judged by the file's real time instead, so mtimeNs must be exactly what
// the file itself carries.
void Host::keepStagedModificationTime(const QString &domainId, const QString &stagedPath, qint64 mtimeNs)
{
    DomainState *d = state(domainId);
    if (!d)
        return;
    d->keptTimes.insert(stagedPath, {mtimeNs, {}});
    d->store.setKeptTime(stagedPath, {mtimeNs, {}});
}

// Compares with the version of the item passed in, not the one in the replica. A caller holding an
// item with other contents therefore gets nullopt and falls back on the item's own date.
std::optional<qint64> Host::keptModificationTime(const QString &domainId, const PlainItem &item) const
{
    const DomainState *d = state(domainId);
    if (!d || d->keptTimes.isEmpty())
        return std::nullopt;
    const auto it = d->keptTimes.constFind(itemKey(item.identifier));
    if (it == d->keptTimes.cend() || it->contentVersion != item.version.contentVersion)
        return std::nullopt;
    return it->mtimeNs;
}

// Any later write to the staged file moves its real time away from the kept one, and then nullopt
// is returned. The entry itself is left in place; takeOverKeptTime removes it.
std::optional<qint64> Host::keptStagedModificationTime(const QString &domainId, const QString &stagedPath) const
{
    const DomainState *d = state(domainId);
    if (!d || d->keptTimes.isEmpty())
        return std::nullopt;
    const auto it = d->keptTimes.constFind(stagedPath);
    if (it == d->keptTimes.cend() || fileTimeNs(stagedPath) != it->mtimeNs)
        return std::nullopt;
    return it->mtimeNs;
}

// Gives a path only if the contents are recorded, the item is still in the replica, both have the
// same content version and the file exists on disk. The last test makes fetchContents fetch again
// when the cached file was removed behind the host's back.
std::optional<QString> Host::materialisedPath(const QString &domainId, const ItemIdentifier &id) const
{
    const DomainState *d = state(domainId);
    if (!d)
        return std::nullopt;
    const auto c = d->contents.constFind(id);
    const auto item = c == d->contents.cend() ? std::nullopt : d->store.item(id);
    if (c == d->contents.cend() || !item || c->contentVersion != item->version.contentVersion
        || !QFileInfo::exists(c->path))
        return std::nullopt;
    return c->path;
}

// Downloads are counted by adding to the progress object's own figures, uploads by recomputing
// from the pending list, where started plays no part. With 3 uploaded and 2 pending the upload
// total is 5; once one of them has left the list and is reported finished, it is 4 + 1, again 5.
void Host::countProgress(DomainState &d, ProgressKind kind, int started, int finished)
{
    if (kind == ProgressKind::uploading) {
        // Unsent files are exactly the pending changes, also those that failed.
        auto progress = m_system->managerGlobalProgress(d.domain.identifier(), kind);
        d.uploaded += finished;
        const qint64 total = d.uploaded + d.pending.size();
        progress->setFileTotalCount(total);
        progress->setTotalUnitCount(total);
        progress->setFileCompletedCount(d.uploaded);
        progress->setCompletedUnitCount(d.uploaded);
        return;
    }
    auto progress = m_system->managerGlobalProgress(d.domain.identifier(), kind);
    const qint64 total = progress->fileTotalCount().value_or(0) + started;
    const qint64 completed = progress->fileCompletedCount().value_or(0) + finished;
    if (started) {
        progress->setFileTotalCount(total);
        progress->setTotalUnitCount(total);
    }
    if (finished) {
        progress->setFileCompletedCount(completed);
        progress->setCompletedUnitCount(completed);
    }
}

// The available count only rises and never passes the size. With size 100 and 40 available,
// grow(30) does nothing and grow(150) gives 100. Reaching the size does not complete the contents:
// only finish does, since the file may still be moved.
void GrowingContents::grow(qint64 available)
{
    available = std::min(available, m_size);
    if (m_state != State::growing || available <= m_available)
        return;
    m_available = available;
    emit changed();
}

// Switches readers to the final path and makes all bytes available. Both complete and failed are
// end states, so whichever of finish and fail comes first stands.
void GrowingContents::finish(const QString &path)
{
    if (m_state != State::growing)
        return;
    m_path = path;
    m_available = m_size;
    m_state = State::complete;
    emit changed();
}

void GrowingContents::fail()
{
    if (m_state != State::growing)
        return;
    m_state = State::failed;
    emit changed();
}

void Host::watchFetch(DomainState &d, const ItemIdentifier &id, const ProgressPtr &progress)
{
    // This lookup creates the entry if there is none, so callers check that the fetch still has
    // its watch. Without a progress or a positive size there is nothing to compare a child with,
    // and the fetch is simply waited for.
    auto &watch = d.watches[id];
    if (!progress || watch.size <= 0)
        return;
    auto watcher = std::make_shared<FetchWatcher>();
    watch.watcher = watcher;
    // Runs on whichever thread changes the fetch's progress: the extension's, as it writes.
    // A child that names a file as long as the item is that file being written; its completed
    // count is what is in it.
    auto look = [weak = std::weak_ptr<FetchWatcher>(watcher), fetch = std::weak_ptr<Progress>(progress), link = d.link,
                 this, domainId = d.domain.identifier(), id, serial = watch.serial, size = watch.size](ProgressKey key) {
        if (key != ProgressKey::children)
            return;
        const auto w = weak.lock();
        const auto parent = fetch.lock();
        if (!w || !parent)
            return;
        // The observer and the direct call at the end can run at the same time on two threads. The
        // lock together with named lets just one of them pick the file.
        std::lock_guard lock(w->mutex);
        if (w->named)
            return;
        for (const auto &child : parent->children()) {
            const auto url = child->fileURL();
            if (!url || !url->isLocalFile())
                continue;
            w->named = true;
            if (child->totalUnitCount() != size)
                return; // not the bytes the folder shows: the open waits for the end
            w->child = child->observe([weak, link, this, domainId, id, serial, file = std::weak_ptr<Progress>(child)](ProgressKey key) {
                if (key != ProgressKey::completedUnitCount)
                    return;
                const auto w = weak.lock();
                const auto c = file.lock();
                if (!w || !c)
                    return;
                w->written = c->completedUnitCount();
                // One note on its way at a time, carrying the latest count when it arrives.
                if (!w->posted.exchange(true))
                    link->post([this, domainId, id, serial] { fetchWrote(domainId, id, serial); });
            });
            // Read after the observer is in place, so bytes written in between are not missed:
            // they are either in this count or reported by the observer.
            const qint64 written = child->completedUnitCount();
            w->written = written;
            link->post([this, domainId, id, serial, path = url->toLocalFile(), size, written] {
                fetchNamedFile(domainId, id, serial, path, size, written);
            });
            return;
        }
    };
    {
        // The lock is released before look is called below, because look takes the same mutex.
        std::lock_guard lock(watcher->mutex);
        watcher->parent = progress->observe(look);
    }
    // The file may be named already: the extension runs on its own thread.
    look(ProgressKey::children);
}

// Finds the watch only if it belongs to the fetch with this serial. The pointer leads into
// d->watches, so it is good only until that container changes.
detail::FetchWatch *Host::fetchWatch(const QString &domainId, const ItemIdentifier &id, quint64 serial)
{
    DomainState *d = state(domainId);
    const auto it = d ? d->watches.find(id) : decltype(d->watches)::iterator();
    return d && it != d->watches.end() && it->serial == serial ? &*it : nullptr;
}

void Host::fetchNamedFile(const QString &domainId, const ItemIdentifier &id, quint64 serial, const QString &path,
                          qint64 total, qint64 written)
{
    auto *watch = fetchWatch(domainId, id, serial);
    if (!watch || watch->growing)
        return;
    watch->growing = std::make_shared<GrowingContents>(path, total, written);
    const GrowingContentsPtr growing = watch->growing;
    // The waiters are taken out and the contents held in a local before any handler runs, since a
    // handler may call back into the host and change the watches.
    const auto waiters = std::exchange(watch->waiters, {});
    for (const auto &told : waiters)
        told(growing);
}

void Host::fetchWrote(const QString &domainId, const ItemIdentifier &id, quint64 serial)
{
    auto *watch = fetchWatch(domainId, id, serial);
    if (!watch || !watch->watcher)
        return;
    // Cleared before the count is read. If the extension writes after the read, it finds posted
    // false and sends another note; in the reverse order that last count could go unreported.
    watch->watcher->posted = false;
    if (watch->growing)
        watch->growing->grow(watch->watcher->written.load());
}

// Answers done once, at once if the contents are cached and otherwise when the fetch ends. growing
// is called only if the file can be followed while it is written, so a caller must not depend on
// it.
void Host::fetchContents(const QString &domainId, const ItemIdentifier &id, PathHandler done, GrowingHandler growing)
{
    DomainState *d = state(domainId);
    if (!d)
        return done(QString(), Error(ErrorCode::domainNotFound));
    if (auto path = materialisedPath(domainId, id))
        return done(*path, std::nullopt);
    auto &waiters = d->fetching[id];
    waiters.append(std::move(done));
    // Only the first caller starts a fetch. A later one waits for the same result, and gets the
    // growing file now if it is already named or with the other waiters when it is.
    if (waiters.size() > 1) {
        if (growing) {
            auto &watch = d->watches[id];
            if (watch.growing)
                growing(watch.growing);
            else
                watch.waiters.append(std::move(growing));
        }
        return;
    }
    std::optional<ItemVersion> version;
    qint64 size = 0;
    if (auto item = d->store.item(id)) {
        version = item->version;
        size = item->size.value_or(0);
    }
    {
        auto &watch = d->watches[id];
        // Starts from a clean watch under a new serial, so notes still on their way from an
        // earlier fetch no longer match. An item without a size gets 0, which makes watchFetch
        // skip it.
        watch = {};
        watch.serial = d->nextFetch++;
        watch.size = size;
        if (growing)
            watch.waiters.append(std::move(growing));
    }
    countProgress(*d, ProgressKind::downloading, 1, 0);
    auto link = d->link;
    // The callback is built before the call returns its progress, so it reaches the progress
    // through this shared holder, filled afterwards.
    auto holder = std::make_shared<ProgressPtr>();
    auto progress = d->extension->fetchContents(
        id, version, Request{}, [link, this, domainId, id, holder](std::optional<QUrl> url, ItemPtr item, OptionalError error) {
            std::optional<PlainItem> plain;
            if (item)
                plain = PlainItem(*item);
            link->post([this, domainId, id, url, plain, error, holder] {
                DomainState *d = state(domainId);
                if (!d)
                    return;
                releaseWork(*d, *holder);
                countProgress(*d, ProgressKind::downloading, 0, 1);
                noteServer(*d, error);
                // Both entries are taken out before anyone is answered, so a handler that asks for
                // the item again does not join a fetch that is already over.
                const auto waiters = d->fetching.take(id);
                const auto watch = d->watches.take(id);
                if (watch.watcher)
                    watch.watcher->stop();
                OptionalError failure = error;
                QString target;
                // Success needs a local file and an item as well as the absence of an error; an
                // answer lacking either becomes cannotSynchronize.
                if (!failure && (!url || !url->isLocalFile() || !plain))
                    failure = Error(ErrorCode::cannotSynchronize);
                if (!failure) {
                    // The file is ours now: move it into the domain's contents.
                    target = d->stateDir + QStringLiteral("/contents/") + InProcessSystem::fileNameForIdentifier(id.rawValue());
                    PlainItem fetched = *plain;
                    // The contents are stored under the id that was asked for, whatever the
                    // returned item calls itself. An empty parent is filled from the replica so
                    // that the update does not detach the item from its folder.
                    fetched.identifier = id;
                    if (fetched.parent.isEmpty())
                        fetched.parent = d->store.item(id).value_or(PlainItem()).parent;
                    if (!moveFile(url->toLocalFile(), target)) {
                        failure = Error(ErrorCode::cannotSynchronize,
                                        {{QLatin1String(localizedDescriptionKey), QStringLiteral("The contents could not be stored.")}});
                    } else {
                        applyLocal(*d, {fetched}, {});
                        d->contents.insert(id, {target, fetched.version.contentVersion});
                        d->store.setContents(id, d->contents.value(id));
                    }
                } else if (url && url->isLocalFile()) {
                    QFile::remove(url->toLocalFile());
                }
                if (watch.growing) {
                    // Readers of the file as it grew read on only when it is what was handed over, whole.
                    if (!failure && url->toLocalFile() == watch.growing->path()
                        && QFileInfo(target).size() == watch.growing->size())
                        watch.growing->finish(target);
                    else
                        watch.growing->fail();
                }
                for (const auto &done : waiters)
                    done(failure ? QString() : target, failure);
            });
        });
    *holder = progress;
    if (progress)
        d->work.append(progress);
    // If the answer has already been handled the watch is gone, and watchFetch would create an
    // empty one that nothing removes.
    if (d->watches.contains(id))
        watchFetch(*d, id, progress);
}

// Holds back the store's writes until the last copy of the returned handle is gone. The handle
// carries a null pointer even while it holds, because only its deleter matters, so testing it does
// not show whether writes are held.
std::shared_ptr<void> Host::batchWrites(const QString &domainId)
{
    DomainState *d = state(domainId);
    if (!d)
        return nullptr;
    d->store.holdWrites();
    // Released on the store that was held while it lives (closing the domain stores them).
    return std::shared_ptr<void>(nullptr, [guard = QPointer<Host>(this), domainId, held = &d->store](void *) {
        if (!guard)
            return;
        // The domain may have been closed, or closed and opened again, since the hold began. held
        // is used only if the domain's present store is at that same address.
        const auto it = guard->m_domains.find(domainId);
        if (it != guard->m_domains.end() && &it->second->store == held)
            held->releaseWrites();
    });
}

// Only makes up a unique name and creates nothing. It also works for a domain that is not open, by
// asking the system for the state directory.
QString Host::newStagingPath(const QString &domainId) const
{
    const DomainState *d = state(domainId);
    const QString dir = d ? d->stateDir : m_system->domainStateDirectory(domainId);
    return dir + QStringLiteral("/staging/") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString Host::localDirectory(const QString &domainId) const
{
    const DomainState *d = state(domainId);
    return (d ? d->stateDir : m_system->domainStateDirectory(domainId)) + QStringLiteral("/local");
}

QList<PendingChange> Host::pendingChanges(const QString &domainId) const
{
    const DomainState *d = state(domainId);
    return d ? d->pending : QList<PendingChange>();
}

QList<LocalEntry> Host::localEntries(const QString &domainId) const
{
    const DomainState *d = state(domainId);
    return d ? d->store.localEntries() : QList<LocalEntry>();
}

// False stands both for an unknown domain and for a store that did not take the entry.
bool Host::putLocalEntry(const QString &domainId, const LocalEntry &entry)
{
    DomainState *d = state(domainId);
    return d && d->store.putLocalEntry(entry);
}

bool Host::removeLocalEntry(const QString &domainId, const QString &key)
{
    DomainState *d = state(domainId);
    return d && d->store.removeLocalEntry(key);
}

} // namespace vt::fp
