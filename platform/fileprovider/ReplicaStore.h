#pragma once

#include "Identifiers.h"
#include "Item.h"

#include <QHash>
#include <QString>

#include <optional>
#include <variant>

namespace vt::fp {

// One change to the replica: an item as reported, or the identifier of a deleted one.
using ReplicaChange = std::variant<PlainItem, ItemIdentifier>;

// A domain's replica on disk: the items the extension reported and the sync anchor, in one
// SQLite file. Every write is one transaction, so a change page and the anchor after it are
// stored together or not at all. Used from one thread.
class ReplicaStore {
public:
    ReplicaStore();
    ~ReplicaStore();
    ReplicaStore(const ReplicaStore &) = delete;
    ReplicaStore &operator=(const ReplicaStore &) = delete;

    bool open(const QString &path, QString *error = nullptr);
    void close();
    bool isOpen() const;

    std::optional<SyncAnchor> anchor() const;
    QHash<ItemIdentifier, PlainItem> items() const;

    bool setAnchor(const std::optional<SyncAnchor> &anchor);
    // Replaces every item (the end of a snapshot).
    bool replaceItems(const QHash<ItemIdentifier, PlainItem> &items);
    // Applies the changes in order and stores `anchor`, together.
    bool applyChanges(const QList<ReplicaChange> &changes, const SyncAnchor &anchor);

private:
    QString m_connection;
};

} // namespace vt::fp
