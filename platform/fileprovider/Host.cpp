#include "Host.h"

#include "ReplicaStore.h"
#include "ThreadAnchor.h"
#include "WorkerPool.h"

#include "Clock.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <atomic>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include <cerrno>
#include <unistd.h>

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

} // namespace detail

namespace {

using detail::HostLink;

QList<PlainItem> plainItems(const ItemList &items)
{
    QList<PlainItem> result;
    result.reserve(items.size());
    for (const auto &item : items)
        if (item)
            result.append(PlainItem(*item));
    return result;
}

QList<ItemIdentifier> identifiersOf(const QList<PlainItem> &items)
{
    QList<ItemIdentifier> ids;
    ids.reserve(items.size());
    for (const auto &item : items)
        ids.append(item.identifier);
    return ids;
}

bool isRetryable(const Error &error)
{
    return error.is(ErrorCode::notAuthenticated) || error.is(ErrorCode::serverUnreachable);
}

// The item a rename or move answered, as this computer may take it. When the server's bytes
// changed elsewhere since `seen` (the item as the change was made against it), it keeps the
// version and bytes seen here under its new name and place: a deletion made on what this
// computer saw must not carry a version whose bytes it never had. The change feed brings the
// server's version.
PlainItem keptSeen(const PlainItem &seen, const PlainItem &answered)
{
    if ((seen.type && seen.type->conformsToDirectory()) || answered.version.contentVersion == seen.version.contentVersion)
        return answered;
    PlainItem kept = seen;
    kept.name = answered.name;
    kept.parent = answered.parent;
    return kept;
}

} // namespace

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
    // The change page being received.
    QList<ReplicaChange> changes;
    // A signal came while busy: sync again when done.
    bool signalled = false;
    HostEvent::Operation failedOperation = HostEvent::snapshot;
    int failedCode = 0;
    OptionalError lastError;
    std::shared_ptr<HostLink> link;

    // Local files.
    QString stateDir;
    QHash<ItemIdentifier, ReplicaStore::Contents> contents;
    QHash<ItemIdentifier, QList<Host::PathHandler>> fetching;
    QHash<ItemIdentifier, qint64> listedAt; // Clock milliseconds
    struct Listing {
        quint64 request = 0;
        EnumeratorPtr enumerator;
        QList<PlainItem> items;
        QList<Host::ListHandler> waiters;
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

QList<ItemIdentifier> Host::subtreeOf(const DomainState &d, const ItemIdentifier &id)
{
    QList<ItemIdentifier> all{id};
    for (qsizetype i = 0; i < all.size(); ++i)
        for (const auto &child : d.store.children(all[i]))
            if (!all.contains(child.identifier))
                all.append(child.identifier);
    return all;
}

class Host::EnumerationSink final : public EnumerationObserver {
public:
    EnumerationSink(std::shared_ptr<HostLink> link, Host *host, QString domainId, quint64 request)
        : m_link(std::move(link)), m_host(host), m_domainId(std::move(domainId)), m_request(request)
    {
    }

    void didEnumerateItems(const ItemList &items) override
    {
        if (m_finished.load())
            return late();
        auto plain = plainItems(items);
        m_link->post([host = m_host, id = m_domainId, r = m_request, plain = std::move(plain)]() mutable {
            host->pageItems(id, r, std::move(plain));
        });
    }
    void finishEnumeratingUpToPage(const std::optional<Page> &nextPage) override
    {
        if (m_finished.exchange(true))
            return late();
        m_link->post([host = m_host, id = m_domainId, r = m_request, nextPage] { host->pageFinished(id, r, nextPage); });
    }
    void finishEnumeratingWithError(const Error &error) override
    {
        if (m_finished.exchange(true))
            return late();
        m_link->post([host = m_host, id = m_domainId, r = m_request, error] {
            host->enumerationFailed(id, r, HostEvent::snapshot, error);
        });
    }

private:
    void late()
    {
        m_link->post([host = m_host, id = m_domainId, r = m_request] { host->callAfterFinish(id, r, HostEvent::snapshot); });
    }

    std::shared_ptr<HostLink> m_link;
    Host *m_host;
    QString m_domainId;
    quint64 m_request;
    std::atomic<bool> m_finished{false};
};

class Host::ChangeSink final : public ChangeObserver {
public:
    ChangeSink(std::shared_ptr<HostLink> link, Host *host, QString domainId, quint64 request)
        : m_link(std::move(link)), m_host(host), m_domainId(std::move(domainId)), m_request(request)
    {
    }

    void didUpdateItems(const ItemList &items) override
    {
        if (m_finished.load())
            return late();
        auto plain = plainItems(items);
        m_link->post([host = m_host, id = m_domainId, r = m_request, plain = std::move(plain)]() mutable {
            host->changesUpdated(id, r, std::move(plain));
        });
    }
    void didDeleteItemsWithIdentifiers(const QList<ItemIdentifier> &identifiers) override
    {
        if (m_finished.load())
            return late();
        m_link->post([host = m_host, id = m_domainId, r = m_request, identifiers] {
            host->changesDeleted(id, r, identifiers);
        });
    }
    void finishEnumeratingChangesUpToSyncAnchor(const SyncAnchor &anchor, bool moreComing) override
    {
        if (m_finished.exchange(true))
            return late();
        m_link->post([host = m_host, id = m_domainId, r = m_request, anchor, moreComing] {
            host->changesFinished(id, r, anchor, moreComing);
        });
    }
    void finishEnumeratingWithError(const Error &error) override
    {
        if (m_finished.exchange(true))
            return late();
        m_link->post([host = m_host, id = m_domainId, r = m_request, error] {
            host->enumerationFailed(id, r, HostEvent::changes, error);
        });
    }

private:
    void late()
    {
        m_link->post([host = m_host, id = m_domainId, r = m_request] { host->callAfterFinish(id, r, HostEvent::changes); });
    }

    std::shared_ptr<HostLink> m_link;
    Host *m_host;
    QString m_domainId;
    quint64 m_request;
    std::atomic<bool> m_finished{false};
};

Host::Host(std::shared_ptr<InProcessSystem> system, ExtensionFactory factory, QObject *parent)
    : QObject(parent), m_system(std::move(system)), m_factory(std::move(factory))
{
    qRegisterMetaType<vt::fp::HostEvent>();
    connect(m_system.get(), &InProcessSystem::domainAdded, this, &Host::openDomain);
    connect(m_system.get(), &InProcessSystem::domainRemoved, this,
            [this](const QString &id) { closeDomain(id, true); });
    connect(m_system.get(), &InProcessSystem::enumeratorSignalled, this, &Host::onSignalled);
    connect(m_system.get(), &InProcessSystem::errorResolved, this, &Host::onErrorResolved);
    connect(m_system.get(), &InProcessSystem::userEnabledChanged, this, &Host::onEnabledChanged);
    // Queued: the request may come from inside a call of the extension.
    connect(m_system.get(), &InProcessSystem::reimportRequested, this, &Host::onReimport, Qt::QueuedConnection);

    std::weak_ptr<InProcessSystem> weakSystem = m_system;
    auto link = std::make_shared<HostLink>();
    link->host = this;
    m_system->setUserVisibleURLResolver([link, this](const QString &domainId, const ItemIdentifier &item,
                                                     URLHandler completion) {
        QMutexLocker lock(&link->mutex);
        if (!link->host)
            return completion(std::nullopt, Error(ErrorCode::noSuchItem));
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
            if (*d)
                (*d)(std::nullopt);
            delete d;
        });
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
        QMutexLocker lock(&m_resolverLink->mutex);
        m_resolverLink->host = nullptr;
    }
    m_system->setUserVisibleURLResolver({});
    m_system->setPreservedFilesProvider({});
    const auto ids = domainIdentifiers();
    for (const auto &id : ids)
        closeDomain(id, false);
}

void Host::start()
{
    if (m_started)
        return;
    m_started = true;
    // Every domain keeps its name, also a switched-off one.
    for (const auto &domain : m_system->domains())
        placeFolder(domain.identifier());
    for (const auto &domain : m_system->domains())
        openDomain(domain.identifier());
}

void Host::setVisibleRoot(const QString &path) { m_visibleRoot = path; }

namespace {

// Anything at `path`, also a link that leads nowhere.
bool occupied(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
}

// Whether `name` is `base` or one of its numbered forms.
bool isNameFor(const QString &name, const QString &base, const QString &fallback)
{
    if (name == base)
        return true;
    const qsizetype space = name.lastIndexOf(QLatin1Char(' '));
    bool ok = false;
    const int number = space > 0 ? name.mid(space + 1).toInt(&ok) : 0;
    return ok && number > 1 && name == InProcessSystem::folderNameFor(base, fallback, number);
}

} // namespace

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
    const QString root = m_visibleRoot.isEmpty() ? QString() : m_visibleRoot + QLatin1Char('/');
    const bool moving = !root.isEmpty() && occupied(root + from);
    const QStringList others = m_system->folderNamesExcept(domainId);
    for (int n = 1; n < 10000; ++n) {
        const QString name = InProcessSystem::folderNameFor(base, fallback, n);
        if (others.contains(name))
            continue;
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
                if (errno == EEXIST)
                    continue;
                // It stays where it is (busy, or a file system that cannot): tried again next time.
                qWarning("fileprovider: %s stays at %s: %s", qPrintable(domainId), qPrintable(root + from), strerror(errno));
                m_system->setFolderName(domainId, from);
                return;
            }
        }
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
                found.parent = change.parent;
                found.name = change.name;
            }
    return found;
}

OptionalError Host::lastError(const QString &domainId) const
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end())
        return std::nullopt;
    const ReplicaStore &store = it->second->store;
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
    m_events.append(event);
    emit eventRecorded(event);
}

void Host::setPhase(DomainState &d, Phase phase)
{
    if (d.phase == phase)
        return;
    d.phase = phase;
    emit phaseChanged(d.domain.identifier(), phase);
}

void Host::openDomain(const QString &domainId)
{
    if (!m_started || m_domains.count(domainId))
        return;
    const auto domain = m_system->domain(domainId);
    if (!domain || !domain->userEnabled())
        return;
    placeFolder(domainId);
    auto state = std::make_unique<DomainState>();
    state->domain = *domain;
    state->link = m_resolverLink;
    DomainState &d = *state;
    m_domains.emplace(domainId, std::move(state));

    const QString dir = m_system->domainStateDirectory(domainId);
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QString why;
    if (!d.store.open(dir + QStringLiteral("/replica.sqlite"), &why)) {
        setLastError(d, Error(ErrorCode::cannotSynchronize, {{QLatin1String(localizedDescriptionKey), why}}));
        record({HostEvent::extensionFailure, HostEvent::setUp, domainId, 0, {}, {}, false, d.lastError});
        setPhase(d, Phase::unavailable);
        return;
    }
    d.store.setOnWaiting([this, &d] { retryStore(d); });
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
    emit domainOpened(domainId);
    // With a stored anchor this catches up on what changed while the host was away.
    sync(d);
    // Saves the last run could not send.
    sendAllPending(d);
}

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
    const Error gone(ErrorCode::domainNotFound);
    for (auto &waiters : state->fetching)
        for (auto &done : waiters)
            done(QString(), gone);
    for (auto &listing : state->listings)
        for (auto &done : listing.waiters)
            done({}, gone);
    for (auto &waiters : state->sending)
        for (auto &done : waiters)
            if (done)
                done(std::nullopt, gone);
    for (auto &waiters : state->waiting)
        for (auto &done : waiters)
            if (done)
                done(std::nullopt, gone);
    emit domainClosed(domainId);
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
    case Phase::awaitingResolution:
        sync(d);
        break;
    case Phase::snapshotting:
    case Phase::askingAnchor:
    case Phase::enumeratingChanges:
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
    if (code == int(ErrorCode::notAuthenticated))
        d.authRetrying = true;
    if (code == int(ErrorCode::notAuthenticated) || code == int(ErrorCode::serverUnreachable))
        sendAllPending(d);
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
    if (code != ErrorCode::notAuthenticated)
        return;
    for (auto &[id, d] : m_domains) {
        d->authRetrying = false;
        d->authAttempt = 0;
        if (d->authTimer)
            d->authTimer->stop();
    }
}

void Host::noteServer(DomainState &d, const OptionalError &error)
{
    if (error && error->is(ErrorCode::serverUnreachable)) {
        if (!std::exchange(d.unreachable, true))
            emit statusChanged(d.domain.identifier());
        if (d.retryTimer && d.retryTimer->isActive())
            return;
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
    if (!d.unreachable)
        return;
    d.unreachable = false;
    emit statusChanged(d.domain.identifier());
    d.retryAttempt = 0;
    if (d.retryTimer)
        d.retryTimer->stop();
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
    const auto subtree = all ? QList<ItemIdentifier>() : subtreeOf(d, ItemIdentifier(below));
    const QSet<ItemIdentifier> inside(subtree.cbegin(), subtree.cend());
    for (auto at = d.listedAt.begin(); at != d.listedAt.end();)
        at = all || inside.contains(at.key()) ? d.listedAt.erase(at) : std::next(at);
    const auto pending = d.pending;
    for (auto change : pending) {
        if (change.kind != PendingChange::create || !(all || inside.contains(change.parent)) || d.sending.contains(change.key))
            continue;
        change.attempted = true;
        change.refused = false;
        storePending(d, change);
        trySend(d, change.key);
    }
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

EnumeratorPtr Host::workingSetEnumerator(DomainState &d)
{
    if (d.enumerator)
        return d.enumerator;
    try {
        d.enumerator = d.extension->enumerator(ItemIdentifier::workingSet(), Request{});
    } catch (...) {
        const Error error = Error::from(std::current_exception());
        setLastError(d, error);
        record({HostEvent::extensionFailure, HostEvent::setUp, d.domain.identifier(), 0, {}, {}, false, error});
        return nullptr;
    }
    return d.enumerator;
}

void Host::sync(DomainState &d)
{
    d.signalled = false;
    if (d.phase == Phase::awaitingResolution && d.failedOperation == HostEvent::snapshot)
        return requestPage(d, d.page); // carry on where the snapshot stopped
    if (!d.anchor)
        return startSnapshot(d);
    requestChanges(d);
}

void Host::startSnapshot(DomainState &d)
{
    // Without an anchor a restart in the middle snapshots again from the start.
    d.anchor.reset();
    d.store.setAnchor(std::nullopt);
    d.store.beginSnapshot();
    d.touched.clear();
    requestPage(d, initialPageSortedByName());
}

void Host::requestPage(DomainState &d, const Page &page)
{
    auto enumerator = workingSetEnumerator(d);
    if (!enumerator)
        return setPhase(d, Phase::idle);
    setPhase(d, Phase::snapshotting);
    d.page = page;
    d.request = m_nextRequest++;
    enumerator->enumerateItems(std::make_shared<EnumerationSink>(d.link, this, d.domain.identifier(), d.request), page);
}

void Host::requestChanges(DomainState &d)
{
    auto enumerator = workingSetEnumerator(d);
    if (!enumerator)
        return setPhase(d, Phase::idle);
    setPhase(d, Phase::enumeratingChanges);
    d.changes.clear();
    d.request = m_nextRequest++;
    enumerator->enumerateChanges(std::make_shared<ChangeSink>(d.link, this, d.domain.identifier(), d.request),
                                 *d.anchor);
}

void Host::requestAnchor(DomainState &d)
{
    auto enumerator = workingSetEnumerator(d);
    if (!enumerator)
        return setPhase(d, Phase::idle);
    setPhase(d, Phase::askingAnchor);
    d.request = m_nextRequest++;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    enumerator->currentSyncAnchor(
        [link = d.link, host = this, id = d.domain.identifier(), r = d.request, answered](std::optional<SyncAnchor> anchor) {
            if (answered->exchange(true))
                return link->post([host, id, r] { host->callAfterFinish(id, r, HostEvent::anchor); });
            link->post([host, id, r, anchor] { host->anchorAnswered(id, r, anchor); });
        });
}

void Host::settle(DomainState &d)
{
    noteServer(d, std::nullopt);
    setPhase(d, Phase::idle);
    if (d.signalled)
        sync(d);
}

void Host::fail(DomainState &d, const Error &error)
{
    setLastError(d, error);
    if (isRetryable(error)) {
        d.failedCode = error.code();
        setPhase(d, Phase::awaitingResolution);
        return noteServer(d, error);
    }
    // An unfinished snapshot is dropped; the next signal starts a new one.
    d.store.dropSnapshot();
    settle(d);
}

Host::DomainState *Host::current(const QString &domainId, quint64 request)
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end() || it->second->request != request)
        return nullptr;
    return it->second.get();
}

void Host::pageItems(const QString &domainId, quint64 request, QList<PlainItem> items)
{
    record({HostEvent::didEnumerateItems, HostEvent::snapshot, domainId, request, identifiersOf(items), {}, false, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::snapshotting)
        return;
    d->store.stageItems(items);
}

void Host::pageFinished(const QString &domainId, quint64 request, std::optional<Page> next)
{
    record({HostEvent::finishEnumeratingUpToPage, HostEvent::snapshot, domainId, request, {}, next, false, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::snapshotting)
        return;
    if (next)
        return requestPage(*d, *next);
    // Items this host wrote while the snapshot ran stay until the anchor's changes say otherwise.
    const auto [updated, deleted] = d->store.finishSnapshot(d->touched.values());
    d->touched.clear();
    const auto materialised = d->contents.keys();
    for (const auto &id : materialised)
        if (const auto item = d->store.item(id))
            dropStaleContents(*d, *item);
    for (const auto &id : std::as_const(deleted))
        forgetContents(*d, id);
    keepEditsOfDeleted(*d, deleted);
    if (!updated.isEmpty() || !deleted.isEmpty())
        emit itemsChanged(domainId, updated, deleted);
    setLastError(*d, std::nullopt);
    // Asked after the last page, the anchor replays what changed while the snapshot ran.
    requestAnchor(*d);
}

void Host::anchorAnswered(const QString &domainId, quint64 request, std::optional<SyncAnchor> anchor)
{
    record({HostEvent::currentSyncAnchor, HostEvent::anchor, domainId, request, {}, anchor, false, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::askingAnchor)
        return;
    // No anchor: the next signal snapshots again.
    d->anchor = anchor;
    d->store.setAnchor(anchor);
    settle(*d);
}

void Host::changesUpdated(const QString &domainId, quint64 request, QList<PlainItem> items)
{
    record({HostEvent::didUpdateItems, HostEvent::changes, domainId, request, identifiersOf(items), {}, false, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::enumeratingChanges)
        return;
    for (auto &item : items)
        d->changes.append(std::move(item));
}

void Host::changesDeleted(const QString &domainId, quint64 request, QList<ItemIdentifier> ids)
{
    record({HostEvent::didDeleteItems, HostEvent::changes, domainId, request, ids, {}, false, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::enumeratingChanges)
        return;
    for (auto &id : ids)
        d->changes.append(std::move(id));
}

void Host::changesFinished(const QString &domainId, quint64 request, SyncAnchor anchor, bool moreComing)
{
    record({HostEvent::finishEnumeratingChanges, HostEvent::changes, domainId, request, {}, anchor, moreComing, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::enumeratingChanges)
        return;
    if (!d->store.applyChanges(d->changes, anchor)) {
        // Not stored: keep the old anchor so the page comes again.
        d->changes.clear();
        setLastError(*d, Error(ErrorCode::cannotSynchronize,
                               {{QLatin1String(localizedDescriptionKey), QStringLiteral("The replica could not be written.")}}));
        return settle(*d);
    }
    QList<ItemIdentifier> updated, deleted;
    for (auto &change : d->changes) {
        if (auto *item = std::get_if<PlainItem>(&change)) {
            updated.append(item->identifier);
            dropStaleContents(*d, *item);
        } else {
            const auto id = std::get<ItemIdentifier>(change);
            deleted.append(id);
            forgetContents(*d, id);
        }
    }
    d->changes.clear();
    keepEditsOfDeleted(*d, deleted);
    if (!updated.isEmpty() || !deleted.isEmpty())
        emit itemsChanged(domainId, updated, deleted);
    d->anchor = anchor;
    setLastError(*d, std::nullopt);
    if (moreComing)
        return requestChanges(*d);
    settle(*d);
}

void Host::enumerationFailed(const QString &domainId, quint64 request, HostEvent::Operation op, Error error)
{
    record({HostEvent::finishEnumeratingWithError, op, domainId, request, {}, {}, false, error});
    DomainState *d = current(domainId, request);
    if (!d)
        return;
    if (op == HostEvent::changes) {
        if (d->phase != Phase::enumeratingChanges)
            return;
        d->changes.clear();
        d->failedOperation = HostEvent::changes;
        if (error.is(ErrorCode::syncAnchorExpired)) {
            setLastError(*d, error);
            return startSnapshot(*d);
        }
    } else {
        if (d->phase != Phase::snapshotting)
            return;
        d->failedOperation = HostEvent::snapshot;
    }
    fail(*d, error);
}

void Host::callAfterFinish(const QString &domainId, quint64 request, HostEvent::Operation op)
{
    record({HostEvent::callAfterFinish, op, domainId, request, {}, {}, false, {}});
}


// ---- Local files -------------------------------------------------------------------------

namespace {

qint64 nowMs() { return Clock::shared().now().toMSecsSinceEpoch(); }

Error replicaError()
{
    return Error(ErrorCode::cannotSynchronize,
                 {{QLatin1String(localizedDescriptionKey), QStringLiteral("The replica could not be written.")}});
}

// Moves a file into place; falls back to copying across file systems.
bool moveFile(const QString &from, const QString &to)
{
    QFile::remove(to);
    if (QFile::rename(from, to))
        return true;
    if (!QFile::copy(from, to))
        return false;
    QFile::remove(from);
    return true;
}

} // namespace

class Host::FolderSink final : public EnumerationObserver {
public:
    FolderSink(std::shared_ptr<HostLink> link, Host *host, QString domainId, ItemIdentifier folder, quint64 request)
        : m_link(std::move(link)), m_host(host), m_domainId(std::move(domainId)), m_folder(std::move(folder)),
          m_request(request)
    {
    }
    void didEnumerateItems(const ItemList &items) override
    {
        if (m_finished.load())
            return;
        auto plain = plainItems(items);
        QMutexLocker lock(&m_mutex);
        m_items.append(std::move(plain));
    }
    void finishEnumeratingUpToPage(const std::optional<Page> &nextPage) override { finish(nextPage, std::nullopt); }
    void finishEnumeratingWithError(const Error &error) override { finish(std::nullopt, error); }

private:
    void finish(std::optional<Page> next, OptionalError error)
    {
        if (m_finished.exchange(true))
            return;
        QList<PlainItem> items;
        {
            QMutexLocker lock(&m_mutex);
            items = std::move(m_items);
        }
        m_link->post([host = m_host, id = m_domainId, folder = m_folder, r = m_request, items = std::move(items), next,
                      error]() mutable { host->folderPage(id, folder, r, std::move(items), next, error); });
    }

    std::shared_ptr<HostLink> m_link;
    Host *m_host;
    QString m_domainId;
    ItemIdentifier m_folder;
    quint64 m_request;
    QMutex m_mutex;
    QList<PlainItem> m_items;
    std::atomic<bool> m_finished{false};
};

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

QList<PlainItem> Host::children(const QString &domainId, const ItemIdentifier &folder) const
{
    QList<PlainItem> result;
    const DomainState *d = state(domainId);
    if (!d)
        return result;
    for (auto &child : d->store.children(folder))
        if (!(child.identifier == folder) && !d->removing.contains(child.identifier) && !d->moving.contains(child.identifier))
            result.append(std::move(child));
    // Moves on their way show where they go.
    for (auto it = d->moving.cbegin(); it != d->moving.cend(); ++it) {
        if (d->removing.contains(it.key()))
            continue;
        if (auto moved = item(domainId, it.key()); moved && moved->parent == folder)
            result.append(*moved);
    }
    return result;
}

bool Host::isListingFresh(const QString &domainId, const ItemIdentifier &folder) const
{
    const DomainState *d = state(domainId);
    if (!d)
        return false;
    const auto at = d->listedAt.constFind(folder);
    return at != d->listedAt.cend() && nowMs() - *at < listingLifetimeMs;
}

bool Host::wasListed(const QString &domainId, const ItemIdentifier &folder) const
{
    const DomainState *d = state(domainId);
    return d && (d->listedAt.contains(folder) || d->store.hasChildren(folder));
}

bool Host::isServerUnreachable(const QString &domainId) const
{
    const DomainState *d = state(domainId);
    return d && d->unreachable;
}

void Host::listFolder(const QString &domainId, const ItemIdentifier &folder, ListHandler done)
{
    DomainState *d = state(domainId);
    if (!d)
        return done({}, Error(ErrorCode::domainNotFound));
    auto &listing = d->listings[folder];
    listing.waiters.append(std::move(done));
    if (listing.request)
        return;
    try {
        listing.enumerator = d->extension->enumerator(folder, Request{});
    } catch (...) {
        listing.enumerator = nullptr;
    }
    if (!listing.enumerator)
        return finishListing(*d, folder, Error(ErrorCode::noSuchItem));
    listing.items.clear();
    requestFolderPage(domainId, folder, initialPageSortedByName());
}

void Host::requestFolderPage(const QString &domainId, const ItemIdentifier &folder, const Page &page)
{
    DomainState *d = state(domainId);
    if (!d)
        return;
    auto &listing = d->listings[folder];
    listing.request = m_nextRequest++;
    auto enumerator = listing.enumerator;
    enumerator->enumerateItems(std::make_shared<FolderSink>(d->link, this, domainId, folder, listing.request), page);
}

void Host::folderPage(const QString &domainId, const ItemIdentifier &folder, quint64 request, QList<PlainItem> items,
                      std::optional<Page> next, OptionalError error)
{
    DomainState *d = state(domainId);
    if (!d)
        return;
    auto it = d->listings.find(folder);
    if (it == d->listings.end() || it->request != request)
        return;
    if (error)
        return finishListing(*d, folder, error);
    it->items.append(std::move(items));
    if (next)
        return requestFolderPage(domainId, folder, *next);
    finishListing(*d, folder, std::nullopt);
}

void Host::finishListing(DomainState &d, const ItemIdentifier &folder, OptionalError error)
{
    auto listing = d.listings.take(folder);
    if (listing.enumerator)
        listing.enumerator->invalidate();
    noteServer(d, error);
    QList<PlainItem> listed;
    if (!error) {
        // The folder's children are what the listing said: others left it.
        QSet<ItemIdentifier> seen;
        QList<PlainItem> updated;
        for (auto &item : listing.items) {
            if (item.identifier.isEmpty() || item.identifier == folder)
                continue;
            item.parent = folder; // listed here, so its parent is this folder
            seen.insert(item.identifier);
            listed.append(item);
        }
        QHash<ItemIdentifier, PlainItem> before;
        for (auto &child : d.store.children(folder))
            before.insert(child.identifier, std::move(child));
        for (const auto &item : std::as_const(listed)) {
            const auto old = before.contains(item.identifier) ? std::optional(before.value(item.identifier)) : d.store.item(item.identifier);
            if (!old || !(*old == item))
                updated.append(item);
        }
        QList<ItemIdentifier> gone;
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (!seen.contains(it.key()))
                gone.append(it.key());
        applyLocal(d, updated, gone);
        d.listedAt.insert(folder, nowMs());
    }
    for (auto &done : listing.waiters)
        done(listed, error);
}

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

void Host::forgetContents(DomainState &d, const ItemIdentifier &id)
{
    dropStaleTime(d, id, std::nullopt);
    if (!d.contents.contains(id))
        return;
    QFile::remove(d.contents.take(id).path);
    d.store.removeContents(id);
}

void Host::keepEditsOfDeleted(DomainState &d, const QList<ItemIdentifier> &deleted)
{
    bool changed = false;
    for (const auto &id : deleted) {
        PendingChange *unsent = findPending(d, itemKey(id));
        if (!unsent || unsent->kind != PendingChange::modifyContents || d.sending.contains(unsent->key))
            continue;
        // Deleted elsewhere while edited here: the edit makes the file again.
        unsent->kind = PendingChange::create;
        unsent->item = {};
        unsent->attempted = false;
        unsent->refused = false;
        storePending(d, *unsent);
        trySend(d, unsent->key);
        changed = true;
    }
    if (changed)
        emit pendingChanged(d.domain.identifier());
}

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

std::optional<qint64> fileTimeNs(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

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

void Host::takeOverKeptTime(DomainState &d, const QString &stagedPath, const PlainItem &item)
{
    const auto it = d.keptTimes.constFind(stagedPath);
    if (it == d.keptTimes.cend())
        return;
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

void Host::keepStagedModificationTime(const QString &domainId, const QString &stagedPath, qint64 mtimeNs)
{
    DomainState *d = state(domainId);
    if (!d)
        return;
    d->keptTimes.insert(stagedPath, {mtimeNs, {}});
    d->store.setKeptTime(stagedPath, {mtimeNs, {}});
}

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

void Host::fetchContents(const QString &domainId, const ItemIdentifier &id, PathHandler done)
{
    DomainState *d = state(domainId);
    if (!d)
        return done(QString(), Error(ErrorCode::domainNotFound));
    if (auto path = materialisedPath(domainId, id))
        return done(*path, std::nullopt);
    auto &waiters = d->fetching[id];
    waiters.append(std::move(done));
    if (waiters.size() > 1)
        return;
    std::optional<ItemVersion> version;
    if (auto item = d->store.item(id))
        version = item->version;
    countProgress(*d, ProgressKind::downloading, 1, 0);
    auto link = d->link;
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
                const auto waiters = d->fetching.take(id);
                OptionalError failure = error;
                QString target;
                if (!failure && (!url || !url->isLocalFile() || !plain))
                    failure = Error(ErrorCode::cannotSynchronize);
                if (!failure) {
                    // The file is ours now: move it into the domain's contents.
                    target = d->stateDir + QStringLiteral("/contents/") + InProcessSystem::fileNameForIdentifier(id.rawValue());
                    PlainItem fetched = *plain;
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
                for (const auto &done : waiters)
                    done(failure ? QString() : target, failure);
            });
        });
    *holder = progress;
    if (progress)
        d->work.append(progress);
}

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
        const auto it = guard->m_domains.find(domainId);
        if (it != guard->m_domains.end() && &it->second->store == held)
            held->releaseWrites();
    });
}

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

// ---- Pending local changes ---------------------------------------------------------------

namespace {

QString removeKey(const ItemIdentifier &id) { return QStringLiteral("remove:") + id.rawValue(); }
QString moveKey(const ItemIdentifier &id) { return QStringLiteral("move:") + id.rawValue(); }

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
        // In the order they were saved.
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
    for (const auto &other : std::as_const(d.pending)) {
        if (other.key == change.key)
            continue;
        if (const auto old = other.kind == PendingChange::remove ? d.store.item(other.item) : std::nullopt) {
            if (same(old->parent, old->name))
                return other.key;
        } else if (other.kind == PendingChange::create && d.sending.contains(other.key) && same(other.parent, other.name)) {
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

ItemIdentifier Host::localFolderId(const QString &key) { return ItemIdentifier(QStringLiteral("local-folder:") + key); }

QString Host::localFolderKey(const ItemIdentifier &parent)
{
    static const QString prefix = QStringLiteral("local-folder:");
    const QString raw = parent.rawValue();
    return raw.startsWith(prefix) ? raw.mid(prefix.size()) : QString();
}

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
    if (const QString outer = localFolderKey(parent); d->refusedFolders.contains(outer))
        retryAfterLocalChange(domainId, outer);
    countProgress(*d, ProgressKind::uploading, 0, 0);
    // With the burst it belongs to: the folder goes first, what is made inside after it.
    if (m_sendQuiet.count() > 0) {
        d->deferred.insert(key);
        armSending(*d);
    } else {
        trySend(*d, key);
    }
    return true;
}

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
    d->store.removeLocalEntry(key);
    for (const LocalEntry &e : std::as_const(inside)) {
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

void Host::keepFolderHere(const QString &domainId, const ItemIdentifier &folder, const QString &parentKey, const QString &name,
                          KeptHandler done)
{
    struct Walk {
        QList<ItemIdentifier> folders;
        qsizetype listed = 0;
        QList<PlainItem> items; // below the folder, each folder before what it holds
        qsizetype fetched = 0;
        QHash<ItemIdentifier, QString> paths;
    };
    auto walk = std::make_shared<Walk>();
    walk->folders = {folder};
    // The walk holds itself until it ends; what runs after that uses copies only.
    auto step = std::make_shared<std::function<void()>>();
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
                for (const auto &child : children) {
                    walk->items.append(child);
                    if (child.type && child.type->conformsToDirectory())
                        walk->folders.append(child.identifier);
                }
                if (*step)
                    (*step)();
            });
        }
        auto isFolder = [](const PlainItem &item) { return item.type && item.type->conformsToDirectory(); };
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
        if (item.name.contains(QLatin1Char('/')) || item.name.toUtf8().size() > 255)
            return done(QString(), busy);
    }
    for (const auto &change : std::as_const(d->pending))
        if (inside.contains(change.parent) || inside.contains(change.item))
            return done(QString(), busy);
    // Files kept here inside it already would lose their place.
    for (const auto &entry : d->store.localEntries())
        if (inside.contains(ItemIdentifier(entry.parentKey)))
            return done(QString(), busy);
    const auto newKey = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); };
    const QString key = newKey();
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
    threadPool(Pool::compute)->start([this, link = d->link, domainId, folder, entries, copies, key, done] {
        bool ok = true;
        for (const auto &[from, to] : copies)
            ok = ok && (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 || QFile::copy(from, to));
        link->post([this, domainId, folder, entries, copies, key, ok, done] {
            DomainState *d = state(domainId);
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
            removeItemLater(domainId, folder);
            done(key, std::nullopt);
        });
    });
}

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

void Host::keepFolderLocal(DomainState &d, const QString &key)
{
    const PendingChange *folder = findPending(d, key);
    if (!folder)
        return;
    const QString domainId = d.domain.identifier();
    d.store.putLocalEntry(LocalEntry{key, folder->parent.rawValue(), folder->name, true, {}});
    dropPending(d, key);
    // Everything made inside stays here too, folders before what they hold.
    QStringList folders{key};
    for (qsizetype i = 0; i < folders.size(); ++i) {
        const QString outer = folders[i];
        d.inFolder.remove(outer);
        const ItemIdentifier local = localFolderId(outer);
        const auto pending = d.pending;
        for (const auto &change : pending) {
            if (!(change.parent == local) || d.sending.contains(change.key))
                continue;
            if (change.kind == PendingChange::create && change.folder) {
                d.store.putLocalEntry(LocalEntry{change.key, outer, change.name, true, {}});
                folders.append(change.key);
            } else if (change.kind == PendingChange::create) {
                const QString path = localDirectory(domainId) + QLatin1Char('/') + change.key;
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
            for (const auto &done : d.waiting.take(change.key))
                done(std::nullopt, Error(ErrorCode::excludedFromSync));
        }
    }
}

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
    auto holder = std::make_shared<ProgressPtr>();
    const CreateItemOptions options = mayAlreadyExist ? CreateItemOptions(CreateItemOption::mayAlreadyExist) : CreateItemOptions();
    auto progress = d->extension->createItem(
        tmpl, ItemFields(ItemField::filename) | ItemField::parentItemIdentifier, std::nullopt, options, Request{},
        [link, this, domainId, parent, name, mayAlreadyExist, done, holder](ItemPtr item, ItemFields, bool, OptionalError error) {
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
        const QString waitedFor = localFolderKey(move.parent);
        move.parent = parent;
        move.name = name;
        storePending(*d, move);
        // Moved out of a folder it waited for: it goes on from where it is now.
        if (!waitedFor.isEmpty() && d->inFolder[waitedFor].remove(moveKey))
            trySend(*d, moveKey);
        emit pendingChanged(domainId);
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

void Host::deleteItem(const QString &domainId, const ItemIdentifier &id, ErrorHandler done)
{
    const DomainState *d = state(domainId);
    const auto found = d ? d->store.item(id) : std::nullopt;
    sendDeletion(domainId, id, std::move(done), found ? std::optional<ItemVersion>(found->version) : std::nullopt);
}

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

void Host::sendDeletion(const QString &domainId, const ItemIdentifier &id, ErrorHandler done, std::optional<ItemVersion> seen)
{
    DomainState *d = state(domainId);
    if (!d)
        return done(Error(ErrorCode::domainNotFound));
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

void Host::dropUnsentContents(DomainState &d, const ItemIdentifier &id)
{
    // Contents on their way are answered first; only those still waiting go.
    const PendingChange *unsent = findPending(d, itemKey(id));
    if (!unsent || d.sending.contains(unsent->key))
        return;
    QFile::remove(unsent->stagedPath);
    dropPending(d, unsent->key);
}

void Host::removeItemLater(const QString &domainId, const ItemIdentifier &id)
{
    DomainState *d = state(domainId);
    if (!d || !d->store.contains(id))
        return;
    dropUnsentContents(*d, id);
    queueRemoval(*d, id);
    emit pendingChanged(domainId);
}

std::optional<Host::UnsentContents> Host::unsentContents(const QString &domainId, const ItemIdentifier &id) const
{
    const DomainState *d = state(domainId);
    if (!d)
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
