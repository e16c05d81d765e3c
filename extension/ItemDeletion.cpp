/*
 * Deletes an item on the server and decides what the system is told when the server objects.
 * deleteItem starts deleteRemoteItem, which lets sendDeletion make up to two attempts and then
 * sorts the failure by status and code. Refusals are recorded in SyncState under the item and
 * organization before the working set is signalled, so the record is in place when the system next
 * asks for changes. Failures that are neither a refusal nor a sign that the item is gone go back
 * as errors.
 */
#include "session/AppRequest.h"
#include "extension/FileProviderExtension.h"
#include "extension/SyncState.h"

namespace vt {

using fp::ItemIdentifier;

namespace {

QCoro::Task<void> sendDeletion(SyncAPI api, QString itemId, fp::ItemVersion baseVersion)
{
    qint64 base = 0;
    // The version the system last saw is the base of the delete. Only when it carries no number is
    // the server's current version looked up instead.
    if (const auto number = FileProviderItem::versionNumber(baseVersion)) {
        base = *number;
    } else {
        auto lookup = api.getItem(itemId);
        RemoteItem record = co_await std::move(lookup);
        base = record.version;
    }

    // Only a folder says which changes it has seen: the server refuses to delete one that
    // changed since.
    std::optional<qint64> seenSeq;
    if (const auto seen = SyncState::seenSequence(api.organizationId)) {
        // This lookup is optional: if it fails, the delete goes out without a sequence number, as
        // it does for a file.
        try {
            auto lookup = api.getItem(itemId);
            RemoteItem record = co_await std::move(lookup);
            if (record.kind == QLatin1String("folder"))
                seenSeq = *seen;
        } catch (...) {
        }
    }

    std::optional<qint64> retryBase;
    try {
        auto deleting = api.deleteItem(itemId, base, seenSeq);
        co_await std::move(deleting);
        co_return;
    } catch (const SyncAPIError &e) {
        // A file whose version moved on without new bytes (renamed, its tier changed) is still
        // the file deleted here; new bytes from elsewhere are never deleted unseen.
        const auto current = e.current();
        if (!e.is(SyncAPIError::Case::server) || e.code() != QLatin1String("version_conflict") || !current
            || !current->isLive() || current->isFolder() || !FileProviderExtension::holdsSameBytes(*current, baseVersion))
            throw;
        // With base 7, content version 5 and a rename that took the server to 9, the content
        // version is still 5 and the delete is retried with 9. Had it moved to 8, the conflict
        // would be rethrown. The retry sits below because a handler may not contain co_await.
        retryBase = current->version;
    }
    // A second conflict is not caught here; deleteRemoteItem handles it.
    auto deleting = api.deleteItem(itemId, *retryBase, seenSeq);
    co_await std::move(deleting);
}

// The name a refused-change notice shows: the server's, or `fallback` when it cannot be had.
QCoro::Task<QString> itemName(SyncAPI api, QString itemId, QString fallback)
{
    try {
        auto lookup = api.getItem(itemId);
        RemoteItem record = co_await std::move(lookup);
        co_return record.name;
    } catch (...) {
    }
    co_return fallback;
}

void postRefused(const QString &name, const QString &code)
{
    auto notice = AppRequest::Request::make(AppRequest::Kind::changeRefused);
    notice.name = name;
    notice.detail = SyncAPIError::message(code);
    AppRequest::post(notice);
}

} // namespace

bool FileProviderExtension::holdsSameBytes(const RemoteItem &current, const fp::ItemVersion &seen)
{
    // A record without its own content version is compared by its item version.
    if (const auto content = FileProviderItem::contentVersionNumber(seen))
        return current.content_version.value_or(current.version) == *content;
    // When the seen version holds no number, its bytes are read as a digest. An empty one matches
    // nothing, so the delete is not retried.
    return current.content_sha256 && !seen.contentVersion.isEmpty()
        && current.content_sha256->compare(QString::fromUtf8(seen.contentVersion), Qt::CaseInsensitive) == 0;
}

bool FileProviderExtension::isRefusalCode(const QString &code)
{
    // The first code is matched as a prefix, so a longer code such as "folder_not_empty_x" counts
    // too; the others must match exactly.
    return code.startsWith(QLatin1String("folder_not_empty")) || code == QLatin1String("not_empty_others")
        || code == QLatin1String("directory_not_empty");
}

QCoro::Task<void> FileProviderExtension::deleteRemoteItem(SyncAPI api, fp::ManagerPtr manager, QString itemId,
                                                          fp::ItemVersion baseVersion, fp::ErrorHandler completion)
{
    std::exception_ptr failure;
    try {
        auto running = sendDeletion(api, itemId, baseVersion);
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        completion(std::nullopt);
        co_return;
    }

    // The error is copied out of its handler because the branches below need co_await.
    std::optional<SyncAPIError> server;
    try {
        std::rethrow_exception(failure);
    } catch (const SyncAPIError &e) {
        if (e.is(SyncAPIError::Case::server))
            server = e;
    } catch (...) {
    }
    if (!server) {
        completion(providerError(failure));
        co_return;
    }

    const QString org = api.organizationId;
    const int status = server->status();
    const QString code = server->code();
    // Refused deletions are answered as done; the item comes back through the change feed.
    if (status == 409 && code == QLatin1String("version_conflict")) {
        // The item is already deleted on the server, which is what was asked for, so nothing is
        // recorded or signalled.
        if (server->current() && !server->current()->isLive()) {
            completion(std::nullopt);
            co_return;
        }
        SyncState::addRejectedDelete(itemId, org);
    } else if (status == 409 && code == QLatin1String("folder_changed")) {
        SyncState::addRejectedDelete(itemId, org);
        auto naming = itemName(api, itemId, QStringLiteral("This folder"));
        const QString name = co_await std::move(naming);
        postRefused(name, code);
    } else if (status == 404) {
        // An item the server does not know counts as deleted.
        completion(std::nullopt);
        co_return;
    } else if (status == 403 || isRefusalCode(code)) {
        auto naming = itemName(api, itemId, QStringLiteral("This item"));
        const QString name = co_await std::move(naming);
        postRefused(name, code);
        SyncState::addRejectedDelete(itemId, org);
    } else {
        completion(providerError(*server));
        co_return;
    }
    // Only the refused cases reach this point. The handler is called first, then the signal
    // prompts the system to ask for changes.
    completion(std::nullopt);
    auto signalling = signalWorkingSet(std::move(manager));
    co_await std::move(signalling);
}

fp::ProgressPtr FileProviderExtension::deleteItem(const ItemIdentifier &identifier, const fp::ItemVersion &baseVersion,
                                                  fp::DeleteItemOptions, const fp::Request &,
                                                  fp::ErrorHandler completion)
{
    auto progress = fp::Progress::make(1);
    const QString id = identifier.rawValue();
    // Copied out of the member so that the lambda holds the manager itself and does not depend on
    // this object.
    const fp::ManagerPtr manager = m_manager;
    startTask(progress, [id, baseVersion, manager, completion = std::move(completion)](SyncAPI api) {
        return deleteRemoteItem(std::move(api), manager, id, baseVersion, completion);
    });
    return progress;
}

} // namespace vt
