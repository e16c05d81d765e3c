#include "extension/FileProviderExtension.h"
#include "net/HttpClient.h"
#include "sync/StorageTransfer.h"

#include <QDir>
#include <QFile>
#include <QUuid>

namespace vt {

namespace {

using fp::ItemIdentifier;

struct Fetched {
    QUrl fileURL;
    FileProviderItemPtr item;
};

// Removes the downloaded file unless it was handed on: a failed fetch leaves nothing behind.
class DownloadedFile {
public:
    explicit DownloadedFile(QString path) : m_path(std::move(path)) {}
    ~DownloadedFile()
    {
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }
    DownloadedFile(const DownloadedFile &) = delete;
    DownloadedFile &operator=(const DownloadedFile &) = delete;
    const QString &path() const { return m_path; }
    void release() { m_path.clear(); }

private:
    QString m_path;
};

bool isArchiveRefusal(const SyncAPIError &e)
{
    return e.is(SyncAPIError::Case::server) && e.status() == 409
        && (e.code() == QLatin1String("frozen") || e.code() == QLatin1String("restoring"));
}

// The transfer's own progress, standing for every unit of the fetch still open: it alone
// carries the fetch to the end.
fp::ProgressPtr attachTransferProgress(const fp::ProgressPtr &parent)
{
    auto transfer = fp::Progress::make(1);
    parent->addChild(transfer, parent->totalUnitCount() - parent->completedUnitCount());
    return transfer;
}

QCoro::Task<Fetched> fetch(SyncAPI api, fp::ManagerPtr manager, QString itemId, fp::ProgressPtr progress)
{
    DownloadLink link;
    std::optional<SyncAPIError> refused;
    try {
        auto asking = api.downloadLink(itemId);
        DownloadLink answer = co_await std::move(asking);
        link = std::move(answer);
    } catch (const SyncAPIError &e) {
        if (!isArchiveRefusal(e))
            throw;
        refused = e;
    }
    if (refused) {
        auto lookup = api.getItem(itemId);
        RemoteItem archived = co_await std::move(lookup);
        throw FileProviderExtension::archivedItemError(archived);
    }

    RemoteItem record;
    if (link.item) {
        record = *link.item;
    } else {
        auto lookup = api.getItem(itemId);
        RemoteItem looked = co_await std::move(lookup);
        record = std::move(looked);
    }
    if (!FileProviderItem::isDownloadableTier(record.tier))
        throw FileProviderExtension::archivedItemError(record);

    // Only a storage URL may be read from: never a local file handed over as contents.
    const std::optional<QUrl> source = usableSignedURL(link.url);
    if (!source)
        throw SyncAPIError::server(500, QStringLiteral("bad_response"));

    // Straight into the manager's folder, on the domain's file system, so that handing the
    // file over never copies it. When the manager cannot name its folder, the bytes land in the
    // process's temporary folder and the fetch fails with that error after the status check.
    QString folder = QDir::tempPath();
    std::exception_ptr noFolder;
    if (manager) {
        try {
            folder = manager->temporaryDirectoryURL().toLocalFile();
        } catch (...) {
            noFolder = std::current_exception();
        }
    }
    DownloadedFile downloaded(QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    const fp::ProgressPtr transfer = attachTransferProgress(progress);
    HttpRequest request;
    request.url = *source;
    request.downloadTo = downloaded.path();
    request.abortOnCancel = true;
    request.cancel = api.cancellation;
    // The file is named only once the answer is known to carry the contents (exactly 200) and
    // how long they are, so no other answer's body is ever read as them; from then on the
    // completed count is what is in the file.
    request.responseHead = [transfer, file = QUrl::fromLocalFile(downloaded.path())](int status, qint64 length) {
        if (status != 200 || length <= 0)
            return;
        transfer->setTotalUnitCount(length);
        transfer->setCompletedUnitCount(0);
        transfer->setFileURL(file);
    };
    request.downloadProgress = [transfer](qint64 done, qint64 total) {
        if (total > 0) {
            transfer->setTotalUnitCount(total);
            transfer->setCompletedUnitCount(std::min(done, total));
        }
    };
    auto sending = sendHttp(request);
    HttpResponse response = co_await std::move(sending);
    transfer->setCompletedUnitCount(transfer->totalUnitCount());
    if (response.status != 200)
        throw SyncAPIError::server(502, QStringLiteral("download_failed"));
    if (noFolder)
        std::rethrow_exception(noFolder);

    const QString target = downloaded.path();
    downloaded.release();
    co_return Fetched{QUrl::fromLocalFile(target), std::make_shared<const FileProviderItem>(std::move(record))};
}

} // namespace

QCoro::Task<void> FileProviderExtension::downloadContents(SyncAPI api, fp::ManagerPtr manager, QString itemId,
                                                          fp::FetchContentsHandler completion, fp::ProgressPtr progress)
{
    std::optional<Fetched> fetched;
    std::exception_ptr failure;
    try {
        auto running = fetch(std::move(api), std::move(manager), std::move(itemId), progress);
        Fetched result = co_await std::move(running);
        fetched = std::move(result);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        completion(std::nullopt, nullptr, providerError(failure));
    else
        completion(fetched->fileURL, fetched->item, std::nullopt);
}

fp::ProgressPtr FileProviderExtension::fetchContents(const ItemIdentifier &identifier,
                                                     const std::optional<fp::ItemVersion> &, const fp::Request &,
                                                     fp::FetchContentsHandler completion)
{
    auto progress = fp::Progress::make(100);
    const QString id = identifier.rawValue();
    const fp::ManagerPtr manager = m_manager;
    startTask(progress, [id, manager, completion = std::move(completion), progress](SyncAPI api) {
        return downloadContents(std::move(api), manager, id, completion, progress);
    });
    return progress;
}

} // namespace vt
