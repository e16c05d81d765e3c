/*
 * Builds a minimal extension as a plug-in, to show that a host can load one and talk to it.
 * Listing any container yields a single item named after the domain, which proves that the domain
 * reached the plug-in. Asking for an enumerator also calls back into the host through the manager,
 * which proves the other direction. All answers are given on the caller's thread before the call
 * returns.
 */
#include "fileprovider/Enumeration.h"
#include "fileprovider/Extension.h"
#include "fileprovider/Manager.h"
#include "fileprovider/Plugin.h"

using namespace vt::fp;

namespace {

// The identifier is the same for every domain; only the name differs.
class OneItem final : public Item {
public:
    explicit OneItem(QString name) : m_name(std::move(name)) {}
    ItemIdentifier itemIdentifier() const override { return ItemIdentifier(QStringLiteral("only")); }
    ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier::rootContainer(); }
    QString filename() const override { return m_name; }

private:
    QString m_name;
};

// Lists one item named after the domain, and reports the anchor "start".
class OneItemEnumerator final : public Enumerator {
public:
    explicit OneItemEnumerator(QString name) : m_name(std::move(name)) {}
    void invalidate() override {}
    // The starting page is ignored, and the empty next page ends the listing after this one item.
    void enumerateItems(EnumerationObserverPtr observer, const Page &) override
    {
        observer->didEnumerateItems({std::make_shared<OneItem>(m_name)});
        observer->finishEnumeratingUpToPage(std::nullopt);
    }
    void currentSyncAnchor(SyncAnchorHandler completion) override { completion(SyncAnchor("start")); }

private:
    QString m_name;
};

class PluginExtension final : public ReplicatedExtension, public ThumbnailProviding {
public:
    // The manager is looked up once, at construction. It may be null when the domain is not known
    // there, which is why its use below is guarded.
    explicit PluginExtension(const Domain &domain) : m_domain(domain), m_manager(Manager::forDomain(domain)) {}

    void invalidate() override {}
    // Even the identifier "only" is not found here: the item can be listed but not looked up
    // singly.
    ProgressPtr item(const ItemIdentifier &, const Request &, ItemHandler completion) override
    {
        completion(nullptr, Error(ErrorCode::noSuchItem));
        return Progress::make();
    }
    EnumeratorPtr enumerator(const ItemIdentifier &, const Request &) override
    {
        // Tells the host's system it was asked, through the manager the plug-in looked up.
        if (m_manager)
            m_manager->reimportItems(ItemIdentifier::rootContainer(), [](OptionalError) {});
        // The reimport request has been made by now, so the host can see it before it enumerates
        // anything. Its result is ignored.
        return std::make_shared<OneItemEnumerator>(m_domain.displayName());
    }
    ProgressPtr fetchContents(const ItemIdentifier &, const std::optional<ItemVersion> &, const Request &,
                              FetchContentsHandler completion) override
    {
        completion(std::nullopt, nullptr, Error(CocoaErrorCode::featureUnsupported));
        return Progress::make();
    }
    ProgressPtr createItem(const ItemPtr &, ItemFields, const std::optional<QUrl> &, CreateItemOptions, const Request &,
                           ItemChangeHandler completion) override
    {
        completion(nullptr, {}, false, Error(CocoaErrorCode::featureUnsupported));
        return Progress::make();
    }
    ProgressPtr modifyItem(const ItemPtr &, const ItemVersion &, ItemFields, const std::optional<QUrl> &,
                           ModifyItemOptions, const Request &, ItemChangeHandler completion) override
    {
        completion(nullptr, {}, false, Error(CocoaErrorCode::featureUnsupported));
        return Progress::make();
    }
    ProgressPtr deleteItem(const ItemIdentifier &, const ItemVersion &, DeleteItemOptions, const Request &,
                           ErrorHandler completion) override
    {
        completion(Error(CocoaErrorCode::featureUnsupported));
        return Progress::make();
    }
    // Each identifier gets its own callback with neither image nor error, meaning that there is no
    // thumbnail, and only then does the whole request complete.
    ProgressPtr fetchThumbnails(const QList<ItemIdentifier> &ids, const QSize &, ThumbnailHandler perThumbnail,
                                ErrorHandler completion) override
    {
        for (const auto &id : ids)
            perThumbnail(id, std::nullopt, std::nullopt);
        completion(std::nullopt);
        // The total equals the completed count, so the returned progress is already finished; for
        // three identifiers it reads 3 of 3.
        auto progress = Progress::make(ids.size());
        progress->setCompletedUnitCount(ids.size());
        return progress;
    }

private:
    Domain m_domain;
    ManagerPtr m_manager;
};

} // namespace

VT_FILEPROVIDER_EXTENSION_PLUGIN(PluginExtension)
