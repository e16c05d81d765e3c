/*
 * Turns the system's request to add an item into a folder creation or an upload, then answers with
 * the record the server holds. createItem copies what it needs and starts createRemoteItem, which
 * runs create and calls the completion handler with either an item or an error. When the item may
 * already exist, the parent folder is searched before anything is written, and again if the server
 * says the name is taken. Searches compare names through normalisedName, so both sides must pass
 * through it.
 */
#include "session/AppRequest.h"
#include "extension/FileProviderExtension.h"
#include "extension/ProgressAdapter.h"
#include "sync/Sha256.h"
#include "sync/Upload.h"

#include <QFileInfo>

namespace vt {

using fp::ItemIdentifier;

namespace {

struct ChangeAnswer {
    RemoteItem item;
    // True only when the answer is a different item from the one just uploaded, so the system has
    // to fetch bytes it does not hold.
    bool fetchContent = false;
};

using Decides = std::function<bool(const RemoteItem &)>;

// Lists the parent page by page until an item decides; none when the listing ends first.
QCoro::Task<std::optional<RemoteItem>> firstInParent(SyncAPI api, std::optional<QString> parentId, Decides decides)
{
    // Empty asks for the first page; after that, each page's next is handed back as it came. A
    // page without items does not end the search, only a missing next does.
    std::optional<QJsonObject> after;
    for (;;) {
        auto listing = api.listFolder(parentId, after);
        FolderPage page = co_await std::move(listing);
        for (const RemoteItem &item : page.items) {
            if (decides(item))
                co_return item;
        }
        if (!page.next)
            co_return std::nullopt;
        after = page.next;
    }
}

bool sameParent(const std::optional<QString> &a, const std::optional<QString> &b)
{
    // Two empty ids both mean the drive's root and are equal; an empty id never equals a set one.
    return a == b;
}

bool isNameConflict(const SyncAPIError &e)
{
    return e.is(SyncAPIError::Case::server) && e.status() == 409 && e.code() == QLatin1String("name_conflict");
}

QCoro::Task<ChangeAnswer> create(SyncAPI api, FileProviderExtension::CreationRequest request, fp::ProgressPtr progress)
{
    // The request is taken by value and lives in the coroutine frame, so this reference stays
    // valid across every co_await.
    const auto &r = request;
    if (r.mayAlreadyExist) {
        auto finding = FileProviderExtension::findExistingItem(api, r.parentId, r.name, r.isFolder, r.contents, r.size);
        std::optional<RemoteItem> existing = co_await std::move(finding);
        // A match ends the creation without a write, so asking again for an item that is already
        // there does not make a second one.
        if (existing)
            co_return ChangeAnswer{*existing, false};
    }

    // Only a clear "no" stops the write: when the check itself fails, the server decides.
    bool canWrite = true;
    try {
        auto asking = api.whoami();
        Whoami who = co_await std::move(asking);
        canWrite = who.canWrite;
    } catch (...) {
    }
    // Thrown outside the try above, whose catch-all would otherwise swallow the refusal and let
    // the write go ahead.
    if (!canWrite)
        throw SyncAPIError::server(403, QStringLiteral("read_only"));

    std::optional<WriteResult> written;
    // A catch handler may not contain co_await, so the handler below only sets this flag and the
    // search runs after it.
    bool nameTaken = false;
    try {
        if (r.isFolder) {
            auto creating = api.createFolder(r.parentId, r.name);
            WriteResult answer = co_await std::move(creating);
            written = std::move(answer);
        } else if (r.contents) {
            // A new file has no item id and no earlier version, hence the empty id and base 0; a
            // modification passes both.
            auto uploading = upload(api, *r.contents, r.parentId, r.name, std::nullopt, 0,
                                    std::make_shared<ProgressAdapter>(progress));
            WriteResult answer = co_await std::move(uploading);
            written = std::move(answer);
        } else {
            throw SyncAPIError::server(400, QStringLiteral("contents_missing"));
        }
    } catch (const SyncAPIError &e) {
        // Without mayAlreadyExist a taken name is a plain error for the caller. Other failures,
        // the missing contents above among them, pass through here unchanged.
        if (!(isNameConflict(e) && r.mayAlreadyExist))
            throw;
        nameTaken = true;
    }

    if (nameTaken) {
        const QString target = FileProviderExtension::normalisedName(r.name);
        const bool isFolder = r.isFolder;
        const std::optional<qint64> size = r.size;
        // Size counts only for a file whose size is known: a 1200-byte "Notes.txt" matches a live
        // "notes.TXT" of 1200 bytes but not one of 1300.
        auto finding = firstInParent(api, r.parentId, [target, isFolder, size](const RemoteItem &item) {
            return item.isLive() && FileProviderExtension::normalisedName(item.name) == target
                && item.isFolder() == isFolder && (isFolder || !size || item.size_bytes == *size);
        });
        std::optional<RemoteItem> match = co_await std::move(finding);
        if (!match)
            throw SyncAPIError::server(409, QStringLiteral("name_conflict"));
        co_return ChangeAnswer{*match, false};
    }

    // written is set by now, since a taken name has returned and other errors were thrown. If the
    // server put the file under another parent, the search for a winner is skipped and the
    // uploaded item is the answer.
    if (written->conflict && !r.isFolder && sameParent(written->item.parent_id, r.parentId)) {
        auto choosing = FileProviderExtension::conflictWinner(api, *written, r.parentId, r.name);
        std::optional<RemoteItem> winner = co_await std::move(choosing);
        if (winner)
            co_return ChangeAnswer{*winner, true};
    }
    co_return ChangeAnswer{written->item, false};
}

} // namespace

QString FileProviderExtension::normalisedName(const QString &name)
{
    // Composing first makes the two Unicode spellings of an accented letter equal: "E" followed by
    // U+0301 becomes U+00C9, then "é" in lower case.
    return name.normalized(QString::NormalizationForm_C).toLower();
}

QCoro::Task<std::optional<RemoteItem>> FileProviderExtension::findExistingItem(SyncAPI api,
                                                                               std::optional<QString> parentId,
                                                                               QString name, bool isFolder,
                                                                               std::optional<QUrl> contents,
                                                                               std::optional<qint64> size)
{
    const QString target = normalisedName(name);
    // Folders, and files that come without contents, have no bytes to compare, so name and kind
    // decide.
    if (isFolder || !contents) {
        auto finding = firstInParent(api, parentId, [target, isFolder](const RemoteItem &item) {
            return item.isLive() && item.isFolder() == isFolder && normalisedName(item.name) == target;
        });
        std::optional<RemoteItem> found = co_await std::move(finding);
        co_return found;
    }

    std::optional<qint64> localSize = size;
    const QFileInfo local(contents->toLocalFile());
    // The size on disk replaces the one the system gave; the latter stays in use when the path is
    // not an existing regular file.
    if (local.exists() && local.isFile())
        localSize = local.size();
    auto finding = firstInParent(api, parentId, [target, localSize](const RemoteItem &item) {
        return item.isLive() && !item.isFolder() && normalisedName(item.name) == target
            && (!localSize || item.size_bytes == *localSize);
    });
    std::optional<RemoteItem> candidate = co_await std::move(finding);
    if (!candidate)
        co_return std::nullopt;
    // A record without a digest cannot be checked further, so the match on name and size is
    // accepted.
    if (!candidate->content_sha256 || candidate->content_sha256->isEmpty())
        co_return candidate;
    auto hashing = sha256Hex(*contents);
    const QString digest = co_await std::move(hashing);
    // Only the server's digest is lowered, so the comparison counts on sha256Hex returning
    // lowercase hex.
    if (digest == candidate->content_sha256->toLower())
        co_return candidate;
    co_return std::nullopt;
}

QCoro::Task<std::optional<RemoteItem>> FileProviderExtension::conflictWinner(SyncAPI api, WriteResult answer,
                                                                             std::optional<QString> parentId,
                                                                             QString name)
{
    // The server may name the item that holds the name. It counts only if it is a live file other
    // than the one just uploaded; otherwise the parent is searched.
    if (answer.current && answer.current->isLive() && !answer.current->isFolder()
        && answer.current->id != answer.item.id)
        co_return answer.current;
    const QString target = normalisedName(name);
    auto finding = firstInParent(api, parentId, [target](const RemoteItem &item) {
        return item.isLive() && !item.isFolder() && normalisedName(item.name) == target;
    });
    std::optional<RemoteItem> first = co_await std::move(finding);
    // Finding the uploaded file itself first means there is no other winner, and the caller
    // answers with the upload.
    if (!first || first->id == answer.item.id)
        co_return std::nullopt;
    co_return first;
}

void FileProviderExtension::postUploadFailed(const QString &name, std::exception_ptr error)
{
    try {
        // error must hold an exception: rethrowing a null pointer is undefined. Failures that are
        // not server answers post no notice.
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        if (!e.is(SyncAPIError::Case::server))
            return;
        auto request = AppRequest::Request::make(AppRequest::Kind::uploadFailed);
        request.name = name;
        const QString detail = e.errorDescription();
        if (!detail.isEmpty())
            request.detail = detail;
        AppRequest::post(request);
    } catch (...) {
    }
}

QCoro::Task<void> FileProviderExtension::createRemoteItem(SyncAPI api, CreationRequest request,
                                                          fp::ItemChangeHandler completion, fp::ProgressPtr progress)
{
    std::optional<ChangeAnswer> answer;
    std::exception_ptr failure;
    try {
        auto running = create(std::move(api), request, std::move(progress));
        ChangeAnswer result = co_await std::move(running);
        answer = std::move(result);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only a file that had contents to send gets the upload notice; a failed folder creation
        // is reported through the handler alone.
        if (!request.isFolder && request.contents)
            postUploadFailed(request.name, failure);
        completion(nullptr, {}, false, providerError(failure));
        co_return;
    }
    completion(std::make_shared<const FileProviderItem>(answer->item), {}, answer->fetchContent, std::nullopt);
}

fp::ProgressPtr FileProviderExtension::createItem(const fp::ItemPtr &itemTemplate, fp::ItemFields,
                                                  const std::optional<QUrl> &contents, fp::CreateItemOptions options,
                                                  const fp::Request &, fp::ItemChangeHandler completion)
{
    CreationRequest request;
    request.name = itemTemplate->filename();
    if (isIgnoredFilename(request.name)) {
        completion(nullptr, {}, false, fp::Error(fp::ErrorCode::excludedFromSync));
        return fp::Progress::make();
    }
    const ItemIdentifier parent = itemTemplate->parentItemIdentifier();
    // The root is expressed as an empty parentId, the form that the listing and write calls take
    // here.
    if (parent != ItemIdentifier::rootContainer())
        request.parentId = parent.rawValue();
    const auto type = itemTemplate->contentType();
    // An item without a content type is treated as a file.
    request.isFolder = type && type->conformsToDirectory();
    request.size = itemTemplate->documentSize();
    request.contents = contents;
    request.mayAlreadyExist = options.testFlag(fp::CreateItemOption::mayAlreadyExist);

    auto progress = fp::Progress::make(100);
    // The lambda captures copies, because the references passed to createItem need not outlive
    // this call. It hands them by value to the coroutine, whose frame then owns them.
    startTask(progress, [request, completion = std::move(completion), progress](SyncAPI api) {
        return createRemoteItem(std::move(api), request, completion, progress);
    });
    return progress;
}

} // namespace vt
