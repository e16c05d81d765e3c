#include "extension/FileProviderEnumerator.h"

#include "session/AppRequest.h"
#include "async/Clock.h"
#include "extension/ExtensionLoop.h"
#include "extension/FileProviderExtension.h"
#include "extension/FileProviderItem.h"
#include "extension/RestoreTracking.h"
#include "async/Spawn.h"
#include "extension/SyncState.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vt {

using fp::ErrorCode;
using fp::ItemIdentifier;

namespace {

fp::ItemList itemsFor(const QList<RemoteItem> &records)
{
    fp::ItemList items;
    items.reserve(records.size());
    for (const RemoteItem &r : records)
        items.append(std::make_shared<const FileProviderItem>(r));
    return items;
}

// Reads back the page token that enumerateFolder wrote from the server's "next" object. Only an
// object whose values are all strings is accepted: {"name":"a"} passes, {"name":1} does not.
std::optional<QJsonObject> decodeFolderPage(const fp::Page &page)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(page, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!it.value().isString())
            return std::nullopt;
    return object;
}

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null; callers
// pass one only after a failure was caught.
std::optional<SyncAPIError> asSyncAPIError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

FileProviderEnumerator::FileProviderEnumerator(fp::ItemIdentifier container, SyncAPI api)
    : m_container(std::move(container)), m_api(std::move(api))
{
}

// Nothing to cancel here: spawned tasks hold their own copies of what they need and run to their
// end.
void FileProviderEnumerator::invalidate() {}

// The page token depends on the container: a plain cursor for the working set, JSON for a folder.
// The trash is always reported as empty.
void FileProviderEnumerator::enumerateItems(fp::EnumerationObserverPtr observer, const fp::Page &startingAt)
{
    if (m_container == ItemIdentifier::trashContainer()) {
        observer->finishEnumeratingUpToPage(std::nullopt);
        return;
    }
    const SyncAPI api = m_api;
    if (m_container == ItemIdentifier::workingSet()) {
        std::optional<QString> after;
        if (!fp::isInitialPage(startingAt))
            after = QString::fromUtf8(startingAt);
        spawn(extensionLoop(), [api, observer, after] { return enumerateWorkingSet(api, observer, after); });
        return;
    }
    spawn(extensionLoop(), [container = m_container, api, observer, page = startingAt] {
        return enumerateFolder(container, api, observer, page);
    });
}

void FileProviderEnumerator::enumerateChanges(fp::ChangeObserverPtr observer, const fp::SyncAnchor &fromAnchor)
{
    // Other containers report no changes and hand the same anchor back.
    if (m_container != ItemIdentifier::workingSet()) {
        observer->finishEnumeratingChangesUpToSyncAnchor(fromAnchor, false);
        return;
    }
    // Cleared before the task starts, so that a later currentSyncAnchor asks the server instead of
    // returning the cursor of an old listing.
    SyncState::clearSnapshotCursor(m_api.organizationId);
    spawn(extensionLoop(), [api = m_api, observer, anchor = fromAnchor] {
        return enumerateWorkingSetChanges(api, observer, anchor);
    });
}

// After a listing the anchor is that listing's first cursor, not the server's current one. A newer
// anchor would skip changes made while the pages were being fetched.
void FileProviderEnumerator::currentSyncAnchor(fp::SyncAnchorHandler completion)
{
    if (m_container == ItemIdentifier::workingSet()) {
        if (const auto cursor = SyncState::snapshotCursor(m_api.organizationId)) {
            completion(cursor->toUtf8());
            return;
        }
    }
    spawn(extensionLoop(), [api = m_api, completion] { return serverSyncAnchor(api, completion); });
}

QCoro::Task<void> FileProviderEnumerator::enumerateFolder(ItemIdentifier container, SyncAPI api,
                                                          fp::EnumerationObserverPtr observer, fp::Page page)
{
    std::optional<QJsonObject> after;
    if (!fp::isInitialPage(page)) {
        after = decodeFolderPage(page);
        if (!after) {
            observer->finishEnumeratingWithError(
                FileProviderExtension::providerError(std::make_exception_ptr(PageDecodingError())));
            co_return;
        }
    }
    // The root is listed by leaving the parent id out.
    std::optional<QString> parentId;
    if (container != ItemIdentifier::rootContainer())
        parentId = container.rawValue();

    FolderPage reply;
    std::exception_ptr failure;
    try {
        auto listing = api.listFolder(parentId, after);
        FolderPage r = co_await std::move(listing);
        reply = std::move(r);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        observer->finishEnumeratingWithError(FileProviderExtension::providerError(failure));
        co_return;
    }

    observer->didEnumerateItems(itemsFor(reply.items));
    // A short page is the last one, whatever the reply says.
    if (reply.next && reply.items.size() > SyncAPI::folderPageSize - 1) {
        observer->finishEnumeratingUpToPage(QJsonDocument(*reply.next).toJson(QJsonDocument::Compact));
        co_return;
    }
    observer->finishEnumeratingUpToPage(std::nullopt);
}

// Fetches one page per call; the system calls again with the token until there is none. The stored
// working set cursor moves only on the last page, so a listing that breaks off leaves the earlier
// one in place.
QCoro::Task<void> FileProviderEnumerator::enumerateWorkingSet(SyncAPI api, fp::EnumerationObserverPtr observer,
                                                              std::optional<QString> after)
{
    const bool firstPage = !after.has_value();
    const QString org = api.organizationId;

    ItemsPage reply;
    std::exception_ptr failure;
    try {
        auto listing = api.listItems(after);
        ItemsPage r = co_await std::move(listing);
        reply = std::move(r);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto error = asSyncAPIError(failure);
        // A backend without the action has no working set to offer.
        if (error && error->is(SyncAPIError::Case::server) && error->status() == 400
            && error->code() == QLatin1String("unknown_action")) {
            observer->finishEnumeratingUpToPage(std::nullopt);
            co_return;
        }
        observer->finishEnumeratingWithError(FileProviderExtension::providerError(failure));
        co_return;
    }

    // Later pages must not replace this cursor, or changes made between the first page and the
    // last could be missed.
    if (firstPage)
        SyncState::setSnapshotCursor(reply.cursor, org);

    // A listing cannot express a deletion, so records that are not live are left out.
    QList<RemoteItem> live;
    for (const RemoteItem &r : std::as_const(reply.items))
        if (r.isLive())
            live.append(r);
    observer->didEnumerateItems(itemsFor(live));

    if (reply.next) {
        observer->finishEnumeratingUpToPage(reply.next->toUtf8());
        co_return;
    }
    // The snapshot may be gone by now if change enumeration cleared it; the working set cursor
    // then stays as it was.
    if (const auto snapshot = SyncState::snapshotCursor(org))
        SyncState::setWorkingSetCursor(*snapshot, org);
    observer->finishEnumeratingUpToPage(std::nullopt);
}

// Splits one page of changes into updates and deletions, follows restores and settles refused
// deletions before reporting. The new cursor is stored only after the observer has received the
// items, so a failed request leaves the old one to try again from.
QCoro::Task<void> FileProviderEnumerator::enumerateWorkingSetChanges(SyncAPI api, fp::ChangeObserverPtr observer,
                                                                     fp::SyncAnchor anchor)
{
    const QString org = api.organizationId;
    const QString cursor = QString::fromUtf8(anchor);

    ChangesPage page;
    std::exception_ptr failure;
    try {
        auto listing = api.listChanges(cursor);
        ChangesPage p = co_await std::move(listing);
        page = std::move(p);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto error = asSyncAPIError(failure);
        // An expired anchor makes the system drop it and list the working set afresh, which an
        // ordinary error would not.
        if (error && error->is(SyncAPIError::Case::resyncRequired))
            observer->finishEnumeratingWithError(fp::Error(ErrorCode::syncAnchorExpired));
        else
            observer->finishEnumeratingWithError(FileProviderExtension::providerError(failure));
        co_return;
    }

    QList<RemoteItem> live;
    QList<ItemIdentifier> deleted;
    for (const RemoteItem &r : std::as_const(page.items)) {
        if (r.isLive())
            live.append(r);
        else
            deleted.append(ItemIdentifier(r.id));
    }

    // The whole page is passed on, including records that are no longer live. Each finished name
    // becomes its own request to the app.
    const QStringList finished = trackRestores(org, page.items);
    for (const QString &name : finished) {
        auto request = AppRequest::Request::make(AppRequest::Kind::restoreReady);
        request.name = name;
        AppRequest::post(request);
    }

    // Refused deletions come back once the server shows the item again, or are dropped when
    // it is gone. The list is a copy: a refusal may add to the stored one meanwhile.
    const QStringList rejected = SyncState::rejectedDeletes(org);
    QStringList resolved;
    QList<RemoteItem> reReported;
    for (const QString &id : rejected) {
        // An item already among the updates needs no lookup, and skipping it keeps it from being
        // reported twice.
        const bool onPage = std::any_of(live.cbegin(), live.cend(), [&id](const RemoteItem &r) { return r.id == id; });
        if (onPage) {
            resolved.append(id);
            continue;
        }
        std::optional<RemoteItem> record;
        std::exception_ptr lookupFailure;
        try {
            auto lookup = api.getItem(id);
            RemoteItem r = co_await std::move(lookup);
            record = std::move(r);
        } catch (...) {
            lookupFailure = std::current_exception();
        }
        // A found record settles the id either way, but only a live one is reported again. Say "a"
        // is found live, "b" is found not live, "c" gives 404 and "d" times out: "a", "b" and "c"
        // are resolved, "a" is re-reported, and "d" stays on the list.
        if (record) {
            resolved.append(id);
            if (record->isLive())
                reReported.append(*record);
            continue;
        }
        const auto error = asSyncAPIError(lookupFailure);
        if (error && error->is(SyncAPIError::Case::server) && error->status() == 404)
            resolved.append(id);
        // Any other failure: tried again with the next change page.
    }
    // Removes just the settled ids instead of writing the list back, so refusals added during the
    // lookups survive.
    SyncState::removeRejectedDeletes(resolved, org);

    const QList<RemoteItem> updates = live + reReported;
    if (!updates.isEmpty())
        observer->didUpdateItems(itemsFor(updates));
    if (!deleted.isEmpty())
        observer->didDeleteItemsWithIdentifiers(deleted);

    SyncState::setWorkingSetCursor(page.cursor, org);
    // The same cursor is stored and handed out as the new anchor; hasMore tells the system to ask
    // again from it.
    observer->finishEnumeratingChangesUpToSyncAnchor(page.cursor.toUtf8(), page.hasMore);
}

// Asks the server up to anchorAttempts times, then falls back to the last stored working set
// cursor, or to no anchor if there is none. Errors are not passed on.
QCoro::Task<void> FileProviderEnumerator::serverSyncAnchor(SyncAPI api, fp::SyncAnchorHandler completion)
{
    for (int attempt = 1; attempt <= anchorAttempts; ++attempt) {
        std::optional<QString> cursor;
        try {
            auto asking = api.currentCursor();
            QString c = co_await std::move(asking);
            cursor = std::move(c);
        } catch (...) {
        }
        if (cursor) {
            completion(cursor->toUtf8());
            co_return;
        }
        // The wait grows by two seconds each time: 2000 ms after the first failure, 4000 ms after
        // the second. After the last attempt there is none, as nothing would follow it.
        if (attempt < anchorAttempts) {
            // An interrupted wait simply ends early.
            auto waiting = Clock::shared().sleep(Millis(attempt * 2000), api.cancellation);
            co_await std::move(waiting);
        }
    }
    const auto stored = SyncState::workingSetCursor(api.organizationId);
    if (stored)
        completion(stored->toUtf8());
    else
        completion(std::nullopt);
}

} // namespace vt
