// The host's pending-change queue: storing changes made here, sending them, taking their answers,
// retrying them, and keeping the unsent files of a domain that is removed.
#include "fileprovider/HostState.h"

namespace vt::fp {

using namespace detail;

namespace {

QString removeKey(const ItemIdentifier &id) { return QStringLiteral("remove:") + id.rawValue(); }

} // namespace

QString Host::itemKey(const ItemIdentifier &id) { return QStringLiteral("item:") + id.rawValue(); }

PendingChange *Host::findPending(DomainState &d, const QString &key)
{
    // Most keys asked for (each new file of a burst) have none: no walk over the queue.
    if (!d.pendingKeys.contains(key))
        return nullptr;
    for (auto &change : d.pending)
        if (change.key == key)
            return &change;
    return nullptr;
}

bool Host::storePending(DomainState &d, const PendingChange &change)
{
    if (!d.store.putPending(change))
        return false;
    if (PendingChange *existing = findPending(d, change.key)) {
        if (existing->kind == PendingChange::move && d.moving.value(existing->item) == change.key)
            d.moving.remove(existing->item);
        *existing = change;
    } else {
        d.pending.append(change);
        d.pendingKeys.insert(change.key);
    }
    if (change.kind == PendingChange::move)
        d.moving.insert(change.item, change.key);
    if (change.folder && change.refused)
        d.refusedFolders.insert(change.key);
    else
        d.refusedFolders.remove(change.key);
    return true;
}

void Host::dropPending(DomainState &d, const QString &key)
{
    if (const PendingChange *existing = findPending(d, key); existing && existing->kind == PendingChange::move
                                                              && d.moving.value(existing->item) == key)
        d.moving.remove(existing->item);
    d.store.removePending(key);
    d.pendingKeys.remove(key);
    d.refusedFolders.remove(key);
    d.pending.erase(std::remove_if(d.pending.begin(), d.pending.end(), [&](const PendingChange &c) { return c.key == key; }),
                    d.pending.end());
}

void Host::afterSending(DomainState &d, const QString &key, std::function<void()> then)
{
    if (!d.sending.contains(key))
        return then();
    d.parked[key].append(std::move(then));
}

void Host::trySend(DomainState &d, const QString &key)
{
    if (d.sending.contains(key) || key.endsWith(QLatin1Char('+')))
        return;
    d.deferred.remove(key);
    const PendingChange *change = findPending(d, key);
    if (!change)
        return;
    const PendingChange copy = *change;
    if (const QString folder = localFolderKey(copy.parent); !folder.isEmpty()) {
        // Inside a folder the server does not have yet: sent once it does (folderCreated).
        d.inFolder[folder].insert(key);
        return;
    }
    // A move or deletion waits for the item's contents, and a deletion for a move, to be
    // answered first: each is sent against the version the one before it made.
    QString before;
    if (copy.kind == PendingChange::create)
        before = sameNameAhead(d, copy);
    if ((copy.kind == PendingChange::remove || copy.kind == PendingChange::move) && d.sending.contains(itemKey(copy.item)))
        before = itemKey(copy.item);
    if (copy.kind == PendingChange::remove)
        for (const auto &other : std::as_const(d.pending))
            if (other.kind == PendingChange::move && other.item == copy.item && d.sending.contains(other.key))
                before = other.key;
    if (!before.isEmpty()) {
        auto retry = [this, domainId = d.domain.identifier(), key] {
            if (DomainState *d = state(domainId))
                trySend(*d, key);
        };
        // Run when that change is answered, whether it is on its way or waiting itself.
        d.parked[before].append(retry);
        return;
    }
    d.sending[key] = d.waiting.take(key);
    sendPending(d, copy);
}

void Host::commitFile(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name,
                      const std::optional<ItemIdentifier> &item, const QString &stagedPath, ItemResultHandler done,
                      const std::optional<ItemVersion> &baseVersion)
{
    DomainState *d = state(domainId);
    if (!d)
        return done(std::nullopt, Error(ErrorCode::domainNotFound));
    // A save inside a folder the server refused is a change here: the folder is tried again.
    if (const QString folder = localFolderKey(parent); d->refusedFolders.contains(folder))
        retryAfterLocalChange(domainId, folder);
    PendingChange change = savedChange(*d, key, parent, name, item, stagedPath, baseVersion);
    if (d->sending.contains(key)) {
        // Sent once the change before it is answered; a newer save replaces an older one.
        auto previous = d->followUps.constFind(key);
        if (previous != d->followUps.cend() && previous->stagedPath != stagedPath)
            QFile::remove(previous->stagedPath);
        PendingChange later = change;
        later.key = key + QStringLiteral("+");
        storePending(*d, later);
        countProgress(*d, ProgressKind::uploading, 0, 0);
        d->followUps.insert(key, later);
        d->sending[key].append(std::move(done));
        return;
    }
    buildOnPending(*d, change, item.has_value());
    if (!storePending(*d, change))
        return done(std::nullopt, replicaError());
    countProgress(*d, ProgressKind::uploading, 0, 0);
    if (m_sendQuiet.count() > 0) {
        // Saves come in bursts (an unpacked archive, a build, an editor's temporary file):
        // they are sent once the domain has been quiet a moment, so the burst never waits on
        // uploads, and a file renamed or deleted within it is never sent at all.
        d->waiting[key].append(std::move(done));
        d->deferred.insert(key);
        return armSending(*d);
    }
    // Sent now, or once a change ahead of it is answered; the caller hears when it was.
    d->waiting[key].append(std::move(done));
    trySend(*d, key);
}

PendingChange Host::savedChange(DomainState &d, const QString &key, const ItemIdentifier &parent, const QString &name,
                                const std::optional<ItemIdentifier> &item, const QString &stagedPath,
                                const std::optional<ItemVersion> &baseVersion) const
{
    PendingChange change;
    change.key = key;
    change.parent = parent;
    change.name = name;
    change.stagedPath = stagedPath;
    if (item) {
        change.kind = PendingChange::modifyContents;
        change.item = *item;
        // The version the edit started from, so a change made elsewhere meanwhile is a conflict.
        change.baseVersion = baseVersion.value_or(d.store.item(*item).value_or(PlainItem()).version);
        for (const auto &[from, made] : d.ownVersions.value(*item))
            if (change.baseVersion == from)
                change.baseVersion = made;
    }
    return change;
}

void Host::buildOnPending(DomainState &d, PendingChange &change, bool ofItem)
{
    const PendingChange *existing = findPending(d, change.key);
    if (!existing)
        return;
    // An earlier save that was not accepted: this one builds on its bytes and replaces it.
    if (existing->kind == PendingChange::create) {
        change.kind = PendingChange::create;
        change.item = {};
        change.attempted = existing->attempted;
        if (ofItem) {
            // Its item is gone from the server: it is made again where it was.
            change.parent = existing->parent;
        }
    } else if (existing->kind == PendingChange::modifyContents && change.kind == PendingChange::modifyContents) {
        change.baseVersion = existing->baseVersion;
    }
    if (existing->stagedPath != change.stagedPath)
        QFile::remove(existing->stagedPath);
}

bool Host::keepFile(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name,
                    const std::optional<ItemIdentifier> &item, const QString &stagedPath,
                    const std::optional<ItemVersion> &baseVersion)
{
    DomainState *d = state(domainId);
    if (!d)
        return false;
    // While an earlier save is being sent this one is stored as its follow-up, at the commit.
    if (d->sending.contains(key))
        return true;
    PendingChange change = savedChange(*d, key, parent, name, item, stagedPath, baseVersion);
    buildOnPending(*d, change, item.has_value());
    // Stored now, not when the caller's batch of writes ends.
    return storePending(*d, change) && d->store.flush();
}

void Host::setSendDelay(Millis quiet, Millis longest)
{
    m_sendQuiet = quiet;
    m_sendLongest = longest;
}

void Host::armSending(DomainState &d)
{
    const qint64 now = nowMs();
    if (!d.deferredSince)
        d.deferredSince = now;
    const qint64 waited = now - d.deferredSince;
    const qint64 delay = std::max<qint64>(0, std::min<qint64>(m_sendQuiet.count(), m_sendLongest.count() - waited));
    if (d.sendTimer)
        d.sendTimer->stop();
    d.sendTimer = Clock::shared().singleShot(Millis(delay), [this, domainId = d.domain.identifier()] {
        DomainState *d = state(domainId);
        if (!d)
            return;
        d->deferredSince = 0;
        const auto keys = d->deferred;
        d->deferred.clear();
        // In the order they were saved, marked sent in one transaction.
        const auto batch = batchWrites(domainId);
        const auto sends = sendAfterStoring(*d);
        const auto pending = d->pending;
        for (const auto &change : pending)
            if (keys.contains(change.key))
                trySend(*d, change.key);
    });
}

void Host::sendAllPending(DomainState &d)
{
    const auto pending = d.pending;
    for (const auto &change : pending)
        trySend(d, change.key);
}

void Host::sendPending(DomainState &d, const PendingChange &sent)
{
    const QString domainId = d.domain.identifier();
    auto link = d.link;
    PendingChange change = sent;
    const bool mayExist = change.attempted;
    if (change.kind == PendingChange::create && !change.attempted) {
        // From now on the server may hold what this creation makes, answered or not.
        change.attempted = true;
        storePending(d, change);
    }
    auto holder = std::make_shared<ProgressPtr>();
    auto answer = [link, this, domainId, change, holder, mayExist](ItemPtr item, ItemFields, bool fetch, OptionalError error) {
        link->post([this, domainId, change, holder, item, fetch, error, mayExist] {
            DomainState *d = state(domainId);
            if (d)
                releaseWork(*d, *holder);
            // A folder just made holds only what is made here: it needs no listing.
            if (d && change.folder && !mayExist && !error && item)
                d->listedAt.insert(item->itemIdentifier(), nowMs());
            pendingAnswered(domainId, change, item, fetch, error, mayExist);
        });
    };
    const bool withContents = (change.kind == PendingChange::create && !change.folder) || change.kind == PendingChange::modifyContents;
    if (withContents && !QFileInfo::exists(change.stagedPath)) {
        // The staged bytes are gone: nothing can be sent.
        return pendingAnswered(domainId, change, nullptr, false,
                               Error(ErrorCode::cannotSynchronize,
                                     {{QLatin1String(localizedDescriptionKey), QStringLiteral("The saved file is missing.")}}));
    }
    // The extension is asked only once the change is stored as sent: after a restart it is sent
    // as one that may exist.
    auto dispatch = [this, domainId, change, holder, answer, mayExist] {
        DomainState *state = this->state(domainId);
        if (!state)
            return;
        DomainState &d = *state;
        const QUrl contents = QUrl::fromLocalFile(change.stagedPath);
        ProgressPtr progress;
        switch (change.kind) {
        case PendingChange::create: {
            auto tmpl = std::make_shared<PlainItem>();
            tmpl->parent = change.parent;
            tmpl->name = change.name;
            if (change.folder) {
                tmpl->type = ContentType::folder();
                const CreateItemOptions options = mayExist ? CreateItemOptions(CreateItemOption::mayAlreadyExist) : CreateItemOptions();
                progress = d.extension->createItem(tmpl, ItemFields(ItemField::filename) | ItemField::parentItemIdentifier,
                                                   std::nullopt, options, Request{}, answer);
                break;
            }
            tmpl->type = ContentType::fromFilenameExtension(ContentType::pathExtension(change.name)).value_or(ContentType::data());
            if (tmpl->type->conformsToDirectory())
                tmpl->type = ContentType::data(); // a saved file is never a folder
            tmpl->size = QFileInfo(change.stagedPath).size();
            const CreateItemOptions options = mayExist ? CreateItemOptions(CreateItemOption::mayAlreadyExist) : CreateItemOptions();
            progress = d.extension->createItem(tmpl, ItemFields(ItemField::contents) | ItemField::filename | ItemField::parentItemIdentifier,
                                               contents, options, Request{}, answer);
            break;
        }
        case PendingChange::modifyContents: {
            auto current = std::make_shared<PlainItem>(d.store.item(change.item).value_or(PlainItem()));
            current->identifier = change.item;
            if (current->name.isEmpty()) {
                current->name = change.name;
                current->parent = change.parent;
            }
            current->size = QFileInfo(change.stagedPath).size();
            progress = d.extension->modifyItem(current, change.baseVersion, ItemFields(ItemField::contents), contents, {},
                                               Request{}, answer);
            break;
        }
        case PendingChange::move: {
            const auto found = d.store.item(change.item);
            if (!found)
                return pendingAnswered(domainId, change, nullptr, false, Error(ErrorCode::noSuchItem));
            ItemFields fields;
            if (found->name != change.name)
                fields |= ItemField::filename;
            if (!(found->parent == change.parent))
                fields |= ItemField::parentItemIdentifier;
            if (!fields)
                return pendingAnswered(domainId, change, std::make_shared<PlainItem>(*found), false, std::nullopt);
            auto moved = std::make_shared<PlainItem>(*found);
            moved->name = change.name;
            moved->parent = change.parent;
            progress = d.extension->modifyItem(moved, found->version, fields, std::nullopt, {}, Request{}, answer);
            break;
        }
        case PendingChange::remove: {
            const auto stored = d.store.item(change.item);
            const ItemVersion version = stored ? deletionBase(d, change.item, stored->version, change.baseVersion) : change.baseVersion;
            progress = d.extension->deleteItem(change.item, version, {}, Request{}, [answer](OptionalError error) {
                answer(nullptr, {}, false, error);
            });
            break;
        }
        }
    *holder = progress;
        if (progress)
            d.work.append(progress);
    };
    if (d.sendsAfterStore)
        return d.sendsAfterStore->append(std::move(dispatch));
    if (change.attempted && !mayExist)
        d.store.flush();
    dispatch();
}

std::shared_ptr<void> Host::sendAfterStoring(DomainState &d)
{
    if (d.sendsAfterStore)
        return nullptr;
    d.sendsAfterStore.emplace();
    return std::shared_ptr<void>(nullptr, [guard = QPointer<Host>(this), domainId = d.domain.identifier()](void *) {
        DomainState *d = guard ? guard->state(domainId) : nullptr;
        if (!d || !d->sendsAfterStore)
            return;
        d->store.flush();
        const auto sends = std::move(*d->sendsAfterStore);
        d->sendsAfterStore.reset();
        for (const auto &send : sends)
            send();
    });
}

void Host::releaseWork(DomainState &d, const ProgressPtr &progress)
{
    if (progress)
        d.work.removeAll(progress);
}

void Host::queueRemoval(DomainState &d, const ItemIdentifier &id)
{
    // A move not sent yet is pointless now.
    const auto pending = d.pending;
    for (const auto &other : pending)
        if (other.kind == PendingChange::move && other.item == id && !d.sending.contains(other.key))
            dropPending(d, other.key);
    PendingChange remove;
    remove.kind = PendingChange::remove;
    remove.key = removeKey(id);
    remove.item = id;
    remove.baseVersion = d.store.item(id).value_or(PlainItem()).version;
    storePending(d, remove);
    d.removing.insert(id);
    trySend(d, remove.key);
}

QString Host::sameNameAhead(DomainState &d, const PendingChange &change)
{
    // A creation waits for a change here that frees or takes the same name first: the deletion
    // of the file it replaces, or another creation of that name on its way.
    const QString name = change.name.normalized(QString::NormalizationForm_C).toLower();
    auto same = [&](const ItemIdentifier &parent, const QString &other) {
        return parent == change.parent && other.normalized(QString::NormalizationForm_C).toLower() == name;
    };
    // Asked for each creation sent, over the whole queue: the cheap tests go first.
    for (const auto &other : std::as_const(d.pending)) {
        if (other.kind == PendingChange::remove) {
            if (const auto old = d.store.item(other.item); old && other.key != change.key && same(old->parent, old->name))
                return other.key;
        } else if (other.kind == PendingChange::create && other.parent == change.parent && other.key != change.key
                   && d.sending.contains(other.key) && same(other.parent, other.name)) {
            return other.key;
        }
    }
    return {};
}

void Host::pendingAnswered(const QString &domainId, PendingChange change, ItemPtr item, bool fetch, OptionalError error,
                           bool mayExist)
{
    DomainState *d = state(domainId);
    if (!d)
        return;
    // What one answer changes in the replica (the queue, the item, its contents, what waited
    // inside a folder) is stored in one transaction, not one per row.
    const auto batch = batchWrites(domainId);
    const auto sends = sendAfterStoring(*d);
    const auto waiters = d->sending.take(change.key);
    noteServer(*d, error);
    if (error)
        qInfo("%s: %s of \"%s\" not accepted: %s %d", qPrintable(domainId), qPrintable(PendingChange::kindName(change.kind)),
              qPrintable(change.name), qPrintable(error->domain()), error->code());
    // What is asked now: renamed, moved or removed here while it was being sent.
    const PendingChange *stored = findPending(*d, change.key);
    const PendingChange intent = stored ? *stored : change;
    std::optional<PlainItem> accepted;
    bool sendAgain = false;
    const bool refusal = error && !isRetryable(*error) && !error->is(ErrorCode::excludedFromSync);
    auto keepForLater = [&] {
        PendingChange kept = intent;
        kept.lastError = error ? error->localizedDescription() : QStringLiteral("no item");
        kept.refused = refusal;
        storePending(*d, kept);
        countProgress(*d, ProgressKind::uploading, 0, 0);
    };
    if (!error && item && (change.kind == PendingChange::create || change.kind == PendingChange::modifyContents)) {
        PlainItem plain(*item);
        if (plain.parent.isEmpty())
            plain.parent = change.parent;
        accepted = plain;
        dropPending(*d, change.key);
        if (!intent.discarded && change.kind == PendingChange::create
            && (intent.name != plain.name || !(intent.parent == plain.parent))) {
            // Renamed or moved here while it was created: shown there at once, sent next.
            PendingChange move;
            move.kind = PendingChange::move;
            move.key = change.key;
            move.item = plain.identifier;
            move.parent = intent.parent;
            move.name = intent.name;
            storePending(*d, move);
        }
        applyLocal(*d, {plain}, {});
        if (change.kind == PendingChange::modifyContents && !fetch) {
            auto &own = d->ownVersions[plain.identifier];
            own.append({change.baseVersion, plain.version});
            // Edits are begun on the newest few; older ones are long committed.
            while (own.size() > 8)
                own.removeFirst();
        }
        if (intent.discarded) {
            QFile::remove(change.stagedPath);
            if (change.kind == PendingChange::create)
                queueRemoval(*d, plain.identifier);
        } else if (change.folder) {
            // Nothing staged: what waits inside it follows below.
        } else if (!fetch) {
            // What was sent is the item's contents now.
            const QString target =
                d->stateDir + QStringLiteral("/contents/") + InProcessSystem::fileNameForIdentifier(plain.identifier.rawValue());
            takeOverKeptTime(*d, change.stagedPath, plain);
            // The queue no longer names the staged file once it moves: stored before it does.
            d->store.flush();
            if (moveFile(change.stagedPath, target)) {
                d->contents.insert(plain.identifier, {target, plain.version.contentVersion});
                d->store.setContents(plain.identifier, d->contents.value(plain.identifier));
            }
        } else {
            // A conflict: the server kept what was sent as a copy beside its item (the change
            // feed brings it); the winner's contents are fetched when next opened.
            QFile::remove(change.stagedPath);
            if (d->contents.contains(plain.identifier)) {
                QFile::remove(d->contents.take(plain.identifier).path);
                d->store.removeContents(plain.identifier);
            }
            emit itemsChanged(domainId, {plain.identifier}, {});
            if (d->phase == Phase::idle)
                sync(*d);
        }
        emit pendingAccepted(domainId, change.key, plain.identifier);
        if (change.folder)
            folderCreated(*d, change.key, plain.identifier);
        countProgress(*d, ProgressKind::uploading, 0, 1);
    } else if (change.folder && error && error->is(ErrorCode::excludedFromSync)) {
        keepFolderLocal(*d, change.key);
        countProgress(*d, ProgressKind::uploading, 0, 1);
    } else if (change.folder && error && error->is(ErrorCode::filenameCollision) && !mayExist && !intent.discarded) {
        // The name is taken: by the folder an attempt whose answer was lost made, or by one
        // made elsewhere. Asked again as one that may exist, it is taken as this one (the two
        // merge, and nothing is lost).
        PendingChange again = intent;
        again.attempted = true;
        storePending(*d, again);
        sendAgain = true;
    } else if (change.kind == PendingChange::create && error && error->is(ErrorCode::excludedFromSync)) {
        // Never uploaded: the file stays here as a local-only entry.
        LocalEntry entry{change.key, intent.parent.rawValue(), intent.name, false,
                         localDirectory(domainId) + QLatin1Char('/') + change.key};
        if (intent.discarded) {
            QFile::remove(change.stagedPath);
        } else if (change.stagedPath == entry.path || moveFile(change.stagedPath, entry.path)) {
            d->store.putLocalEntry(entry);
        }
        dropPending(*d, change.key);
        countProgress(*d, ProgressKind::uploading, 0, 1);
    } else if (change.kind == PendingChange::modifyContents && error && error->is(ErrorCode::noSuchItem)) {
        // Deleted on the server while edited here: the edit makes the file again.
        PendingChange again = intent;
        again.kind = PendingChange::create;
        again.item = {};
        again.attempted = false;
        again.lastError.clear();
        storePending(*d, again);
        countProgress(*d, ProgressKind::uploading, 0, 0);
        if (!error)
            error = Error(ErrorCode::cannotSynchronize);
    } else if (change.kind == PendingChange::move || change.kind == PendingChange::remove) {
        if (!error && item && change.kind == PendingChange::move) {
            PlainItem plain(*item);
            plain.identifier = change.item;
            if (plain.parent.isEmpty())
                plain.parent = ItemIdentifier::rootContainer();
            if (const auto seen = d->store.item(change.item))
                plain = keptSeen(*seen, plain);
            applyLocal(*d, {plain}, {});
            accepted = plain;
        }
        if (change.kind == PendingChange::remove && (!error || error->is(ErrorCode::noSuchItem))) {
            d->removing.remove(change.item);
            applyLocal(*d, {}, subtreeOf(*d, change.item));
            dropPending(*d, change.key);
        } else if (error && isRetryable(*error)) {
            keepForLater();
        } else {
            // Refused: the server's state stands and shows again.
            if (change.kind == PendingChange::remove)
                d->removing.remove(change.item);
            dropPending(*d, change.key);
            emit itemsChanged(domainId, {change.item}, {});
        }
    } else if (intent.discarded) {
        // Nobody wants it any more.
        QFile::remove(change.stagedPath);
        dropPending(*d, change.key);
        countProgress(*d, ProgressKind::uploading, 0, 0);
    } else {
        // Kept for a later attempt (an error resolved, the next start, or the next change here).
        keepForLater();
        if (!error)
            error = Error(ErrorCode::cannotSynchronize);
        if (change.kind == PendingChange::create && error->is(ErrorCode::filenameCollision)) {
            // The name may be taken by a change here still on its way: try again after it.
            if (const QString ahead = sameNameAhead(*d, intent); !ahead.isEmpty())
                d->parked[ahead].append([this, domainId, key = change.key] { retryAfterLocalChange(domainId, key); });
        }
    }
    emit pendingChanged(domainId);
    for (const auto &done : waiters)
        if (done)
            done(accepted, error);

    // A save made while this one was sent goes next, as new contents of the item.
    if (d->followUps.contains(change.key)) {
        PendingChange next = d->followUps.take(change.key);
        dropPending(*d, next.key);
        PendingChange *now = findPending(*d, change.key);
        if (accepted && (!now || now->kind == PendingChange::move) && !intent.discarded) {
            // Under the item's own key; a move after the creation waits for it.
            next.key = itemKey(accepted->identifier);
            next.kind = PendingChange::modifyContents;
            next.item = accepted->identifier;
            next.baseVersion = accepted->version;
            storePending(*d, next);
            trySend(*d, next.key);
        } else if (intent.discarded) {
            QFile::remove(next.stagedPath);
        } else if (now) {
            // The earlier change stays pending: the newer bytes replace its staged file.
            QFile::remove(now->stagedPath);
            now->stagedPath = next.stagedPath;
            now->refused = false;
            storePending(*d, *now);
            if (!error || !isRetryable(*error))
                trySend(*d, change.key);
        }
        emit pendingChanged(domainId);
    }
    if (PendingChange *now = findPending(*d, change.key)) {
        // A move after a creation, or a re-creation after a deletion elsewhere.
        if (now->kind == PendingChange::move || (now->kind == PendingChange::create && change.kind == PendingChange::modifyContents))
            trySend(*d, change.key);
    }
    if (sendAgain)
        trySend(*d, change.key);
    for (auto &then : d->parked.take(change.key))
        then();
}

std::optional<Host::UnsentContents> Host::unsentContents(const QString &domainId, const ItemIdentifier &id) const
{
    const DomainState *d = state(domainId);
    // Asked for each entry of a listing: most domains have nothing unsent.
    if (!d || d->pending.isEmpty())
        return std::nullopt;
    const QString key = itemKey(id);
    // The newest bytes first: a save waiting behind the one being sent.
    for (const QString &k : {key + QStringLiteral("+"), key})
        for (const auto &change : d->pending)
            if (change.key == k && (change.kind == PendingChange::modifyContents || change.kind == PendingChange::create))
                return UnsentContents{change.stagedPath, change.baseVersion};
    return std::nullopt;
}

std::optional<PendingChange> Host::pending(const QString &domainId, const QString &key) const
{
    const DomainState *d = state(domainId);
    if (!d)
        return std::nullopt;
    for (const auto &change : d->pending)
        if (change.key == key)
            return change;
    return std::nullopt;
}

void Host::preserveUnsent(const Domain &domain, InProcessSystem::PreservedFilesDone done)
{
    DomainState *d = state(domain.identifier());
    if (!d)
        return done(std::nullopt);
    // What to keep is read here; the copies run on a worker, so the host's thread never waits
    // for them, and the removal answers when they are done.
    QList<std::pair<QString, QString>> files; // name, source
    for (const auto &change : std::as_const(d->pending))
        if ((change.kind == PendingChange::create || change.kind == PendingChange::modifyContents) && !change.discarded && !change.folder)
            files.append({change.name, change.stagedPath});
    for (const auto &entry : d->store.localEntries())
        if (!entry.isFolder)
            files.append({entry.name, entry.path});
    if (files.isEmpty())
        return done(std::nullopt);
    // Named like the drive's folder, so the user knows which drive they came from.
    QString folder = m_system->folderName(domain.identifier());
    if (folder.isEmpty())
        folder = InProcessSystem::folderNameFor(domain.displayName(), InProcessSystem::fileNameForIdentifier(domain.identifier()));
    // Room for the time in one name.
    while (folder.toUtf8().size() > 230)
        folder.chop(folder.size() > 1 && folder.back().isLowSurrogate() ? 2 : 1);
    const QString dir = m_system->preservedDirectory() + QLatin1Char('/') + folder + QLatin1Char('-')
        + Clock::shared().now().toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    threadPool(Pool::compute)->start([dir, files, done = std::move(done)] {
        if (!QDir().mkpath(dir))
            return done(std::nullopt);
        QSet<QString> used;
        for (auto [name, from] : files) {
            if (!QFileInfo::exists(from))
                continue;
            // A name never steps out of the folder.
            name.replace(QLatin1Char('/'), QLatin1Char('_'));
            if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
                name = QStringLiteral("unnamed");
            QString candidate = name;
            for (int n = 2; used.contains(candidate) || QFileInfo::exists(dir + QLatin1Char('/') + candidate); ++n)
                candidate = QStringLiteral("%1 (%2)").arg(name).arg(n);
            used.insert(candidate);
            QFile::copy(from, dir + QLatin1Char('/') + candidate);
        }
        done(QUrl::fromLocalFile(dir));
    });
}

bool Host::isSending(const QString &domainId, const QString &key) const
{
    const DomainState *d = state(domainId);
    return d && d->sending.contains(key);
}

bool Host::updatePending(const QString &domainId, const QString &key, const ItemIdentifier &parent, const QString &name)
{
    DomainState *d = state(domainId);
    if (!d)
        return false;
    PendingChange *change = findPending(*d, key);
    if (!change)
        return false;
    // While it is sent this is where it should end up; the answer moves it there.
    const QString waitedFor = localFolderKey(change->parent);
    change->parent = parent;
    change->name = name;
    bool again = change->refused;
    change->refused = false;
    // Moved out of a folder it waited for: it goes on from where it is now.
    if (!waitedFor.isEmpty() && d->inFolder[waitedFor].remove(key) && !d->deferred.contains(key))
        again = true;
    if (!storePending(*d, *change))
        return false;
    if (again)
        trySend(*d, key);
    emit pendingChanged(domainId);
    return true;
}

bool Host::discardPending(const QString &domainId, const QString &key)
{
    DomainState *d = state(domainId);
    if (!d)
        return false;
    PendingChange *change = findPending(*d, key);
    if (!change)
        return false;
    if (auto later = d->followUps.take(key); !later.key.isEmpty()) {
        QFile::remove(later.stagedPath);
        dropPending(*d, later.key);
    }
    for (const auto &done : d->waiting.take(key))
        done(std::nullopt, Error(ErrorCode::noSuchItem));
    if (d->sending.contains(key)) {
        // Its bytes are on their way: what they make is deleted once answered.
        change->discarded = true;
        storePending(*d, *change);
    } else {
        QFile::remove(change->stagedPath);
        dropPending(*d, key);
    }
    countProgress(*d, ProgressKind::uploading, 0, 0);
    emit pendingChanged(domainId);
    return true;
}

void Host::retryAfterLocalChange(const QString &domainId, const QString &key)
{
    DomainState *d = state(domainId);
    if (!d)
        return;
    PendingChange *change = findPending(*d, key);
    if (!change || !change->refused)
        return;
    change->refused = false;
    storePending(*d, *change);
    trySend(*d, key);
}

} // namespace vt::fp
