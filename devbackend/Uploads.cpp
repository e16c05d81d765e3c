/*
 * Takes a file upload from its first request to a stored item. startUpload records an open row and
 * hands out signed URLs, signParts issues more of them, uploadStatus reports what has arrived, and
 * finishUpload checks the bytes and turns them into a blob with an item row. An upload's state
 * moves from open to either committed or aborted; its part rows, part files and running digest are
 * dropped together at that point. Status, signing and finishing all go through openUpload, which
 * also enforces ownership and expiry. The handlers rely on refuse not returning, as the code after
 * it uses what was just checked.
 */
#include "devbackend/DevBackend.h"
#include "devbackend/Params.h"

#include "devbackend/Names.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

#include <cmath>

namespace vt::devbackend {

namespace {

// A missing row counts as not live, so callers can pass a lookup result straight in and
// dereference it once this returns true.
bool isLive(const std::optional<Row> &r)
{
    return r && r->value(QStringLiteral("status")) == QLatin1String("live");
}

QString s(const Row &r, const char *k)
{
    return r.value(QLatin1String(k)).toString();
}

} // namespace

QJsonArray DevBackend::partUrls(const QString &uploadId, const QList<int> &numbers)
{
    QJsonArray parts;
    for (int n : numbers)
        parts.append(QJsonObject{{QStringLiteral("part_number"), n},
                                 {QStringLiteral("url"), signedUrl("PUT", QStringLiteral("storage/v1/upload/%1/%2").arg(uploadId).arg(n))}});
    return parts;
}

// Clears the running digest, the part rows and the part directory, but leaves the uploads row,
// whose state must outlive the bytes. Callers set that state themselves.
void DevBackend::dropUploadParts(const QString &uploadId)
{
    m_partDigests.erase(uploadId);
    m_db.exec(QStringLiteral("DELETE FROM upload_parts WHERE upload_id=?"), {uploadId});
    QDir(partPath(uploadId, QString())).removeRecursively();
}

void DevBackend::sweepUploads()
{
    try {
        const QList<Row> stale = m_db.all(QStringLiteral("SELECT upload_id FROM uploads WHERE state='open' AND expires_at < ?"),
                                          {nowSeconds()});
        for (const Row &r : stale) {
            m_db.exec(QStringLiteral("UPDATE uploads SET state='aborted' WHERE upload_id=?"), {r.value(QStringLiteral("upload_id"))});
            dropUploadParts(s(r, "upload_id"));
        }
    } catch (const DatabaseError &) {
    }
}

// Returns the row if this user may still work with the upload. An unknown id, another user's
// upload, an aborted one and an expired one all give the same empty result, so the caller cannot
// tell them apart.
std::optional<Row> DevBackend::openUpload(Ctx &ctx, const QString &uploadId, bool allowCommitted)
{
    auto row = m_db.one(QStringLiteral("SELECT * FROM uploads WHERE upload_id=? AND organization_id=? AND user_id=?"),
                        {uploadId, ctx.orgId, ctx.user.userId});
    if (!row)
        return std::nullopt;
    const QString state = s(*row, "state");
    // Tested before the expiry, so a committed upload can still be read after its time has run
    // out.
    if (state == QLatin1String("committed"))
        return allowCommitted ? row : std::nullopt;
    if (state != QLatin1String("open"))
        return std::nullopt;
    // Expiry is also applied on access, so an upload past its time is refused even if no sweep has
    // run since.
    if (row->value(QStringLiteral("expires_at")).toLongLong() < nowSeconds()) {
        m_db.exec(QStringLiteral("UPDATE uploads SET state='aborted' WHERE upload_id=?"), {uploadId});
        dropUploadParts(uploadId);
        return std::nullopt;
    }
    return row;
}

// Tries numbered names until one is free among the live children of the parent. For "report.pdf"
// and device "Laptop" it tries "report (conflict copy Laptop).pdf", then "report (conflict copy
// Laptop 2).pdf".
QString DevBackend::conflictCopyName(const QString &orgId, const QVariant &parentId, const QString &name,
                                     const QString &deviceName)
{
    QString device;
    // Control characters and characters that are reserved in file names become dashes, so "A/B"
    // turns into "A-B".
    for (const QChar c : deviceName.trimmed())
        device += (c.unicode() < 0x20 || QStringView(u"/\\:*?\"<>|").contains(c)) ? QLatin1Char('-') : c;
    if (device.isEmpty())
        device = QStringLiteral("another device");
    // A dot in first place does not start an extension: ".profile" is all stem, while "a.tar.gz"
    // splits into "a.tar" and ".gz".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    for (int n = 1;; ++n) {
        // Both values go into one arg call, so a "%2" inside the device name stays as text instead
        // of being replaced.
        const QString suffix = QStringLiteral(" (conflict copy %1%2)").arg(device, n > 1 ? QStringLiteral(" %1").arg(n) : QString());
        // The stem is cut to keep the whole name within 200 UTF-16 units. A 23-unit suffix and
        // ".pdf" leave 173 for the stem. At least one unit is requested even when suffix and
        // extension use up the room.
        QString candidate = stem.left(std::max<qsizetype>(1, 200 - suffix.size() - ext.size())) + suffix + ext;
        // If the name is still not acceptable, stem and device are given up. The number keeps
        // rising with the loop, so the fallback names differ too.
        if (!nameProblem(candidate).isEmpty())
            candidate = QStringLiteral("conflict copy %1").arg(n) + ext;
        if (!liveChildByKey(orgId, parentId, nameKey(candidate)))
            return candidate;
    }
}

// Checks the request, stores the upload and returns where to send the bytes. The name is not
// reserved: other changes can happen while the bytes travel, so finishUpload looks at parent, name
// and version again.
HttpResponse DevBackend::startUpload(Ctx &ctx)
{
    if (ctx.role != QLatin1String("owner") && ctx.role != QLatin1String("admin") && ctx.role != QLatin1String("member"))
        refuse(403, QStringLiteral("read_only"));
    const QJsonValue parent = ctx.params.value(QLatin1String("parent_id"));
    // Stays null when no parent is given, which stands for the top level here and in finishUpload.
    QVariant parentId;
    if (parent.isString()) {
        const auto row = itemRow(ctx.orgId, parent.toString());
        if (!isLive(row) || s(*row, "kind") != QLatin1String("folder"))
            refuse(409, QStringLiteral("parent_missing"));
        parentId = parent.toString();
    } else if (!parent.isUndefined() && !parent.isNull()) {
        refuse(400, QStringLiteral("parent_id_invalid"));
    }
    const QJsonValue nameValue = ctx.params.value(QLatin1String("name"));
    if (!nameValue.isString())
        refuse(400, QStringLiteral("name_empty"));
    const QString name = nameValue.toString();
    if (const QString problem = nameProblem(name); !problem.isEmpty())
        refuse(400, problem);
    const qint64 size = requiredInt(ctx.params, QStringLiteral("size_bytes"));
    if (size < 0)
        refuse(400, QStringLiteral("size_bytes_invalid"));
    QString sha = requiredText(ctx.params, QStringLiteral("content_sha256"));
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!hex64.match(sha).hasMatch())
        refuse(400, QStringLiteral("content_sha256_invalid"));
    // finishUpload compares this with the output of toHex, which is lower case.
    sha = sha.toLower();

    const QJsonValue replacesValue = ctx.params.value(QLatin1String("replaces_item_id"));
    QString replaces;
    QVariant base;
    if (!replacesValue.isUndefined() && !replacesValue.isNull()) {
        if (!replacesValue.isString() || replacesValue.toString().isEmpty())
            refuse(400, QStringLiteral("replaces_item_id_invalid"));
        replaces = replacesValue.toString();
        // Required only for a replacement. finishUpload compares it with the item's content
        // version to notice that someone else changed the file in between.
        base = requiredInt(ctx.params, QStringLiteral("base_version"));
        const auto item = itemRow(ctx.orgId, replaces);
        if (!isLive(item) || s(*item, "kind") != QLatin1String("file"))
            refuse(404, QStringLiteral("not_found"));
        // Members may replace only files they created; owners and admins may replace any live file
        // that passes the tier check below.
        if (ctx.role == QLatin1String("member") && s(*item, "created_by") != ctx.user.userId)
            refuse(403, QStringLiteral("not_allowed"));
        const QString tier = s(*item, "tier");
        if (tier == QLatin1String("frozen") || tier == QLatin1String("restoring"))
            refuse(409, tier);
    }
    // A replacement may keep its own name, so a clash with the very item being replaced is let
    // through.
    if (const auto clash = liveChildByKey(ctx.orgId, parentId, nameKey(name)); clash && s(*clash, "id") != replaces)
        refuseWithCurrent(409, QStringLiteral("name_conflict"), itemJson(*clash, ctx));
    if (ctx.org.value(QStringLiteral("billing_status")).toString() != QLatin1String("active"))
        refuse(402, QStringLiteral("uploads_paused"));

    const bool single = size <= m_config.singleThresholdBytes;
    // An empty file still gets a part size of 1 and one part, so the later checks have a part to
    // look for.
    const qint64 partSize = single ? std::max<qint64>(size, 1) : m_config.partSizeBytes;
    // Rounds up: 20 bytes in parts of 8 give (20 + 7) / 8 = 3 parts.
    const int partCount = single ? 1 : int((size + partSize - 1) / partSize);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_db.exec(QStringLiteral("INSERT INTO uploads (upload_id, organization_id, user_id, device_id, device_name, parent_id, name,"
                             " size, sha256, replaces_item_id, base_version, mode, part_size, part_count, state, expires_at,"
                             " created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,'open',?,?)"),
              {id, ctx.orgId, ctx.user.userId, ctx.deviceId, ctx.params.value(QLatin1String("device_name")).toString(),
               parentId, name, size, sha, replaces.isEmpty() ? QVariant() : QVariant(replaces), base,
               single ? QStringLiteral("single") : QStringLiteral("multipart"), partSize, partCount,
               nowSeconds() + m_config.uploadExpirySeconds, nowText()});
    QJsonObject reply{{QStringLiteral("upload_id"), id},
                      {QStringLiteral("mode"), single ? QStringLiteral("single") : QStringLiteral("multipart")},
                      {QStringLiteral("part_size_bytes"), partSize},
                      {QStringLiteral("part_count"), partCount}};
    if (single) {
        reply.insert(QStringLiteral("put_url"), signedUrl("PUT", QStringLiteral("storage/v1/upload/%1/whole").arg(id)));
    } else {
        // Only the first presignParts URLs are included, which bounds the reply for large files;
        // the client asks signParts for the others.
        QList<int> numbers;
        for (int n = 1; n <= std::min(partCount, m_config.presignParts); ++n)
            numbers.append(n);
        reply.insert(QStringLiteral("parts"), partUrls(id, numbers));
    }
    return HttpResponse::json(200, reply);
}

// Lets a client resume by telling it which parts are stored. Committed uploads are accepted too,
// so a client that lost the answer to its finish request can learn that it succeeded.
HttpResponse DevBackend::uploadStatus(Ctx &ctx)
{
    const auto up = openUpload(ctx, requiredText(ctx.params, QStringLiteral("upload_id")), true);
    if (!up)
        refuse(404, QStringLiteral("upload_not_open"));
    const bool committed = s(*up, "state") == QLatin1String("committed");
    const int count = up->value(QStringLiteral("part_count")).toInt();
    const qint64 partSize = up->value(QStringLiteral("part_size")).toLongLong();
    const qint64 size = up->value(QStringLiteral("size")).toLongLong();
    QJsonArray parts;
    int complete = 0;
    for (const Row &p : m_db.all(QStringLiteral("SELECT * FROM upload_parts WHERE upload_id=? ORDER BY part_number"),
                                 {s(*up, "upload_id")})) {
        const int n = p.value(QStringLiteral("part_number")).toInt();
        // Every part but the last must be full size and the last holds the remainder: for 20 bytes
        // in 3 parts of 8 that is 20 - 2 * 8 = 4. A stored part of another size is listed but not
        // counted as complete.
        const qint64 want = n < count ? partSize : size - qint64(count - 1) * partSize;
        if (p.value(QStringLiteral("size")).toLongLong() == want)
            ++complete;
        parts.append(QJsonObject{{QStringLiteral("part_number"), n}, {QStringLiteral("etag"), s(p, "etag")}});
    }
    // Committing drops the part rows, so complete is then 0 and the committed flag has to vouch
    // for the bytes.
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("committed"), committed},
                                               {QStringLiteral("bytes_complete"), committed || complete == count},
                                               {QStringLiteral("part_size_bytes"), partSize},
                                               {QStringLiteral("part_count"), count},
                                               {QStringLiteral("parts"), parts}});
}

// Signs URLs for chosen parts of an open multipart upload. Numbers signed before may be asked for
// again, for instance to resend a part.
HttpResponse DevBackend::signParts(Ctx &ctx)
{
    const QString uploadId = requiredText(ctx.params, QStringLiteral("upload_id"));
    const QJsonValue numbers = ctx.params.value(QLatin1String("part_numbers"));
    if (numbers.isUndefined() || numbers.isNull())
        refuse(400, QStringLiteral("part_numbers_required"));
    const auto up = openUpload(ctx, uploadId, false);
    if (!up)
        refuse(404, QStringLiteral("upload_not_open"));
    const int count = up->value(QStringLiteral("part_count")).toInt();
    if (!numbers.isArray() || numbers.toArray().size() > 500 || s(*up, "mode") != QLatin1String("multipart"))
        refuse(400, QStringLiteral("part_numbers_invalid"));
    QList<int> list;
    for (const QJsonValue &v : numbers.toArray()) {
        // The range is tested on the double, so the conversion to int below sees only whole
        // numbers from 1 to count.
        if (!isInteger(v) || v.toDouble() < 1 || v.toDouble() > count)
            refuse(400, QStringLiteral("part_numbers_invalid"));
        list.append(int(v.toDouble()));
    }
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("parts"), partUrls(uploadId, list)}});
}

// Answers with an empty success whether or not there was anything to abort, so a client can repeat
// the call. A missing, unknown or foreign id changes nothing.
HttpResponse DevBackend::abortUpload(Ctx &ctx)
{
    const QJsonValue id = ctx.params.value(QLatin1String("upload_id"));
    if (id.isString()) {
        const auto up = m_db.one(QStringLiteral("SELECT * FROM uploads WHERE upload_id=? AND organization_id=? AND user_id=?"),
                                 {id.toString(), ctx.orgId, ctx.user.userId});
        // A committed upload is left alone, because its row holds the stored answer that
        // finishUpload gives to retries.
        if (up && s(*up, "state") == QLatin1String("open")) {
            m_db.exec(QStringLiteral("UPDATE uploads SET state='aborted' WHERE upload_id=?"), {id.toString()});
            dropUploadParts(id.toString());
        }
    }
    return HttpResponse::json(200, QJsonObject());
}

// Works in a fixed order: compare the part records, verify the digest, move the data file to its
// blob path, then change the items in one transaction. Nothing is moved until the bytes have been
// verified, and a failure in the transaction moves the file back.
HttpResponse DevBackend::finishUpload(Ctx &ctx)
{
    const QString uploadId = requiredText(ctx.params, QStringLiteral("upload_id"));
    const auto up = openUpload(ctx, uploadId, true);
    if (!up)
        refuse(404, QStringLiteral("upload_not_open"));
    // A retry after a lost answer, or a resume of a committed upload, gets the same result.
    if (s(*up, "state") == QLatin1String("committed"))
        return HttpResponse::json(200, QJsonDocument::fromJson(up->value(QStringLiteral("result_json")).toByteArray()).object());

    const int count = up->value(QStringLiteral("part_count")).toInt();
    const qint64 partSize = up->value(QStringLiteral("part_size")).toLongLong();
    const qint64 size = up->value(QStringLiteral("size")).toLongLong();
    QHash<int, Row> stored;
    for (const Row &p : m_db.all(QStringLiteral("SELECT * FROM upload_parts WHERE upload_id=?"), {uploadId}))
        stored.insert(p.value(QStringLiteral("part_number")).toInt(), p);
    // The client's part list is optional. When given, each entry must match a stored etag, but it
    // need not name every part; the loop after it checks completeness against the stored rows.
    const QJsonValue given = ctx.params.value(QLatin1String("parts"));
    if (!given.isUndefined() && !given.isNull()) {
        if (!given.isArray())
            refuse(400, QStringLiteral("parts_invalid"));
        for (const QJsonValue &v : given.toArray()) {
            const QJsonObject o = v.toObject();
            const int n = int(o.value(QLatin1String("part_number")).toDouble());
            if (!isInteger(o.value(QLatin1String("part_number"))) || !o.value(QLatin1String("etag")).isString())
                refuse(400, QStringLiteral("parts_invalid"));
            if (!stored.contains(n) || s(stored[n], "etag") != o.value(QLatin1String("etag")).toString())
                refuse(400, QStringLiteral("parts_incomplete"));
        }
    }
    for (int n = 1; n <= count; ++n) {
        if (!stored.contains(n))
            refuse(400, QStringLiteral("parts_incomplete"));
    }
    qint64 total = 0;
    // Parts before the last must be exactly partSize, and the total then fixes the last one: 8 + 8
    // + 4 passes for 20 bytes, 8 + 7 + 5 does not.
    for (int n = 1; n <= count; ++n) {
        const qint64 got = stored[n].value(QStringLiteral("size")).toLongLong();
        if (n < count && got != partSize)
            refuse(400, QStringLiteral("size_mismatch"));
        total += got;
    }
    if (total != size)
        refuse(400, QStringLiteral("size_mismatch"));

    // The parts already sit in place in one file: check its digest, then it becomes the blob.
    if (digestParts(uploadId, partSize, 0, QByteArray()) != count
        || QString::fromLatin1(m_partDigests[uploadId].hash->result().toHex()) != s(*up, "sha256"))
        refuse(400, QStringLiteral("bytes_missing"));
    const QString blobKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QFile data(uploadDataPath(uploadId));
        // The move happens before the transaction, so no committed item row can name a blob that
        // is not yet in place.
        if (!data.resize(size) || !data.rename(blobPath(blobKey)))
            refuse(503, QStringLiteral("upload_failed"));
    }

    try {
        // The item change and the upload's committed state belong to one transaction, so neither
        // can be stored without the other.
        Database::Transaction tx(m_db);
        const QString now = nowText();
        QVariant parentId = up->value(QStringLiteral("parent_id"));
        const QString name = s(*up, "name");
        const QString replaces = s(*up, "replaces_item_id");
        auto insertFile = [&](const QVariant &parent, const QString &fileName) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            m_db.exec(QStringLiteral("INSERT INTO items (id, organization_id, parent_id, kind, name, name_key, version,"
                                     " content_version, size_bytes, content_sha256, tier, status, created_at, updated_at,"
                                     " created_by, blob_key, change_seq, changed_by_device)"
                                     " VALUES (?,?,?,'file',?,?,1,1,?,?,'ready','live',?,?,?,?,?,?)"),
                      {id, ctx.orgId, parent, fileName, nameKey(fileName), size, s(*up, "sha256"), now, now,
                       ctx.user.userId, blobKey, nextSeq(ctx.orgId), ctx.deviceId.isEmpty() ? QVariant() : QVariant(ctx.deviceId)});
            return id;
        };
        auto parentLive = [&](const QVariant &p) {
            if (p.isNull())
                return true;
            const auto row = itemRow(ctx.orgId, p.toString());
            return isLive(row) && s(*row, "kind") == QLatin1String("folder");
        };
        const QString deviceName = s(*up, "device_name");
        QJsonObject result;
        if (replaces.isEmpty()) {
            if (!parentLive(parentId))
                refuse(409, QStringLiteral("parent_missing"));
            const auto clash = liveChildByKey(ctx.orgId, parentId, nameKey(name));
            // A clash with something other than a file is refused; only a clash with a file leads
            // to a conflict copy.
            if (clash && s(*clash, "kind") != QLatin1String("file"))
                refuseWithCurrent(409, QStringLiteral("name_conflict"), itemJson(*clash, ctx));
            if (clash) {
                // Someone made this name meanwhile: their file stays, these bytes become a copy.
                const QString id = insertFile(parentId, conflictCopyName(ctx.orgId, parentId, name, deviceName));
                // The item is read back after the insert, so the reply shows the row as stored.
                result = {{QStringLiteral("item"), itemJson(*itemRow(ctx.orgId, id), ctx)},
                          {QStringLiteral("conflict"), true},
                          {QStringLiteral("current"), itemJson(*clash, ctx)}};
            } else {
                const QString id = insertFile(parentId, name);
                result = {{QStringLiteral("item"), itemJson(*itemRow(ctx.orgId, id), ctx)}, {QStringLiteral("conflict"), false}};
            }
        } else {
            const auto item = itemRow(ctx.orgId, replaces);
            if (!isLive(item))
                refuse(404, QStringLiteral("not_found"));
            const QVariant cv = item->value(QStringLiteral("content_version"));
            // Rows without a content version fall back to the item version: with NULL and version
            // 4, an edit based on 4 still counts as current.
            const qint64 contentVersion = cv.isNull() ? item->value(QStringLiteral("version")).toLongLong() : cv.toLongLong();
            if (up->value(QStringLiteral("base_version")).toLongLong() != contentVersion) {
                // The contents changed since this edit began: keep both, the edit as a copy.
                const QVariant where = parentLive(parentId) ? parentId : item->value(QStringLiteral("parent_id"));
                const QString id = insertFile(where, conflictCopyName(ctx.orgId, where, name, deviceName));
                result = {{QStringLiteral("item"), itemJson(*itemRow(ctx.orgId, id), ctx)},
                          {QStringLiteral("conflict"), true},
                          {QStringLiteral("current"), itemJson(*item, ctx)}};
            } else {
                QVariant newParent = item->value(QStringLiteral("parent_id"));
                QString newName = s(*item, "name");
                const auto clash = liveChildByKey(ctx.orgId, parentId, nameKey(name));
                // Folder and name follow the upload only if that folder is live and the name is
                // free or already the item's own. Otherwise the new contents still go in, under
                // the item's present name and place.
                if (parentLive(parentId) && (!clash || s(*clash, "id") == replaces)) {
                    newParent = parentId;
                    newName = name;
                }
                // Both expressions read the old row, so version 4 with content version 2 becomes 5
                // and 5. Later edits have to name 5 as their base version.
                m_db.exec(QStringLiteral("UPDATE items SET version=version+1, content_version=version+1, size_bytes=?,"
                                         " content_sha256=?, blob_key=?, tier='ready', restore_due=NULL, name=?, name_key=?,"
                                         " parent_id=?, updated_at=?, change_seq=?, changed_by_device=? WHERE id=?"),
                          {size, s(*up, "sha256"), blobKey, newName, nameKey(newName), newParent, now, nextSeq(ctx.orgId),
                           ctx.deviceId.isEmpty() ? QVariant() : QVariant(ctx.deviceId), replaces});
                result = {{QStringLiteral("item"), itemJson(*itemRow(ctx.orgId, replaces), ctx)}, {QStringLiteral("conflict"), false}};
            }
        }
        // The answer is saved with the state change, so a retry can be given the same result
        // without touching the items again.
        m_db.exec(QStringLiteral("UPDATE uploads SET state='committed', result_json=? WHERE upload_id=?"),
                  {QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact)), uploadId});
        tx.commit();
        // The parts go only after the commit; from then on a retry is answered from result_json
        // and no longer needs them.
        dropUploadParts(uploadId);
        changed(ctx.orgId, ctx.deviceId);
        return HttpResponse::json(200, result);
    } catch (...) {
        // Refusals raised inside the transaction land here as well. After a name_conflict, for
        // example, the row is still open and its data is back in place, so the client can call
        // finish again.
        QFile::rename(blobPath(blobKey), uploadDataPath(uploadId)); // the upload stays as it was
        throw;
    }
}

} // namespace vt::devbackend
