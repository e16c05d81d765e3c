#pragma once

#include "fileprovider/Identifiers.h"
#include "fileprovider/Item.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QSqlDatabase;
class QSqlQuery;

namespace vt::fp {

// A local change not yet accepted by the extension: a file saved locally whose creation or
// new contents still have to be sent, a rename or move that has to follow a creation, or a
// deletion. A staged file lives in the domain's state folder.
struct PendingChange {
    enum Kind { create, modifyContents, move, remove };
    QString key; // stable while pending
    Kind kind = create;
    ItemIdentifier item; // modifyContents, move, remove: the item
    ItemIdentifier parent;
    QString name;
    QString stagedPath;
    ItemVersion baseVersion;
    // The last failure, for whoever shows the domain's state.
    QString lastError;
    // Sent at least once: the server may hold what an unanswered attempt made.
    bool attempted = false;
    // The server refused it (its name, a right): sent again only after the next local change.
    bool refused = false;
    // The local file went away while its creation was sent: what the creation made goes too.
    bool discarded = false;
    // A creation of a folder (no staged bytes). Its key stands for it as the parent of what is
    // made inside before the server has it (Host::localFolderId).
    bool folder = false;

    static QString kindName(Kind kind);
    QJsonObject toJson() const;
    static std::optional<PendingChange> fromJson(const QJsonObject &json);
    bool operator==(const PendingChange &other) const = default;
};

// A name that stays on this computer: the extension answered excludedFromSync when it was
// created. `parentKey` is a server identifier or the key of another local entry.
struct LocalEntry {
    QString key;
    QString parentKey;
    QString name;
    bool isFolder = false;
    QString path; // the file's bytes (files only)

    bool operator==(const LocalEntry &other) const = default;
};

// One change to the replica: an item as reported, or the identifier of a deleted one.
using ReplicaChange = std::variant<PlainItem, ItemIdentifier>;

// A domain's replica on disk: the items the extension reported, the sync anchor, materialised
// contents with the content version they hold, local-only entries and pending local changes,
// in one SQLite file. Every write is one transaction, so a change page and the anchor after it are
// stored together or not at all. A write that cannot be stored (a full disk) waits, in order with
// those after it, until flush() stores them: writes report failure only when the file is not open.
// Items are read from the file as they are needed (by identifier, or by parent), with what
// waiting writes did to them laid over, so memory does not grow with the replica; only the items
// of the folders listed last are kept, up to a bound.
// Used from one thread.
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
    // Every item (reads the whole replica: for tools and tests).
    QHash<ItemIdentifier, PlainItem> items() const;
    std::optional<PlainItem> item(const ItemIdentifier &id) const;
    bool contains(const ItemIdentifier &id) const { return item(id).has_value(); }
    QList<PlainItem> children(const ItemIdentifier &parent) const;
    // The same children one at a time, without a list of them all.
    using ChildVisitor = std::function<void(const PlainItem &)>;
    void forEachChild(const ItemIdentifier &parent, const ChildVisitor &visit) const;
    // Reads a folder's children into what is kept, when it is not kept already and can be.
    void prefetchChildren(const ItemIdentifier &parent) const;
    // The identifiers of the children only: no item is read.
    QList<ItemIdentifier> childIds(const ItemIdentifier &parent) const;
    // The folders that hold those of `ids` the replica has, each once: read together, without
    // reading the items themselves (a snapshot changes every item of the drive).
    QSet<ItemIdentifier> parentsOf(const QList<ItemIdentifier> &ids) const;
    bool hasChildren(const ItemIdentifier &parent) const;
    qsizetype itemCount() const;

    bool setAnchor(const std::optional<SyncAnchor> &anchor);

    // A snapshot is written through the file: its pages are staged beside the items, and at its
    // end put in their place.
    bool beginSnapshot();
    bool stageItems(const QList<PlainItem> &items);
    struct SnapshotChanges {
        QList<ItemIdentifier> updated, deleted;
    };
    // Replaces every item with the staged ones; `keep` stay as they are when the snapshot did not
    // report them.
    SnapshotChanges finishSnapshot(const QList<ItemIdentifier> &keep);
    bool dropSnapshot();
    // Applies the changes in order and stores `anchor`, together.
    bool applyChanges(const QList<ReplicaChange> &changes, const SyncAnchor &anchor);
    // Applies the changes in order and leaves the anchor as it is.
    bool updateItems(const QList<ReplicaChange> &changes);

    // The local copy of an item's contents and the content version it holds.
    struct Contents {
        QString path;
        QByteArray contentVersion;
    };
    QHash<ItemIdentifier, Contents> contents() const;
    bool setContents(const ItemIdentifier &id, const Contents &contents);
    bool removeContents(const ItemIdentifier &id);

    // A modification time a program set on a file here, in nanoseconds since the epoch, with
    // the content version of the item's bytes it was set on (empty for bytes not on the server
    // yet). Kept by an item's key or by the staged file that holds the bytes.
    struct KeptTime {
        qint64 mtimeNs = 0;
        QByteArray contentVersion;
    };
    QHash<QString, KeptTime> keptTimes() const;
    bool setKeptTime(const QString &key, const KeptTime &time);
    bool removeKeptTime(const QString &key);

    QList<PendingChange> pendingChanges() const;
    bool putPending(const PendingChange &change);
    bool removePending(const QString &key);

    QList<LocalEntry> localEntries() const;
    bool putLocalEntry(const LocalEntry &entry);
    bool removeLocalEntry(const QString &key);

    // Writes not stored yet, and why the last attempt failed.
    int waitingWrites() const { return int(m_waiting.size()); }
    QString lastWriteError() const { return m_lastWriteError; }
    // Stores the waiting writes; true when none is left.
    bool flush();
    // Called when a write starts to wait.
    void setOnWaiting(std::function<void()> onWaiting) { m_onWaiting = std::move(onWaiting); }
    // While held, writes are kept and stored together, in one transaction, when the last hold
    // is released; a read stores them first.
    void holdWrites() { ++m_holds; }
    void releaseWrites();

private:
    using Write = std::function<bool(QSqlDatabase &)>;
    // What waiting writes did to a table of items: changed rows (none: deleted), or every row
    // replaced when `cleared`.
    struct Overlay {
        QHash<ItemIdentifier, std::optional<PlainItem>> changed;
        bool cleared = false;
        void reset() { changed.clear(), cleared = false; }
    };
    bool write(Write w);
    // Stores held writes before a read.
    void storeHeld() const;
    // Notes on `overlay` what the write just made did, if it waits.
    void ifWaiting(Overlay &overlay, const std::function<void(Overlay &)> &effect);
    std::optional<PlainItem> lookup(const QString &table, const Overlay &overlay, const ItemIdentifier &id) const;
    QHash<ItemIdentifier, PlainItem> allOf(const QString &table, const Overlay &overlay) const;
    QSqlQuery *query(int which, const QString &sql) const;
    // Visits the kept children of `parent`; false, visiting none, when they are not all kept.
    bool visitListed(const ItemIdentifier &parent, const ChildVisitor &visit) const;
    // Reads the folder's children from the file into what is kept; false when it cannot be kept.
    bool keepChildren(const ItemIdentifier &parent) const;
    bool applyChangesImpl(const QList<ReplicaChange> &changes, const std::optional<SyncAnchor> &anchor, bool withAnchor);
    QString m_connection;
    QList<Write> m_waiting;
    Overlay m_items, m_staged;
public:
    // The items of the folders listed last are kept, whole folders, for the lookups that follow
    // a listing (a long listing asks for each entry's attributes) and for the next listing of
    // the same folder. A folder with more items than this is read from the file each time.
    static constexpr qsizetype listedItemsKept = 32768;

private:
    // An item leaves when it changes; the folder listed longest ago leaves first.
    struct Listed {
        // An item as kept: the values many items hold alike are places in the pools (0: none).
        struct Kept {
            ItemIdentifier parent;
            QString name;
            ItemVersion version;
            QDateTime created, modified;
            qint64 size = 0;
            quint32 caps = 0;
            quint8 type = 0, info = 0, decorations = 0;
            quint8 has = 0; // Has flags
        };
        enum Has : quint8 { hasSize = 1, hasCreated = 2, hasModified = 4, inWhole = 8 };
        QHash<ItemIdentifier, Kept> items;
        // Items holding a value the full pools could not take, as they are.
        QHash<ItemIdentifier, PlainItem> whole;
        // Folders kept, the oldest first, with the items each brought.
        QList<std::pair<ItemIdentifier, QList<ItemIdentifier>>> folders;
        // Kept folders no item has come into since: their children are the kept items still
        // there, with no look at the file.
        QSet<ItemIdentifier> complete;
        // What many items hold alike, held once.
        QList<ContentType> types;
        QList<QVariantMap> infos;
        QList<QStringList> decorations;
        void clear() { *this = Listed(); }
        void forget(const ItemIdentifier &folder);
        // Drops the kept folder at `i` with the items it brought.
        void dropFolderAt(qsizetype i);
        // Drops the folders listed longest ago until `count` more items fit.
        void makeRoom(qsizetype count);
        void add(const ItemIdentifier &folder, PlainItem item);
        void drop(const ItemIdentifier &id);
        PlainItem expand(const ItemIdentifier &id, const Kept &kept) const;
    };
    mutable Listed m_listed;
    mutable std::unique_ptr<QSqlQuery> m_queries[9];
    QString m_lastWriteError;
    std::function<void()> m_onWaiting;
    int m_holds = 0;
};

} // namespace vt::fp
