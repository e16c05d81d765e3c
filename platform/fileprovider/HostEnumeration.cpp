// The host's working set: its snapshot and change feed enumerations, kept in the replica.
#include "fileprovider/HostState.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vt::fp {

using namespace detail;

namespace {

// Brings a domain's replica up to date from the extension's working set, first by a paged snapshot
// and afterwards by the changes since a stored anchor. sync picks the operation, the request
// methods start it under a fresh request number, and the sinks post the extension's reports
// through the link to handlers that record them and then act only if the number and phase still
// fit. A finished snapshot is followed by a request for an anchor, while a change feed stores its
// batch with the new anchor and repeats while more is coming. settle ends a run and starts another
// if a signal came meanwhile.
QList<ItemIdentifier> identifiersOf(const QList<PlainItem> &items)
{
    QList<ItemIdentifier> ids;
    ids.reserve(items.size());
    for (const auto &item : items)
        ids.append(item.identifier);
    return ids;
}

} // namespace

// Receives one page request's reports from the extension and passes them on to the host. Items are
// turned into plain values in the calling thread, so what is posted no longer depends on the
// extension's objects. The request number travels with every report and lets the host tell an
// outdated one.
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
        // Both finish methods share this flag, and the exchange lets only the first of them
        // through even if two threads call at once. Anything reported later goes to late and is
        // merely recorded.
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

// The counterpart for one change request. Updates and deletions are posted as they come, so their
// relative order reaches the host, and the finish carries the anchor that belongs after them.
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

// Made on first use and then kept for the domain. An exception from the extension is recorded and
// turned into nullptr, on which the request methods go idle; nothing is cached then, so the next
// sync tries again.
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

// Resumes a snapshot that stopped on a retryable error, starts one if there is no anchor, and
// otherwise asks for changes. The order matters: a stopped snapshot has no anchor either, and
// would start over if that were tested first.
void Host::sync(DomainState &d)
{
    // Cleared before the work starts, so that a signal arriving during the run sets it again and
    // settle sees it.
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

// Also used to repeat a page: d.page remembers what was asked for, and the items gathered so far
// are cleared because the page will deliver them again.
void Host::requestPage(DomainState &d, const Page &page)
{
    auto enumerator = workingSetEnumerator(d);
    if (!enumerator)
        return setPhase(d, Phase::idle);
    setPhase(d, Phase::snapshotting);
    d.page = page;
    d.pageItems.clear();
    // The number and phase are set before the extension is called, since it may report at once,
    // and reports are matched against both.
    d.request = m_nextRequest++;
    enumerator->enumerateItems(std::make_shared<EnumerationSink>(d.link, this, d.domain.identifier(), d.request), page);
}

// Needs d.anchor to be set, as it is dereferenced here; sync and changesFinished see to that.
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
    // Shared by all copies of the callback, so a second answer is recognised whichever copy it
    // comes through, and is recorded as a call after the finish.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    enumerator->currentSyncAnchor(
        [link = d.link, host = this, id = d.domain.identifier(), r = d.request, answered](std::optional<SyncAnchor> anchor) {
            if (answered->exchange(true))
                return link->post([host, id, r] { host->callAfterFinish(id, r, HostEvent::anchor); });
            link->post([host, id, r, anchor] { host->anchorAnswered(id, r, anchor); });
        });
}

// The phase becomes idle before the flag is looked at, so a following sync starts from a finished
// state. Signals that came during the run, however many, lead to one further sync.
void Host::settle(DomainState &d)
{
    noteServer(d, std::nullopt);
    setPhase(d, Phase::idle);
    if (d.signalled)
        sync(d);
}

// A retryable error leaves the staged pages and d.page alone and waits, so that sync can carry on
// from there. Any other error gives up the run and settles, which may start a new one straight
// away if a signal is waiting.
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

// Returns the domain only if request is its latest one. With request 8 under way, a report for 7
// gets nullptr and changes nothing. Handlers check the phase too, because the number stays the
// same after a request has finished or failed.
Host::DomainState *Host::current(const QString &domainId, quint64 request)
{
    auto it = m_domains.find(domainId);
    if (it == m_domains.end() || it->second->request != request)
        return nullptr;
    return it->second.get();
}

void Host::pageItems(const QString &domainId, quint64 request, QList<PlainItem> items)
{
    // Recorded before the check, so that outdated reports show up in the record as well.
    record({HostEvent::didEnumerateItems, HostEvent::snapshot, domainId, request, identifiersOf(items), {}, false, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::snapshotting)
        return;
    if (d->pageItems.isEmpty())
        d->pageItems = std::move(items);
    else
        d->pageItems.append(std::move(items));
}

void Host::pageFinished(const QString &domainId, quint64 request, std::optional<Page> next)
{
    record({HostEvent::finishEnumeratingUpToPage, HostEvent::snapshot, domainId, request, {}, next, false, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::snapshotting)
        return;
    // The next page is asked for first: it is fetched while this one is stored.
    const auto items = std::move(d->pageItems);
    d->pageItems.clear();
    if (next)
        requestPage(*d, *next);
    if (!items.isEmpty())
        d->store.stageItems(items);
    if (next)
        return;
    {
        // Scoped: the lists of a whole drive are freed before the memory is given back below.
        // Items this host wrote while the snapshot ran stay until the anchor's changes say otherwise.
        const auto [updated, deleted] = d->store.finishSnapshot(d->touched.values());
        d->touched.clear();
        // The keys are copied first, since dropStaleContents erases from d->contents while this
        // loop runs.
        const auto materialised = d->contents.keys();
        for (const auto &id : materialised)
            if (const auto item = d->store.item(id))
                dropStaleContents(*d, *item);
        for (const auto &id : std::as_const(deleted))
            forgetContents(*d, id);
        keepEditsOfDeleted(*d, deleted);
        if (!updated.isEmpty() || !deleted.isEmpty())
            emit itemsChanged(domainId, updated, deleted);
    }
#ifdef __GLIBC__
    // A snapshot's pages, its folder index and the notices of a whole drive leave freed memory
    // between what stays; without this it would stay with the daemon for good.
    malloc_trim(0);
#endif
    setLastError(*d, std::nullopt);
    // Asked after the last page, the anchor replays what changed while the snapshot ran.
    requestAnchor(*d);
}

// An answer without an anchor is stored as such, so sync finds none and takes a new snapshot. The
// replica just built stays usable until then.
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

// Only gathers the items. Nothing reaches the replica before changesFinished, so a feed that
// breaks off halfway leaves it as it was.
void Host::changesUpdated(const QString &domainId, quint64 request, QList<PlainItem> items)
{
    record({HostEvent::didUpdateItems, HostEvent::changes, domainId, request, identifiersOf(items), {}, false, {}});
    DomainState *d = current(domainId, request);
    if (!d || d->phase != Phase::enumeratingChanges)
        return;
    for (auto &item : items)
        d->changes.append(std::move(item));
}

// Deletions go into the same list as updates, keeping the order of the reports: an update of A
// followed by the deletion of A is applied in that order.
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
    // The changes and the anchor that covers them are handed to the store in one call. The anchor
    // in memory moves on only after this succeeds, so a failed write cannot skip changes.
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
            // Cached contents are compared only after the store has the new items, so a path is
            // not dropped for a change that was never stored.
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
    // Asks on from the anchor just taken over, without settling in between. A signal that arrives
    // during the batches is left for the settle after the last one.
    if (moreComing)
        return requestChanges(*d);
    settle(*d);
}

// Handles errors from both sinks. op tells which phase to expect and is kept in failedOperation,
// from which sync later decides whether to repeat a page or ask for changes.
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
        // An expired anchor can no longer be continued from, so waiting or retrying would not
        // help. The replica is built again by a snapshot, and fail is not reached.
        if (error.is(ErrorCode::syncAnchorExpired)) {
            setLastError(*d, error);
            return startSnapshot(*d);
        }
    } else {
        if (d->phase != Phase::snapshotting)
            return;
        // The page is asked for again, with its items.
        d->pageItems.clear();
        d->failedOperation = HostEvent::snapshot;
    }
    fail(*d, error);
}

// Leaves a trace only. It does not look up the domain or touch its state, so an extension that
// reports after finishing cannot disturb a running request.
void Host::callAfterFinish(const QString &domainId, quint64 request, HostEvent::Operation op)
{
    record({HostEvent::callAfterFinish, op, domainId, request, {}, {}, false, {}});
}

} // namespace vt::fp
