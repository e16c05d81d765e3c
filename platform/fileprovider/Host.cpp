#include "Host.h"

#include "ReplicaStore.h"
#include "ThreadAnchor.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>

#include <atomic>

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

} // namespace

struct Host::DomainState {
    Domain domain;
    std::shared_ptr<ReplicatedExtension> extension;
    EnumeratorPtr enumerator;
    ReplicaStore store;
    QHash<ItemIdentifier, PlainItem> items;
    std::optional<SyncAnchor> anchor;
    Phase phase = Phase::idle;
    quint64 request = 0;
    // The snapshot being taken, and the page to ask again when its last request failed.
    QHash<ItemIdentifier, PlainItem> staging;
    Page page;
    // The change page being received.
    QList<ReplicaChange> changes;
    // A signal came while busy: sync again when done.
    bool signalled = false;
    HostEvent::Operation failedOperation = HostEvent::snapshot;
    int failedCode = 0;
    OptionalError lastError;
    std::shared_ptr<HostLink> link;
};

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
    // Nothing waits to be sent yet: local writes are not staged by this host.
    m_system->setPreservedFilesProvider([](const Domain &) { return std::optional<QUrl>(); });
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
    for (const auto &domain : m_system->domains())
        openDomain(domain.identifier());
}

void Host::setVisibleRoot(const QString &path) { m_visibleRoot = path; }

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
    return it == m_domains.end() ? QHash<ItemIdentifier, PlainItem>() : it->second->items;
}

std::optional<PlainItem> Host::item(const QString &domainId, const ItemIdentifier &id) const
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end() || !it->second->items.contains(id))
        return std::nullopt;
    return it->second->items.value(id);
}

OptionalError Host::lastError(const QString &domainId) const
{
    auto it = m_domains.find(domainId);
    return it == m_domains.end() ? std::nullopt : it->second->lastError;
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
    const QString base = m_visibleRoot + QLatin1Char('/') + InProcessSystem::fileNameForIdentifier(domainId);
    QStringList names;
    ItemIdentifier at = item;
    QSet<ItemIdentifier> seen;
    while (!(at == ItemIdentifier::rootContainer())) {
        const auto found = it->second->items.constFind(at);
        if (found == it->second->items.constEnd() || seen.contains(at))
            return std::nullopt;
        seen.insert(at);
        const QString &name = found->name;
        // A name from the server never steps out of the domain's folder.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
            || name == QLatin1String(".."))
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
        d.lastError = Error(ErrorCode::cannotSynchronize, {{QLatin1String(localizedDescriptionKey), why}});
        record({HostEvent::extensionFailure, HostEvent::setUp, domainId, 0, {}, {}, false, d.lastError});
        setPhase(d, Phase::unavailable);
        return;
    }
    d.items = d.store.items();
    d.anchor = d.store.anchor();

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
    // With a stored anchor this catches up on what changed while the host was away.
    sync(d);
}

void Host::closeDomain(const QString &domainId, bool forget)
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end())
        return;
    std::unique_ptr<DomainState> state = std::move(it->second);
    m_domains.erase(it);
    if (state->enumerator)
        state->enumerator->invalidate();
    if (state->extension)
        state->extension->invalidate();
    state->store.close();
    if (forget)
        QFile::remove(m_system->domainStateDirectory(domainId) + QStringLiteral("/replica.sqlite"));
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
    if (d.phase != Phase::awaitingResolution || errorDomain != QLatin1String(fileProviderErrorDomain)
        || code != d.failedCode)
        return;
    sync(d);
}

EnumeratorPtr Host::workingSetEnumerator(DomainState &d)
{
    if (d.enumerator)
        return d.enumerator;
    try {
        d.enumerator = d.extension->enumerator(ItemIdentifier::workingSet(), Request{});
    } catch (...) {
        const Error error = Error::from(std::current_exception());
        d.lastError = error;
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
    d.staging.clear();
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
    setPhase(d, Phase::idle);
    if (d.signalled)
        sync(d);
}

void Host::fail(DomainState &d, const Error &error)
{
    d.lastError = error;
    if (isRetryable(error)) {
        d.failedCode = error.code();
        return setPhase(d, Phase::awaitingResolution);
    }
    // An unfinished snapshot is dropped; the next signal starts a new one.
    d.staging.clear();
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
    for (auto &item : items)
        d->staging.insert(item.identifier, std::move(item));
}

void Host::pageFinished(const QString &domainId, quint64 request, std::optional<Page> next)
{
    record({HostEvent::finishEnumeratingUpToPage, HostEvent::snapshot, domainId, request, {}, next, false, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::snapshotting)
        return;
    if (next)
        return requestPage(*d, *next);
    d->items = std::move(d->staging);
    d->staging.clear();
    d->store.replaceItems(d->items);
    d->lastError.reset();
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
        d->lastError = Error(ErrorCode::cannotSynchronize,
                             {{QLatin1String(localizedDescriptionKey), QStringLiteral("The replica could not be written.")}});
        return settle(*d);
    }
    for (auto &change : d->changes) {
        if (auto *item = std::get_if<PlainItem>(&change))
            d->items.insert(item->identifier, std::move(*item));
        else
            d->items.remove(std::get<ItemIdentifier>(change));
    }
    d->changes.clear();
    d->anchor = anchor;
    d->lastError.reset();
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
            d->lastError = error;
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

} // namespace vt::fp
