#pragma once

#include "fileprovider/Domain.h"
#include "fileprovider/Enumeration.h"
#include "fileprovider/Error.h"
#include "fileprovider/Item.h"
#include "fileprovider/Progress.h"

#include <QSize>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace vt::fp {

// Who asks; extensions never read it.
struct Request {};

using ItemHandler = std::function<void(ItemPtr item, OptionalError error)>;
using FetchContentsHandler = std::function<void(std::optional<QUrl> fileURL, ItemPtr item, OptionalError error)>;
using ItemChangeHandler =
    std::function<void(ItemPtr item, ItemFields stillPending, bool shouldFetchContent, OptionalError error)>;
using ErrorHandler = std::function<void(OptionalError error)>;
using ThumbnailHandler =
    std::function<void(const ItemIdentifier &identifier, std::optional<QByteArray> imageData, OptionalError error)>;

// The extension as the system drives it. Every entry point may be called from any thread and
// concurrently; each completion handler is called exactly once, from any thread (before the
// entry point returns when the answer is synchronous). The returned progress belongs to the
// system, which cancels it when the work is no longer wanted.
class ReplicatedExtension {
public:
    virtual ~ReplicatedExtension() = default;

    virtual void invalidate() = 0;

    virtual ProgressPtr item(const ItemIdentifier &identifier, const Request &request, ItemHandler completion) = 0;
    // Throws Error when there is no enumerator for `container`.
    virtual EnumeratorPtr enumerator(const ItemIdentifier &container, const Request &request) = 0;

    // `fileURL` is a file the system takes over (moves or clones into its own storage).
    virtual ProgressPtr fetchContents(const ItemIdentifier &identifier, const std::optional<ItemVersion> &requestedVersion,
                                      const Request &request, FetchContentsHandler completion) = 0;
    virtual ProgressPtr createItem(const ItemPtr &itemTemplate, ItemFields fields, const std::optional<QUrl> &contents,
                                   CreateItemOptions options, const Request &request, ItemChangeHandler completion) = 0;
    virtual ProgressPtr modifyItem(const ItemPtr &item, const ItemVersion &baseVersion, ItemFields changedFields,
                                   const std::optional<QUrl> &contents, ModifyItemOptions options,
                                   const Request &request, ItemChangeHandler completion) = 0;
    virtual ProgressPtr deleteItem(const ItemIdentifier &identifier, const ItemVersion &baseVersion,
                                   DeleteItemOptions options, const Request &request, ErrorHandler completion) = 0;
};

// Actions the extension declares for its items' context menu.
class CustomActionProviding {
public:
    virtual ~CustomActionProviding() = default;
    virtual ProgressPtr performAction(const QString &actionIdentifier, const QList<ItemIdentifier> &items,
                                      ErrorHandler completion) = 0;
};

class ThumbnailProviding {
public:
    virtual ~ThumbnailProviding() = default;
    // `perThumbnail` once per identifier, then `completion` once.
    virtual ProgressPtr fetchThumbnails(const QList<ItemIdentifier> &identifiers, const QSize &requestedSize,
                                        ThumbnailHandler perThumbnail, ErrorHandler completion) = 0;
};

} // namespace vt::fp
