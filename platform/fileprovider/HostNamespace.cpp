// The host's namespace changes: creating folders, renaming and moving items, and deleting them.
#include "fileprovider/HostState.h"

namespace vt::fp {

using namespace detail;

namespace {

// One key per item, so a later move replaces an unsent one: identifier "42" gives "move:42".
// Unsent contents are filed under itemKey instead.
QString moveKey(const ItemIdentifier &id) { return QStringLiteral("move:") + id.rawValue(); }

} // namespace

// Asks the extension to create the folder at once and stores the result when the answer is posted
// back. A name collision is retried once with mayAlreadyExist set; a second collision is returned
// as an error, so the retry cannot loop.
void Host::createFolder(const QString &domainId, const ItemIdentifier &parent, const QString &name, ItemResultHandler done,
                        bool mayAlreadyExist)
{
    DomainState *d = state(domainId);
    if (!d)
        return done(std::nullopt, Error(ErrorCode::domainNotFound));
    auto tmpl = std::make_shared<PlainItem>();
    tmpl->parent = parent;
    tmpl->name = name;
    tmpl->type = ContentType::folder();
    auto link = d->link;
    // The answer must release this progress, but it is known only after createItem returns, so the
    // callback shares a holder that is filled afterwards.
    auto holder = std::make_shared<ProgressPtr>();
    const CreateItemOptions options = mayAlreadyExist ? CreateItemOptions(CreateItemOption::mayAlreadyExist) : CreateItemOptions();
    auto progress = d->extension->createItem(
        tmpl, ItemFields(ItemField::filename) | ItemField::parentItemIdentifier, std::nullopt, options, Request{},
        [link, this, domainId, parent, name, mayAlreadyExist, done, holder](ItemPtr item, ItemFields, bool, OptionalError error) {
            // The item is copied into a plain value before the answer is posted to the host.
            std::optional<PlainItem> plain;
            if (item)
                plain = PlainItem(*item);
            link->post([this, domainId, parent, name, mayAlreadyExist, plain, error, done, holder]() mutable {
                DomainState *d = state(domainId);
                if (!d)
                    return done(std::nullopt, Error(ErrorCode::domainNotFound));
                releaseWork(*d, *holder);
                if (error && error->is(ErrorCode::filenameCollision) && !mayAlreadyExist)
                    return createFolder(domainId, parent, name, done, true);
                if (error || !plain)
                    return done(std::nullopt, error ? *error : Error(ErrorCode::cannotSynchronize));
                // An answer that names no parent gets the one asked for, so the item is stored in
                // its folder.
                if (plain->parent.isEmpty())
                    plain->parent = parent;
                applyLocal(*d, {*plain}, {});
                done(plain, std::nullopt);
            });
        });
    *holder = progress;
    if (progress)
        d->work.append(progress);
}

// The cases are tried in order: contents or a move being sent are waited for, an unsent move is
// rewritten, a move into a folder still to be created is queued, and the rest goes straight to the
// extension. Both waiting cases start over from the top, since the state may have changed
// meanwhile.
void Host::renameMove(const QString &domainId, const ItemIdentifier &id, const ItemIdentifier &parent,
                      const QString &name, ItemResultHandler done)
{
    DomainState *d = state(domainId);
    if (!d)
        return done(std::nullopt, Error(ErrorCode::domainNotFound));
    if (d->sending.contains(itemKey(id))) {
        // After the contents being sent, so both land on the same version.
        return afterSending(*d, itemKey(id), [this, domainId, id, parent, name, done] { renameMove(domainId, id, parent, name, done); });
    }
    if (const QString moveKey = d->moving.value(id); !moveKey.isEmpty()) {
        if (d->sending.contains(moveKey))
            return afterSending(*d, moveKey, [this, domainId, id, parent, name, done] { renameMove(domainId, id, parent, name, done); });
        // A move not sent yet: this one replaces it.
        PendingChange move = *findPending(*d, moveKey);
        // Read before the parent is overwritten, as it tells which folder's waiting set may hold
        // this move.
        const QString waitedFor = localFolderKey(move.parent);
        move.parent = parent;
        move.name = name;
        storePending(*d, move);
        // Moved out of a folder it waited for: it goes on from where it is now.
        if (!waitedFor.isEmpty() && d->inFolder[waitedFor].remove(moveKey))
            trySend(*d, moveKey);
        emit pendingChanged(domainId);
        // Answered before the server has the move, with the item as the host now shows it.
        return done(item(domainId, id), std::nullopt);
    }
    if (!localFolderKey(parent).isEmpty()) {
        // Into a folder the server does not have yet: the move waits for it, as what is made
        // inside does, and shows there meanwhile.
        if (!d->store.contains(id))
            return done(std::nullopt, Error(ErrorCode::noSuchItem));
        PendingChange move;
        move.kind = PendingChange::move;
        move.key = moveKey(id);
        move.item = id;
        move.parent = parent;
        move.name = name;
        if (!storePending(*d, move))
            return done(std::nullopt, replicaError());
        trySend(*d, move.key);
        emit pendingChanged(domainId);
        return done(item(domainId, id), std::nullopt);
    }
    const auto found = d->store.item(id);
    if (!found)
        return done(std::nullopt, Error(ErrorCode::noSuchItem));
    // Only what differs is sent: a new name in the same folder sets just the filename field, and
    // with no difference the stored item is returned without a call.
    ItemFields changed;
    if (found->name != name)
        changed |= ItemField::filename;
    if (!(found->parent == parent))
        changed |= ItemField::parentItemIdentifier;
    if (!changed)
        return done(*found, std::nullopt);
    auto local = std::make_shared<PlainItem>(*found);
    local->name = name;
    local->parent = parent;
    auto link = d->link;
    auto holder = std::make_shared<ProgressPtr>();
    auto progress = d->extension->modifyItem(
        local, found->version, changed, std::nullopt, {}, Request{},
        [link, this, domainId, id, done, holder, seen = *found](ItemPtr item, ItemFields, bool fetch, OptionalError error) {
            std::optional<PlainItem> plain;
            if (item)
                plain = PlainItem(*item);
            link->post([this, domainId, id, plain, fetch, error, done, holder, seen]() mutable {
                DomainState *d = state(domainId);
                if (!d)
                    return done(std::nullopt, Error(ErrorCode::domainNotFound));
                releaseWork(*d, *holder);
                if (error || !plain)
                    return done(std::nullopt, error ? *error : Error(ErrorCode::cannotSynchronize));
                // The result is stored under the identifier that was asked about, whatever the
                // answer carries.
                plain->identifier = id;
                if (plain->parent.isEmpty())
                    plain->parent = ItemIdentifier::rootContainer();
                plain = keptSeen(seen, *plain);
                // The answer is where the item is now: a refused change puts it back.
                applyLocal(*d, {*plain}, {});
                if (PendingChange *unsent = findPending(*d, itemKey(id))) {
                    // Unsent contents follow the item to its new place.
                    unsent->name = plain->name;
                    unsent->parent = plain->parent;
                    storePending(*d, *unsent);
                }
                if (fetch)
                    emit itemsChanged(domainId, {id}, {});
                done(plain, std::nullopt);
            });
        });
    *holder = progress;
    if (progress)
        d->work.append(progress);
}

// Records the version stored now as the one the deletion is meant for, so it stays known even if
// sending has to wait.
void Host::deleteItem(const QString &domainId, const ItemIdentifier &id, ErrorHandler done)
{
    const DomainState *d = state(domainId);
    const auto found = d ? d->store.item(id) : std::nullopt;
    sendDeletion(domainId, id, std::move(done), found ? std::optional<ItemVersion>(found->version) : std::nullopt);
}

// Picks the version the server compares the deletion with. If v1 was seen and v3 is stored, v3 is
// used when ownVersions lists it as made here or when its content version equals v1's. Otherwise
// v1 is returned, so newer bytes from elsewhere do not match it. With nothing seen, or an empty
// content version, the stored version is used.
ItemVersion Host::deletionBase(const DomainState &d, const ItemIdentifier &id, const ItemVersion &now,
                               const std::optional<ItemVersion> &seen)
{
    // What this computer's own changes made of the item since, or a version with the same
    // bytes, is what the deletion was made on; bytes that came from elsewhere meanwhile are
    // not, and the server's refusal keeps them.
    if (!seen || seen->contentVersion.isEmpty() || now.contentVersion == seen->contentVersion)
        return now;
    for (const auto &[from, made] : d.ownVersions.value(id))
        if (made == now)
            return now;
    return *seen;
}

// Deletes on the server first and changes the replica only after success; on an error the item
// stays as it was.
void Host::sendDeletion(const QString &domainId, const ItemIdentifier &id, ErrorHandler done, std::optional<ItemVersion> seen)
{
    DomainState *d = state(domainId);
    if (!d)
        return done(Error(ErrorCode::domainNotFound));
    // The same seen version is carried through the wait, while the stored one is read afresh when
    // this runs again.
    if (d->sending.contains(itemKey(id)))
        return afterSending(*d, itemKey(id), [this, domainId, id, done, seen] { sendDeletion(domainId, id, done, seen); });
    const auto found = d->store.item(id);
    if (!found)
        return done(Error(ErrorCode::noSuchItem));
    auto link = d->link;
    auto holder = std::make_shared<ProgressPtr>();
    const ItemVersion base = deletionBase(*d, id, found->version, seen);
    auto progress = d->extension->deleteItem(id, base, {}, Request{}, [link, this, domainId, id, done, holder](OptionalError error) {
        link->post([this, domainId, id, error, done, holder] {
            DomainState *d = state(domainId);
            if (!d)
                return done(Error(ErrorCode::domainNotFound));
            releaseWork(*d, *holder);
            if (!error) {
                // Its children go with it, and so do contents not sent yet.
                const auto gone = subtreeOf(*d, id);
                for (const auto &goneId : gone)
                    dropUnsentContents(*d, goneId);
                applyLocal(*d, {}, gone);
                emit pendingChanged(domainId);
            }
            done(error);
        });
    });
    *holder = progress;
    if (progress)
        d->work.append(progress);
}

// Deletes the staged file and the pending change of an item that is going away. It does nothing
// when there is no such change or when it is already being sent.
void Host::dropUnsentContents(DomainState &d, const ItemIdentifier &id)
{
    // Contents on their way are answered first; only those still waiting go.
    const PendingChange *unsent = findPending(d, itemKey(id));
    if (!unsent || d.sending.contains(unsent->key))
        return;
    // The path is read from the change, so the file goes before dropPending ends it.
    QFile::remove(unsent->stagedPath);
    dropPending(d, unsent->key);
}

// Queues the removal instead of waiting for the server, and has no handler to report to: an
// unknown domain or item is passed over silently. Unsent contents are dropped first, so they are
// not uploaded for an item about to go.
void Host::removeItemLater(const QString &domainId, const ItemIdentifier &id)
{
    DomainState *d = state(domainId);
    if (!d || !d->store.contains(id))
        return;
    dropUnsentContents(*d, id);
    queueRemoval(*d, id);
    emit pendingChanged(domainId);
}

} // namespace vt::fp
