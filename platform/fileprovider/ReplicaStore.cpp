/*
 * Keeps a local copy of a folder tree, and the bookkeeping around it, in an SQLite file. Each
 * change becomes a function queued by `write`; `flush` runs the queued ones in order in one
 * transaction, and on failure they stay queued for a later attempt. While writes wait, overlays
 * record their effect on items and staging, and item reads put those entries before the rows in
 * the file. Listed folders are also kept in memory in a compact form, which `applyChangesImpl` and
 * `finishSnapshot` must drop from before they change items. A snapshot is collected in a staging
 * table that finally takes the place of the items table.
 */
#include "fileprovider/ReplicaStore.h"

#include <QAtomicInteger>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace vt::fp {

namespace {

// Makes connection names unique in the process. Qt replaces a connection when another is added
// under the same name, so two stores must not share one. Relaxed order is enough because nothing
// but the number itself is shared.
QAtomicInteger<quint64> connectionCounter;
// Why the last statement or commit failed (one thread per store).
thread_local QString lastFailure;

// Runs a prepared statement and keeps the error text at once, since the query object is often
// local to the caller and gone by the time `flush` reports the failure.
bool exec(QSqlQuery &q)
{
    if (q.exec())
        return true;
    lastFailure = q.lastError().text();
    return false;
}

// The text stored for an item. QJsonObject keeps its keys sorted and the compact form adds no
// spacing, so equal JSON objects give equal text; `finishSnapshot` relies on this when it compares
// bodies inside SQL.
QString bodyOf(const PlainItem &item)
{
    return QString::fromUtf8(QJsonDocument(item.toJson()).toJson(QJsonDocument::Compact));
}

// Text that does not parse becomes an empty object, so it is `PlainItem::fromJson` that decides
// whether a row counts. Callers skip a row that gives no item.
std::optional<PlainItem> itemOf(const QVariant &body)
{
    return PlainItem::fromJson(QJsonDocument::fromJson(body.toString().toUtf8()).object());
}

// Writes all items through one prepared statement and stops at the first failure; rows already
// written are undone only if the caller runs this inside a transaction. A table name cannot be
// bound as a value, so it is put into the SQL text and must come from code, not from data.
bool putItems(QSqlDatabase &db, const QList<PlainItem> &items, const QString &table = QStringLiteral("items"))
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT OR REPLACE INTO %1(id, parent, body) VALUES (?, ?, ?)").arg(table));
    for (const auto &item : items) {
        q.bindValue(0, item.identifier.rawValue());
        q.bindValue(1, item.parent.rawValue());
        q.bindValue(2, bodyOf(item));
        if (!exec(q))
            return false;
    }
    return true;
}

// For single statements without values. The comma expression stores the error text and then yields
// false, so a failure is both recorded and returned.
bool run(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    return q.exec(sql) || (lastFailure = q.lastError().text(), false);
}

// Rows of a replica from before items were indexed by parent.
bool addParents(QSqlDatabase &db)
{
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so an older one has to gain
    // the column here, before `open` creates the index on it. In the rows of table_info, value 1
    // is the column name.
    QSqlQuery info(db);
    if (!info.exec(QStringLiteral("PRAGMA table_info(items)")))
        return false;
    while (info.next())
        if (info.value(1).toString() == QLatin1String("parent"))
            return true;
    if (!run(db, QStringLiteral("ALTER TABLE items ADD COLUMN parent TEXT")))
        return false;
    QSqlQuery rows(db);
    if (!rows.exec(QStringLiteral("SELECT body FROM items")))
        return false;
    // All rows are read before any is written back, so the SELECT does not walk a table that is
    // being changed under it. Writing an item again fills the new column from the parent in its
    // body.
    QList<PlainItem> items;
    while (rows.next())
        if (auto item = itemOf(rows.value(0)))
            items.append(*item);
    return putItems(db, items);
}

// No anchor is stored as no row, not as an empty value, so `anchor` can tell "none" from an anchor
// that is empty.
bool putAnchor(QSqlDatabase &db, const std::optional<SyncAnchor> &anchor)
{
    QSqlQuery q(db);
    if (anchor) {
        q.prepare(QStringLiteral("INSERT OR REPLACE INTO meta(key, value) VALUES ('anchor', ?)"));
        q.addBindValue(*anchor);
    } else {
        q.prepare(QStringLiteral("DELETE FROM meta WHERE key = 'anchor'"));
    }
    return exec(q);
}

// Runs `fn` between begin and commit and rolls back when it returns false. `fn` must leave its
// reason in `lastFailure`, as nothing here sets it for that case. The database is taken by value,
// which copies only a handle to the same connection.
template<typename Fn>
bool inTransaction(QSqlDatabase db, Fn fn)
{
    if (!db.isOpen() || !db.transaction()) {
        lastFailure = db.lastError().text();
        return false;
    }
    if (!fn(db)) {
        db.rollback();
        return false;
    }
    if (db.commit())
        return true;
    // The text is read before the rollback, which runs a statement of its own and may replace the
    // connection's last error.
    lastFailure = db.lastError().text();
    db.rollback();
    return false;
}

} // namespace

// Only picks the connection name; no file is touched until `open`. The name stays the same for the
// life of the store, so closing and opening again reuses it.
ReplicaStore::ReplicaStore()
    : m_connection(QStringLiteral("vt-fp-replica-%1").arg(connectionCounter.fetchAndAddRelaxed(1)))
{
}

ReplicaStore::~ReplicaStore() { close(); }

// Opens the file and brings its tables up to what the rest of the code expects. A store that is
// already open is closed first, with its waiting writes tried once more. On failure the connection
// is removed again, so `isOpen` is false and the store can be opened anew.
bool ReplicaStore::open(const QString &path, QString *error)
{
    close();
    {
        // The handle and the query live in an inner block because the `close` after it removes the
        // connection, and Qt requires that no handle or query still uses a connection when it is
        // removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        db.setDatabaseName(path);
        if (!db.open()) {
            if (error)
                *error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            // A write-ahead log with syncs at checkpoints: each small write costs no fsync, and a
            // crash loses at most the last writes, never the file. Saved bytes are made durable
            // where they are staged.
            q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
            q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
            // The chain stops at the first step that fails, and its order matters: the items table
            // must exist before `addParents` looks at its columns, and the parent column must
            // exist before the index on it is made. Each step does nothing harmful when repeated,
            // so it runs at every open.
            const bool ok = q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS items(id TEXT PRIMARY KEY, parent TEXT, body TEXT NOT NULL)"))
                && addParents(db)
                && q.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS items_parent ON items(parent)"))
                // A snapshot being taken; one left by an earlier run is taken again.
                && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS staging(id TEXT PRIMARY KEY, parent TEXT, body TEXT NOT NULL)"))
                && q.exec(QStringLiteral("DELETE FROM staging"))
                && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB)"))
                && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS contents(id TEXT PRIMARY KEY, path TEXT NOT NULL, version BLOB)"))
                && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS times(key TEXT PRIMARY KEY, mtime INTEGER NOT NULL, version BLOB)"))
                && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS pending(key TEXT PRIMARY KEY, body TEXT NOT NULL, seq INTEGER)"))
                // Each new change takes the next place: without it that is a walk over the queue.
                && q.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS pending_seq ON pending(seq)"))
                && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS local(key TEXT PRIMARY KEY, parent TEXT NOT NULL, "
                                         "name TEXT NOT NULL, folder INTEGER NOT NULL, path TEXT)"));
            if (ok)
                return true;
            if (error)
                *error = q.lastError().text();
        }
    }
    close();
    return false;
}

// Tries to store what waits, then forgets all state that belongs to this connection. Writes that
// fail in this last attempt are logged and dropped. Calling it on a closed store does nothing, so
// `open` and the destructor can call it without checking.
void ReplicaStore::close()
{
    if (!QSqlDatabase::contains(m_connection))
        return;
    if (!flush())
        qWarning("replica: %d writes could not be stored: %s", waitingWrites(), qPrintable(m_lastWriteError));
    m_waiting.clear();
    m_items.reset();
    m_staged.reset();
    m_listed.clear();
    // The prepared statements belong to the connection and have to be destroyed before it is
    // removed. The block below ends the life of the local handle for the same reason.
    for (auto &q : m_queries)
        q.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

// The name is looked up first because asking Qt for an unknown connection logs a warning. The
// `false` keeps the lookup from opening a closed connection as a side effect.
bool ReplicaStore::isOpen() const
{
    return QSqlDatabase::contains(m_connection) && QSqlDatabase::database(m_connection, false).isOpen();
}

// Anchors have no overlay, so held writes are stored first and the row is then read from the file.
// When that storing has failed, the answer is the anchor stored last. A missing row, a closed
// store and a failed read all give nullopt.
std::optional<SyncAnchor> ReplicaStore::anchor() const
{
    storeHeld();
    if (!isOpen())
        return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'anchor'")) || !q.next())
        return std::nullopt;
    return q.value(0).toByteArray();
}

// Returns the statement in slot `which`, preparing it on first use. Once a slot is filled `sql` is
// no longer looked at, so a number must stand for the same text everywhere: 2 and 3 are each used
// in two methods with identical SQL. Callers share the statement and should finish it before
// anyone else binds it.
QSqlQuery *ReplicaStore::query(int which, const QString &sql) const
{
    // Prepared once: items are looked up for nearly every request on the folder.
    auto &q = m_queries[which];
    if (!q) {
        q = std::make_unique<QSqlQuery>(QSqlDatabase::database(m_connection, false));
        // Rows are read once, in order: a query that may scroll back keeps a copy of every row
        // it read, a whole folder's worth for a listing.
        q->setForwardOnly(true);
        if (!q->prepare(sql)) {
            // A failed statement is not kept, so the next call tries to prepare it again.
            q.reset();
            return nullptr;
        }
    }
    return q.get();
}

// The overlay answers first: an entry without a value means a waiting write deleted the item, and
// nullopt is returned without asking the file. When the overlay is marked cleared, a waiting write
// replaces or empties the whole table, so its rows no longer count either.
std::optional<PlainItem> ReplicaStore::lookup(const QString &table, const Overlay &overlay, const ItemIdentifier &id) const
{
    if (const auto o = overlay.changed.constFind(id); o != overlay.changed.cend())
        return *o;
    if (overlay.cleared || !isOpen())
        return std::nullopt;
    QSqlQuery *q = table == QLatin1String("items") ? query(0, QStringLiteral("SELECT body FROM items WHERE id = ?"))
                                                   : query(1, QStringLiteral("SELECT body FROM staging WHERE id = ?"));
    if (!q)
        return std::nullopt;
    q->bindValue(0, id.rawValue());
    std::optional<PlainItem> found;
    if (q->exec() && q->next())
        found = itemOf(q->value(0));
    // An unfinished SELECT keeps its read of the file open, and the bound statement stays in its
    // slot for the next lookup. Finishing it ends the read but keeps the statement prepared.
    q->finish();
    return found;
}

// Merges the table with its overlay into one map. `overlay` refers to a member that storing the
// held writes may empty, so `storeHeld` has to come before it is read. Example: with rows a and b,
// and an overlay that deletes a and sets c, the result holds b and c.
QHash<ItemIdentifier, PlainItem> ReplicaStore::allOf(const QString &table, const Overlay &overlay) const
{
    storeHeld();
    QHash<ItemIdentifier, PlainItem> result;
    if (!isOpen())
        return result;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    if (!overlay.cleared && q.exec(QStringLiteral("SELECT body FROM %1").arg(table)))
        while (q.next())
            if (auto item = itemOf(q.value(0)))
                result.insert(item->identifier, *item);
    for (auto it = overlay.changed.cbegin(); it != overlay.changed.cend(); ++it) {
        if (*it)
            result.insert(it.key(), **it);
        else
            result.remove(it.key());
    }
    return result;
}

QHash<ItemIdentifier, PlainItem> ReplicaStore::items() const { return allOf(QStringLiteral("items"), m_items); }

// The kept listing is asked before the overlay, which is right only because `applyChangesImpl`
// drops an item from the listing before it queues a change to it. A new method that changes items
// must do the same.
std::optional<PlainItem> ReplicaStore::item(const ItemIdentifier &id) const
{
    if (const auto listed = m_listed.items.constFind(id); listed != m_listed.items.cend())
        return m_listed.expand(id, *listed);
    return lookup(QStringLiteral("items"), m_items, id);
}

namespace {

// The place of a value that many items hold (a handful of distinct values at most) in its pool,
// counted from 1; 0 when the pool is full and lacks it.
template<typename T>
quint8 pooled(QList<T> &pool, const T &value)
{
    // Places have to fit in a quint8 with 0 left over for "none", so 64 is well within range. The
    // search is linear, and the cap bounds its cost. The first value gets 1, the 64th gets 64, and
    // a further distinct value gets 0.
    constexpr qsizetype poolSize = 64;
    for (qsizetype i = 0; i < pool.size(); ++i)
        if (pool[i] == value)
            return quint8(i + 1);
    if (pool.size() >= poolSize)
        return 0;
    pool.append(value);
    return quint8(pool.size());
}

} // namespace

// The ids and the mark are taken from the entry before it is removed. The folders behind it then
// move down one place, which is why `makeRoom` keeps dropping place 0 and `forget` returns after
// its one hit.
void ReplicaStore::Listed::dropFolderAt(qsizetype i)
{
    for (const auto &id : folders[i].second)
        drop(id);
    complete.remove(folders[i].first);
    folders.removeAt(i);
}

void ReplicaStore::Listed::forget(const ItemIdentifier &folder)
{
    for (qsizetype i = 0; i < folders.size(); ++i)
        if (folders[i].first == folder)
            return dropFolderAt(i);
    complete.remove(folder);
}

// Drops whole folders until `count` more items fit. Folders are appended as they are read, so the
// one at the front was read longest ago. Stops as well when no folder is left, so the caller
// checks first that `count` alone is within the limit.
void ReplicaStore::Listed::makeRoom(qsizetype count)
{
    while (!folders.isEmpty() && items.size() + count > listedItemsKept)
        dropFolderAt(0);
}

// Keeps an item in a small form: plain fields are copied, a bit in `has` marks which optional ones
// were set, and type, info and decorations become places in shared pools. The bits are needed
// because a size or time of 0 is a value, not an absence.
void ReplicaStore::Listed::add(const ItemIdentifier &folder, PlainItem item)
{
    item.parent = folder;
    Kept kept;
    kept.parent = folder;
    kept.name = item.name;
    kept.version = item.version;
    kept.caps = item.caps.toInt();
    if (item.size)
        kept.size = *item.size, kept.has |= hasSize;
    if (item.created)
        kept.created = *item.created, kept.has |= hasCreated;
    if (item.modified)
        kept.modified = *item.modified, kept.has |= hasModified;
    // Turns false as soon as one pool is full and lacks the value, and the later pools are then
    // not tried. Without this flag a place of 0 would be read back by `expand` as "not set", and
    // the value would be lost.
    bool pools = true;
    if (item.type)
        pools = (kept.type = pooled(types, *item.type)) != 0;
    if (pools && item.info)
        pools = (kept.info = pooled(infos, *item.info)) != 0;
    if (pools && item.decorationList)
        pools = (kept.decorations = pooled(decorations, *item.decorationList)) != 0;
    // Copied before `item` may be moved into `whole`. An item kept whole still gets an entry in
    // `items`, because lookups start there and its parent is checked there.
    const ItemIdentifier id = item.identifier;
    if (!pools) {
        kept.has |= inWhole;
        whole.insert(id, std::move(item));
    }
    items.insert(id, std::move(kept));
}

void ReplicaStore::Listed::drop(const ItemIdentifier &id)
{
    if (items.remove(id) && !whole.isEmpty())
        whole.remove(id);
}

// The reverse of `add`. An item marked as whole is returned as stored; otherwise it is rebuilt,
// with 1 subtracted from each pool place because places count from 1. The pools must therefore
// keep their order for as long as any kept item refers to them.
PlainItem ReplicaStore::Listed::expand(const ItemIdentifier &id, const Kept &kept) const
{
    if (kept.has & inWhole)
        return whole.value(id);
    PlainItem item;
    item.identifier = id;
    item.parent = kept.parent;
    item.name = kept.name;
    item.caps = ItemCapabilities::fromInt(kept.caps);
    item.version = kept.version;
    if (kept.has & hasSize)
        item.size = kept.size;
    if (kept.has & hasCreated)
        item.created = kept.created;
    if (kept.has & hasModified)
        item.modified = kept.modified;
    if (kept.type)
        item.type = types[kept.type - 1];
    if (kept.info)
        item.info = infos[kept.info - 1];
    if (kept.decorations)
        item.decorationList = decorations[kept.decorations - 1];
    return item;
}

// Reads a folder's children from the file into the kept listing, and returns false when it may not
// or cannot keep them. The caller then has to read the folder some other way.
bool ReplicaStore::keepChildren(const ItemIdentifier &parent) const
{
    // What waiting writes changed is read from them each time.
    if (m_items.cleared || !m_items.changed.isEmpty())
        return false;
    // Counting first means a folder over the limit is turned away before it pushes other folders
    // out or has its bodies parsed. A count of -1 stands for a failed read.
    QSqlQuery *count = query(8, QStringLiteral("SELECT COUNT(*) FROM items WHERE parent = ?"));
    QSqlQuery *q = query(2, QStringLiteral("SELECT body FROM items WHERE parent = ?"));
    if (!count || !q)
        return false;
    count->bindValue(0, parent.rawValue());
    const qsizetype rows = count->exec() && count->next() ? count->value(0).toLongLong() : -1;
    count->finish();
    // An earlier listing of the same folder goes first. Otherwise it would take up room counted
    // against the new one, and the folder would be listed twice.
    m_listed.forget(parent);
    if (rows < 0 || rows > listedItemsKept)
        return false;
    m_listed.makeRoom(rows);
    // Read straight into what is kept: the folder is never held twice.
    QList<ItemIdentifier> ids;
    ids.reserve(rows);
    m_listed.items.reserve(m_listed.items.size() + rows);
    q->bindValue(0, parent.rawValue());
    const bool read = q->exec();
    while (read && q->next())
        if (auto item = itemOf(q->value(0))) {
            ids.append(item->identifier);
            m_listed.add(parent, std::move(*item));
        }
    q->finish();
    if (!read) {
        for (const auto &id : std::as_const(ids))
            m_listed.drop(id);
        return false;
    }
    // The folder is recorded as complete only after a successful read, since `visitListed` takes
    // that mark as permission to answer without the file.
    m_listed.folders.append({parent, std::move(ids)});
    m_listed.complete.insert(parent);
    return true;
}

// Answers a listing from memory. True means the children were visited, apart from those with
// waiting changes, which `forEachChild` adds itself. False is returned before any visit, so the
// caller can start over by another route without reporting a child twice.
bool ReplicaStore::visitListed(const ItemIdentifier &parent, const ChildVisitor &visit) const
{
    if (m_listed.items.isEmpty() || m_items.cleared)
        return false;
    if (m_listed.complete.contains(parent)) {
        for (const auto &[folder, kept] : std::as_const(m_listed.folders)) {
            if (!(folder == parent))
                continue;
            // A copy (shared, not copied): what `visit` does may change what is kept.
            const QList<ItemIdentifier> ids = kept;
            // An id is passed over when a later change dropped it, when the item is now kept under
            // another folder, or when a waiting write has replaced it.
            for (const auto &id : ids)
                if (const auto listed = m_listed.items.constFind(id);
                    listed != m_listed.items.cend() && listed->parent == parent && !m_items.changed.contains(id))
                    visit(m_listed.expand(id, *listed));
            return true;
        }
    }
    // The folder is not marked complete, usually because a change touched it. Reading just the ids
    // is cheap, and if every one of them is still kept the bodies need not be read and parsed. One
    // id that is not kept makes the whole answer false.
    QSqlQuery *q = query(3, QStringLiteral("SELECT id FROM items WHERE parent = ?"));
    if (!q)
        return false;
    q->bindValue(0, parent.rawValue());
    bool all = q->exec();
    QList<ItemIdentifier> ids;
    while (all && q->next()) {
        const auto listed = m_listed.items.constFind(ItemIdentifier(q->value(0).toString()));
        if (listed == m_listed.items.cend())
            all = false;
        else if (!m_items.changed.contains(listed.key()))
            ids.append(listed.key());
    }
    q->finish();
    if (!all)
        return false;
    // Each id is looked up again because an earlier `visit` may have dropped it from what is kept.
    for (const auto &id : std::as_const(ids))
        if (const auto listed = m_listed.items.constFind(id); listed != m_listed.items.cend())
            visit(m_listed.expand(id, *listed));
    return true;
}

// Tries the kept listing, then reads the folder into it and tries again, then falls back to the
// file. Items in waiting writes are left out of all three and visited at the end from the overlay,
// so a moved or deleted child does not show up with its old row. With the overlay cleared, that
// last loop is the whole answer.
void ReplicaStore::forEachChild(const ItemIdentifier &parent, const ChildVisitor &visit) const
{
    if (!isOpen())
        return;
    // A folder listed again is answered from what the last listing read, unless a child is new.
    if (!visitListed(parent, visit) && !m_items.cleared && !(keepChildren(parent) && visitListed(parent, visit))) {
        // Not kept (too big, or waiting writes changed items): read from the file each time.
        QList<PlainItem> result;
        if (QSqlQuery *q = query(2, QStringLiteral("SELECT body FROM items WHERE parent = ?"))) {
            q->bindValue(0, parent.rawValue());
            if (q->exec())
                while (q->next())
                    if (auto item = itemOf(q->value(0)); item && !m_items.changed.contains(item->identifier))
                        result.append(std::move(*item));
            q->finish();
        }
        // The rows are collected before the first `visit`, because the statement is shared: a
        // visitor that lists another folder would bind it anew in the middle of this read.
        for (const auto &item : std::as_const(result))
            visit(item);
    }
    for (const auto &changed : m_items.changed)
        if (changed && changed->parent == parent)
            visit(*changed);
}

// Reads a folder ahead of its first listing. The result is ignored because a folder that cannot be
// kept is simply read when it is asked for.
void ReplicaStore::prefetchChildren(const ItemIdentifier &parent) const
{
    if (isOpen() && !m_listed.complete.contains(parent))
        keepChildren(parent);
}

QList<PlainItem> ReplicaStore::children(const ItemIdentifier &parent) const
{
    QList<PlainItem> result;
    forEachChild(parent, [&](const PlainItem &item) { result.append(item); });
    return result;
}

// Gives the same children as `forEachChild` without parsing a single body. Ids with a waiting
// change are skipped in the rows and added from the overlay if the item is still in this folder.
QList<ItemIdentifier> ReplicaStore::childIds(const ItemIdentifier &parent) const
{
    QList<ItemIdentifier> result;
    if (!isOpen())
        return result;
    if (!m_items.cleared)
        if (QSqlQuery *q = query(3, QStringLiteral("SELECT id FROM items WHERE parent = ?"))) {
            q->bindValue(0, parent.rawValue());
            if (q->exec())
                while (q->next())
                    if (ItemIdentifier id(q->value(0).toString()); !m_items.changed.contains(id))
                        result.append(std::move(id));
            q->finish();
        }
    for (const auto &changed : m_items.changed)
        if (changed && changed->parent == parent)
            result.append(changed->identifier);
    return result;
}

// Finds the folders that hold the given items, each folder once. An id that is unknown or deleted
// by a waiting write adds nothing.
QSet<ItemIdentifier> ReplicaStore::parentsOf(const QList<ItemIdentifier> &ids) const
{
    QSet<ItemIdentifier> result;
    if (!isOpen())
        return result;
    // A slice at a time, each one statement that takes the identifiers as one JSON array,
    // instead of one read per item.
    constexpr qsizetype slice = 2000;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT DISTINCT parent FROM items WHERE id IN (SELECT value FROM json_each(?))")))
        return result;
    QJsonArray unread;
    // Sends the collected ids as one statement and empties the list for the next slice. With 4500
    // ids to read from the file, it runs twice with 2000 inside the loop and once after it with
    // the last 500; the empty check covers a list that ended exactly on a slice.
    auto read = [&] {
        if (unread.isEmpty())
            return;
        q.bindValue(0, QString::fromUtf8(QJsonDocument(unread).toJson(QJsonDocument::Compact)));
        if (q.exec())
            while (q.next())
                result.insert(ItemIdentifier(q.value(0).toString()));
        q.finish();
        unread = QJsonArray();
    };
    for (const auto &id : ids) {
        // What waiting writes did comes first.
        if (const auto o = m_items.changed.constFind(id); o != m_items.changed.cend()) {
            if (*o)
                result.insert((*o)->parent);
            continue;
        }
        if (m_items.cleared)
            continue;
        unread.append(id.rawValue());
        if (unread.size() == slice)
            read();
    }
    read();
    return result;
}

// Waiting writes are checked first, as they can answer without the file. A row counts only if no
// waiting write touches its item, which may have been deleted or moved away, so the loop goes on
// past such rows and stops at the first one that counts.
bool ReplicaStore::hasChildren(const ItemIdentifier &parent) const
{
    if (!isOpen())
        return false;
    for (const auto &changed : m_items.changed)
        if (changed && changed->parent == parent)
            return true;
    if (m_items.cleared)
        return false;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT id FROM items WHERE parent = ?"));
    q.addBindValue(parent.rawValue());
    if (q.exec())
        while (q.next())
            if (!m_items.changed.contains(ItemIdentifier(q.value(0).toString())))
                return true;
    return false;
}

qsizetype ReplicaStore::itemCount() const
{
    if (!isOpen())
        return 0;
    // Rows in the file and waiting changes can overlap, so the two counts cannot just be added;
    // the merged map is built and counted instead. Without waiting item changes, SQLite counts the
    // rows.
    if (!m_items.changed.isEmpty() || m_items.cleared)
        return items().size();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    return q.exec(QStringLiteral("SELECT COUNT(*) FROM items")) && q.next() ? q.value(0).toLongLong() : 0;
}

// Called after `write` has had its chance to store. If nothing waits, the file already holds the
// change and an overlay entry would be redundant.
void ReplicaStore::ifWaiting(Overlay &overlay, const std::function<void(Overlay &)> &effect)
{
    if (!m_waiting.isEmpty())
        effect(overlay);
}

// Queues a change and tries to store it at once unless writes are held or others already wait. The
// function may run long after this call, and again after a failure, so it must capture its data by
// value and give the same result when repeated.
bool ReplicaStore::write(Write w)
{
    if (!isOpen())
        return false;
    const bool first = m_waiting.isEmpty();
    m_waiting.append(std::move(w));
    // Behind writes that wait, a write waits too: they are stored in order.
    if (first && !m_holds && !flush() && m_onWaiting)
        m_onWaiting();
    // True means the change was accepted, not that it is in the file. False means the store is
    // closed and the change was not queued.
    return true;
}

// Holds are counted, so with two of them only the second release stores the writes. The check
// against 0 makes a surplus release harmless.
void ReplicaStore::releaseWrites()
{
    if (m_holds > 0 && --m_holds == 0)
        storeHeld();
}

// Reads call this so that they find held writes in the file. After a failure it does nothing,
// otherwise every read would repeat the failing transaction. The cast is needed because the reads
// are const while storing empties the queue and the overlays.
void ReplicaStore::storeHeld() const
{
    // Writes that already failed wait for the retry.
    if (m_waiting.isEmpty() || !m_lastWriteError.isEmpty())
        return;
    if (!const_cast<ReplicaStore *>(this)->flush() && m_onWaiting)
        m_onWaiting();
}

// Runs the queue in one transaction. On failure the queue and the overlays stay as they are, so
// the next attempt starts from the same point. An empty queue counts as success even when the
// store is closed.
bool ReplicaStore::flush()
{
    if (m_waiting.isEmpty())
        return true;
    if (!isOpen())
        return false;
    // Together: all of them in order, or none.
    const bool stored = inTransaction(QSqlDatabase::database(m_connection, false), [&](QSqlDatabase &db) {
        for (const auto &w : std::as_const(m_waiting))
            if (!w(db))
                return false;
        return true;
    });
    if (!stored) {
        // Logged while no earlier error is on record, so repeated attempts during one outage do
        // not fill the log.
        if (m_lastWriteError.isEmpty())
            qWarning("replica: writes wait until they can be stored: %s", qPrintable(lastFailure));
        m_lastWriteError = lastFailure;
        return false;
    }
    if (!m_lastWriteError.isEmpty())
        qInfo("replica: %d waiting writes stored", waitingWrites());
    // The overlays may be emptied only together with the queue and only after the commit: from
    // then on the file itself shows what they described.
    m_waiting.clear();
    m_items.reset();
    m_staged.reset();
    m_lastWriteError.clear();
    return true;
}

bool ReplicaStore::setAnchor(const std::optional<SyncAnchor> &anchor)
{
    return write([anchor](QSqlDatabase &db) { return putAnchor(db, anchor); });
}

bool ReplicaStore::beginSnapshot() { return dropSnapshot(); }

// Starting and dropping a snapshot are the same act, an empty staging table. If the delete has to
// wait, the overlay is marked cleared so that old staged rows are no longer seen.
bool ReplicaStore::dropSnapshot()
{
    const bool ok = write([](QSqlDatabase &db) { return run(db, QStringLiteral("DELETE FROM staging")); });
    ifWaiting(m_staged, [](Overlay &o) { o.changed.clear(), o.cleared = true; });
    return ok;
}

// Adds a page to the snapshot; an item staged twice keeps its later form. The list is captured by
// value because the write may run after the caller's list is gone.
bool ReplicaStore::stageItems(const QList<PlainItem> &items)
{
    const bool ok = write([items](QSqlDatabase &db) { return putItems(db, items, QStringLiteral("staging")); });
    ifWaiting(m_staged, [&](Overlay &o) {
        for (const auto &item : items)
            o.changed.insert(item.identifier, item);
    });
    return ok;
}

// Compares the snapshot with the current items, puts it in their place and returns the difference.
// Example: with items a and b, and a changed a and a new c staged, `updated` holds a and c and
// `deleted` holds b. If b is in `keep`, its current form is staged too and it is not reported as
// deleted.
ReplicaStore::SnapshotChanges ReplicaStore::finishSnapshot(const QList<ItemIdentifier> &keep)
{
    SnapshotChanges result;
    if (!isOpen())
        return result;
    QList<PlainItem> kept;
    // An item already in the snapshot is left alone, since its staged form is the newer one. A
    // kept id that is in neither place is ignored.
    for (const auto &id : keep)
        if (!lookup(QStringLiteral("staging"), m_staged, id))
            if (auto item = this->item(id))
                kept.append(*item);
    stageItems(kept);
    if (m_waiting.isEmpty()) {
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        // IS NOT also compares NULL, unlike <>. For an item that is new in staging the join gives
        // a NULL body, and this test then counts it as updated.
        if (q.exec(QStringLiteral("SELECT s.id FROM staging s LEFT JOIN items i ON i.id = s.id WHERE i.body IS NOT s.body")))
            while (q.next())
                result.updated.append(ItemIdentifier(q.value(0).toString()));
        if (q.exec(QStringLiteral("SELECT id FROM items WHERE id NOT IN (SELECT id FROM staging)")))
            while (q.next())
                result.deleted.append(ItemIdentifier(q.value(0).toString()));
    } else {
        // While writes wait the file is behind: compare what reads see.
        const auto staged = allOf(QStringLiteral("staging"), m_staged);
        const auto current = items();
        for (auto it = staged.cbegin(); it != staged.cend(); ++it)
            if (const auto old = current.constFind(it.key()); old == current.cend() || !(*old == *it))
                result.updated.append(it.key());
        for (auto it = current.cbegin(); it != current.cend(); ++it)
            if (!staged.contains(it.key()))
                result.deleted.append(it.key());
    }
    // The kept listing describes the old table and `item` asks it first, so it has to go before
    // the replacement.
    m_listed.clear();
    const auto replaced = m_waiting.isEmpty() ? QHash<ItemIdentifier, PlainItem>() : allOf(QStringLiteral("staging"), m_staged);
    // Statements left open on the tables would keep them from being dropped.
    for (auto &q : m_queries)
        if (q)
            q->finish();
    // Dropping the old table also drops its index, which frees the name items_parent for the
    // renamed table. An empty staging table is made again so the next snapshot can start. Inside
    // the transaction, a failure in any step leaves both old tables in place.
    write([](QSqlDatabase &db) {
        // The staged rows become the items by renaming their table, not by copying each row.
        return run(db, QStringLiteral("DROP TABLE items"))
            && run(db, QStringLiteral("ALTER TABLE staging RENAME TO items"))
            && run(db, QStringLiteral("CREATE INDEX items_parent ON items(parent)"))
            && run(db, QStringLiteral("CREATE TABLE staging(id TEXT PRIMARY KEY, parent TEXT, body TEXT NOT NULL)"));
    });
    ifWaiting(m_items, [&](Overlay &o) {
        o.reset();
        o.cleared = true;
        for (auto it = replaced.cbegin(); it != replaced.cend(); ++it)
            o.changed.insert(it.key(), *it);
    });
    ifWaiting(m_staged, [](Overlay &o) { o.changed.clear(), o.cleared = true; });
    return result;
}

// Stores changes without touching the anchor, whereas `applyChanges` stores the anchor that goes
// with them.
bool ReplicaStore::updateItems(const QList<ReplicaChange> &changes)
{
    return applyChangesImpl(changes, std::nullopt, false);
}

bool ReplicaStore::applyChanges(const QList<ReplicaChange> &changes, const SyncAnchor &anchor)
{
    return applyChangesImpl(changes, anchor, true);
}

bool ReplicaStore::applyChangesImpl(const QList<ReplicaChange> &changes, const std::optional<SyncAnchor> &anchor,
                                    bool withAnchor)
{
    // Done before the write so no read gets the old form from memory. A changed item makes its
    // folder incomplete, and the next listing checks the ids in the file. For a deletion the
    // folder may stay complete, as `visitListed` skips ids it no longer finds.
    for (const auto &change : changes) {
        if (const auto *item = std::get_if<PlainItem>(&change)) {
            m_listed.drop(item->identifier);
            // Its folder has a child the kept ones lack.
            m_listed.complete.remove(item->parent);
        } else {
            m_listed.drop(std::get<ItemIdentifier>(change));
        }
    }
    const bool ok = write([changes, anchor, withAnchor](QSqlDatabase &db) {
        // Each statement prepared once for the whole page.
        QSqlQuery put(db), remove(db);
        bool putReady = false, removeReady = false;
        for (const auto &change : changes) {
            if (const auto *item = std::get_if<PlainItem>(&change)) {
                if (!putReady && !(putReady = put.prepare(QStringLiteral("INSERT OR REPLACE INTO items(id, parent, body) VALUES (?, ?, ?)"))))
                    return lastFailure = put.lastError().text(), false;
                put.bindValue(0, item->identifier.rawValue());
                put.bindValue(1, item->parent.rawValue());
                put.bindValue(2, bodyOf(*item));
                if (!exec(put))
                    return false;
            } else {
                if (!removeReady && !(removeReady = remove.prepare(QStringLiteral("DELETE FROM items WHERE id = ?"))))
                    return lastFailure = remove.lastError().text(), false;
                remove.bindValue(0, std::get<ItemIdentifier>(change).rawValue());
                if (!exec(remove))
                    return false;
            }
        }
        // Stored in the same transaction as the changes. An anchor stored without them would say
        // the replica is further along than it is, and the changes would not be asked for again.
        return !withAnchor || putAnchor(db, anchor);
    });
    ifWaiting(m_items, [&](Overlay &o) {
        for (const auto &change : changes) {
            if (const auto *item = std::get_if<PlainItem>(&change))
                o.changed.insert(item->identifier, *item);
            else
                o.changed.insert(std::get<ItemIdentifier>(change), std::nullopt);
        }
    });
    return ok;
}

// These names are stored in the pending table and read back by `fromJson`. Renaming one would make
// changes already stored under the old name unreadable. A value outside the list gives an empty
// string, which `fromJson` does not accept as a kind.
QString PendingChange::kindName(Kind kind)
{
    switch (kind) {
    case create: return QStringLiteral("create");
    case modifyContents: return QStringLiteral("modifyContents");
    case move: return QStringLiteral("move");
    case remove: return QStringLiteral("remove");
    }
    return {};
}

// The form in which a pending change is stored. The versions are arbitrary bytes, which a JSON
// string cannot hold, so they are written as Base64.
QJsonObject PendingChange::toJson() const
{
    return QJsonObject{
        {QStringLiteral("key"), key},
        {QStringLiteral("kind"), kindName(kind)},
        {QStringLiteral("item"), item.rawValue()},
        {QStringLiteral("parent"), parent.rawValue()},
        {QStringLiteral("name"), name},
        {QStringLiteral("staged"), stagedPath},
        {QStringLiteral("contentVersion"), QString::fromLatin1(baseVersion.contentVersion.toBase64())},
        {QStringLiteral("metadataVersion"), QString::fromLatin1(baseVersion.metadataVersion.toBase64())},
        {QStringLiteral("lastError"), lastError},
        {QStringLiteral("attempted"), attempted},
        {QStringLiteral("refused"), refused},
        {QStringLiteral("discarded"), discarded},
        {QStringLiteral("folder"), folder},
    };
}

// Only the key and a known kind are required; other missing fields become empty or false, so
// bodies stored before a field was added still load. The kind is matched through `kindName`, which
// keeps both directions in step.
std::optional<PendingChange> PendingChange::fromJson(const QJsonObject &o)
{
    PendingChange c;
    c.key = o.value(QStringLiteral("key")).toString();
    const QString kind = o.value(QStringLiteral("kind")).toString();
    bool known = false;
    for (Kind k : {create, modifyContents, move, remove})
        if (kind == kindName(k))
            c.kind = k, known = true;
    if (c.key.isEmpty() || !known)
        return std::nullopt;
    c.item = ItemIdentifier(o.value(QStringLiteral("item")).toString());
    c.parent = ItemIdentifier(o.value(QStringLiteral("parent")).toString());
    c.name = o.value(QStringLiteral("name")).toString();
    c.stagedPath = o.value(QStringLiteral("staged")).toString();
    c.baseVersion.contentVersion = QByteArray::fromBase64(o.value(QStringLiteral("contentVersion")).toString().toLatin1());
    c.baseVersion.metadataVersion = QByteArray::fromBase64(o.value(QStringLiteral("metadataVersion")).toString().toLatin1());
    c.lastError = o.value(QStringLiteral("lastError")).toString();
    c.attempted = o.value(QStringLiteral("attempted")).toBool();
    c.refused = o.value(QStringLiteral("refused")).toBool();
    c.discarded = o.value(QStringLiteral("discarded")).toBool();
    c.folder = o.value(QStringLiteral("folder")).toBool();
    return c;
}

// Has no overlay, like the other tables besides items and staging: held writes are stored first,
// then the rows are read. A closed store or a failed read gives an empty map.
QHash<ItemIdentifier, ReplicaStore::Contents> ReplicaStore::contents() const
{
    storeHeld();
    QHash<ItemIdentifier, Contents> result;
    if (!isOpen())
        return result;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("SELECT id, path, version FROM contents")))
        return result;
    while (q.next())
        result.insert(ItemIdentifier(q.value(0).toString()), Contents{q.value(1).toString(), q.value(2).toByteArray()});
    return result;
}

bool ReplicaStore::setContents(const ItemIdentifier &id, const Contents &contents)
{
    return write([id, contents](QSqlDatabase &db) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT OR REPLACE INTO contents(id, path, version) VALUES (?, ?, ?)"));
        q.addBindValue(id.rawValue());
        q.addBindValue(contents.path);
        q.addBindValue(contents.contentVersion);
        return exec(q);
    });
}

bool ReplicaStore::removeContents(const ItemIdentifier &id)
{
    return write([id](QSqlDatabase &db) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM contents WHERE id = ?"));
        q.addBindValue(id.rawValue());
        return exec(q);
    });
}

QHash<QString, ReplicaStore::KeptTime> ReplicaStore::keptTimes() const
{
    storeHeld();
    QHash<QString, KeptTime> result;
    if (!isOpen())
        return result;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("SELECT key, mtime, version FROM times")))
        return result;
    while (q.next())
        result.insert(q.value(0).toString(), KeptTime{q.value(1).toLongLong(), q.value(2).toByteArray()});
    return result;
}

// The statement comes from the store's slots, so the function captures `this` and leaves the
// handle it is given unused. Both belong to the same connection, so the write is still part of the
// transaction.
bool ReplicaStore::setKeptTime(const QString &key, const KeptTime &time)
{
    return write([this, key, time](QSqlDatabase &) {
        // Prepared once: a program that sets times (tar, cp -a) sets one per file.
        QSqlQuery *q = query(6, QStringLiteral("INSERT OR REPLACE INTO times(key, mtime, version) VALUES (?, ?, ?)"));
        if (!q)
            return false;
        q->bindValue(0, key);
        q->bindValue(1, time.mtimeNs);
        q->bindValue(2, time.contentVersion);
        return exec(*q);
    });
}

bool ReplicaStore::removeKeptTime(const QString &key)
{
    return write([this, key](QSqlDatabase &) {
        QSqlQuery *q = query(7, QStringLiteral("DELETE FROM times WHERE key = ?"));
        if (!q)
            return false;
        q->bindValue(0, key);
        return exec(*q);
    });
}

// Returned in the order in which the changes were first stored. A body that `fromJson` refuses is
// skipped here, but its row stays in the table.
QList<PendingChange> ReplicaStore::pendingChanges() const
{
    storeHeld();
    QList<PendingChange> result;
    if (!isOpen())
        return result;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("SELECT body FROM pending ORDER BY seq")))
        return result;
    while (q.next()) {
        auto change = PendingChange::fromJson(QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object());
        if (change)
            result.append(*change);
    }
    return result;
}

// Inserts a change or updates the one with the same key. Example: a gets 1 and b gets 2; storing a
// again replaces only its body, so it stays ahead of b, and a new c gets 3. INSERT OR REPLACE
// would not do, as it would work out a new place for a.
bool ReplicaStore::putPending(const PendingChange &change)
{
    return write([this, change](QSqlDatabase &) {
        // An update keeps the change's place in the order. Prepared once: every save stores one.
        QSqlQuery *q = query(4, QStringLiteral("INSERT INTO pending(key, body, seq) VALUES (?, ?, (SELECT IFNULL(MAX(seq), 0) + 1 FROM pending)) "
                                               "ON CONFLICT(key) DO UPDATE SET body = excluded.body"));
        if (!q)
            return false;
        q->bindValue(0, change.key);
        q->bindValue(1, QString::fromUtf8(QJsonDocument(change.toJson()).toJson(QJsonDocument::Compact)));
        return exec(*q);
    });
}

bool ReplicaStore::removePending(const QString &key)
{
    return write([this, key](QSqlDatabase &) {
        QSqlQuery *q = query(5, QStringLiteral("DELETE FROM pending WHERE key = ?"));
        if (!q)
            return false;
        q->bindValue(0, key);
        return exec(*q);
    });
}

// Ordered by rowid, which is the order of insertion.
QList<LocalEntry> ReplicaStore::localEntries() const
{
    storeHeld();
    QList<LocalEntry> result;
    if (!isOpen())
        return result;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("SELECT key, parent, name, folder, path FROM local ORDER BY rowid")))
        return result;
    while (q.next())
        result.append(LocalEntry{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                                 q.value(3).toInt() != 0, q.value(4).toString()});
    return result;
}

// Replacing deletes the old row and inserts a new one, so unlike a pending change an entry stored
// again moves to the end: after a, b and a second a, `localEntries` gives b, then a.
bool ReplicaStore::putLocalEntry(const LocalEntry &entry)
{
    return write([entry](QSqlDatabase &db) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT OR REPLACE INTO local(key, parent, name, folder, path) VALUES (?, ?, ?, ?, ?)"));
        q.addBindValue(entry.key);
        q.addBindValue(entry.parentKey);
        q.addBindValue(entry.name);
        q.addBindValue(entry.isFolder ? 1 : 0);
        q.addBindValue(entry.path);
        return exec(q);
    });
}

// Deletes the one row with this key; a key that is not there counts as success. Entries that name
// it as their parent are left in place.
bool ReplicaStore::removeLocalEntry(const QString &key)
{
    return write([key](QSqlDatabase &db) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM local WHERE key = ?"));
        q.addBindValue(key);
        return exec(q);
    });
}

} // namespace vt::fp
