// The host's domain lifecycle: opening and closing domains, placing their folders, their state,
// errors and the retries after a failure.
#include "fileprovider/HostState.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt::fp {

using namespace detail;

// Walks the tree breadth first by appending to the list it is reading, so the loop goes by index
// and asks for the size again each time. The contains check keeps duplicates out and ends the walk
// even if stored parents form a cycle. The given id comes first, also when it has no children.
QList<ItemIdentifier> Host::subtreeOf(const DomainState &d, const ItemIdentifier &id)
{
    QList<ItemIdentifier> all{id};
    for (qsizetype i = 0; i < all.size(); ++i)
        for (const auto &child : d.store.children(all[i]))
            if (!all.contains(child.identifier))
                all.append(child.identifier);
    return all;
}

Host::Host(std::shared_ptr<InProcessSystem> system, ExtensionFactory factory, QObject *parent)
    : QObject(parent), m_system(std::move(system)), m_factory(std::move(factory))
{
    qRegisterMetaType<vt::fp::HostEvent>();
    // These connections are of Qt's automatic type: a signal emitted on the host's thread runs its
    // slot before the emit returns, one from another thread is queued to the host's event loop.
    connect(m_system.get(), &InProcessSystem::domainAdded, this, &Host::openDomain);
    connect(m_system.get(), &InProcessSystem::domainRemoved, this,
            [this](const QString &id) { closeDomain(id, true); });
    connect(m_system.get(), &InProcessSystem::enumeratorSignalled, this, &Host::onSignalled);
    connect(m_system.get(), &InProcessSystem::errorResolved, this, &Host::onErrorResolved);
    connect(m_system.get(), &InProcessSystem::userEnabledChanged, this, &Host::onEnabledChanged);
    // Queued: the request may come from inside a call of the extension.
    connect(m_system.get(), &InProcessSystem::reimportRequested, this, &Host::onReimport, Qt::QueuedConnection);

    std::weak_ptr<InProcessSystem> weakSystem = m_system;
    // The system's callbacks can be called while the host is going away, so they reach it through
    // this shared link. Its host pointer is read and cleared under the mutex, and posting while
    // holding the lock keeps the destructor from getting past its first block between the null
    // check and the post.
    auto link = std::make_shared<HostLink>();
    link->host = this;
    m_system->setUserVisibleURLResolver([link, this](const QString &domainId, const ItemIdentifier &item,
                                                     URLHandler completion) {
        QMutexLocker lock(&link->mutex);
        if (!link->host)
            return completion(std::nullopt, Error(ErrorCode::noSuchItem));
        // The path is worked out on the host's thread because userVisiblePath reads m_domains,
        // which has no lock.
        postTo(link->host, [this, domainId, item, completion] {
            const auto path = userVisiblePath(domainId, item);
            if (path)
                completion(QUrl::fromLocalFile(*path), std::nullopt);
            else
                completion(std::nullopt, Error(ErrorCode::noSuchItem));
        });
    });
    m_system->setPreservedFilesProvider([link, this](const Domain &domain, InProcessSystem::PreservedFilesDone done) {
        using Done = InProcessSystem::PreservedFilesDone;
        // Answered once: by the copy, or with nothing when the host goes before its turn.
        std::shared_ptr<Done> answer(new Done(std::move(done)), [](Done *d) {
            // When the copy takes over, std::exchange has emptied this function, so nothing is
            // answered twice. If the posted call is dropped before it runs, or the early return
            // below is taken, the last reference goes with the function still set and the caller
            // gets its empty answer here.
            if (*d)
                (*d)(std::nullopt);
            delete d;
        });
        // Declared after the answer, so on the early return the mutex is released before the
        // answer's deleter calls out.
        QMutexLocker lock(&link->mutex);
        if (!link->host)
            return;
        // The replica is read on the host's thread, whichever thread removes the domain.
        postTo(link->host, [this, domain, answer] { preserveUnsent(domain, std::exchange(*answer, nullptr)); });
    });
    m_resolverLink = link;
}

Host::~Host()
{
    {
        // Comes first: taking the mutex waits for a callback that is just posting, and afterwards
        // none can find the host any more.
        QMutexLocker lock(&m_resolverLink->mutex);
        m_resolverLink->host = nullptr;
    }
    m_system->setUserVisibleURLResolver({});
    m_system->setPreservedFilesProvider({});
    // A list of its own, since closeDomain erases from m_domains while this loop runs.
    const auto ids = domainIdentifiers();
    for (const auto &id : ids)
        closeDomain(id, false);
}

void Host::start()
{
    if (m_started)
        return;
    // Set before the loops, because openDomain returns at once while it is false. Domains added
    // before the start are therefore opened here.
    m_started = true;
    // Every domain keeps its name, also a switched-off one.
    for (const auto &domain : m_system->domains())
        placeFolder(domain.identifier());
    // A second pass, so that the folders of all domains have had their turn before the first one
    // opens.
    for (const auto &domain : m_system->domains())
        openDomain(domain.identifier());
}

void Host::setVisibleRoot(const QString &path) { m_visibleRoot = path; }

namespace {

// Anything at `path`, also a link that leads nowhere.
bool occupied(const QString &path)
{
    struct stat st {};
    // A failure other than ENOENT, such as a denied lookup, counts as occupied: the name is
    // avoided rather than assumed free.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
}

// Whether `name` is `base` or one of its numbered forms.
bool isNameFor(const QString &name, const QString &base, const QString &fallback)
{
    if (name == base)
        return true;
    // For "Work 3" the number read is 3, and folderNameFor must then build exactly the same string
    // from the base and 3. A name that merely ends in digits fails that comparison, and one
    // without a space, or with its only space in front, gives number 0 and fails earlier.
    const qsizetype space = name.lastIndexOf(QLatin1Char(' '));
    bool ok = false;
    const int number = space > 0 ? name.mid(space + 1).toInt(&ok) : 0;
    return ok && number > 1 && name == InProcessSystem::folderNameFor(base, fallback, number);
}

} // namespace

// Gives a closed domain a folder name that fits its display name and moves an existing folder
// there. Candidates are tried from number 1 upwards, passing over names other domains hold and
// names already taken on disk. A stored name that still fits is kept, number included, so folders
// do not shift when a lower number becomes free.
void Host::placeFolder(const QString &domainId)
{
    if (m_domains.count(domainId))
        return;
    const auto domain = m_system->domain(domainId);
    if (!domain)
        return;
    const QString fallback = InProcessSystem::fileNameForIdentifier(domainId);
    const QString base = InProcessSystem::folderNameFor(domain->displayName(), fallback);
    const QString current = m_system->folderName(domainId);
    if (!current.isEmpty() && isNameFor(current, base, fallback))
        return;
    // Where its folder was: under the name it had, or under the identifier before names.
    const QString from = current.isEmpty() ? fallback : current;
    // Without a visible root only the names are settled: nothing is looked up or moved on disk.
    const QString root = m_visibleRoot.isEmpty() ? QString() : m_visibleRoot + QLatin1Char('/');
    const bool moving = !root.isEmpty() && occupied(root + from);
    const QStringList others = m_system->folderNamesExcept(domainId);
    for (int n = 1; n < 10000; ++n) {
        const QString name = InProcessSystem::folderNameFor(base, fallback, n);
        if (others.contains(name))
            continue;
        // Tested before the disk check, which the domain's own folder would fail. This happens,
        // for instance, when no name was stored and the display name leads to the fallback itself.
        if (name == from) {
            m_system->setFolderName(domainId, name);
            return;
        }
        if (!root.isEmpty() && occupied(root + name))
            continue;
        if (moving) {
            // Never over something that appeared meanwhile.
            if (::renameat2(AT_FDCWD, QFile::encodeName(root + from).constData(), AT_FDCWD,
                            QFile::encodeName(root + name).constData(), RENAME_NOREPLACE) != 0) {
                // The name was taken between the disk check and the rename, so the next number is
                // tried.
                if (errno == EEXIST)
                    continue;
                // It stays where it is (busy, or a file system that cannot): tried again next time.
                qWarning("fileprovider: %s stays at %s: %s", qPrintable(domainId), qPrintable(root + from), strerror(errno));
                // Recording the old name keeps userVisiblePath in step with where the folder
                // really is. As that name does not fit the display name, the next call starts the
                // search again.
                m_system->setFolderName(domainId, from);
                return;
            }
        }
        // Reached after a successful move or when there was no folder to move; in the second case
        // only the name is recorded and no folder is made here.
        m_system->setFolderName(domainId, name);
        return;
    }
}

QStringList Host::domainIdentifiers() const
{
    QStringList ids;
    for (const auto &[id, state] : m_domains)
        ids << id;
    return ids;
}

Host::Phase Host::phase(const QString &domainId) const
{
    auto it = m_domains.find(domainId);
    // A domain that is not open reads the same as one whose store or extension could not be set
    // up.
    return it == m_domains.end() ? Phase::unavailable : it->second->phase;
}

std::optional<SyncAnchor> Host::syncAnchor(const QString &domainId) const
{
    auto it = m_domains.find(domainId);
    return it == m_domains.end() ? std::nullopt : it->second->anchor;
}

QHash<ItemIdentifier, PlainItem> Host::items(const QString &domainId) const
{
    auto it = m_domains.find(domainId);
    return it == m_domains.end() ? QHash<ItemIdentifier, PlainItem>() : it->second->store.items();
}

qsizetype Host::itemCount(const QString &domainId) const
{
    auto it = m_domains.find(domainId);
    return it == m_domains.end() ? 0 : it->second->store.itemCount();
}

std::optional<PlainItem> Host::item(const QString &domainId, const ItemIdentifier &id) const
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end())
        return std::nullopt;
    auto stored = it->second->store.item(id);
    if (!stored)
        return std::nullopt;
    PlainItem found = std::move(*stored);
    // Where a move on its way puts it.
    if (const QString key = it->second->moving.value(id); !key.isEmpty())
        for (const auto &change : it->second->pending)
            if (change.key == key) {
                // Only the returned copy takes the new place. The store keeps the old one, and
                // userVisiblePath, which reads the store directly, still gives the old path.
                found.parent = change.parent;
                found.name = change.name;
            }
    return found;
}

// Gives the parents as item() would show them. Ids with a move pending are looked up one by one
// for their new parent, the others go to the store in a single call. A moving id the store no
// longer holds adds nothing.
QSet<ItemIdentifier> Host::parentsOf(const QString &domainId, const QList<ItemIdentifier> &ids) const
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end())
        return {};
    const DomainState &d = *it->second;
    if (d.moving.isEmpty())
        return d.store.parentsOf(ids);
    QList<ItemIdentifier> staying;
    QSet<ItemIdentifier> moved;
    for (const auto &id : ids) {
        if (!d.moving.contains(id))
            staying.append(id);
        else if (const auto item = this->item(domainId, id))
            moved.insert(item->parent);
    }
    return d.store.parentsOf(staying) + moved;
}

OptionalError Host::lastError(const QString &domainId) const
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end())
        return std::nullopt;
    const ReplicaStore &store = it->second->store;
    // Waiting writes hide the error of the last sync, which shows again once the store has caught
    // up.
    if (store.waitingWrites())
        return Error(ErrorCode::cannotSynchronize,
                     {{QLatin1String(localizedDescriptionKey),
                       QStringLiteral("The replica could not be written (%1 changes wait to be stored): %2")
                           .arg(store.waitingWrites())
                           .arg(store.lastWriteError())}});
    return it->second->lastError;
}

std::shared_ptr<ReplicatedExtension> Host::extension(const QString &domainId) const
{
    auto it = m_domains.find(domainId);
    return it == m_domains.end() ? nullptr : it->second->extension;
}

// Climbs from the item to the root container and puts each name in front of those found before.
// With the visible root "/v", the folder "Work" and a file "a.txt" inside "Docs", the result is
// "/v/Work/Docs/a.txt"; the root container gives "/v/Work". An ancestor that is missing, met twice
// or badly named gives no path at all rather than a partial one.
std::optional<QString> Host::userVisiblePath(const QString &domainId, const ItemIdentifier &item) const
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end() || m_visibleRoot.isEmpty())
        return std::nullopt;
    const QString folder = m_system->folderName(domainId);
    if (folder.isEmpty())
        return std::nullopt;
    const QString base = m_visibleRoot + QLatin1Char('/') + folder;
    QStringList names;
    ItemIdentifier at = item;
    QSet<ItemIdentifier> seen;
    while (!(at == ItemIdentifier::rootContainer())) {
        const auto found = it->second->store.item(at);
        if (!found || seen.contains(at))
            return std::nullopt;
        seen.insert(at);
        // The length is counted in UTF-8 bytes, not characters: 128 letters of two bytes each make
        // 256 and are refused.
        const QString &name = found->name;
        // A name from the server never steps out of the domain's folder; one longer than a
        // path component is not shown there.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
            || name == QLatin1String("..") || name.toUtf8().size() > 255)
            return std::nullopt;
        names.prepend(name);
        at = found->parent;
    }
    return names.isEmpty() ? base : base + QLatin1Char('/') + names.join(QLatin1Char('/'));
}

void Host::record(HostEvent event)
{
    // Listeners get the event with its identifiers; the kept copy loses them, so the history stays
    // small however many items an event covered.
    emit eventRecorded(event);
    event.identifiers.clear();
    if (m_events.size() >= eventsKept)
        m_events.removeFirst();
    m_events.append(std::move(event));
}

void Host::setPhase(DomainState &d, Phase phase)
{
    if (d.phase == phase)
        return;
    d.phase = phase;
    emit phaseChanged(d.domain.identifier(), phase);
}

// Sets a domain up in a fixed order: folder, state, store, pending changes, extension, and last
// the first sync and the sending. A domain whose store or extension fails stays in m_domains as
// unavailable, so a further call does nothing until closeDomain has taken it out, for instance by
// switching the domain off and on.
void Host::openDomain(const QString &domainId)
{
    if (!m_started || m_domains.count(domainId))
        return;
    const auto domain = m_system->domain(domainId);
    if (!domain || !domain->userEnabled())
        return;
    // Must come before the state enters m_domains, as placeFolder leaves domains found there
    // alone.
    placeFolder(domainId);
    auto state = std::make_unique<DomainState>();
    state->domain = *domain;
    state->link = m_resolverLink;
    // Stays valid after the move below, because the map takes over the pointer and the object
    // itself does not move. The store's callback further down relies on this.
    DomainState &d = *state;
    m_domains.emplace(domainId, std::move(state));

    const QString dir = m_system->domainStateDirectory(domainId);
    QDir().mkpath(dir);
    // The directory holds the replica and file contents, so other users get no access to it.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QString why;
    if (!d.store.open(dir + QStringLiteral("/replica.sqlite"), &why)) {
        setLastError(d, Error(ErrorCode::cannotSynchronize, {{QLatin1String(localizedDescriptionKey), why}}));
        record({HostEvent::extensionFailure, HostEvent::setUp, domainId, 0, {}, {}, false, d.lastError});
        setPhase(d, Phase::unavailable);
        return;
    }
    d.store.setOnWaiting([this, &d] { retryStore(d); });
    // The sets filled below are indexes over this list and have to agree with it: keys for lookup,
    // items being removed or moved, and folders whose change was refused.
    d.pending = d.store.pendingChanges();
    for (const auto &change : std::as_const(d.pending)) {
        d.pendingKeys.insert(change.key);
        if (change.kind == PendingChange::remove)
            d.removing.insert(change.item);
        if (change.kind == PendingChange::move)
            d.moving.insert(change.item, change.key);
        if (change.folder && change.refused)
            d.refusedFolders.insert(change.key);
    }
    // A save made while the one before it was being sent follows it again, in order; one whose
    // earlier save is no longer pending is sent under its own key.
    for (const auto &later : QList<PendingChange>(d.pending)) {
        // A trailing "+" marks the later save. With "k" still pending, "k+" becomes its follow-up;
        // with "k" gone, "k+" is dropped and stored anew as "k". The loop goes over a copy, so
        // that dropPending and storePending can work on the pending changes meanwhile.
        if (!later.key.endsWith(QLatin1Char('+')))
            continue;
        const QString key = later.key.chopped(1);
        if (d.pendingKeys.contains(key)) {
            d.followUps.insert(key, later);
            continue;
        }
        PendingChange alone = later;
        alone.key = key;
        dropPending(d, later.key);
        storePending(d, alone);
    }
    d.anchor = d.store.anchor();
    d.stateDir = dir;
    d.contents = d.store.contents();
    d.keptTimes = d.store.keptTimes();
    // Keys are of two kinds, item keys with their own prefix and paths of staged files; only a
    // path whose file is gone is removed, from the store and from memory alike. erase() already
    // returns the next position, so the iterator is advanced in the other branch alone.
    for (auto it = d.keptTimes.begin(); it != d.keptTimes.end();) {
        // Those of staged files that went (sent, or replaced) go too.
        if (!it.key().startsWith(itemKey(ItemIdentifier())) && !QFileInfo::exists(it.key())) {
            d.store.removeKeptTime(it.key());
            it = d.keptTimes.erase(it);
        } else {
            ++it;
        }
    }
    for (const char *sub : {"contents", "staging", "local"})
        QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub));

    try {
        // A factory that throws is treated like one that returns nothing: the exception ends here
        // and the domain becomes unavailable.
        d.extension = m_factory ? m_factory(d.domain) : nullptr;
    } catch (...) {
        d.extension = nullptr;
    }
    if (!d.extension) {
        record({HostEvent::extensionFailure, HostEvent::setUp, domainId, 0, {}, {}, false, std::nullopt});
        setPhase(d, Phase::unavailable);
        return;
    }
    countProgress(d, ProgressKind::uploading, 0, 0);
    // Announced before the first sync, so listeners know the domain before anything the sync
    // reports about it.
    emit domainOpened(domainId);
    // With a stored anchor this catches up on what changed while the host was away.
    sync(d);
    // Saves the last run could not send.
    sendAllPending(d);
}

// Arms itself again for as long as flush() fails. The timer keeps the identifier instead of the
// reference and looks the domain up when it fires, since it may have been closed in between.
void Host::retryStore(DomainState &d)
{
    // Writes wait: lastError() says so until they are stored.
    emit statusChanged(d.domain.identifier());
    // Until there is room again (a full disk); the state here is ahead of the file meanwhile.
    d.storeRetry = Clock::shared().singleShot(storeRetryInterval, [this, domainId = d.domain.identifier()] {
        auto it = m_domains.find(domainId);
        if (it == m_domains.end())
            return;
        if (!it->second->store.flush())
            retryStore(*it->second);
        else
            emit statusChanged(domainId);
    });
}

void Host::setLastError(DomainState &d, OptionalError error)
{
    d.lastError = std::move(error);
    emit statusChanged(d.domain.identifier());
}

// Ends a domain in an order that matters. Its state leaves the map first, so calls back into the
// host during the teardown no longer find it. Work is then cancelled, enumerators and extension
// are invalidated, the store is closed, and only after that are the waiting handlers answered. The
// state itself lives until the end of the function. A domain that is not open is left alone,
// without a signal.
void Host::closeDomain(const QString &domainId, bool forget)
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end())
        return;
    std::unique_ptr<DomainState> state = std::move(it->second);
    m_domains.erase(it);
    for (const auto &progress : state->work)
        progress->cancel();
    for (auto &listing : state->listings)
        if (listing.enumerator)
            listing.enumerator->invalidate();
    if (state->enumerator)
        state->enumerator->invalidate();
    if (state->extension)
        state->extension->invalidate();
    state->store.close();
    for (auto &watch : state->watches) {
        if (watch.watcher)
            watch.watcher->stop();
        if (watch.growing)
            watch.growing->fail();
    }
    // Whoever still waits is answered with this error, since nothing will finish their request
    // once the state is gone.
    const Error gone(ErrorCode::domainNotFound);
    for (auto &waiters : state->fetching)
        for (auto &done : waiters)
            done(QString(), gone);
    for (auto &listing : state->listings)
        for (auto &done : listing.waiters)
            done(gone);
    // Entries here and in the waiting list below may be empty functions, for changes nobody waits
    // on, and calling one would throw.
    for (auto &waiters : state->sending)
        for (auto &done : waiters)
            if (done)
                done(std::nullopt, gone);
    for (auto &waiters : state->waiting)
        for (auto &done : waiters)
            if (done)
                done(std::nullopt, gone);
    emit domainClosed(domainId);
    // Removal passes true. Switching off and the end of the host pass false and keep the replica,
    // so the next openDomain can go on from the stored anchor and pending changes. The store was
    // closed above, before its file is deleted.
    if (forget) {
        const QString dir = m_system->domainStateDirectory(domainId);
        QFile::remove(dir + QStringLiteral("/replica.sqlite"));
        for (const char *sub : {"contents", "staging", "local"})
            QDir(dir + QLatin1Char('/') + QLatin1String(sub)).removeRecursively();
    }
}

void Host::onSignalled(const QString &domainId, const QString &container)
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end() || container != ItemIdentifier::workingSet().rawValue())
        return;
    DomainState &d = *it->second;
    switch (d.phase) {
    case Phase::idle:
    // A signal also restarts a working set that stopped on an error, without waiting for that
    // error to be resolved.
    case Phase::awaitingResolution:
        sync(d);
        break;
    case Phase::snapshotting:
    case Phase::askingAnchor:
    case Phase::enumeratingChanges:
        // A run is under way, so the signal is only noted; several of them in this time leave a
        // single flag.
        d.signalled = true;
        break;
    case Phase::unavailable:
        break;
    }
}

void Host::onErrorResolved(const QString &domainId, const QString &errorDomain, int code)
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end())
        return;
    DomainState &d = *it->second;
    if (errorDomain != QLatin1String(fileProviderErrorDomain))
        return;
    // From now on noteServer answers a renewed refusal with a timed retry, which it does not do
    // while this flag is false.
    if (code == int(ErrorCode::notAuthenticated))
        d.authRetrying = true;
    if (code == int(ErrorCode::notAuthenticated) || code == int(ErrorCode::serverUnreachable))
        sendAllPending(d);
    // Pending changes are sent whatever the phase, but the working set starts again only if it
    // stopped on exactly the code now resolved.
    if (d.phase != Phase::awaitingResolution || code != d.failedCode)
        return;
    sync(d);
}

void Host::retryFailed(ErrorCode code)
{
    for (auto &[id, d] : m_domains)
        retryFailedWork(*d, code);
}

void Host::stopRetrying(ErrorCode code)
{
    // Only the sign-in retries can be stopped here; those for an unreachable server keep their
    // timer. With the flag cleared, a further refusal waits for its resolution again.
    if (code != ErrorCode::notAuthenticated)
        return;
    for (auto &[id, d] : m_domains) {
        d->authRetrying = false;
        d->authAttempt = 0;
        if (d->authTimer)
            d->authTimer->stop();
    }
}

// Sorts the outcome of a request three ways. An unreachable server starts a retry with growing
// delays, a refused sign-in does so only while authRetrying is set, and an answer from the server,
// success included, resets both. A foreign error has an empty domain, says nothing about the
// server and changes nothing.
void Host::noteServer(DomainState &d, const OptionalError &error)
{
    if (error && error->is(ErrorCode::serverUnreachable)) {
        if (!std::exchange(d.unreachable, true))
            emit statusChanged(d.domain.identifier());
        // Several requests failing together count as one attempt: while the timer runs, the delay
        // does not grow.
        if (d.retryTimer && d.retryTimer->isActive())
            return;
        // The delays are 1000, 2000, 4000, 8000, 16000 and 32000 ms, none above longestRetryDelay.
        // The shift stops at 5, so further attempts cannot overflow it.
        const Millis delay = std::min(Millis(1000LL << std::min(d.retryAttempt, 5)), longestRetryDelay);
        ++d.retryAttempt;
        d.retryTimer = Clock::shared().singleShot(delay, [this, domainId = d.domain.identifier()] {
            // Not from inside the timer's own call: the retry may arm it again.
            QMetaObject::invokeMethod(this, [this, domainId] {
                if (DomainState *d = state(domainId))
                    retryFailedWork(*d, ErrorCode::serverUnreachable);
            }, Qt::QueuedConnection);
        });
        return;
    }
    if (error && error->is(ErrorCode::notAuthenticated)) {
        if (!d.authRetrying || (d.authTimer && d.authTimer->isActive()))
            return;
        const Millis delay = std::min(Millis(1000LL << std::min(d.authAttempt, 5)), longestRetryDelay);
        ++d.authAttempt;
        d.authTimer = Clock::shared().singleShot(delay, [this, domainId = d.domain.identifier()] {
            QMetaObject::invokeMethod(this, [this, domainId] {
                if (DomainState *d = state(domainId))
                    retryFailedWork(*d, ErrorCode::notAuthenticated);
            }, Qt::QueuedConnection);
        });
        return;
    }
    // Only what the server itself answered says it is back.
    if (error && (error->domain() != QLatin1String(fileProviderErrorDomain)
                  || error->is(ErrorCode::excludedFromSync) || error->is(ErrorCode::domainNotFound)))
        return;
    // The session served: a later refusal waits for its resolution again.
    d.authRetrying = false;
    d.authAttempt = 0;
    if (d.authTimer)
        d.authTimer->stop();
    // Without an outage before it, a good answer ends here; otherwise each success would set off
    // another round of retries.
    if (!d.unreachable)
        return;
    d.unreachable = false;
    emit statusChanged(d.domain.identifier());
    d.retryAttempt = 0;
    if (d.retryTimer)
        d.retryTimer->stop();
    // Queued, so that the code reporting this outcome finishes before the failed changes are sent
    // again.
    QMetaObject::invokeMethod(this, [this, domainId = d.domain.identifier()] {
        if (DomainState *d = state(domainId))
            retryFailedWork(*d, ErrorCode::serverUnreachable);
    }, Qt::QueuedConnection);
}

void Host::retryFailedWork(DomainState &d, ErrorCode code)
{
    if (code == ErrorCode::notAuthenticated)
        d.authRetrying = true;
    // Changes that failed without a refusal, and the working set when it waits for this.
    const auto pending = d.pending;
    // The code does not narrow down the changes: each one with a recorded error goes out again
    // unless it was refused or is deferred. It only decides below whether the working set
    // restarts. The loop uses a copy, as sending may alter the pending list.
    for (const auto &change : pending)
        if (!change.refused && !change.lastError.isEmpty() && !d.deferred.contains(change.key))
            trySend(d, change.key);
    if (d.phase == Phase::awaitingResolution && d.failedCode == int(code))
        sync(d);
}

void Host::onReimport(const QString &domainId, const QString &below)
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end() || !it->second->extension)
        return;
    DomainState &d = *it->second;
    // Everything below is listed afresh, and creations still unanswered are sent again as ones
    // the server may already hold.
    const bool all = ItemIdentifier(below) == ItemIdentifier::rootContainer();
    // For the root no subtree is collected; the flag stands for every item in the tests below.
    const auto subtree = all ? QList<ItemIdentifier>() : subtreeOf(d, ItemIdentifier(below));
    const QSet<ItemIdentifier> inside(subtree.cbegin(), subtree.cend());
    for (auto at = d.listedAt.begin(); at != d.listedAt.end();)
        at = all || inside.contains(at.key()) ? d.listedAt.erase(at) : std::next(at);
    const auto pending = d.pending;
    for (auto change : pending) {
        // A creation belongs to the subtree through its parent, and one being sent right now is
        // left to finish.
        if (change.kind != PendingChange::create || !(all || inside.contains(change.parent)) || d.sending.contains(change.key))
            continue;
        change.attempted = true;
        // Clearing the refusal gives a creation turned down earlier another try. The change is
        // stored before trySend, which gets only the key and so has to find the new flags there.
        change.refused = false;
        storePending(d, change);
        trySend(d, change.key);
    }
    // Starts a full snapshot instead of sync(), which with a stored anchor would only catch up on
    // changes. During a run the request is noted like a signal.
    if (d.phase == Phase::idle || d.phase == Phase::awaitingResolution)
        startSnapshot(d);
    else
        d.signalled = true;
}

void Host::onEnabledChanged(const QString &domainId, bool enabled)
{
    if (enabled)
        openDomain(domainId);
    else
        closeDomain(domainId, false);
}

// Gives a domain only when it is open and has its extension, so one that failed to set up reads as
// absent. The queued retries come through here and do nothing when the domain was closed before
// their turn.
Host::DomainState *Host::state(const QString &domainId)
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end() || !it->second->extension)
        return nullptr;
    return it->second.get();
}

const Host::DomainState *Host::state(const QString &domainId) const
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end() || !it->second->extension)
        return nullptr;
    return it->second.get();
}

} // namespace vt::fp
