/*
 * Moves file content to the storage service through signed URLs, as numbered parts or as one
 * whole-file PUT. Part URLs are signed in batches, then uploadParts() runs a per-part operation
 * with bounded concurrency; uploadPart() is the step that looks up the URL, calls putPart() and
 * signs afresh when the signature is refused. Failures leave as SyncAPIError with a storage code
 * or as unreachable, and shouldAbortUpload() relies on those codes to tell a storage refusal from
 * a server's own. The coroutines copy the API object before they first suspend.
 */
#include "sync/StorageTransfer.h"

#include "sync/FileError.h"
#include "sync/JsonRead.h"
#include "session/SharedConfig.h"
#include "async/WorkerPool.h"
#include "async/BoundedGroup.h"

#include <QFile>
#include <QJsonArray>
#include <QMutex>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/stat.h>

// Coroutine calls are made into a named task first and awaited after (see SyncAPI.cpp).

namespace vt {

namespace {

bool isRetriedStatus(int status) { return status == 429 || (status >= 500 && status <= 599); }
bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Guards the observer below, which is set on one thread and read on pool threads.
QMutex observerMutex;
std::function<void(qint64, qint64)> partReadObserver;

void notifyPartRead(qint64 offset, qint64 length)
{
    // The observer is copied under the lock and called after its release, so it may itself call
    // setPartReadObserver() without a deadlock.
    std::function<void(qint64, qint64)> observer;
    {
        QMutexLocker lock(&observerMutex);
        observer = partReadObserver;
    }
    if (observer)
        observer(offset, length);
}

FileError errnoError(const QString &path, const char *what)
{
    const int e = errno;
    return FileError(path, e, QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(what), path,
                                                              QString::fromLocal8Bit(std::strerror(e))));
}

// Where part `partNumber` lies in the file: from (partNumber - 1) * partSize, at most partSize
// bytes and never past the end of the file. The bytes themselves are read as they are sent.
std::pair<qint64, qint64> partRange(const QString &path, int partNumber, qint64 partSize)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw errnoError(path, "cannot read");
    qint64 offset = 0;
    // An unusable part number or size, or an offset beyond 64 bits, gives an empty range, and the
    // observer is not told.
    if (partNumber < 1 || partSize <= 0 || __builtin_mul_overflow(qint64(partNumber - 1), partSize, &offset))
        return {0, 0};
    // With a file of 20 bytes and a part size of 8, part 3 starts at 16 and gets 4 bytes. Part 4
    // would start at 24, where the remaining -4 is clamped to 0. The size is taken from the file
    // now, not from the start of the upload.
    const qint64 length = std::clamp<qint64>(qint64(st.st_size) - offset, 0, partSize);
    notifyPartRead(offset, length);
    return {offset, length};
}

} // namespace

std::optional<std::pair<int, QUrl>> signedPartEntry(const QJsonValue &value)
{
    const auto entry = jsonObject(value);
    if (!entry)
        return std::nullopt;
    // The upper bound is what lets the number be narrowed to int below without loss.
    const auto number = jsonInteger(entry->value(QLatin1String("part_number")), 1, INT_MAX);
    const auto text = jsonText(entry->value(QLatin1String("url")));
    if (!number || !text)
        return std::nullopt;
    const auto url = usableSignedURL(*text);
    if (!url)
        return std::nullopt;
    return std::make_pair(int(*number), *url);
}

namespace {

QJsonObject signParams(const QString &uploadId, const QList<int> &numbers)
{
    QJsonArray list;
    for (int n : numbers)
        list.append(n);
    return QJsonObject{{QStringLiteral("upload_id"), uploadId}, {QStringLiteral("part_numbers"), list}};
}

} // namespace

bool isStorageCode(const QString &code)
{
    return code == storageRejectedCode || code == etagMissingCode || code == partURLMissingCode
        || code == uploadFailedCode;
}

bool shouldAbortUpload(const SyncAPIError &error)
{
    // A 404 with a server code gives true. A 403 with "storage_rejected" gives false, since there
    // the storage service refused a transfer and the upload itself can still be resumed; a 500
    // gives false as well.
    return error.is(SyncAPIError::Case::server) && error.status() >= 400 && error.status() <= 499
        && !isStorageCode(error.code());
}

bool shouldAbortUpload(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        // Rethrowing is how the type behind an exception_ptr is found; any other type falls
        // through to false.
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        return shouldAbortUpload(e);
    } catch (...) {
    }
    return false;
}

bool isUsableSignedURL(const QUrl &url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == apiBaseURL().scheme().toLower();
}

std::optional<QUrl> usableSignedURL(const QString &text)
{
    // Strict parsing makes a malformed URL invalid, where the default mode would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    if (!isUsableSignedURL(url))
        return std::nullopt;
    return url;
}

void setPartReadObserver(std::function<void(qint64, qint64)> observer)
{
    QMutexLocker lock(&observerMutex);
    partReadObserver = std::move(observer);
}

QCoro::Task<QMap<int, QUrl>> signPartBatches(const SyncAPI &apiRef, QString uploadId, QList<int> partNumbers)
{
    // A coroutine keeps only the reference to this parameter, and the caller's object may be gone
    // after the first suspension; the copy lives in the coroutine's own frame.
    const SyncAPI api = apiRef;
    QMap<int, QUrl> signedURLs;
    for (qsizetype start = 0; start < partNumbers.size(); start += signBatchSize) {
        // mid() stops at the end of the list, so 1200 numbers make calls of 500, 500 and 200. An
        // empty list makes no call.
        const QJsonObject params = signParams(uploadId, partNumbers.mid(start, signBatchSize));
        auto calling = api.call(QStringLiteral("sign_parts"), params, SyncAPI::syncFunctionURL());
        const QJsonObject reply = co_await std::move(calling);
        const QJsonArray parts = reply.value(QLatin1String("parts")).toArray();
        // Entries that do not decode are passed over, so their parts are simply missing from the
        // map; uploadPart() reports such a part as "part_url_missing" when its turn comes.
        for (const QJsonValue &value : parts)
            if (const auto entry = signedPartEntry(value))
                signedURLs.insert(entry->first, entry->second);
    }
    co_return signedURLs;
}

QCoro::Task<QUrl> signPart(const SyncAPI &apiRef, QString uploadId, int partNumber)
{
    const SyncAPI api = apiRef;
    const QJsonObject params = signParams(uploadId, {partNumber});
    auto calling = api.call(QStringLiteral("sign_parts"), params, SyncAPI::syncFunctionURL());
    const QJsonObject reply = co_await std::move(calling);
    const QJsonArray parts = reply.value(QLatin1String("parts")).toArray();
    for (const QJsonValue &value : parts) {
        const auto entry = signedPartEntry(value);
        // The number is compared too, so a URL for another part is never used for this one.
        if (entry && entry->first == partNumber)
            co_return entry->second;
    }
    throw SyncAPIError::server(500, partURLMissingCode);
}

QCoro::Task<QMap<int, QString>> uploadParts(const SyncAPI &apiRef, QList<int> partNumbers,
                                            std::shared_ptr<UploadProgress> progress, PartOperation operation)
{
    const SyncAPI api = apiRef;
    // Touched only on this thread, between the waits of the parts.
    auto etags = std::make_shared<QMap<int, QString>>();
    auto numbers = std::make_shared<const QList<int>>(std::move(partNumbers));
    auto runPart = [etags, numbers, progress, operation](int index, CancellationToken token) -> QCoro::Task<void> {
        // The group counts from 0 while part numbers come from the list: with parts 3, 5 and 9
        // left to send, index 1 is part 5.
        const int number = numbers->at(index);
        auto sending = operation(number, token);
        const PartResult result = co_await std::move(sending);
        // Reached only when the operation did not throw, so neither the map nor the progress
        // counts a failed part.
        etags->insert(number, result.etag);
        if (progress)
            progress->addCompletedUnitCount(result.bytes);
    };
    auto group = runBounded(int(numbers->size()), partsInFlight, runPart, api.cancellation);
    co_await std::move(group);
    co_return *etags;
}

QCoro::Task<PartResult> uploadPart(const SyncAPI &apiRef, std::shared_ptr<const PartContext> context, int partNumber)
{
    const SyncAPI api = apiRef;
    const auto found = context->urls.constFind(partNumber);
    if (found == context->urls.constEnd())
        throw SyncAPIError::server(500, partURLMissingCode);
    try {
        auto putting = putPart(api, partNumber, found.value(), context->filePath, context->partSize);
        PartResult result = co_await std::move(putting);
        // A first PUT that succeeds ends here; the code after the handler runs only for a refused
        // signature.
        co_return result;
    } catch (const SyncAPIError &e) {
        // An expired or refused signature: one fresh URL, one more PUT, no third attempt.
        const bool refusedSignature = e.is(SyncAPIError::Case::server) && e.code() == storageRejectedCode
            && (e.status() == 401 || e.status() == 403);
        if (!refusedSignature)
            throw;
    }
    // Placed after the handler because C++ does not allow co_await inside a catch block. Errors
    // from here on, a second 403 included, go straight to the caller.
    auto signing = signPart(api, context->uploadId, partNumber);
    const QUrl fresh = co_await std::move(signing);
    auto again = putPart(api, partNumber, fresh, context->filePath, context->partSize);
    PartResult result = co_await std::move(again);
    co_return result;
}

QCoro::Task<PartResult> putPart(const SyncAPI &apiRef, int partNumber, QUrl partURL, QString filePath, qint64 partSize)
{
    const SyncAPI api = apiRef;
    // The range is found once, before the loop, so every attempt sends the same bytes. stat() may
    // block, hence the pool; its FileError is not turned into a SyncAPIError.
    auto measuring = runOnPool(Pool::compute, [filePath, partNumber, partSize] { return partRange(filePath, partNumber, partSize); });
    const auto [offset, bytes] = co_await std::move(measuring);

    HttpRequest request;
    request.method = "PUT";
    request.url = partURL;
    // An empty part has no body at all, as an empty buffer had none.
    if (bytes > 0) {
        request.bodyFile = filePath;
        request.bodyOffset = offset;
        request.bodyLength = bytes;
    }
    request.timeout = Millis(60000);
    request.abortOnCancel = true;
    request.cancel = api.cancellation;

    for (int attempt = 1;; ++attempt) {
        // The exception is carried out of the handler, since the back-off must be awaited and a
        // catch block cannot do that.
        std::exception_ptr transport;
        HttpResponse response;
        try {
            auto sending = sendHttp(request);
            HttpResponse r = co_await std::move(sending);
            response = std::move(r);
        } catch (const TransportError &) {
            transport = std::current_exception();
        } catch (const CancelledError &) {
            // the request was aborted in flight because the task was cancelled
            transport = std::current_exception();
        }
        if (transport) {
            // After cancellation no further attempt is made, and the aborted request ends as
            // unreachable, not as a storage rejection.
            if (attempt < SyncAPI::maxAttempts && !api.cancellation.isCancelled()) {
                auto waiting = api.backoff(attempt);
                co_await std::move(waiting);
                continue;
            }
            throw SyncAPIError::unreachable(transport);
        }
        if (isSuccess(response.status)) {
            // The ETag is what uploadParts() returns for the part, so a success without one counts
            // as a failure and is not retried.
            if (!response.headers.contains("etag"))
                throw SyncAPIError::server(500, etagMissingCode);
            co_return PartResult{partNumber, QString::fromLatin1(response.header("etag")), bytes};
        }
        // On the last attempt a 503 falls through to the throw below and keeps its status. A 401
        // or 403 gets there at once, which is what uploadPart() waits for.
        if (isRetriedStatus(response.status) && attempt < SyncAPI::maxAttempts) {
            auto waiting = api.backoff(attempt);
            co_await std::move(waiting);
            continue;
        }
        throw SyncAPIError::server(response.status, storageRejectedCode);
    }
}

QCoro::Task<void> withStorageRetry(const SyncAPI &apiRef, std::function<QCoro::Task<HttpResponse>()> operation)
{
    const SyncAPI api = apiRef;
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        HttpResponse response;
        try {
            // The operation is called anew for each attempt, so it has to build a fresh request
            // every time.
            auto running = operation();
            HttpResponse r = co_await std::move(running);
            response = std::move(r);
        } catch (...) {
            // Catches every exception, where putPart() lets types other than transport and
            // cancellation errors pass; here even a FileError is retried and ends as unreachable.
            failure = std::current_exception();
        }
        if (failure) {
            if (attempt >= SyncAPI::maxAttempts || api.cancellation.isCancelled())
                throw SyncAPIError::unreachable(failure);
            auto waiting = api.backoff(attempt);
            co_await std::move(waiting);
            continue;
        }
        if (isSuccess(response.status))
            co_return;
        if (isRetriedStatus(response.status) && attempt < SyncAPI::maxAttempts) {
            auto waiting = api.backoff(attempt);
            co_await std::move(waiting);
            continue;
        }
        throw SyncAPIError::server(response.status, storageRejectedCode);
    }
}

QCoro::Task<HttpResponse> putFile(const SyncAPI &apiRef, HttpRequest request, QString filePath,
                                  std::shared_ptr<UploadProgress> progress, qint64 base)
{
    // Makes a single attempt and returns whatever status came back; judging and retrying are left
    // to the caller.
    const SyncAPI api = apiRef;
    request.bodyFile = filePath;
    request.abortOnCancel = true;
    request.cancel = api.cancellation;
    if (progress) {
        // A link per attempt: each attempt counts again from the same base.
        auto link = std::make_shared<UploadProgressLink>(progress, base);
        // The callback owns the link and so keeps the progress object alive. It sets the count
        // instead of adding to it: with a base of 100 and 40 bytes sent the count is 140, and a
        // new attempt falls back towards 100 rather than counting bytes twice.
        request.uploadProgress = [link](qint64 sent, qint64) { link->didSendBodyData(sent); };
    }
    auto sending = sendHttp(request);
    HttpResponse response = co_await std::move(sending);
    response.body.clear();
    co_return response;
}

} // namespace vt
