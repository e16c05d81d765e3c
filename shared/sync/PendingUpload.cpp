/*
 * Turns the state of a multipart upload into compact JSON and back, and keeps it as one file per
 * key in the shared container. The key is a hash over what identifies the upload, so asking again
 * with the same values finds the same record, while a changed file hash or size leads to a
 * different one. Saving, removing and loading take their path from one function and do nothing, or
 * give none, when there is no container.
 */
#include "sync/PendingUpload.h"

#include "async/AtomicFile.h"
#include "sync/JsonRead.h"
#include "session/SharedConfig.h"
#include "sync/Sha256.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

namespace vt {

namespace {

// Passed to jsonInteger() as the lower bound, whose default of 0 would reject every negative
// number as missing.
constexpr qint64 int64Min = std::numeric_limits<qint64>::min();

} // namespace

QByteArray PendingUpload::toJson() const
{
    QJsonObject o{{QStringLiteral("organizationId"), organizationId},
                  {QStringLiteral("uploadId"), uploadId},
                  {QStringLiteral("filePath"), filePath},
                  {QStringLiteral("size"), size},
                  {QStringLiteral("sha256"), sha256},
                  {QStringLiteral("partSize"), partSize},
                  {QStringLiteral("name"), name}};
    if (parentId)
        o.insert(QStringLiteral("parentId"), *parentId);
    if (replacesId)
        o.insert(QStringLiteral("replacesId"), *replacesId);
    if (baseVersion)
        o.insert(QStringLiteral("baseVersion"), *baseVersion);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<PendingUpload> PendingUpload::fromJson(const QByteArray &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const auto text = [&o](const char *key) { return jsonText(o.value(QLatin1String(key))); };
    const auto integer = [&o](const char *key) { return jsonInteger(o.value(QLatin1String(key)), int64Min); };

    PendingUpload u;
    const auto organization = text("organizationId"), upload = text("uploadId"), path = text("filePath"),
               hash = text("sha256"), name = text("name");
    const auto size = integer("size"), partSize = integer("partSize");
    // Tested together before the dereferences below: one required key that is missing or of the
    // wrong type discards the whole record.
    if (!organization || !upload || !path || !hash || !name || !size || !partSize)
        return std::nullopt;
    // A part size that is not positive would make every part empty.
    if (*partSize <= 0)
        return std::nullopt;
    u.organizationId = *organization;
    u.uploadId = *upload;
    u.filePath = *path;
    u.size = *size;
    u.sha256 = *hash;
    u.partSize = *partSize;
    u.name = *name;
    // An optional key of the wrong type does not decode either.
    const auto optionalText = [&o](const char *key, std::optional<QString> &out) {
        // Gives true and leaves `out` empty for an absent or null key. A value such as 5 makes
        // jsonText() give none, so the result is false and the whole record is refused.
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return true;
        out = jsonText(v);
        return out.has_value();
    };
    if (!optionalText("parentId", u.parentId) || !optionalText("replacesId", u.replacesId))
        return std::nullopt;
    const QJsonValue base = o.value(QLatin1String("baseVersion"));
    if (!base.isUndefined() && !base.isNull()) {
        // A fraction such as 2.5 gives none here, which the next test turns into a failed decode
        // rather than an absent version.
        u.baseVersion = jsonInteger(base, int64Min);
        if (!u.baseVersion)
            return std::nullopt;
    }
    return u;
}

QString pendingUploadKey(const QString &organizationId, const QString &sha256, qint64 size,
                         const std::optional<QString> &parentId, const QString &name,
                         const std::optional<QString> &replacesId)
{
    // An absent id still leaves its separator, so later fields keep their position: "o", "ab", 10,
    // no parent, "a.txt" and no replaced item join to "o|ab|10||a.txt|". The file path, part size
    // and base version are not part of the key, so a change in them alone still leads to the same
    // record.
    const QString joined = QStringList{organizationId, sha256, QString::number(size), parentId.value_or(QString()),
                                       name, replacesId.value_or(QString())}
                               .join(QLatin1Char('|'));
    return sha256Hex(sha256Digest(joined.toUtf8()));
}

std::optional<QString> pendingUploadURL(const QString &key)
{
    const auto container = appGroupContainerURL();
    if (!container)
        return std::nullopt;
    const QString folder = *container + QStringLiteral("/uploads");
    QDir().mkpath(folder); // a failure shows up as a failed read or write
    return folder + QLatin1Char('/') + key + QStringLiteral(".json");
}

void savePendingUpload(const QString &key, const PendingUpload &upload)
{
    if (const auto path = pendingUploadURL(key))
        writeFileAtomically(*path, upload.toJson());
}

void removePendingUpload(const QString &key)
{
    if (const auto path = pendingUploadURL(key))
        QFile::remove(*path);
}

std::optional<PendingUpload> loadPendingUpload(const QString &key)
{
    const auto path = pendingUploadURL(key);
    if (!path)
        return std::nullopt;
    QFile file(*path);
    // A key that was never saved ends here, with the same answer as a record that does not decode.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return PendingUpload::fromJson(file.readAll());
}

} // namespace vt
