#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vt {

// The resumable state of one multipart upload, kept in the shared container as
// "uploads/<key>.json". Only `uploadId` and `partSize` are read back on resume.
struct PendingUpload {
    QString organizationId;
    QString uploadId;
    QString filePath;
    qint64 size = 0;
    QString sha256;
    qint64 partSize = 0;
    std::optional<QString> parentId;
    QString name;
    std::optional<QString> replacesId;
    std::optional<qint64> baseVersion; // present exactly when replacesId is

    // Compact JSON; absent optionals are left out.
    QByteArray toJson() const;
    // None when the text does not decode: a missing key, a wrong type, a part size that is not
    // positive.
    static std::optional<PendingUpload> fromJson(const QByteArray &json);

    bool operator==(const PendingUpload &) const = default;
};

// The SHA-256, as lowercase hex, of the six fields joined by "|": organization, file hash, size
// in decimal, parent id or "", name, replaced item id or "".
QString pendingUploadKey(const QString &organizationId, const QString &sha256, qint64 size,
                         const std::optional<QString> &parentId, const QString &name,
                         const std::optional<QString> &replacesId);

// "uploads/<key>.json" in the shared container, creating the folder; none without a container.
std::optional<QString> pendingUploadURL(const QString &key);
// Errors are swallowed in all three.
void savePendingUpload(const QString &key, const PendingUpload &upload);
void removePendingUpload(const QString &key);
std::optional<PendingUpload> loadPendingUpload(const QString &key);

} // namespace vt
