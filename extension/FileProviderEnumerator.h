#pragma once

#include "fileprovider/Enumeration.h"
#include "sync/SyncAPI.h"

#include <QCoroTask>

#include <exception>

namespace vt {

// A folder page that is not a JSON object of texts.
class PageDecodingError : public std::exception {
public:
    const char *what() const noexcept override { return "the page does not decode"; }
};

// Lists one container of the drive: a folder (the root or a folder id) from the folder
// listing, the working set from the full listing plus the change feed, and the trash, which
// is always empty. Only the working set reports changes.
class FileProviderEnumerator final : public fp::Enumerator {
public:
    FileProviderEnumerator(fp::ItemIdentifier container, SyncAPI api);

    const fp::ItemIdentifier &container() const { return m_container; }
    const SyncAPI &api() const { return m_api; }

    void invalidate() override;
    void enumerateItems(fp::EnumerationObserverPtr observer, const fp::Page &startingAt) override;
    void enumerateChanges(fp::ChangeObserverPtr observer, const fp::SyncAnchor &fromAnchor) override;
    void currentSyncAnchor(fp::SyncAnchorHandler completion) override;

    static QCoro::Task<void> enumerateFolder(fp::ItemIdentifier container, SyncAPI api,
                                             fp::EnumerationObserverPtr observer, fp::Page page);
    // `after` none: the first page of a snapshot.
    static QCoro::Task<void> enumerateWorkingSet(SyncAPI api, fp::EnumerationObserverPtr observer,
                                                 std::optional<QString> after);
    static QCoro::Task<void> enumerateWorkingSetChanges(SyncAPI api, fp::ChangeObserverPtr observer,
                                                        fp::SyncAnchor anchor);
    static QCoro::Task<void> serverSyncAnchor(SyncAPI api, fp::SyncAnchorHandler completion);

    static constexpr int anchorAttempts = 3;

private:
    const fp::ItemIdentifier m_container;
    const SyncAPI m_api;
};

} // namespace vt
