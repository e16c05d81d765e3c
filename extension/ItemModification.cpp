/*
 * Sends changed contents, a new name or a new parent to the server and answers with the item as it
 * then stands. modifyItem drops other field changes and starts modifyRemoteItem, which runs modify
 * and turns its result or failure into one call of the handler. Contents go first; a rename or
 * move follows only for what the upload did not already settle, based on the version the upload
 * produced. A conflict over contents is answered with the server's item, while one over name or
 * place is retried once.
 */
#include "session/AppRequest.h"
#include "extension/FileProviderExtension.h"
#include "extension/ProgressAdapter.h"
#include "sync/Upload.h"

namespace vt {

using fp::ItemField;
using fp::ItemIdentifier;

namespace {

struct ChangeAnswer {
    // A system item and not a server record, because the answer can be the very object the system
    // passed in.
    fp::ItemPtr item;
    bool fetchContent = false;
};

bool isVersionConflict(const SyncAPIError &e)
{
    // Requires the server's current record as well, so a caller may read e.current() without
    // checking it again.
    return e.is(SyncAPIError::Case::server) && e.code() == QLatin1String("version_conflict") && e.current();
}

fp::ItemPtr itemOf(RemoteItem record)
{
    return std::make_shared<const FileProviderItem>(std::move(record));
}

QCoro::Task<ChangeAnswer> modify(SyncAPI api, FileProviderExtension::ModificationRequest request,
                                 fp::ProgressPtr progress)
{
    const auto &r = request;
    const bool contentsChanged = r.changedFields.testFlag(ItemField::contents);
    // Answering success here would tell the system contents were sent that never were.
    if (contentsChanged && !r.contents)
        throw SyncAPIError::server(400, QStringLiteral("contents_missing"));

    // Used for a rename or move without an upload; contents get their own base below, since an
    // item's version can move on without new bytes.
    qint64 base = 0;
    if (const auto number = FileProviderItem::versionNumber(r.baseVersion)) {
        base = *number;
    } else {
        auto lookup = api.getItem(r.itemId);
        RemoteItem record = co_await std::move(lookup);
        base = record.version;
    }

    std::optional<RemoteItem> current;
    if (contentsChanged) {
        auto resolving = FileProviderExtension::resolveContentBaseVersion(api, r.itemId, r.baseVersion);
        const qint64 contentBase = co_await std::move(resolving);
        // The upload carries the new name and place, so a plain save needs nothing more.
        auto uploading = upload(api, *r.contents, r.parentId, r.filename, r.itemId, contentBase,
                                std::make_shared<ProgressAdapter>(progress));
        WriteResult answer = co_await std::move(uploading);
        // A conflict ends the change: the answer is the server's item with fetchContent set, so
        // the system replaces its local bytes, and the rename step below is not reached.
        if (answer.conflict) {
            RemoteItem server;
            if (answer.current) {
                server = *answer.current;
            } else {
                auto lookup = api.getItem(r.itemId);
                RemoteItem looked = co_await std::move(lookup);
                server = std::move(looked);
            }
            // An item deleted on the server cannot be handed back as the current one, so the
            // system gets a not-found error.
            if (!server.isLive())
                throw SyncAPIError::server(404, QStringLiteral("not_found"));
            co_return ChangeAnswer{itemOf(std::move(server)), true};
        }
        current = std::move(answer.item);
    }

    // After an upload the returned record is compared with the request, so a name the server has
    // already taken over causes no second call. Without an upload the changed flag alone decides.
    const bool nameChanged = r.changedFields.testFlag(ItemField::filename) && (!current || current->name != r.filename);
    const bool parentChanged =
        r.changedFields.testFlag(ItemField::parentItemIdentifier) && (!current || current->parent_id != r.parentId);
    if (!nameChanged && !parentChanged)
        co_return ChangeAnswer{current ? itemOf(*current) : r.systemItem, false};

    const std::optional<QString> name = nameChanged ? std::optional<QString>(r.filename) : std::nullopt;
    // The two levels mean different things: an empty outer value leaves the parent alone, while a
    // set outer value with an empty inner one moves the item to the root.
    const std::optional<std::optional<QString>> parent =
        parentChanged ? std::optional<std::optional<QString>>(r.parentId) : std::nullopt;
    // If the upload took the item from version 4 to 5, renaming against 4 would conflict with our
    // own write, so 5 is used.
    const qint64 renameBase = current ? current->version : base;

    std::optional<qint64> retryBase;
    try {
        auto renaming = api.renameMove(r.itemId, renameBase, name, parent);
        WriteResult answer = co_await std::move(renaming);
        co_return ChangeAnswer{itemOf(std::move(answer.item)), false};
    } catch (const SyncAPIError &e) {
        if (!isVersionConflict(e))
            throw;
        // The handler only notes the version, since co_await is not allowed inside it; the second
        // attempt follows below.
        retryBase = e.current()->version;
    }
    // Once more against the server's version; a second conflict is the answer.
    auto renaming = api.renameMove(r.itemId, *retryBase, name, parent);
    WriteResult answer = co_await std::move(renaming);
    co_return ChangeAnswer{itemOf(std::move(answer.item)), false};
}

} // namespace

QCoro::Task<qint64> FileProviderExtension::resolveContentBaseVersion(SyncAPI api, QString itemId,
                                                                     fp::ItemVersion baseVersion)
{
    // The number stored in the version is the exact content the edit started from and needs no
    // request.
    if (const auto number = FileProviderItem::contentVersionNumber(baseVersion))
        co_return *number;
    auto lookup = api.getItem(itemId);
    RemoteItem record = co_await std::move(lookup);
    // The seen version may hold a digest instead of a number. If it equals the server's, the bytes
    // there are the ones the edit began with, and their version is the base.
    if (record.content_sha256 && *record.content_sha256 == QString::fromUtf8(baseVersion.contentVersion))
        co_return record.content_version.value_or(record.version);
    // With a different digest, the item version the system saw is the next best base, so that the
    // server can still notice newer contents.
    if (const auto number = FileProviderItem::versionNumber(baseVersion))
        co_return *number;
    co_return record.content_version.value_or(record.version);
}

QCoro::Task<void> FileProviderExtension::modifyRemoteItem(SyncAPI api, ModificationRequest request,
                                                          fp::ItemChangeHandler completion, fp::ProgressPtr progress)
{
    std::optional<ChangeAnswer> answer;
    std::exception_ptr failure;
    try {
        // request is copied, not moved, because the failure handling below still reads its name,
        // id and fields.
        auto running = modify(api, request, std::move(progress));
        ChangeAnswer result = co_await std::move(running);
        answer = std::move(result);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        completion(answer->item, {}, answer->fetchContent, std::nullopt);
        co_return;
    }

    const bool contentsChanged = request.changedFields.testFlag(ItemField::contents);
    std::optional<SyncAPIError> refusal;
    try {
        std::rethrow_exception(failure);
    } catch (const SyncAPIError &e) {
        // Only a 403 for a change without contents is undone quietly. With contents, answering
        // with the server's item would report an edit as saved that the server refused.
        if (e.is(SyncAPIError::Case::server) && e.status() == 403 && !contentsChanged)
            refusal = e;
    } catch (...) {
    }

    if (refusal) {
        // A refused rename or move is undone: the system shows the server's name and place.
        auto notice = AppRequest::Request::make(AppRequest::Kind::changeRefused);
        // The notice shows the name that was asked for, which may differ from the one the server
        // keeps.
        notice.name = request.filename;
        notice.detail = SyncAPIError::message(refusal->code());
        AppRequest::post(notice);
        std::optional<RemoteItem> server;
        try {
            auto lookup = api.getItem(request.itemId);
            RemoteItem record = co_await std::move(lookup);
            server = std::move(record);
        } catch (...) {
        }
        // Answered as a success with the server's record, which is what makes the system take back
        // the name and place. If the record cannot be had or is deleted, the refusal is returned
        // as an error.
        if (server && server->isLive()) {
            completion(itemOf(std::move(*server)), {}, false, std::nullopt);
            co_return;
        }
        completion(nullptr, {}, false, providerError(SyncAPIError::server(403, refusal->code())));
        co_return;
    }

    // A failed save of contents is also announced through the app, besides the error the system
    // receives.
    if (contentsChanged && request.contents)
        postUploadFailed(request.filename, failure);
    completion(nullptr, {}, false, providerError(failure));
}

fp::ProgressPtr FileProviderExtension::modifyItem(const fp::ItemPtr &item, const fp::ItemVersion &baseVersion,
                                                  fp::ItemFields changedFields, const std::optional<QUrl> &contents,
                                                  fp::ModifyItemOptions, const fp::Request &,
                                                  fp::ItemChangeHandler completion)
{
    // Only these three fields are sent to the server. A change to others alone is answered at once
    // with the system's own item, without a task.
    const fp::ItemFields sent = changedFields & (ItemField::contents | ItemField::filename | ItemField::parentItemIdentifier);
    if (!sent) {
        completion(item, {}, false, std::nullopt);
        return fp::Progress::make();
    }
    // An item renamed to a name that never syncs is excluded from sync like a new one: the
    // system keeps it here, with everything inside, and removes it from the server.
    if (sent.testFlag(ItemField::filename) && isIgnoredFilename(item->filename())) {
        completion(nullptr, {}, false, fp::Error(fp::ErrorCode::excludedFromSync));
        return fp::Progress::make();
    }
    ModificationRequest request;
    request.itemId = item->itemIdentifier().rawValue();
    request.filename = item->filename();
    const ItemIdentifier parent = item->parentItemIdentifier();
    // parentId stays empty for the root, which modify passes on as a move to the top level.
    if (parent != ItemIdentifier::rootContainer())
        request.parentId = parent.rawValue();
    request.changedFields = sent;
    request.contents = contents;
    request.baseVersion = baseVersion;
    request.systemItem = item;

    auto progress = fp::Progress::make(100);
    // Everything is captured by value, as the work goes on after modifyItem has returned and its
    // reference parameters may be gone.
    startTask(progress, [request, completion = std::move(completion), progress](SyncAPI api) {
        return modifyRemoteItem(std::move(api), request, completion, progress);
    });
    return progress;
}

} // namespace vt
