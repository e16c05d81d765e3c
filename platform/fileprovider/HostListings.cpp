// The host's folder listings: asking the extension for a folder's children and keeping them fresh.
#include "fileprovider/HostState.h"

namespace vt::fp {

using namespace detail;

// Gathers the items of one requested page and hands them to Host::folderPage in one posted call.
// Items are kept as plain values under a mutex, and the host pointer is used only inside the
// posted closure, not on the thread that delivers the items.
class Host::FolderSink final : public EnumerationObserver {
public:
    FolderSink(std::shared_ptr<HostLink> link, Host *host, QString domainId, ItemIdentifier folder, quint64 request)
        : m_link(std::move(link)), m_host(host), m_domainId(std::move(domainId)), m_folder(std::move(folder)),
          m_request(request)
    {
    }
    void didEnumerateItems(const ItemList &items) override
    {
        // Items that come after the finish are dropped, because their page has already been handed
        // over.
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
        // The exchange lets only the first finish through, so one request is answered once even if
        // a page and an error both arrive.
        if (m_finished.exchange(true))
            return;
        QList<PlainItem> items;
        {
            QMutexLocker lock(&m_mutex);
            items = std::move(m_items);
        }
        // The request number travels with the page, so folderPage can tell the current answer from
        // an outdated one.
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

QList<PlainItem> Host::children(const QString &domainId, const ItemIdentifier &folder) const
{
    QList<PlainItem> result;
    forEachChild(domainId, folder, [&](const PlainItem &child) { result.append(child); });
    return result;
}

// Visits the children as they should look now, not as the store alone has them. An item stored in
// A with an unsent move to B is skipped when A is asked for and visited in the second pass for B.
// One renamed within A is skipped in the first pass and visited once, in the second.
void Host::forEachChild(const QString &domainId, const ItemIdentifier &folder, const std::function<void(const PlainItem &)> &visit) const
{
    const DomainState *d = state(domainId);
    if (!d)
        return;
    d->store.forEachChild(folder, [&](const PlainItem &child) {
        if (!(child.identifier == folder || d->removing.contains(child.identifier) || d->moving.contains(child.identifier)))
            visit(child);
    });
    // Moves on their way show where they go.
    for (auto it = d->moving.cbegin(); it != d->moving.cend(); ++it) {
        if (d->removing.contains(it.key()))
            continue;
        if (auto moved = item(domainId, it.key()); moved && moved->parent == folder)
            visit(*moved);
    }
}

// A folder with no recorded listing is not fresh, and one whose age has reached listingLifetimeMs
// exactly is already stale.
bool Host::isListingFresh(const QString &domainId, const ItemIdentifier &folder) const
{
    const DomainState *d = state(domainId);
    if (!d)
        return false;
    const auto at = d->listedAt.constFind(folder);
    return at != d->listedAt.cend() && nowMs() - *at < listingLifetimeMs;
}

// The recorded time covers folders that were listed and found empty; stored children cover those
// with no recorded time.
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

// Answers with the store's children once the refresh has ended, without the unsent moves and
// removals that forEachChild applies. The state is looked up again because the domain can go away
// while the listing runs.
void Host::listFolder(const QString &domainId, const ItemIdentifier &folder, ListHandler done)
{
    refreshFolder(domainId, folder, [done = std::move(done), this, domainId, folder](OptionalError error) {
        done(error || !state(domainId) ? QList<PlainItem>() : state(domainId)->store.children(folder), error);
    });
}

// Callers asking for the same folder share one enumeration: each is added to the waiters, and
// finishListing answers them together.
void Host::refreshFolder(const QString &domainId, const ItemIdentifier &folder, std::function<void(OptionalError error)> done)
{
    DomainState *d = state(domainId);
    if (!d)
        return done(Error(ErrorCode::domainNotFound));
    auto &listing = d->listings[folder];
    listing.waiters.append(std::move(done));
    // A nonzero request marks an enumeration under way, whose end answers this waiter too.
    if (listing.request)
        return;
    // An extension that throws is treated like one that gives no enumerator: the waiters get
    // noSuchItem.
    try {
        listing.enumerator = d->extension->enumerator(folder, Request{});
    } catch (...) {
        listing.enumerator = nullptr;
    }
    if (!listing.enumerator)
        return finishListing(*d, folder, Error(ErrorCode::noSuchItem));
    // The set grows over all pages of this listing and decides at the end which stored children
    // are gone, so it must start empty.
    listing.seen.clear();
    // What the replica holds of the folder, read at once: each page is then compared in memory
    // (for folders the replica keeps whole).
    d->store.prefetchChildren(folder);
    requestFolderPage(domainId, folder, initialPageSortedByName());
}

void Host::requestFolderPage(const QString &domainId, const ItemIdentifier &folder, const Page &page)
{
    DomainState *d = state(domainId);
    if (!d)
        return;
    auto &listing = d->listings[folder];
    // Every page gets a number of its own, which makes a late answer to an earlier page fail the
    // check in folderPage.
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
    // Pages stored before the error stay stored, but nothing is removed on the strength of a
    // partial listing.
    if (error)
        return finishListing(*d, folder, error);
    // Stored page by page, so a long folder is never held whole.
    QList<PlainItem> updated;
    for (auto &item : items) {
        if (item.identifier.isEmpty() || item.identifier == folder)
            continue;
        item.parent = folder; // listed here, so its parent is this folder
        it->seen.insert(item.identifier);
        // Only new or changed items are passed on, so a page equal to the replica gives applyLocal
        // an empty list.
        const auto old = d->store.item(item.identifier);
        if (!old || !(*old == item))
            updated.append(std::move(item));
    }
    items.clear();
    applyLocal(*d, updated, {});
    // Those told of the changes may have closed the domain.
    d = state(domainId);
    if (!d)
        return;
    if (next)
        return requestFolderPage(domainId, folder, *next);
    finishListing(*d, folder, std::nullopt);
}

// Takes the listing out of the map before anyone is told, so a waiter that asks for the folder
// again starts a new enumeration.
void Host::finishListing(DomainState &d, const ItemIdentifier &folder, OptionalError error)
{
    auto listing = d.listings.take(folder);
    if (listing.enumerator)
        listing.enumerator->invalidate();
    noteServer(d, error);
    if (!error) {
        // The folder's children are what the listing said: others left it.
        QList<ItemIdentifier> gone;
        // With a, b and c stored and a, c and d listed, folderPage has already stored d, and b is
        // what goes here.
        for (const auto &id : d.store.childIds(folder))
            if (!listing.seen.contains(id) && !(id == folder))
                gone.append(id);
        applyLocal(d, {}, gone);
        // Stamped on success only: after an error the folder keeps the time of its last full
        // listing, if it had one.
        d.listedAt.insert(folder, nowMs());
    }
    for (auto &done : listing.waiters)
        done(error);
}

} // namespace vt::fp
