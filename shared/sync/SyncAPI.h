#pragma once

#include "async/Cancellation.h"
#include "sync/RemoteItem.h"
#include "session/SessionStore.h"
#include "sync/SyncAPIError.h"
#include "sync/Whoami.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <optional>

namespace vt {

// One page of a folder listing; `next` is sent back unchanged as "after".
struct FolderPage {
    QList<RemoteItem> items;
    std::optional<QJsonObject> next;
    QString cursor;
};

// One page of the working-set snapshot.
struct ItemsPage {
    QList<RemoteItem> items;
    std::optional<QString> next;
    QString cursor;
};

// One page of the change feed.
struct ChangesPage {
    QList<RemoteItem> items;
    QString cursor;
    bool hasMore = false;
};

// The backend client of one organization: a plain value, copied freely. Every operation
// copies the value before its first wait, so the caller's copy may go away meanwhile.
class SyncAPI {
public:
    using SessionProvider = std::function<QCoro::Task<StoredSession>()>;

    SyncAPI(QString organizationId, QString deviceName);

    QString organizationId;
    QString deviceName;
    // Cancellation of the task the calls run in: looked at before a retry after a transport
    // error and during a back-off; a request in flight runs to its end.
    CancellationToken cancellation;
    // Where the bearer token comes from; empty means SessionStore::shared().validSession().
    SessionProvider sessionProvider;

    // The computer's name for "device_name": the host name, or "Mac" without one.
    static QString localDeviceName();

    static QUrl syncFunctionURL();
    static QUrl tierFunctionURL();

    // --- envelope and sending

    // Adds "action" and "organization_id", sends with retries, records failures; the reply
    // object of a 200 answer.
    QCoro::Task<QJsonObject> call(QString action, QJsonObject params, QUrl url) const;
    QCoro::Task<QJsonObject> send(QByteArray body, QUrl url) const;
    // Records `error` for the app's sync-error upload when the rules say so.
    QCoro::Task<void> reportFailure(std::exception_ptr error, QString action) const;
    // Sleeps min(2^(attempt-1), 60) + r seconds; throws CancelledError when cancelled.
    QCoro::Task<void> backoff(int attempt) const;
    // One "track" call carrying `events` (rows in order) with the device name, app and system
    // versions. Throws what call() throws; a failed "track" is never recorded as a sync error.
    QCoro::Task<void> postTrackEvents(QJsonArray events) const;

    // --- items and listings

    // `parentId` none: the top of the drive.
    QCoro::Task<FolderPage> listFolder(std::optional<QString> parentId, std::optional<QJsonObject> after = {}) const;
    QCoro::Task<ItemsPage> listItems(std::optional<QString> after = {}) const;
    QCoro::Task<ChangesPage> listChanges(QString cursor) const;
    QCoro::Task<RemoteItem> getItem(QString id) const;
    QCoro::Task<QString> currentCursor() const;
    QCoro::Task<DownloadLink> downloadLink(QString itemId) const;
    QCoro::Task<WriteResult> createFolder(std::optional<QString> parentId, QString name) const;
    // `parent`: not given, the item stays; given as none, to the top of the drive; else into
    // that folder.
    QCoro::Task<WriteResult> renameMove(QString itemId, qint64 baseVersion, std::optional<QString> name,
                                        std::optional<std::optional<QString>> parent = std::nullopt) const;
    QCoro::Task<WriteResult> write(QString action, QJsonObject body) const;
    QCoro::Task<void> deleteItem(QString itemId, qint64 baseVersion, std::optional<qint64> seenSeq = std::nullopt) const;
    // Either a folder or a list of items; the number of items whose restore was requested.
    QCoro::Task<qint64> restoreFromArchive(std::optional<QString> folderId, QStringList itemIds) const;

    // --- membership
    QCoro::Task<Whoami> whoami() const;

    static constexpr int maxAttempts = 5;
    static constexpr int folderPageSize = 500;
    static constexpr int workingSetPageSize = 1000;
    static constexpr int changesPageSize = 500;
    static inline const QString fallbackCursor = QStringLiteral("0:0");

private:
    QCoro::Task<StoredSession> session() const;
};

} // namespace vt
