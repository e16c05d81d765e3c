#include "session/AppRequest.h"
#include "extension/FileProviderExtension.h"
#include "session/SharedConfig.h"

namespace vt {

using fp::ItemIdentifier;

namespace {

// An id from the server stands in a web path as one segment: "/", "?", "#" or "%" in it
// cannot change the path, query or fragment of what the app opens or copies.
QString pathSegment(const QString &id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// Looks the items up one after another: folders are requested at once, frozen files are gathered
// and sent in batches afterwards. Files of another tier are passed over. An error leaves through
// the exception and stops the rest, but requests already sent stand.
QCoro::Task<void> restore(SyncAPI api, QList<ItemIdentifier> itemIds)
{
    QStringList frozen;
    for (const ItemIdentifier &identifier : itemIds) {
        if (identifier == ItemIdentifier::rootContainer())
            continue;
        auto lookup = api.getItem(identifier.rawValue());
        RemoteItem record = co_await std::move(lookup);
        if (record.isFolder()) {
            // The server restores whatever the folder holds.
            auto restoring = api.restoreFromArchive(record.id, {});
            qint64 requested = co_await std::move(restoring);
            Q_UNUSED(requested);
        } else if (record.tier == QLatin1String("frozen")) {
            frozen.append(record.id);
        }
    }
    // mid() cuts the last batch short. With a batch size of 100, 250 ids would go out as 100, 100
    // and 50; with no ids nothing is sent.
    for (qsizetype from = 0; from < frozen.size(); from += FileProviderExtension::restoreBatchSize) {
        auto restoring = api.restoreFromArchive(std::nullopt, frozen.mid(from, FileProviderExtension::restoreBatchSize));
        qint64 requested = co_await std::move(restoring);
        Q_UNUSED(requested);
    }
}

} // namespace

QCoro::Task<void> FileProviderExtension::restoreItems(SyncAPI api, fp::ManagerPtr manager,
                                                      QList<ItemIdentifier> itemIds, fp::ErrorHandler completion,
                                                      fp::ProgressPtr progress)
{
    // The error is kept for later because co_await is not allowed inside a catch block, and both
    // outcomes are then handled in one place.
    std::exception_ptr failure;
    try {
        auto running = restore(std::move(api), std::move(itemIds));
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        completion(providerError(failure));
    } else {
        // The next change enumeration sees the tier "restoring" and starts following it.
        auto signalling = signalWorkingSet(manager);
        co_await std::move(signalling);
        completion(std::nullopt);
    }
    progress->setCompletedUnitCount(1);
}

// A folder links to itself, a file to the folder that holds it. Folder "a/b" gives
// "/org-files/a%2Fb"; a file without a parent, or no item, gives "/org-files".
QString FileProviderExtension::webPath(const std::optional<RemoteItem> &item)
{
    QString path = QStringLiteral("/org-files");
    if (!item)
        return path;
    if (item->isFolder())
        path += QLatin1Char('/') + pathSegment(item->id);
    else if (item->parent_id)
        path += QLatin1Char('/') + pathSegment(*item->parent_id);
    return path;
}

// Joins with exactly one slash: base path "/app" or "/app/" and "/org-files/x" both give
// "/app/org-files/x". The argument must already be percent-encoded, as webPath leaves it.
QString FileProviderExtension::webLink(const QString &path)
{
    QUrl url = webBaseURL();
    QString joined = url.path(QUrl::FullyEncoded);
    if (!joined.endsWith(QLatin1Char('/')))
        joined += QLatin1Char('/');
    joined += path.mid(path.startsWith(QLatin1Char('/')) ? 1 : 0);
    // The path is already encoded: keep its escapes as they are.
    url.setPath(joined, QUrl::TolerantMode);
    return url.toString(QUrl::FullyEncoded);
}

// Only the first item counts, however many are selected. An empty selection or the root skips the
// lookup and leads to the top page. Copying posts the full link, opening posts just the path.
QCoro::Task<void> FileProviderExtension::openOrCopyWebLink(SyncAPI api, QList<ItemIdentifier> itemIds, bool copyLink)
{
    std::optional<RemoteItem> first;
    if (!itemIds.isEmpty() && itemIds.first() != ItemIdentifier::rootContainer()) {
        auto lookup = api.getItem(itemIds.first().rawValue());
        RemoteItem record = co_await std::move(lookup);
        first = std::move(record);
    }
    const QString path = webPath(first);
    if (copyLink) {
        auto request = AppRequest::Request::make(AppRequest::Kind::copyLink);
        request.url = webLink(path);
        AppRequest::post(request);
    } else {
        auto request = AppRequest::Request::make(AppRequest::Kind::openWeb);
        request.path = path;
        AppRequest::post(request);
    }
}

fp::ProgressPtr FileProviderExtension::performAction(const QString &actionIdentifier,
                                                     const QList<ItemIdentifier> &items, fp::ErrorHandler completion)
{
    if (actionIdentifier == restoreFromArchiveAction) {
        auto progress = fp::Progress::make(1);
        const fp::ManagerPtr manager = m_manager;
        startTask(progress, [items, manager, completion = std::move(completion), progress](SyncAPI api) {
            return restoreItems(std::move(api), manager, items, completion, progress);
        });
        return progress;
    }
    if (actionIdentifier == openOnWebAction || actionIdentifier == copyLinkAction) {
        const bool copy = actionIdentifier == copyLinkAction;
        return runWithProgress(Operation([items, copy](SyncAPI api) { return openOrCopyWebLink(std::move(api), items, copy); }),
                               std::move(completion));
    }
    // An unknown action is answered at once, without starting a task.
    completion(fp::Error(fp::CocoaErrorCode::featureUnsupported));
    return fp::Progress::make();
}

} // namespace vt
