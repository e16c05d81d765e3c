#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>
#include <stdexcept>

namespace vt::devbackend {

struct DatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Row = QVariantMap;

// One SQLite connection, used from the thread that opened it. Statements bind every value.
class Database {
public:
    Database();
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    bool open(const QString &path, QString *error);
    void close();
    bool isOpen() const;

    // Throws DatabaseError.
    void exec(const QString &sql, const QVariantList &binds = {});
    QList<Row> all(const QString &sql, const QVariantList &binds = {});
    std::optional<Row> one(const QString &sql, const QVariantList &binds = {});
    QVariant scalar(const QString &sql, const QVariantList &binds = {});

    // Rolls back on destruction unless committed.
    class Transaction {
    public:
        explicit Transaction(Database &db);
        ~Transaction();
        void commit();

    private:
        Database &m_db;
        bool m_done = false;
    };

private:
    QString m_name;
};

} // namespace vt::devbackend
