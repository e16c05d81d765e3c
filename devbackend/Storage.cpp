/*
 * Serves uploads and downloads through signed URLs, where the HMAC in the query is the only
 * credential looked at. signedUrl makes the links, and signatureOk rebuilds the same text from the
 * request before a byte is read or written. Uploaded parts land at their final offsets in one data
 * file per upload and are recorded in upload_parts. A running SHA-256 in m_partDigests follows the
 * unbroken run of parts from the front, so the bytes need not all be read again at the end. That
 * state lives in memory and can be rebuilt from the table and the data file.
 */
#include "devbackend/DevBackend.h"

#include "devbackend/Jwt.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QUuid>

namespace vt::devbackend {

namespace {

// The text that is signed, for instance "GET\n/storage/v1/object/k\n1700". Paths are passed
// without a leading slash, which is added here. The method is included so that a download link
// does not work for an upload.
QByteArray signatureInput(const QByteArray &method, const QString &path, qint64 exp)
{
    return method + "\n/" + path.toUtf8() + '\n' + QByteArray::number(exp);
}

// The length test is needed because QUuid also parses the form with braces, which has 38
// characters. What passes holds hex digits and hyphens, so it has no slash or dot when it is
// joined to a directory.
bool isUuid(const QString &s)
{
    return !QUuid::fromString(s).isNull() && s.size() == 36;
}

} // namespace

// Joins without checking the key, so a key taken from a request has to pass isUuid before the path
// is opened, as in storageGet.
QString DevBackend::blobPath(const QString &blobKey) const
{
    return m_config.dataDir + QStringLiteral("/blobs/") + blobKey;
}

// An empty part name gives the directory of the upload itself, which is what storagePut creates.
QString DevBackend::partPath(const QString &uploadId, const QString &part) const
{
    const QString dir = m_config.dataDir + QStringLiteral("/parts/") + uploadId;
    return part.isEmpty() ? dir : dir + QLatin1Char('/') + part;
}

// The path is appended straight to the base URL and must be the text the request later shows as
// request.path, or the signatures differ. The expiry is an absolute time in seconds.
QString DevBackend::signedUrl(const QByteArray &method, const QString &path)
{
    const qint64 exp = nowSeconds() + m_config.signedUrlSeconds;
    const QByteArray sig = hmacSha256(m_urlSecret, signatureInput(method, path, exp)).toHex();
    // arg() applies to the query literal alone, so percent signs in the base URL or path are not
    // taken for placeholders.
    return apiBaseUrl().toString() + path + QStringLiteral("?exp=%1&sig=%2").arg(exp).arg(QString::fromLatin1(sig));
}

// Fills refusal only when it returns false. The signature is compared before the expiry, so
// url_expired is told only to the holder of a link that was really signed here.
bool DevBackend::signatureOk(const HttpRequest &request, const QByteArray &method, HttpResponse *refusal)
{
    bool ok = false;
    const qint64 exp = request.query.queryItemValue(QStringLiteral("exp")).toLongLong(&ok);
    const QByteArray sig = request.query.queryItemValue(QStringLiteral("sig")).toLatin1();
    // A missing or malformed exp has become 0 by now. The HMAC is still computed, and the ok flag
    // rejects the request below.
    const QByteArray want = hmacSha256(m_urlSecret, signatureInput(method, request.path, exp)).toHex();
    if (!ok || !constantTimeEquals(sig, want)) {
        *refusal = HttpResponse::error(403, QStringLiteral("signature_invalid"));
        return false;
    }
    // A link is still good during the second named by exp and fails from the next one.
    if (exp < nowSeconds()) {
        *refusal = HttpResponse::error(403, QStringLiteral("url_expired"));
        return false;
    }
    return true;
}

// Takes one part of an open upload. Sending the same part again overwrites the same byte range and
// the same table row, so a client can repeat a request whose answer it lost.
HttpResponse DevBackend::storagePut(const HttpRequest &request)
{
    HttpResponse refusal;
    if (!signatureOk(request, "PUT", &refusal))
        return refusal;
    const QStringList parts = request.path.split(QLatin1Char('/')); // storage v1 upload <id> <n>
    if (parts.size() != 5 || !isUuid(parts[3]))
        return HttpResponse::error(404, QStringLiteral("not_found"));
    const auto up = m_db.one(QStringLiteral("SELECT * FROM uploads WHERE upload_id=?"), {parts[3]});
    if (!up || up->value(QStringLiteral("state")).toString() != QLatin1String("open")
        || up->value(QStringLiteral("expires_at")).toLongLong() < nowSeconds())
        return HttpResponse::error(404, QStringLiteral("upload_not_open"));
    const bool single = up->value(QStringLiteral("mode")).toString() == QLatin1String("single");
    int number = 0;
    // A single upload is addressed as "whole" and handled as part 1, which puts it at offset 0.
    // The two forms do not mix: a number is refused in single mode, and "whole" in the other.
    if (parts[4] == QLatin1String("whole")) {
        if (!single)
            return HttpResponse::error(400, QStringLiteral("part_number_invalid"));
        number = 1;
    } else {
        bool ok = false;
        number = parts[4].toInt(&ok);
        if (single || !ok || number < 1 || number > up->value(QStringLiteral("part_count")).toInt())
            return HttpResponse::error(400, QStringLiteral("part_number_invalid"));
    }
    // This is an upper bound only, since the last part of a multipart upload may be shorter than
    // part_size.
    const qint64 limit = single ? up->value(QStringLiteral("size")).toLongLong() : up->value(QStringLiteral("part_size")).toLongLong();
    if (request.body.size() > limit)
        return HttpResponse::error(413, QStringLiteral("part_too_large"));
    const QString uploadId = up->value(QStringLiteral("upload_id")).toString();
    const qint64 partSize = up->value(QStringLiteral("part_size")).toLongLong();
    // Every part goes straight to its place in one file, which becomes the blob as it is.
    QDir().mkpath(partPath(uploadId, QString()));
    // ReadWrite keeps what is in the file, where WriteOnly alone would truncate it and lose the
    // parts already stored. With a part size of 100, part 3 starts at byte 200, whichever parts
    // have arrived before it.
    QFile data(uploadDataPath(uploadId));
    if (!data.open(QIODevice::ReadWrite) || !data.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || !data.seek(qint64(number - 1) * partSize) || data.write(request.body) != request.body.size() || !data.flush())
        return HttpResponse::error(503, QStringLiteral("upload_failed"));
    data.close();
    // The quotes are part of the value, both in the table and in the ETag header.
    const QByteArray etag = '"' + QCryptographicHash::hash(request.body, QCryptographicHash::Md5).toHex() + '"';
    // Has to be read before the row is replaced: the old etag and size show whether a repeated
    // part brings the same bytes.
    const auto before = m_db.one(QStringLiteral("SELECT etag, size FROM upload_parts WHERE upload_id=? AND part_number=?"),
                                 {uploadId, number});
    m_db.exec(QStringLiteral("INSERT OR REPLACE INTO upload_parts (upload_id, part_number, etag, size) VALUES (?,?,?,?)"),
              {uploadId, number, QString::fromLatin1(etag), request.body.size()});
    // A running hash cannot take bytes back. If next is 4 and part 2 arrives with other content,
    // the state is dropped; if the content is the same, it stays valid and is kept.
    const auto digest = m_partDigests.find(uploadId);
    if (digest != m_partDigests.end() && number < digest->second.next
        && (!before || before->value(QStringLiteral("etag")).toString() != QString::fromLatin1(etag)
            || before->value(QStringLiteral("size")).toLongLong() != request.body.size()))
        m_partDigests.erase(digest); // other bytes under a part already digested: start over
    // The row must be stored first, because digestParts finds its work by walking upload_parts.
    digestParts(uploadId, partSize, number, request.body);
    return HttpResponse::bytes(200, QByteArray(), QByteArray()).withHeader("ETag", etag);
}

// Extends the running hash over the parts that follow it without a gap, and returns the last part
// covered, or -1 when stored bytes could not be read in full. With next at 2, the arrival of part
// 3 adds nothing; when part 2 comes, its body is hashed, part 3 is read back from disk, and the
// result is 3.
int DevBackend::digestParts(const QString &uploadId, qint64 partSize, int number, const QByteArray &body)
{
    PartDigest &d = m_partDigests[uploadId];
    if (!d.hash)
        d.hash = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    QFile data(uploadDataPath(uploadId));
    for (const Row &p : m_db.all(QStringLiteral("SELECT part_number, size FROM upload_parts WHERE upload_id=? AND part_number>=?"
                                                " ORDER BY part_number"), {uploadId, d.next})) {
        const int n = p.value(QStringLiteral("part_number")).toInt();
        // SHA-256 needs the bytes in file order, so the first gap ends the run.
        if (n != d.next)
            break;
        if (n == number) {
            d.hash->addData(body);
        } else { // arrived out of order, or before a restart: read it back once
            // Failing to open or seek leaves the hash and next untouched, so a later call can try
            // the same part again.
            if (!data.isOpen() && !data.open(QIODevice::ReadOnly))
                break;
            qint64 left = p.value(QStringLiteral("size")).toLongLong();
            if (!data.seek(qint64(n - 1) * partSize))
                break;
            while (left > 0) {
                const QByteArray chunk = data.read(std::min<qint64>(left, 1 << 20));
                if (chunk.isEmpty())
                    break;
                d.hash->addData(chunk);
                left -= chunk.size();
            }
            // Some bytes of this part may already be in the hash, so it cannot be resumed and is
            // thrown away. The erase also ends the life of d, hence the immediate return.
            if (left > 0) {
                m_partDigests.erase(uploadId);
                return -1;
            }
        }
        ++d.next;
    }
    return d.next - 1;
}

// The signature is checked against the method of the request itself, so a link signed for GET is
// refused for another method.
HttpResponse DevBackend::storageGet(const HttpRequest &request)
{
    HttpResponse refusal;
    if (!signatureOk(request, request.method, &refusal))
        return refusal;
    const QString key = request.path.mid(QStringLiteral("storage/v1/object/").size());
    auto f = std::make_shared<QFile>(blobPath(key));
    // isUuid stands first so that a malformed key never reaches the file system; building the
    // QFile above does not touch the disk.
    if (!isUuid(key) || !f->open(QIODevice::ReadOnly))
        return HttpResponse::error(404, QStringLiteral("not_found"));
    // The name is needed for the header alone. A blob that no item refers to is still served, with
    // "download" as its plain file name.
    const QString name = m_db.scalar(QStringLiteral("SELECT name FROM items WHERE blob_key=?"), {key}).toString();
    // Plain fallback for clients that do not read filename*: "Übersicht.pdf" becomes
    // "_bersicht.pdf". Quotes and backslashes are replaced because they would break the quoted
    // string, and control characters because they would break the header.
    QByteArray ascii;
    for (const QChar c : name)
        ascii += (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('"') && c != QLatin1Char('\\'))
                     ? char(c.unicode()) : '_';
    const QByteArray disposition = "attachment; filename=\"" + (ascii.isEmpty() ? QByteArray("download") : ascii)
                                 + "\"; filename*=UTF-8''" + name.toUtf8().toPercentEncoding();
    HttpResponse r = HttpResponse::file(200, std::move(f), "application/octet-stream");
    return r.withHeader("Content-Disposition", disposition);
}

} // namespace vt::devbackend
