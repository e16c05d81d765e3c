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

bool exec(QSqlQuery &q)
{
    if (q.exec())
        return true;
    qWarning("replica: %s", qPrintable(q.lastError().text()));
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
    if (!db.isOpen() || !db.transaction())
        return false;
    if (!fn(db)) {
        db.rollback();
        return false;
    }
    return db.commit();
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
            const bool ok = q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS items(id TEXT PRIMARY KEY, body TEXT NOT NULL)"))
                && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB)"));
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
    if (!isOpen())
        return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'anchor'")) || !q.next())
        return std::nullopt;
    return q.value(0).toByteArray();
}

QHash<ItemIdentifier, PlainItem> ReplicaStore::items() const
{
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

bool ReplicaStore::setAnchor(const std::optional<SyncAnchor> &anchor)
{
    return inTransaction(QSqlDatabase::database(m_connection, false),
                         [&](QSqlDatabase &db) { return putAnchor(db, anchor); });
}

bool ReplicaStore::replaceItems(const QHash<ItemIdentifier, PlainItem> &items)
{
    return inTransaction(QSqlDatabase::database(m_connection, false), [&](QSqlDatabase &db) {
        QSqlQuery clear(db);
        if (!clear.exec(QStringLiteral("DELETE FROM items")))
            return false;
        for (const auto &item : items)
            if (!putItem(db, item))
                return false;
        return true;
    });
}

bool ReplicaStore::applyChanges(const QList<ReplicaChange> &changes, const SyncAnchor &anchor)
{
    return inTransaction(QSqlDatabase::database(m_connection, false), [&](QSqlDatabase &db) {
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
        return putAnchor(db, anchor);
    });
}

} // namespace vt::fp
