#pragma once

#include "async/Cancellation.h"
#include "net/HttpClient.h"
#include "sync/SyncAPI.h"
#include "sync/UploadProgress.h"

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vt {

// Codes the storage transfers make on the client ("upload_failed" only comes from the server).
// This one list decides both the "upload_bytes" report and that such a failure never aborts a
// resumable upload.
inline const QString storageRejectedCode = QStringLiteral("storage_rejected");
inline const QString etagMissingCode = QStringLiteral("etag_missing");
inline const QString partURLMissingCode = QStringLiteral("part_url_missing");
inline const QString uploadFailedCode = QStringLiteral("upload_failed");
bool isStorageCode(const QString &code);

// True exactly for a `server` error with a status from 400 to 499 whose code is not a
// storage code.
bool shouldAbortUpload(const std::exception_ptr &error);
bool shouldAbortUpload(const SyncAPIError &error);

// Signed URLs come from the server: only https, or the API base URL's own scheme (a loopback
// development set-up), may be written to. A file: or in-process URL never is.
bool isUsableSignedURL(const QUrl &url);
// The text parsed as a URL that passes the test above; none otherwise.
std::optional<QUrl> usableSignedURL(const QString &text);

// An entry of a signing or start reply: an object whose "part_number" is a whole number from 1
// and whose "url" is a usable signed URL; none for anything else.
std::optional<std::pair<int, QUrl>> signedPartEntry(const QJsonValue &value);

constexpr int signBatchSize = 500;
constexpr int partsInFlight = 4;

// One part the storage service took.
struct PartResult {
    int partNumber = 0;
    QString etag; // the "ETag" header, verbatim (quotes kept)
    qint64 bytes = 0;
};

// What every part transfer of one multipart upload reads; fixed while the parts run.
struct PartContext {
    QMap<int, QUrl> urls;
    QString filePath;
    qint64 partSize = 0;
    QString uploadId;
};

// Signs `partNumbers` (ascending) in consecutive "sign_parts" calls of at most 500 numbers, one
// after another; returns the URL of every part the replies contain. A failed call ends the
// signing with its error.
QCoro::Task<QMap<int, QUrl>> signPartBatches(const SyncAPI &api, QString uploadId, QList<int> partNumbers);

// Signs one part again; "part_url_missing" when the reply does not contain it.
QCoro::Task<QUrl> signPart(const SyncAPI &api, QString uploadId, int partNumber);

// The per-part operation; `api.cancellation` is the token of the part's own run.
using PartOperation = std::function<QCoro::Task<PartResult>(int partNumber, CancellationToken token)>;

// Sends the listed parts (ascending), at most four at a time, a new one starting only when one
// ends; adds each finished part's bytes to `progress`. Returns part number -> ETag. The first
// failure cancels the parts still running, awaits them and is rethrown.
QCoro::Task<QMap<int, QString>> uploadParts(const SyncAPI &api, QList<int> partNumbers,
                                            std::shared_ptr<UploadProgress> progress, PartOperation operation);

// One part: its signed URL, PUT; a 401 or 403 storage rejection signs the part once more and
// PUTs once more.
QCoro::Task<PartResult> uploadPart(const SyncAPI &api, std::shared_ptr<const PartContext> context, int partNumber);

// Finds part `partNumber`'s range of the file (on the compute pool) and PUTs it with the
// storage retry rule, the body streamed from the file: no part is ever held in memory.
QCoro::Task<PartResult> putPart(const SyncAPI &api, int partNumber, QUrl partURL, QString filePath, qint64 partSize);

// Runs one storage request with up to five attempts: a failure, 429 or 5xx is retried after the
// back-off; 2xx ends it; anything else is "storage_rejected" with that status.
QCoro::Task<void> withStorageRetry(const SyncAPI &api, std::function<QCoro::Task<HttpResponse>()> operation);

// Sets the completed count to `base` + the bytes sent so far, for one whole-file PUT attempt.
class UploadProgressLink {
public:
    UploadProgressLink(std::shared_ptr<UploadProgress> progress, qint64 base)
        : m_progress(std::move(progress)), m_base(base)
    {
    }
    void didSendBodyData(qint64 totalBytesSent) const { m_progress->setCompletedUnitCount(m_base + totalBytesSent); }

private:
    const std::shared_ptr<UploadProgress> m_progress;
    const qint64 m_base;
};

// Sends `request` with the whole file streamed from disk as its body, aborting it when
// `api.cancellation` fires; the response body is dropped.
QCoro::Task<HttpResponse> putFile(const SyncAPI &api, HttpRequest request, QString filePath,
                                  std::shared_ptr<UploadProgress> progress, qint64 base);

// Test seam: sees the offset and length of every part before it is sent, on a pool thread.
void setPartReadObserver(std::function<void(qint64 offset, qint64 length)> observer);

} // namespace vt
