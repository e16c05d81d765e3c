#pragma once

#include "fileprovider/Domain.h"
#include "fileprovider/Extension.h"
#include "extension/FileProviderItem.h"
#include "fileprovider/Manager.h"
#include "sync/RemoteItem.h"
#include "sync/SyncAPI.h"

#include <QCoroTask>
#include <QUrl>

#include <exception>
#include <functional>
#include <optional>

namespace vt {

// The extension object the system makes for one domain (one organization's drive). Entry
// points answer at once: backend work runs as a task on the extension loop, and its outcome
// reaches the completion handler exactly once, mapped by providerError().
class FileProviderExtension final : public fp::ReplicatedExtension,
                                    public fp::CustomActionProviding,
                                    public fp::ThumbnailProviding {
public:
    explicit FileProviderExtension(const fp::Domain &domain);

    const fp::Domain &domain() const { return m_domain; }
    const SyncAPI &api() const { return m_api; }
    const fp::ManagerPtr &manager() const { return m_manager; }

    void invalidate() override;
    fp::ProgressPtr item(const fp::ItemIdentifier &identifier, const fp::Request &request,
                         fp::ItemHandler completion) override;
    fp::EnumeratorPtr enumerator(const fp::ItemIdentifier &container, const fp::Request &request) override;
    fp::ProgressPtr fetchContents(const fp::ItemIdentifier &identifier, const std::optional<fp::ItemVersion> &requestedVersion,
                                  const fp::Request &request, fp::FetchContentsHandler completion) override;
    fp::ProgressPtr createItem(const fp::ItemPtr &itemTemplate, fp::ItemFields fields, const std::optional<QUrl> &contents,
                               fp::CreateItemOptions options, const fp::Request &request,
                               fp::ItemChangeHandler completion) override;
    fp::ProgressPtr modifyItem(const fp::ItemPtr &item, const fp::ItemVersion &baseVersion, fp::ItemFields changedFields,
                               const std::optional<QUrl> &contents, fp::ModifyItemOptions options,
                               const fp::Request &request, fp::ItemChangeHandler completion) override;
    fp::ProgressPtr deleteItem(const fp::ItemIdentifier &identifier, const fp::ItemVersion &baseVersion,
                               fp::DeleteItemOptions options, const fp::Request &request,
                               fp::ErrorHandler completion) override;
    fp::ProgressPtr performAction(const QString &actionIdentifier, const QList<fp::ItemIdentifier> &items,
                                  fp::ErrorHandler completion) override;
    fp::ProgressPtr fetchThumbnails(const QList<fp::ItemIdentifier> &identifiers, const QSize &requestedSize,
                                    fp::ThumbnailHandler perThumbnail, fp::ErrorHandler completion) override;

    // Operations get their own copy of the backend client, cancelled with the progress. They
    // must carry copies of whatever else they use: a task outlives the entry point.
    using ItemOperation = std::function<QCoro::Task<fp::ItemPtr>(SyncAPI api)>;
    using Operation = std::function<QCoro::Task<void>(SyncAPI api)>;

    // A 1-unit progress whose cancellation cancels the task running `operation`; the
    // completion gets the result or providerError() of the failure, then the progress
    // completes.
    fp::ProgressPtr runWithProgress(ItemOperation operation, fp::ItemHandler completion) const;
    fp::ProgressPtr runWithProgress(Operation operation, fp::ErrorHandler completion) const;

    // The server's record of `identifier` when it is live; a record that is not live fails
    // as a missing item.
    static QCoro::Task<FileProviderItemPtr> loadLiveItem(SyncAPI api, QString identifier);

    // What the system is told of a failure.
    static fp::Error providerError(std::exception_ptr error);
    static fp::Error providerError(const SyncAPIError &error);

    // Names that never sync.
    static bool isIgnoredFilename(const QString &name);
    static bool isCatalogCacheName(const QString &name);

    // Tells the app that an archived item was opened, and gives the error the system shows.
    static fp::Error archivedItemError(const RemoteItem &item);

    // --- contents (ContentFetch.cpp)

    // Fetches the current server contents of `itemId` into the manager's temporary folder
    // (the process's without a manager); the download's own progress covers `progress`.
    static QCoro::Task<void> downloadContents(SyncAPI api, fp::ManagerPtr manager, QString itemId,
                                              fp::FetchContentsHandler completion, fp::ProgressPtr progress);

    // --- creation (ItemCreation.cpp)

    struct CreationRequest {
        QString name;
        std::optional<QString> parentId; // none: the top of the drive
        bool isFolder = false;
        std::optional<qint64> size;
        std::optional<QUrl> contents;
        bool mayAlreadyExist = false;
    };
    static QCoro::Task<void> createRemoteItem(SyncAPI api, CreationRequest request, fp::ItemChangeHandler completion,
                                              fp::ProgressPtr progress);
    // The live server item a creation that may already exist adopts, or none.
    static QCoro::Task<std::optional<RemoteItem>> findExistingItem(SyncAPI api, std::optional<QString> parentId,
                                                                   QString name, bool isFolder,
                                                                   std::optional<QUrl> contents,
                                                                   std::optional<qint64> size);
    // The other file a conflicting write lost to, or none.
    static QCoro::Task<std::optional<RemoteItem>> conflictWinner(SyncAPI api, WriteResult answer,
                                                                 std::optional<QString> parentId, QString name);
    // Tells the app about a write the server refused; other failures tell it nothing.
    static void postUploadFailed(const QString &name, std::exception_ptr error);
    // Precomposed and lower-cased: the form names are matched in.
    static QString normalisedName(const QString &name);

    // --- modification (ItemModification.cpp)

    struct ModificationRequest {
        QString itemId;
        QString filename;
        std::optional<QString> parentId; // none: the top of the drive
        fp::ItemFields changedFields;
        std::optional<QUrl> contents;
        fp::ItemVersion baseVersion;
        fp::ItemPtr systemItem;
    };
    static QCoro::Task<void> modifyRemoteItem(SyncAPI api, ModificationRequest request,
                                              fp::ItemChangeHandler completion, fp::ProgressPtr progress);
    // The content version the new contents replace.
    static QCoro::Task<qint64> resolveContentBaseVersion(SyncAPI api, QString itemId, fp::ItemVersion baseVersion);

    // --- deletion (ItemDeletion.cpp)

    static QCoro::Task<void> deleteRemoteItem(SyncAPI api, fp::ManagerPtr manager, QString itemId,
                                              fp::ItemVersion baseVersion, fp::ErrorHandler completion);
    // Server codes that refuse a deletion whatever their status (but 404).
    static bool isRefusalCode(const QString &code);
    // Whether the file `current` holds the bytes of the version `seen`: only its metadata moved on.
    static bool holdsSameBytes(const RemoteItem &current, const fp::ItemVersion &seen);

    // --- custom actions (CustomActions.cpp)

    static inline const QString restoreFromArchiveAction = QStringLiteral("com.vantrel.tavisk.restore-from-archive");
    static inline const QString openOnWebAction = QStringLiteral("com.vantrel.tavisk.open-on-web");
    static inline const QString copyLinkAction = QStringLiteral("com.vantrel.tavisk.copy-link");
    static constexpr int restoreBatchSize = 200;

    static QCoro::Task<void> restoreItems(SyncAPI api, fp::ManagerPtr manager, QList<fp::ItemIdentifier> itemIds,
                                          fp::ErrorHandler completion, fp::ProgressPtr progress);
    static QCoro::Task<void> openOrCopyWebLink(SyncAPI api, QList<fp::ItemIdentifier> itemIds, bool copyLink);
    // "/org-files" and the item's place: the folder itself, or a file's folder.
    static QString webPath(const std::optional<RemoteItem> &item);
    // The web base URL with `path` (already encoded) appended.
    static QString webLink(const QString &path);

    // Asks the system to enumerate the working set's changes and waits until it accepted;
    // its failure is ignored. Nothing happens without a manager.
    static QCoro::Task<void> signalWorkingSet(fp::ManagerPtr manager);

private:
    // Starts `body` as the request's task on the extension loop, with a backend client whose
    // cancellation is the progress's.
    using TaskBody = std::function<QCoro::Task<void>(SyncAPI api)>;
    void startTask(const fp::ProgressPtr &progress, TaskBody body) const;

    const fp::Domain m_domain;
    const SyncAPI m_api;
    const fp::ManagerPtr m_manager;
};

} // namespace vt
