#include "devbackend/Database.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

namespace vt::devbackend {

Database::Database()
    : m_name(QStringLiteral("vt-devbackend-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

Database::~Database()
{
    close();
}

bool Database::open(const QString &path, QString *error)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(path);
    // A false return leaves the name registered until close() removes it.
    if (!db.open()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    try {
        exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(QStringLiteral("PRAGMA foreign_keys=ON"));
        exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    } catch (const DatabaseError &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

void Database::close()
{
    if (!QSqlDatabase::contains(m_name))
        return;
    {
        // Scoped so this handle is gone before removeDatabase(), which expects no live copies of
        // the connection.
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

bool Database::isOpen() const
{
    return QSqlDatabase::contains(m_name) && QSqlDatabase::database(m_name, false).isOpen();
}

namespace {

QSqlQuery run(const QString &name, const QString &sql, const QVariantList &binds)
{
    QSqlQuery q(QSqlDatabase::database(name, false));
    if (!q.prepare(sql))
        throw DatabaseError(q.lastError().text().toStdString());
    for (const QVariant &b : binds)
        q.addBindValue(b);
    if (!q.exec())
        throw DatabaseError(q.lastError().text().toStdString());
    return q;
}

} // namespace

void Database::exec(const QString &sql, const QVariantList &binds)
{
    run(m_name, sql, binds);
}

QList<Row> Database::all(const QString &sql, const QVariantList &binds)
{
    QSqlQuery q = run(m_name, sql, binds);
    QList<Row> rows;
    while (q.next()) {
        const QSqlRecord rec = q.record();
        Row r;
        // Rows are keyed by column name, so of two columns with the same name the later one wins.
        for (int i = 0; i < rec.count(); ++i)
            r.insert(rec.fieldName(i), rec.value(i));
        rows.append(r);
    }
    return rows;
}

std::optional<Row> Database::one(const QString &sql, const QVariantList &binds)
{
    const QList<Row> rows = all(sql, binds);
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

QVariant Database::scalar(const QString &sql, const QVariantList &binds)
{
    QSqlQuery q = run(m_name, sql, binds);
    // No row gives an invalid QVariant, which reads as 0 or an empty string.
    return q.next() ? q.value(0) : QVariant();
}

Database::Transaction::Transaction(Database &db) : m_db(db)
{
    // Takes SQLite's write lock now, not at the first write.
    m_db.exec(QStringLiteral("BEGIN IMMEDIATE"));
}

Database::Transaction::~Transaction()
{
    if (!m_done) {
        try {
            m_db.exec(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
    }
}

void Database::Transaction::commit()
{
    m_db.exec(QStringLiteral("COMMIT"));
    // Set only after COMMIT succeeds, so a commit that throws still ends in a rollback.
    m_done = true;
}

} // namespace vt::devbackend
