/*
 * Remembers, per organization, which items are in the "restoring" tier as a JSON file of ids and
 * names, and checks each batch of items against it to find restores that ended in a downloadable
 * tier. trackRestores() holds one mutex while it reads the markers, applies the batch and writes
 * back. Without a usable path it starts from no markers and stores nothing, so it reports just
 * those restores that begin and end within the batch.
 */
#include "extension/RestoreTracking.h"

#include "async/AtomicFile.h"
#include "extension/FileNames.h"
#include "extension/FileProviderItem.h"
#include "session/SharedConfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

namespace vt {

namespace {

// A file that is not an object of texts counts as no tracked items.
QMap<QString, QString> readMarkers(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return {};
    QMap<QString, QString> map;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // One value that is not text discards the entries already read too: {"a":"x","b":1} gives
        // no markers.
        if (!it.value().isString())
            return {};
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

} // namespace

QMutex &restoreMarkersLock()
{
    // Not recursive: a caller that already holds it must not call trackRestores().
    static QMutex lock;
    return lock;
}

std::optional<QString> restoreMarkerURL(const QString &organizationId)
{
    if (!isSafeFileNameComponent(organizationId))
        return std::nullopt;
    const auto container = appGroupContainerURL();
    if (!container)
        return std::nullopt;
    return *container + QStringLiteral("/restoring-") + organizationId + QStringLiteral(".json");
}

QStringList trackRestores(const QString &organizationId, const QList<RemoteItem> &items)
{
    QMutexLocker lock(&restoreMarkersLock());
    const auto path = restoreMarkerURL(organizationId);
    const QMap<QString, QString> first = path ? readMarkers(*path) : QMap<QString, QString>();
    QMap<QString, QString> map = first;
    QStringList finished;
    for (const RemoteItem &item : items) {
        if (item.isLive() && item.tier == QLatin1String("restoring")) {
            // Inserting again also refreshes the name of an item renamed during its restore.
            map.insert(item.id, item.name);
        } else if (map.remove(item.id) > 0) {
            // A marker is dropped here even when the item is deleted or its tier is not
            // downloadable; its name is then not reported.
            if (item.isLive() && FileProviderItem::isDownloadableTier(item.tier))
                finished.append(item.name);
        }
    }
    if (path && map != first) {
        QJsonObject object;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), it.value());
        // The app's status panel reads it without a lock: always replaced whole.
        writeFileAtomically(*path, QJsonDocument(object).toJson(QJsonDocument::Compact), 0600);
    }
    return finished;
}

} // namespace vt
