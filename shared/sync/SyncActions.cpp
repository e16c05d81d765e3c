/*
 * Carries out the single file, folder and archive requests on top of SyncAPI::call(). A method
 * builds its JSON parameters, awaits the answer and decodes the fields it needs. Creating and
 * renaming go through write(), which adds the device name and insists on an item in the answer.
 * Missing fields are treated differently from method to method: some have a fallback, others make
 * the whole call fail. Restoring from the archive takes two calls to the tier function in a fixed
 * order, first a quote and then the confirmed restore.
 */
#include "sync/SyncAPI.h"
#include "sync/StorageTransfer.h"

#include "sync/JsonRead.h"
#include "session/SharedConfig.h"

#include <QJsonArray>

namespace vt {

namespace {

// Sends an explicit null and keeps the key in the request, so "parent_id" is present even for the
// top of the drive.
QJsonValue idOrNull(const std::optional<QString> &id) { return id ? QJsonValue(*id) : QJsonValue(QJsonValue::Null); }

// For answers that arrived with status 200 but cannot be used. It is thrown after call() has
// returned, so neither the retry loop in send() nor reportFailure() sees this 500.
SyncAPIError badResponse() { return SyncAPIError::server(500, QStringLiteral("bad_response")); }

// A folder page token is an object whose values are all texts.
std::optional<QJsonObject> folderPageToken(const QJsonValue &value)
{
    const auto object = jsonObject(value);
    if (!object)
        return std::nullopt;
    // One value of another type rejects the whole token: {"a": "x", "b": 5} gives none, and the
    // page then has no next. An empty object passes and is returned as a token.
    for (auto it = object->constBegin(); it != object->constEnd(); ++it)
        if (!it.value().isString())
            return std::nullopt;
    return object;
}

// Signed transfer URLs come from the server; only the web's own schemes may be fetched, never
// a local file or an in-process resource.
} // namespace

QCoro::Task<FolderPage> SyncAPI::listFolder(std::optional<QString> parentId, std::optional<QJsonObject> after) const
{
    const SyncAPI self = *this;
    QJsonObject params{{QStringLiteral("limit"), folderPageSize}, {QStringLiteral("parent_id"), idOrNull(parentId)}};
    if (after)
        params.insert(QStringLiteral("after"), *after);
    auto answer = self.call(QStringLiteral("list_folder"), params, syncFunctionURL());
    const QJsonObject reply = co_await std::move(answer);
    FolderPage page;
    page.items = decodeRemoteItems(reply.value(QLatin1String("items")));
    page.next = folderPageToken(reply.value(QLatin1String("next")));
    // A listing without a cursor is still usable and gets the fallback, whereas listItems()
    // refuses such an answer.
    page.cursor = jsonText(reply.value(QLatin1String("cursor"))).value_or(fallbackCursor);
    co_return page;
}

QCoro::Task<ItemsPage> SyncAPI::listItems(std::optional<QString> after) const
{
    const SyncAPI self = *this;
    QJsonObject params{{QStringLiteral("limit"), workingSetPageSize}};
    if (after)
        params.insert(QStringLiteral("after"), *after);
    auto answer = self.call(QStringLiteral("list_items"), params, syncFunctionURL());
    const QJsonObject reply = co_await std::move(answer);
    const auto cursor = jsonText(reply.value(QLatin1String("cursor")));
    // The page is refused before any item is decoded, so a caller does not receive snapshot items
    // without the cursor that belongs to them.
    if (!cursor)
        throw badResponse();
    ItemsPage page;
    page.cursor = *cursor;
    page.items = decodeRemoteItems(reply.value(QLatin1String("items")));
    page.next = jsonText(reply.value(QLatin1String("next")));
    co_return page;
}

QCoro::Task<ChangesPage> SyncAPI::listChanges(QString cursor) const
{
    const SyncAPI self = *this;
    const QJsonObject params{{QStringLiteral("cursor"), cursor}, {QStringLiteral("limit"), changesPageSize}};
    auto answer = self.call(QStringLiteral("list_changes"), params, syncFunctionURL());
    const QJsonObject reply = co_await std::move(answer);
    ChangesPage page;
    page.items = decodeRemoteItems(reply.value(QLatin1String("items")));
    const auto next = jsonText(reply.value(QLatin1String("cursor")));
    // If the answer has no cursor, the one sent comes back, so a caller that stores page.cursor
    // keeps its place. Sent "A" and answered with has_more true but no cursor, the result is "A"
    // with hasMore false.
    page.cursor = next.value_or(cursor);
    // Without a new cursor the same page would be asked for again and again: nothing more is
    // taken to be coming.
    page.hasMore = next && jsonBool(reply.value(QLatin1String("has_more"))).value_or(false);
    co_return page;
}

QCoro::Task<RemoteItem> SyncAPI::getItem(QString id) const
{
    const SyncAPI self = *this;
    const QJsonObject params{{QStringLiteral("item_id"), id}};
    auto answer = self.call(QStringLiteral("get_item"), params, syncFunctionURL());
    const QJsonObject reply = co_await std::move(answer);
    auto item = decodeRemoteItem(reply.value(QLatin1String("item")));
    // An answer without a readable item is treated like a missing one, so callers have a single
    // not_found case to handle.
    if (!item)
        throw SyncAPIError::server(404, QStringLiteral("not_found"));
    co_return *item;
}

QCoro::Task<QString> SyncAPI::currentCursor() const
{
    const SyncAPI self = *this;
    // The flag carries the decision out of the catch handler, where co_await is not allowed.
    // Failures other than a server answer of 400 go on to the caller.
    bool fallBack = false;
    QJsonObject reply;
    try {
        const QJsonObject none;
        auto answer = self.call(QStringLiteral("cursor"), none, syncFunctionURL());
        QJsonObject r = co_await std::move(answer);
        reply = std::move(r);
    } catch (const SyncAPIError &e) {
        // A server without the action answers 400, whatever the code.
        if (!(e.is(SyncAPIError::Case::server) && e.status() == 400))
            throw;
        fallBack = true;
    }
    if (!fallBack) {
        if (const auto cursor = jsonText(reply.value(QLatin1String("cursor"))))
            co_return *cursor;
    }
    // Reached after a 400 and also when the answer held no cursor text. The listing is requested
    // only for its cursor, which may itself be fallbackCursor; its items are dropped.
    auto topListing = self.listFolder(std::nullopt);
    const FolderPage top = co_await std::move(topListing);
    co_return top.cursor;
}

QCoro::Task<DownloadLink> SyncAPI::downloadLink(QString itemId) const
{
    const SyncAPI self = *this;
    const QJsonObject params{{QStringLiteral("item_id"), itemId}};
    auto answer = self.call(QStringLiteral("download_url"), params, syncFunctionURL());
    const QJsonObject reply = co_await std::move(answer);
    const auto url = jsonText(reply.value(QLatin1String("url")));
    // A missing URL and one that usableSignedURL() turns down end the same way, so a returned link
    // has passed that check. The item beside it is optional and may be none.
    if (!url || !usableSignedURL(*url))
        throw badResponse();
    co_return DownloadLink{*url, decodeRemoteItem(reply.value(QLatin1String("item")))};
}

QCoro::Task<WriteResult> SyncAPI::write(QString action, QJsonObject body) const
{
    const SyncAPI self = *this;
    // A device name already in the body is kept; the object's own name only fills the gap.
    if (!body.contains(QLatin1String("device_name")))
        body.insert(QStringLiteral("device_name"), self.deviceName);
    auto answer = self.call(action, body, syncFunctionURL());
    const QJsonObject reply = co_await std::move(answer);
    auto item = decodeRemoteItem(reply.value(QLatin1String("item")));
    if (!item)
        throw badResponse();
    WriteResult result;
    result.item = std::move(*item);
    // A conflict can be part of a successful answer, so callers must look at this flag as well as
    // catch errors. If the field is absent, there was no conflict.
    result.conflict = jsonBool(reply.value(QLatin1String("conflict"))).value_or(false);
    result.current = decodeRemoteItem(reply.value(QLatin1String("current")));
    co_return result;
}

QCoro::Task<WriteResult> SyncAPI::createFolder(std::optional<QString> parentId, QString name) const
{
    const SyncAPI self = *this;
    const QJsonObject body{{QStringLiteral("parent_id"), idOrNull(parentId)}, {QStringLiteral("name"), name}};
    auto writing = self.write(QStringLiteral("create_folder"), body);
    WriteResult result = co_await std::move(writing);
    co_return result;
}

QCoro::Task<WriteResult> SyncAPI::renameMove(QString itemId, qint64 baseVersion, std::optional<QString> name,
                                             std::optional<std::optional<QString>> parent) const
{
    const SyncAPI self = *this;
    QJsonObject body{{QStringLiteral("item_id"), itemId}, {QStringLiteral("base_version"), baseVersion}};
    if (name)
        body.insert(QStringLiteral("name"), *name);
    // The outer optional says whether to move at all, the inner one where to. Not given, neither
    // key is sent; given as none, "to_root" is true; given "f1", "parent_id" is "f1". Collapsing
    // the two would turn a plain rename into a move to the top.
    if (parent) {
        if (*parent)
            body.insert(QStringLiteral("parent_id"), **parent);
        else
            body.insert(QStringLiteral("to_root"), true);
    }
    auto writing = self.write(QStringLiteral("rename_move"), body);
    WriteResult result = co_await std::move(writing);
    co_return result;
}

QCoro::Task<void> SyncAPI::deleteItem(QString itemId, qint64 baseVersion, std::optional<qint64> seenSeq) const
{
    const SyncAPI self = *this;
    QJsonObject params{{QStringLiteral("item_id"), itemId}, {QStringLiteral("base_version"), baseVersion}};
    if (seenSeq)
        params.insert(QStringLiteral("seen_seq"), *seenSeq);
    // Uses call() and not write(), because write() would throw if the answer held no item. As a
    // result no device name is sent, and the answer's content is ignored; failures still throw.
    auto answer = self.call(QStringLiteral("delete"), params, syncFunctionURL());
    co_await std::move(answer);
}

QCoro::Task<qint64> SyncAPI::restoreFromArchive(std::optional<QString> folderId, QStringList itemIds) const
{
    const SyncAPI self = *this;
    QJsonObject body;
    // A folder takes precedence: if one is given, itemIds is not looked at.
    if (folderId)
        body.insert(QStringLiteral("folder_id"), *folderId);
    else
        body.insert(QStringLiteral("item_ids"), QJsonArray::fromStringList(itemIds));

    auto quoting = self.call(QStringLiteral("restore_quote"), body, tierFunctionURL());
    const QJsonObject quoteReply = co_await std::move(quoting);
    // Only a readable count of 0 ends the work here, without a restore request. If the quote or
    // its count is missing, the restore goes ahead.
    if (const auto quote = jsonObject(quoteReply.value(QLatin1String("quote")))) {
        const auto count = jsonInteger(quote->value(QLatin1String("item_count")));
        if (count && *count == 0)
            co_return 0;
    }

    // The quoted body is used again, so the restore covers the same selection as the quote, with
    // the confirmation added.
    body.insert(QStringLiteral("confirmed"), true);
    QJsonObject reply;
    try {
        auto restoring = self.call(QStringLiteral("restore"), body, tierFunctionURL());
        QJsonObject r = co_await std::move(restoring);
        reply = std::move(r);
    } catch (const SyncAPIError &e) {
        // Only the code changes, so that the user reads the sentence about archived files; the
        // status and the current item are kept. call() has already reported the failure under its
        // first code.
        if (e.is(SyncAPIError::Case::server) && e.status() == 403 && e.code() == QLatin1String("not_allowed"))
            throw SyncAPIError::server(403, QStringLiteral("restore_not_allowed"), e.current());
        throw;
    }
    // An answer without a readable number counts as 0, the same value an empty quote gives.
    co_return jsonInteger(reply.value(QLatin1String("requested"))).value_or(0);
}

} // namespace vt
