#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace vt {

// One file or folder of an organization's drive as the file-sync function describes it. The
// JSON keys are the field names.
struct RemoteItem {
    QString id;
    std::optional<QString> parent_id;
    QString kind; // "folder" for a folder; anything else is a file
    QString name;
    qint64 version = 0;
    std::optional<qint64> content_version;
    qint64 size_bytes = 0;
    std::optional<QString> content_sha256;
    QString tier;
    QString status; // only "live" is live
    std::optional<QString> created_at;
    std::optional<QString> updated_at;
    std::optional<bool> can_change; // absent means yes

    bool isLive() const { return status == QLatin1String("live"); }
    bool isFolder() const { return kind == QLatin1String("folder"); }

    bool operator==(const RemoteItem &) const = default;
};

struct WriteResult {
    RemoteItem item;
    bool conflict = false;
    std::optional<RemoteItem> current;
};

struct DownloadLink {
    QString url;
    std::optional<RemoteItem> item;
};

// None for nothing, null, a value that is not an object, or an object that does not decode.
std::optional<RemoteItem> decodeRemoteItem(const QJsonValue &value);
// The decodable objects of an array, in order; anything that is not an array gives none.
QList<RemoteItem> decodeRemoteItems(const QJsonValue &value);

} // namespace vt
