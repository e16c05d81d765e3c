#pragma once

#include "fileprovider/Error.h"
#include "fileprovider/Identifiers.h"
#include "fileprovider/Item.h"

#include <functional>
#include <memory>
#include <optional>

namespace vt::fp {

// The system's side of an item listing. Callable from any thread. Each enumeration ends with
// exactly one finishEnumeratingUpToPage or finishEnumeratingWithError.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(const ItemList &items) = 0;
    // `nextPage` none: the listing is complete.
    virtual void finishEnumeratingUpToPage(const std::optional<Page> &nextPage) = 0;
    virtual void finishEnumeratingWithError(const Error &error) = 0;
};

// The system's side of a change enumeration. Callable from any thread. Each one ends with
// exactly one finishEnumeratingChangesUpToSyncAnchor or finishEnumeratingWithError.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(const ItemList &items) = 0;
    virtual void didDeleteItemsWithIdentifiers(const QList<ItemIdentifier> &identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(const SyncAnchor &anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(const Error &error) = 0;
};

using EnumerationObserverPtr = std::shared_ptr<EnumerationObserver>;
using ChangeObserverPtr = std::shared_ptr<ChangeObserver>;
using SyncAnchorHandler = std::function<void(std::optional<SyncAnchor>)>;

// Lists one container for the system. Observers and handlers may be kept and called later,
// from any thread.
class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItems(EnumerationObserverPtr observer, const Page &startingAt) = 0;
    // The default reports no changes: it finishes at once with the anchor given.
    virtual void enumerateChanges(ChangeObserverPtr observer, const SyncAnchor &fromAnchor);
    // The default answers no anchor.
    virtual void currentSyncAnchor(SyncAnchorHandler completion);
};

using EnumeratorPtr = std::shared_ptr<Enumerator>;

} // namespace vt::fp
