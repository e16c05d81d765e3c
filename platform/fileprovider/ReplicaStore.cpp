#include "ReplicaStore.h"

#include <QAtomicInteger>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace vt::fp {

namespace {

QAtomicInteger<quint64> connectionCounter;
// Why the last statement or commit failed (one thread per store).
thread_local QString lastFailure;

bool exec(QSqlQuery &q)
{
    if (q.exec())
        return true;
    lastFailure = q.lastError().text();
    return false;
}

bool putItem(QSqlDatabase &db, const PlainItem &item)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT OR REPLACE INTO items(id, body) VALUES (?, ?)"));
    q.addBindValue(item.identifier.rawValue());
    q.addBindValue(QString::fromUtf8(QJsonDocument(item.toJson()).toJson(QJsonDocument::Compact)));
    return exec(q);
}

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
    lastFailure = db.lastError().text();
    db.rollback();
    return false;
}

} // namespace

ReplicaStore::ReplicaStore()
    : m_connection(QStringLiteral("vt-fp-replica-%1").arg(connectionCounter.fetchAndAddRelaxed(1)))
{
}

ReplicaStore::~ReplicaStore() { close(); }

bool ReplicaStore::open(const QString &path, QString *error)
{
    close();
    {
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
            const bool ok = q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS items(id TEXT PRIMARY KEY, body TEXT NOT NULL)"))
                && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB)"))
                && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS contents(id TEXT PRIMARY KEY, path TEXT NOT NULL, version BLOB)"))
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

void ReplicaStore::close()
{
    if (!QSqlDatabase::contains(m_connection))
        return;
    if (!flush())
        qWarning("replica: %d writes could not be stored: %s", waitingWrites(), qPrintable(m_lastWriteError));
    m_waiting.clear();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

bool ReplicaStore::isOpen() const
{
    return QSqlDatabase::contains(m_connection) && QSqlDatabase::database(m_connection, false).isOpen();
}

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

QHash<ItemIdentifier, PlainItem> ReplicaStore::items() const
{
    storeHeld();
    QHash<ItemIdentifier, PlainItem> result;
    if (!isOpen())
        return result;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("SELECT body FROM items")))
        return result;
    while (q.next()) {
        auto item = PlainItem::fromJson(QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object());
        if (item)
            result.insert(item->identifier, *item);
    }
    return result;
}

bool ReplicaStore::write(Write w)
{
    if (!isOpen())
        return false;
    const bool first = m_waiting.isEmpty();
    m_waiting.append(std::move(w));
    // Behind writes that wait, a write waits too: they are stored in order.
    if (first && !m_holds && !flush() && m_onWaiting)
        m_onWaiting();
    return true;
}

void ReplicaStore::releaseWrites()
{
    if (m_holds > 0 && --m_holds == 0)
        storeHeld();
}

void ReplicaStore::storeHeld() const
{
    // Writes that already failed wait for the retry.
    if (m_waiting.isEmpty() || !m_lastWriteError.isEmpty())
        return;
    if (!const_cast<ReplicaStore *>(this)->flush() && m_onWaiting)
        m_onWaiting();
}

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
        if (m_lastWriteError.isEmpty())
            qWarning("replica: writes wait until they can be stored: %s", qPrintable(lastFailure));
        m_lastWriteError = lastFailure;
        return false;
    }
    if (!m_lastWriteError.isEmpty())
        qInfo("replica: %d waiting writes stored", waitingWrites());
    m_waiting.clear();
    m_lastWriteError.clear();
    return true;
}

bool ReplicaStore::setAnchor(const std::optional<SyncAnchor> &anchor)
{
    return write([anchor](QSqlDatabase &db) { return putAnchor(db, anchor); });
}

bool ReplicaStore::replaceItems(const QHash<ItemIdentifier, PlainItem> &items)
{
    return write([items](QSqlDatabase &db) {
        QSqlQuery clear(db);
        if (!clear.exec(QStringLiteral("DELETE FROM items")))
            return false;
        for (const auto &item : items)
            if (!putItem(db, item))
                return false;
        return true;
    });
}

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
    return write([changes, anchor, withAnchor](QSqlDatabase &db) {
        for (const auto &change : changes) {
            if (const auto *item = std::get_if<PlainItem>(&change)) {
                if (!putItem(db, *item))
                    return false;
            } else {
                QSqlQuery q(db);
                q.prepare(QStringLiteral("DELETE FROM items WHERE id = ?"));
                q.addBindValue(std::get<ItemIdentifier>(change).rawValue());
                if (!exec(q))
                    return false;
            }
        }
        return !withAnchor || putAnchor(db, anchor);
    });
}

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
    };
}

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
    return c;
}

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

bool ReplicaStore::putPending(const PendingChange &change)
{
    return write([change](QSqlDatabase &db) {
        // An update keeps the change's place in the order.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO pending(key, body, seq) VALUES (?, ?, (SELECT IFNULL(MAX(seq), 0) + 1 FROM pending)) "
                                 "ON CONFLICT(key) DO UPDATE SET body = excluded.body"));
        q.addBindValue(change.key);
        q.addBindValue(QString::fromUtf8(QJsonDocument(change.toJson()).toJson(QJsonDocument::Compact)));
        return exec(q);
    });
}

bool ReplicaStore::removePending(const QString &key)
{
    return write([key](QSqlDatabase &db) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM pending WHERE key = ?"));
        q.addBindValue(key);
        return exec(q);
    });
}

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
