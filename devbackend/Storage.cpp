#include "DevBackend.h"

#include "AtomicFile.h"
#include "Jwt.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QUuid>

namespace vt::devbackend {

namespace {

QByteArray signatureInput(const QByteArray &method, const QString &path, qint64 exp)
{
    return method + "\n/" + path.toUtf8() + '\n' + QByteArray::number(exp);
}

bool isUuid(const QString &s)
{
    return !QUuid::fromString(s).isNull() && s.size() == 36;
}

} // namespace

QString DevBackend::blobPath(const QString &blobKey) const
{
    return m_config.dataDir + QStringLiteral("/blobs/") + blobKey;
}

QString DevBackend::partPath(const QString &uploadId, const QString &part) const
{
    const QString dir = m_config.dataDir + QStringLiteral("/parts/") + uploadId;
    return part.isEmpty() ? dir : dir + QLatin1Char('/') + part;
}

QString DevBackend::signedUrl(const QByteArray &method, const QString &path)
{
    const qint64 exp = nowSeconds() + m_config.signedUrlSeconds;
    const QByteArray sig = hmacSha256(m_urlSecret, signatureInput(method, path, exp)).toHex();
    return apiBaseUrl().toString() + path + QStringLiteral("?exp=%1&sig=%2").arg(exp).arg(QString::fromLatin1(sig));
}

bool DevBackend::signatureOk(const HttpRequest &request, const QByteArray &method, HttpResponse *refusal)
{
    bool ok = false;
    const qint64 exp = request.query.queryItemValue(QStringLiteral("exp")).toLongLong(&ok);
    const QByteArray sig = request.query.queryItemValue(QStringLiteral("sig")).toLatin1();
    const QByteArray want = hmacSha256(m_urlSecret, signatureInput(method, request.path, exp)).toHex();
    if (!ok || !constantTimeEquals(sig, want)) {
        *refusal = HttpResponse::error(403, QStringLiteral("signature_invalid"));
        return false;
    }
    if (exp < nowSeconds()) {
        *refusal = HttpResponse::error(403, QStringLiteral("url_expired"));
        return false;
    }
    return true;
}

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
    const qint64 limit = single ? up->value(QStringLiteral("size")).toLongLong() : up->value(QStringLiteral("part_size")).toLongLong();
    if (request.body.size() > limit)
        return HttpResponse::error(413, QStringLiteral("part_too_large"));
    const QString uploadId = up->value(QStringLiteral("upload_id")).toString();
    QDir().mkpath(partPath(uploadId, QString()));
    if (!writeFileAtomically(partPath(uploadId, QString::number(number)), request.body, 0600))
        return HttpResponse::error(503, QStringLiteral("upload_failed"));
    const QByteArray etag = '"' + QCryptographicHash::hash(request.body, QCryptographicHash::Md5).toHex() + '"';
    m_db.exec(QStringLiteral("INSERT OR REPLACE INTO upload_parts (upload_id, part_number, etag, size) VALUES (?,?,?,?)"),
              {uploadId, number, QString::fromLatin1(etag), request.body.size()});
    return HttpResponse::bytes(200, QByteArray(), QByteArray()).withHeader("ETag", etag);
}

HttpResponse DevBackend::storageGet(const HttpRequest &request)
{
    HttpResponse refusal;
    if (!signatureOk(request, request.method, &refusal))
        return refusal;
    const QString key = request.path.mid(QStringLiteral("storage/v1/object/").size());
    QFile f(blobPath(key));
    if (!isUuid(key) || !f.open(QIODevice::ReadOnly))
        return HttpResponse::error(404, QStringLiteral("not_found"));
    const QString name = m_db.scalar(QStringLiteral("SELECT name FROM items WHERE blob_key=?"), {key}).toString();
    QByteArray ascii;
    for (const QChar c : name)
        ascii += (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('"') && c != QLatin1Char('\\'))
                     ? char(c.unicode()) : '_';
    const QByteArray disposition = "attachment; filename=\"" + (ascii.isEmpty() ? QByteArray("download") : ascii)
                                 + "\"; filename*=UTF-8''" + name.toUtf8().toPercentEncoding();
    HttpResponse r = HttpResponse::bytes(200, f.readAll(), "application/octet-stream");
    return r.withHeader("Content-Disposition", disposition);
}

} // namespace vt::devbackend
