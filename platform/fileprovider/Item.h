#pragma once

#include "fileprovider/ContentType.h"
#include "fileprovider/Identifiers.h"

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace vt::fp {

enum class ItemCapability : quint32 {
    allowsReading = 1,
    allowsWriting = 2,
    allowsReparenting = 4,
    allowsRenaming = 8,
    allowsDeleting = 32,
    allowsEvicting = 64,
};
Q_DECLARE_FLAGS(ItemCapabilities, ItemCapability)
Q_DECLARE_OPERATORS_FOR_FLAGS(ItemCapabilities)

// The fields a local change can touch, as the system reports them to modifyItem.
enum class ItemField : quint32 {
    contents = 1,
    filename = 2,
    parentItemIdentifier = 4,
    creationDate = 64,
    contentModificationDate = 128,
};
Q_DECLARE_FLAGS(ItemFields, ItemField)
Q_DECLARE_OPERATORS_FOR_FLAGS(ItemFields)

enum class CreateItemOption : quint32 {
    mayAlreadyExist = 1,
};
Q_DECLARE_FLAGS(CreateItemOptions, CreateItemOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(CreateItemOptions)

enum class ModifyItemOption : quint32 {
    mayAlreadyExist = 1,
};
Q_DECLARE_FLAGS(ModifyItemOptions, ModifyItemOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(ModifyItemOptions)

enum class DeleteItemOption : quint32 {
    recursive = 1,
};
Q_DECLARE_FLAGS(DeleteItemOptions, DeleteItemOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(DeleteItemOptions)

// Two opaque byte strings; the system hands the last one it received back as the base
// version of a modification or deletion.
struct ItemVersion {
    QByteArray contentVersion;
    QByteArray metadataVersion;

    bool operator==(const ItemVersion &other) const = default;
};

// An item as the system reads it. Implementations are immutable and readable from any
// thread. Properties without a value answer none; the system then uses its defaults.
class Item {
public:
    virtual ~Item() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual QString filename() const = 0;

    virtual std::optional<ContentType> contentType() const { return std::nullopt; }
    virtual std::optional<qint64> documentSize() const { return std::nullopt; }
    virtual ItemCapabilities capabilities() const { return defaultCapabilities(); }
    virtual ItemVersion itemVersion() const { return {}; }
    virtual std::optional<QDateTime> creationDate() const { return std::nullopt; }
    virtual std::optional<QDateTime> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<QVariantMap> userInfo() const { return std::nullopt; }
    virtual std::optional<QStringList> decorations() const { return std::nullopt; }

    static ItemCapabilities defaultCapabilities();
};

using ItemPtr = std::shared_ptr<const Item>;
using ItemList = QList<ItemPtr>;

// An item that stores its property values: what the system keeps of an item it was given,
// and the templates it hands to createItem.
class PlainItem final : public Item {
public:
    PlainItem() = default;
    // Copies every property of `item` as it reads now.
    explicit PlainItem(const Item &item);

    ItemIdentifier itemIdentifier() const override { return identifier; }
    ItemIdentifier parentItemIdentifier() const override { return parent; }
    QString filename() const override { return name; }
    std::optional<ContentType> contentType() const override { return type; }
    std::optional<qint64> documentSize() const override { return size; }
    ItemCapabilities capabilities() const override { return caps; }
    ItemVersion itemVersion() const override { return version; }
    std::optional<QDateTime> creationDate() const override { return created; }
    std::optional<QDateTime> contentModificationDate() const override { return modified; }
    std::optional<QVariantMap> userInfo() const override { return info; }
    std::optional<QStringList> decorations() const override { return decorationList; }

    QJsonObject toJson() const;
    static std::optional<PlainItem> fromJson(const QJsonObject &json);

    bool operator==(const PlainItem &other) const;

    ItemIdentifier identifier;
    ItemIdentifier parent;
    QString name;
    std::optional<ContentType> type;
    std::optional<qint64> size;
    ItemCapabilities caps = defaultCapabilities();
    ItemVersion version;
    std::optional<QDateTime> created;
    std::optional<QDateTime> modified;
    std::optional<QVariantMap> info;
    std::optional<QStringList> decorationList;
};

} // namespace vt::fp
