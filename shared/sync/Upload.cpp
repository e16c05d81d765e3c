/*
 * Uploads one local file in steps that share a single UploadState, owned by the frame of upload().
 * That function measures and hashes the file, derives the key of the pending record, and then
 * either resumes the recorded upload or starts a new one. A new upload goes out as one PUT or in
 * parts, as the server's reply says; a resumed one sends only the parts the server does not list,
 * or none if the bytes are complete. Each path ends in finish_upload and then drops the pending
 * record. On failure the steps report, abort where due and rethrow the original error.
 */
#include "sync/Upload.h"

#include "sync/FileError.h"
#include "sync/JsonRead.h"
#include "sync/PendingUpload.h"
#include "sync/Sha256.h"
#include "sync/StorageTransfer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include <sys/stat.h>

// Coroutine calls are made into a named task first and awaited after (see SyncAPI.cpp). Helpers
// take the call's state by reference: each is awaited at once by the frame that owns it.

namespace vt {

namespace {

constexpr qint64 int64Min = std::numeric_limits<qint64>::min();

SyncAPIError badResponse() { return SyncAPIError::server(500, QStringLiteral("bad_response")); }

// Filled in stages: upload() sets the file, hash and key, then resume() or freshStart() sets the
// server's upload id and part numbers. The etags map holds the parts already stored, and urls
// those that can be sent without another signing call.
struct UploadState {
    explicit UploadState(SyncAPI a) : api(std::move(a)) {}

    SyncAPI api;
    QString filePath;
    qint64 size = 0;
    QString sha256;
    QString key;
    std::optional<QString> parentId;
    QString name;
    std::optional<QString> replacesId;
    qint64 baseVersion = 0;
    std::shared_ptr<UploadProgress> progress;

    QString uploadId;
    qint64 partSize = defaultPartSize;
    qint64 partCount = 0;
    QMap<int, QString> etags;
    QMap<int, QUrl> urls;
};

// The most parts a file of `size` can have at `partSize` (at least one, for the empty file).
// A server count above it would only make empty parts, or a loop without end.
qint64 maxPartCount(qint64 size, qint64 partSize)
{
    // Rounds up by looking at the remainder: 40 MiB in 16 MiB parts is 2 full parts and a rest, so
    // 3. Adding partSize - 1 before dividing could overflow, as the part size can come from the
    // server. partSize must not be zero.
    const qint64 parts = size / partSize + (size % partSize != 0 ? 1 : 0);
    return std::max<qint64>(parts, 1);
}

// Byte length of part n; n is at most maxPartCount, so the offset cannot overflow.
qint64 partLength(qint64 size, qint64 partSize, int n)
{
    // Parts are numbered from 1. For 40 MiB in 16 MiB parts, part 3 starts at 32 MiB and has the
    // remaining 8 MiB; part 1 of an empty file has length 0.
    const qint64 start = qint64(n - 1) * partSize;
    return std::min(std::max<qint64>(size - start, 0), partSize);
}

// A missing id is sent as an explicit JSON null, so the key is still present in the request.
QJsonValue idOrNull(const std::optional<QString> &id) { return id ? QJsonValue(*id) : QJsonValue(QJsonValue::Null); }

bool isServerStorageFailure(const std::exception_ptr &error)
{
    // An exception_ptr can only be inspected by rethrowing it, so error must not be null.
    // Exceptions of other types end in the empty handler and count as no storage failure.
    try {
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        return e.is(SyncAPIError::Case::server) && isStorageCode(e.code());
    } catch (...) {
    }
    return false;
}

// Storage codes never passed through the request core, so they are recorded here.
QCoro::Task<void> applyReportRule(const SyncAPI &api, std::exception_ptr error)
{
    if (!isServerStorageFailure(error))
        co_return;
    auto reporting = api.reportFailure(error, QStringLiteral("upload_bytes"));
    co_await std::move(reporting);
}

// Its outcome is of no interest; the request core has recorded a failure.
QCoro::Task<void> abortUpload(const SyncAPI &api, QString uploadId)
{
    // Errors stop here so that the callers can go on to remove the pending record and rethrow the
    // failure that led to the abort.
    try {
        const QJsonObject params{{QStringLiteral("upload_id"), uploadId}};
        auto calling = api.call(QStringLiteral("abort_upload"), params, SyncAPI::syncFunctionURL());
        co_await std::move(calling);
    } catch (...) {
    }
}

QCoro::Task<WriteResult> finishUpload(const SyncAPI &api, QString uploadId, std::optional<QJsonArray> parts)
{
    // Without a part list the key is left out altogether, which is how a single upload and an
    // upload with complete bytes finish. Only transferMissingParts passes a list.
    QJsonObject body{{QStringLiteral("upload_id"), uploadId}};
    if (parts)
        body.insert(QStringLiteral("parts"), *parts);
    auto writing = api.write(QStringLiteral("finish_upload"), body);
    WriteResult result = co_await std::move(writing);
    co_return result;
}

// After a failed signing, part transfer or finish of a multipart or resumed upload: the server
// upload is aborted and the record dropped only when retrying could not help.
QCoro::Task<void> multipartFailure(UploadState &s, std::exception_ptr failure)
{
    auto reporting = applyReportRule(s.api, failure);
    co_await std::move(reporting);
    // When the failure does not call for an abort, both the server upload and the local record
    // stay, and the next upload() with the same key finds the record and resumes.
    if (shouldAbortUpload(failure)) {
        auto aborting = abortUpload(s.api, s.uploadId);
        co_await std::move(aborting);
        removePendingUpload(s.key);
    }
}

// From the missing parts on: sign what lacks a URL, send what the storage lacks, finish.
QCoro::Task<WriteResult> transferMissingParts(UploadState &s)
{
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block, and the clean-up has to await.
    std::exception_ptr failure;
    try {
        // A part count of zero or less still means one part. The cast cannot lose anything: both
        // callers refuse counts above INT_MAX before coming here.
        const int last = int(std::max<qint64>(s.partCount, 1));
        QList<int> missing;
        for (int n = 1; n <= last; ++n)
            if (!s.etags.contains(n))
                missing.append(n);
        // With 4 parts, etags for 1 and 2 and a URL for 3, parts 3 and 4 are missing and only 4 is
        // signed.
        QList<int> toSign;
        for (int n : missing)
            if (!s.urls.contains(n))
                toSign.append(n);
        if (!toSign.isEmpty()) {
            auto signing = signPartBatches(s.api, s.uploadId, toSign);
            const QMap<int, QUrl> signedURLs = co_await std::move(signing);
            for (auto it = signedURLs.cbegin(); it != signedURLs.cend(); ++it)
                s.urls.insert(it.key(), it.value());
        }

        // The part operations share this one context, which holds copies of the values and not
        // references into s.
        auto context = std::make_shared<PartContext>();
        context->urls = s.urls;
        context->filePath = s.filePath;
        context->partSize = s.partSize;
        context->uploadId = s.uploadId;
        const SyncAPI api = s.api;
        PartOperation operation = [api, context](int partNumber, CancellationToken token) {
            // Each part gets its own copy of the API object, so setting its cancellation token
            // does not touch the one other parts use.
            SyncAPI partAPI = api;
            partAPI.cancellation = token;
            return uploadPart(partAPI, context, partNumber);
        };
        auto sending = uploadParts(s.api, missing, s.progress, operation);
        const QMap<int, QString> sent = co_await std::move(sending);
        // The new etags join those the server reported on a resume, since finish_upload needs the
        // list of all parts and not just the ones sent now.
        for (auto it = sent.cbegin(); it != sent.cend(); ++it)
            s.etags.insert(it.key(), it.value());

        QJsonArray parts; // QMap keeps the part numbers ascending
        for (auto it = s.etags.cbegin(); it != s.etags.cend(); ++it)
            parts.append(QJsonObject{{QStringLiteral("part_number"), it.key()}, {QStringLiteral("etag"), it.value()}});
        auto finishing = finishUpload(s.api, s.uploadId, parts);
        WriteResult result = co_await std::move(finishing);
        // Dropped only after the finish succeeded. If finishing fails, multipartFailure decides
        // whether the record is kept for another try.
        removePendingUpload(s.key);
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    auto handling = multipartFailure(s, failure);
    co_await std::move(handling);
    std::rethrow_exception(failure);
}

// Resumes the upload of `record`; none when the server no longer knows it and a fresh start
// is due.
QCoro::Task<std::optional<WriteResult>> resume(UploadState &s, PendingUpload record)
{
    QJsonObject reply;
    bool startOver = false;
    try {
        const QJsonObject params{{QStringLiteral("upload_id"), record.uploadId}};
        auto calling = s.api.call(QStringLiteral("upload_status"), params, SyncAPI::syncFunctionURL());
        QJsonObject r = co_await std::move(calling);
        reply = std::move(r);
    } catch (const SyncAPIError &e) {
        // Any server answer from 400 to 499 counts as an upload that cannot be continued. Other
        // errors, such as a 5xx, are passed on with the record untouched, so a later call can
        // still resume.
        if (!(e.is(SyncAPIError::Case::server) && e.status() >= 400 && e.status() <= 499))
            throw;
        // The flag takes the decision out of the handler, where the abort could not be awaited.
        startOver = true;
    }
    if (startOver) {
        auto aborting = abortUpload(s.api, record.uploadId);
        co_await std::move(aborting);
        removePendingUpload(s.key);
        co_return std::nullopt;
    }

    const bool complete = jsonBool(reply.value(QLatin1String("committed"))).value_or(false)
        || jsonBool(reply.value(QLatin1String("bytes_complete"))).value_or(false);
    // A part size that is not positive counts as absent.
    const auto statedPartSize = jsonInteger(reply.value(QLatin1String("part_size_bytes")), 1);
    const qint64 partSize = statedPartSize.value_or(record.partSize);
    // An absent or unreadable count becomes 0, which is later treated as one part.
    const qint64 partCount = jsonInteger(reply.value(QLatin1String("part_count")), int64Min).value_or(0);
    // Checked before the numbers size the loops below: 40 MiB at 16 MiB allows 3 parts, so a
    // stated count of 4 is refused.
    if (partCount > maxPartCount(s.size, partSize) || partCount > INT_MAX)
        throw badResponse();

    s.uploadId = record.uploadId;
    s.partSize = partSize;
    s.partCount = partCount;
    const int last = int(std::max<qint64>(partCount, 1));
    const QJsonArray parts = reply.value(QLatin1String("parts")).toArray();
    for (const QJsonValue &value : parts) {
        const auto entry = jsonObject(value);
        if (!entry)
            continue;
        // Numbers outside the upload's parts are skipped like any other unusable entry.
        const auto n = jsonInteger(entry->value(QLatin1String("part_number")), 1, last);
        const auto etag = jsonText(entry->value(QLatin1String("etag")));
        // A part without a usable etag stays out of the map, so it counts as missing and is sent
        // again.
        if (!n || !etag)
            continue;
        s.etags.insert(int(*n), *etag);
        // Parts stored by an earlier attempt count towards the transfer half at once, on top of
        // the units already counted for hashing.
        if (s.progress)
            s.progress->addCompletedUnitCount(partLength(s.size, partSize, int(*n)));
    }

    // Either flag means there are no bytes left to send, so only the finish is repeated, without a
    // part list.
    if (complete) {
        std::exception_ptr failure;
        try {
            auto finishing = finishUpload(s.api, s.uploadId, std::nullopt);
            WriteResult result = co_await std::move(finishing);
            removePendingUpload(s.key);
            co_return result;
        } catch (...) {
            failure = std::current_exception();
        }
        auto handling = multipartFailure(s, failure);
        co_await std::move(handling);
        std::rethrow_exception(failure);
    }

    // A resume uses no URLs from the status reply; with the map empty, each missing part is signed
    // anew.
    s.urls.clear();
    auto transferring = transferMissingParts(s);
    WriteResult result = co_await std::move(transferring);
    co_return result;
}

QCoro::Task<WriteResult> singleTransfer(UploadState &s, QJsonObject reply)
{
    std::exception_ptr failure;
    try {
        const auto text = jsonText(reply.value(QLatin1String("put_url")));
        const auto url = text ? usableSignedURL(*text) : std::nullopt;
        // A missing or unusable URL throws inside the try block, so the upload just started on the
        // server is aborted as for any other failure here.
        if (!url)
            throw badResponse();
        HttpRequest request;
        request.method = "PUT";
        request.url = *url;
        request.timeout = Millis(60000);
        // Read once before the first attempt, so a retry reports from the same starting count and
        // not from where the failed attempt left off.
        const qint64 base = s.progress ? s.progress->completedUnitCount() : 0;
        const SyncAPI api = s.api;
        const QString path = s.filePath;
        const auto progress = s.progress;
        auto sending = withStorageRetry(s.api, [api, request, path, progress, base] {
            return putFile(api, request, path, progress, base);
        });
        co_await std::move(sending);
        // The finish has to wait for the PUT to succeed, retries included, since it closes the
        // upload on the server.
        auto finishing = finishUpload(s.api, s.uploadId, std::nullopt);
        WriteResult result = co_await std::move(finishing);
        removePendingUpload(s.key);
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    // A single upload never resumes: its server side is always given up.
    auto reporting = applyReportRule(s.api, failure);
    co_await std::move(reporting);
    auto aborting = abortUpload(s.api, s.uploadId);
    co_await std::move(aborting);
    removePendingUpload(s.key);
    std::rethrow_exception(failure);
}

QCoro::Task<WriteResult> multipartTransfer(UploadState &s, QJsonObject reply)
{
    // The server's numbers size reads and loops: a part size that is not positive, or more parts
    // than the file can fill, is a malformed reply.
    const auto statedPartSize = jsonInteger(reply.value(QLatin1String("part_size_bytes")), int64Min);
    // A size stated as 0 is refused here, whereas resume() falls back to the recorded size. An
    // absent size passes and becomes defaultPartSize.
    if (statedPartSize && *statedPartSize <= 0)
        throw badResponse();
    s.partSize = statedPartSize.value_or(defaultPartSize);
    s.partCount = jsonInteger(reply.value(QLatin1String("part_count")), int64Min).value_or(0);
    if (s.partCount > maxPartCount(s.size, s.partSize) || s.partCount > INT_MAX)
        throw badResponse();
    // The start reply may already carry signed URLs. A part whose entry is absent or unusable is
    // signed later by transferMissingParts.
    const QJsonArray parts = reply.value(QLatin1String("parts")).toArray();
    for (const QJsonValue &value : parts)
        if (const auto entry = signedPartEntry(value))
            s.urls.insert(entry->first, entry->second);

    PendingUpload record;
    record.organizationId = s.api.organizationId;
    record.uploadId = s.uploadId;
    record.filePath = s.filePath;
    record.size = s.size;
    record.sha256 = s.sha256;
    record.partSize = s.partSize;
    record.parentId = s.parentId;
    record.name = s.name;
    record.replacesId = s.replacesId;
    // The version has a meaning only together with the item it replaces, so it is recorded under
    // the same condition as it is sent.
    if (s.replacesId)
        record.baseVersion = s.baseVersion;
    // Saved after the reply's numbers passed the checks and before the first part is sent, so an
    // upload interrupted during the transfer can be resumed.
    savePendingUpload(s.key, record);

    auto transferring = transferMissingParts(s);
    WriteResult result = co_await std::move(transferring);
    co_return result;
}

QCoro::Task<WriteResult> freshStart(UploadState &s)
{
    QJsonObject params{{QStringLiteral("parent_id"), idOrNull(s.parentId)},
                       {QStringLiteral("name"), s.name},
                       {QStringLiteral("size_bytes"), s.size},
                       {QStringLiteral("content_sha256"), s.sha256},
                       {QStringLiteral("device_name"), s.api.deviceName}};
    if (s.replacesId) {
        params.insert(QStringLiteral("replaces_item_id"), *s.replacesId);
        params.insert(QStringLiteral("base_version"), s.baseVersion);
    }
    auto starting = s.api.call(QStringLiteral("start_upload"), params, SyncAPI::syncFunctionURL());
    const QJsonObject reply = co_await std::move(starting);
    const auto uploadId = jsonText(reply.value(QLatin1String("upload_id")));
    if (!uploadId)
        throw badResponse();
    // Has to be set before either path runs, because signing, finishing and aborting all name the
    // upload by it.
    s.uploadId = *uploadId;
    // Any other mode, or none at all, takes the multipart path.
    if (jsonText(reply.value(QLatin1String("mode"))) == QStringLiteral("single")) {
        auto single = singleTransfer(s, reply);
        WriteResult result = co_await std::move(single);
        co_return result;
    }
    auto multipart = multipartTransfer(s, reply);
    WriteResult result = co_await std::move(multipart);
    co_return result;
}

} // namespace

QCoro::Task<WriteResult> upload(const SyncAPI &apiRef, QUrl fileURL, std::optional<QString> parentId, QString name,
                                std::optional<QString> replacesId, qint64 baseVersion,
                                std::shared_ptr<UploadProgress> progress)
{
    // Copies the API object before the first suspension; nothing after this line reads the
    // caller's reference.
    UploadState s(apiRef);
    s.filePath = fileURL.toLocalFile();
    s.parentId = std::move(parentId);
    s.name = std::move(name);
    s.replacesId = std::move(replacesId);
    s.baseVersion = baseVersion;
    s.progress = std::move(progress);

    struct stat st {};
    if (::stat(QFile::encodeName(s.filePath).constData(), &st) != 0) {
        // Saved first, because the calls that build the message may change errno.
        const int e = errno;
        throw FileError(s.filePath, e, QStringLiteral("cannot read the attributes of %1: %2")
                                           .arg(s.filePath, QString::fromLocal8Bit(std::strerror(e))));
    }
    s.size = qint64(st.st_size);
    if (s.progress) {
        // The hash accounts for one half and the transfer for the other. An empty file gets a
        // total of 2, so the total is never zero.
        s.progress->setTotalUnitCount(2 * std::max<qint64>(s.size, 1));
        s.progress->setCompletedUnitCount(0);
    }

    auto hashing = sha256Hex(fileURL, s.progress);
    QString hash = co_await std::move(hashing);
    s.sha256 = std::move(hash);
    // The key includes the content hash, so hashing must be done before the lookup, and a file
    // edited since the last attempt does not pick up the old upload.
    s.key = pendingUploadKey(s.api.organizationId, s.sha256, s.size, s.parentId, s.name, s.replacesId);

    if (const auto record = loadPendingUpload(s.key)) {
        auto resuming = resume(s, *record);
        std::optional<WriteResult> resumed = co_await std::move(resuming);
        // An empty result means the old upload was given up and its record removed, so a fresh
        // start follows. An error from resume() ends the call instead.
        if (resumed)
            co_return std::move(*resumed);
    }
    auto starting = freshStart(s);
    WriteResult result = co_await std::move(starting);
    co_return result;
}

} // namespace vt
