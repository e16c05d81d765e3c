#pragma once

#include "Domain.h"
#include "Extension.h"
#include "FileProviderItem.h"
#include "Manager.h"
#include "RemoteItem.h"
#include "SyncAPI.h"

#include <QCoroTask>

#include <exception>
#include <functional>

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

private:
    const fp::Domain m_domain;
    const SyncAPI m_api;
    const fp::ManagerPtr m_manager;
};

} // namespace vt
