/*
 * Builds the SQLite schema of the backend and fills a fresh database with demo accounts,
 * organizations and items. The schema part can run again on an existing data folder, since each
 * statement skips what is already there, while the demo part inserts new rows on every call. Demo
 * data is built from the top down: users, organizations, the roles that join them, then folders
 * and files under their parents. File bytes go to blobs on disk and the item row keeps the key,
 * size and digest. Each item also takes a number from its organization's change counter, so the
 * demo content shows up in change listings like later edits.
 */
#include "devbackend/DevBackend.h"

#include "async/AtomicFile.h"
#include "devbackend/Jwt.h"
#include "devbackend/Names.h"

#include <QCryptographicHash>
#include <QUuid>

#include <openssl/evp.h>

namespace vt::devbackend {

// Declared outside the unnamed namespace, so the function has external linkage and another source
// file can link to it.
QByteArray hashPassword(const QString &password, const QByteArray &salt);

namespace {
// The users table stores a salt and a hash but no round count, so changing this number makes the
// existing password hashes stop matching.
constexpr int kPbkdf2Rounds = 20000;
// Gives the 36-character form with hyphens and no braces. Blob keys depend on that: storageGet
// answers 404 for a key of any other length.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}
} // namespace

// Derives 32 bytes with PBKDF2-HMAC-SHA256 and returns them as 64 hex digits. The salt goes in
// byte for byte, without decoding, so a check against a stored hash must pass the same bytes that
// seedDemo stored as Latin-1 text, not a decoded form of them.
QByteArray hashPassword(const QString &password, const QByteArray &salt)
{
    const QByteArray pw = password.toUtf8();
    QByteArray out(32, Qt::Uninitialized);
    PKCS5_PBKDF2_HMAC(pw.constData(), int(pw.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                      int(salt.size()), kPbkdf2Rounds, EVP_sha256(), int(out.size()),
                      reinterpret_cast<unsigned char *>(out.data()));
    return out.toHex();
}

// Sets up tables, indexes and the epoch. IF NOT EXISTS leaves an existing table as it is, so a
// column added to one of these texts does not reach an older data folder by itself. In items, a
// NULL parent_id marks the top level, and a folder has NULL in content_version, content_sha256 and
// blob_key.
void DevBackend::createSchema()
{
    // The unique index items_live_name holds one live item per name_key in a folder. It wraps
    // parent_id in ifnull because SQLite treats NULLs in a unique index as different, which would
    // let the top level hold duplicates. Deleted rows are outside the index, so their names can be
    // used again at once.
    const char *statements[] = {
        "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE,"
        " password_salt TEXT NOT NULL, password_hash TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS organizations (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
        " files_state TEXT NOT NULL DEFAULT 'enabled', billing_status TEXT NOT NULL DEFAULT 'active',"
        " balance_paise INTEGER NOT NULL DEFAULT 0, credit_limit_paise INTEGER NOT NULL DEFAULT 0,"
        " month_charged_paise INTEGER NOT NULL DEFAULT 0, seq INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS user_roles (user_id TEXT NOT NULL, organization_id TEXT NOT NULL, role TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS refresh_tokens (token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL,"
        " session_id TEXT NOT NULL, created_at INTEGER NOT NULL, rotated_at INTEGER, revoked INTEGER NOT NULL DEFAULT 0)",
        // Data folders from before sessions had a table of their own: each live token's session.
        "INSERT OR IGNORE INTO sessions (id, user_id, created_at) SELECT session_id, user_id, MIN(created_at)"
        " FROM refresh_tokens WHERE revoked=0 GROUP BY session_id",
        "CREATE TABLE IF NOT EXISTS items (id TEXT PRIMARY KEY, organization_id TEXT NOT NULL, parent_id TEXT,"
        " kind TEXT NOT NULL, name TEXT NOT NULL, name_key TEXT NOT NULL, version INTEGER NOT NULL,"
        " content_version INTEGER, size_bytes INTEGER NOT NULL DEFAULT 0, content_sha256 TEXT,"
        " tier TEXT NOT NULL DEFAULT 'ready', status TEXT NOT NULL DEFAULT 'live', created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL, created_by TEXT, blob_key TEXT, change_seq INTEGER NOT NULL,"
        " changed_by_device TEXT, restore_due INTEGER)",
        "CREATE UNIQUE INDEX IF NOT EXISTS items_live_name ON items (organization_id, ifnull(parent_id, ''), name_key)"
        " WHERE status = 'live'",
        "CREATE INDEX IF NOT EXISTS items_changes ON items (organization_id, change_seq)",
        // The working set is paged by id: without it each page sorts the whole organization.
        "CREATE INDEX IF NOT EXISTS items_org_id ON items (organization_id, id)",
        "CREATE TABLE IF NOT EXISTS uploads (upload_id TEXT PRIMARY KEY, organization_id TEXT NOT NULL,"
        " user_id TEXT NOT NULL, device_id TEXT, device_name TEXT, parent_id TEXT, name TEXT NOT NULL,"
        " size INTEGER NOT NULL, sha256 TEXT NOT NULL, replaces_item_id TEXT, base_version INTEGER,"
        " mode TEXT NOT NULL, part_size INTEGER NOT NULL, part_count INTEGER NOT NULL, state TEXT NOT NULL,"
        " result_json TEXT, expires_at INTEGER NOT NULL, created_at TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS upload_parts (upload_id TEXT NOT NULL, part_number INTEGER NOT NULL,"
        " etag TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY (upload_id, part_number))",
        "CREATE TABLE IF NOT EXISTS track_events (id INTEGER PRIMARY KEY AUTOINCREMENT, organization_id TEXT NOT NULL,"
        " user_id TEXT NOT NULL, device_id TEXT, device_name TEXT, app_version TEXT, os_version TEXT,"
        " event_json TEXT NOT NULL, received_at TEXT NOT NULL)",
    };
    // The order of the list matters: the statement that fills sessions reads refresh_tokens, and
    // the indexes need items, so those tables have to come first.
    for (const char *s : statements)
        m_db.exec(QString::fromLatin1(s));
    // The cursor epoch: constant for this database, so cursors of another one are refused.
    m_db.exec(QStringLiteral("INSERT OR IGNORE INTO meta (key, value) VALUES ('epoch', ?)"),
              {QString::fromLatin1(randomToken(6).toHex().left(8))});
}

// Stores the bytes under a new random key and returns that key for the blob_key column. The atomic
// write means a key never points at a half-written file. The file is not part of a database
// transaction, so a rollback in the caller leaves it on disk.
QString DevBackend::writeBlob(const QByteArray &data)
{
    const QString key = newId();
    if (!writeFileAtomically(blobPath(key), data, 0600))
        throw DatabaseError("cannot write a blob");
    return key;
}

// Meant for a database without the demo users: ids are new on each run, but the email column is
// UNIQUE, so a second run collides on the first account. One transaction spans all the rows, so a
// reader does not meet users without roles or folders without files.
void DevBackend::seedDemo()
{
    Database::Transaction tx(m_db);
    // All accounts share the configured demo password, but each has its own salt, so their stored
    // hashes differ.
    auto addUser = [&](const QString &email) {
        const QString id = newId();
        const QByteArray salt = randomToken(16);
        m_db.exec(QStringLiteral("INSERT INTO users (id, email, password_salt, password_hash) VALUES (?,?,?,?)"),
                  {id, email, QString::fromLatin1(salt), QString::fromLatin1(hashPassword(m_config.demoPassword, salt))});
        return id;
    };
    const QString demo = addUser(m_config.demoEmail);
    const QString viewer = addUser(QStringLiteral("viewer@vantrel.test"));
    const QString colleague = addUser(QStringLiteral("colleague@vantrel.test"));

    // Amounts are whole paise, so 125000 stands for 1250 rupees. The seq column keeps its default
    // of 0, which gives the first item of each organization change number 1.
    auto addOrg = [&](const QString &name, qint64 balance, qint64 credit, qint64 month) {
        const QString id = newId();
        m_db.exec(QStringLiteral("INSERT INTO organizations (id, name, balance_paise, credit_limit_paise,"
                                 " month_charged_paise) VALUES (?,?,?,?,?)"),
                  {id, name, balance, credit, month});
        return id;
    };
    const QString northwind = addOrg(QStringLiteral("Northwind Studio"), 125000, 50000, 18250);
    const QString harbor = addOrg(QStringLiteral("Harbor Research"), 40000, 0, 3100);
    auto addRole = [&](const QString &user, const QString &org, const QString &role) {
        m_db.exec(QStringLiteral("INSERT INTO user_roles (user_id, organization_id, role) VALUES (?,?,?)"),
                  {user, org, role});
    };
    // The mix covers the different permission paths. The demo user manages the first organization
    // but is a plain member of the second, where the one file was made by the colleague and so is
    // reported to the demo user with can_change false.
    addRole(demo, northwind, QStringLiteral("owner"));
    addRole(demo, harbor, QStringLiteral("member"));
    addRole(viewer, northwind, QStringLiteral("viewer"));
    addRole(colleague, northwind, QStringLiteral("member"));
    addRole(colleague, harbor, QStringLiteral("admin"));

    // Inserts one live item at version 1. For a folder the content columns are bound as NULL and
    // no blob is written; for a file the blob is on disk before the row that names it is inserted.
    auto add = [&](const QString &org, const QVariant &parent, const QString &kind, const QString &name,
                   const QString &by, const QByteArray &content = {}, const QString &tier = QStringLiteral("ready")) {
        const QString id = newId();
        // Each item takes its own number, so the seven items of the first organization get 1 to 7
        // in the order of the calls below, and the two of the second get 1 and 2.
        const qint64 seq = nextSeq(org);
        const QString now = nowText();
        const bool file = kind == QLatin1String("file");
        m_db.exec(QStringLiteral("INSERT INTO items (id, organization_id, parent_id, kind, name, name_key, version,"
                                 " content_version, size_bytes, content_sha256, tier, status, created_at, updated_at,"
                                 " created_by, blob_key, change_seq) VALUES (?,?,?,?,?,?,1,?,?,?,?,'live',?,?,?,?,?)"),
                  {id, org, parent, kind, name, nameKey(name), file ? QVariant(1) : QVariant(),
                   file ? content.size() : 0, file ? QVariant(QString::fromLatin1(sha256Hex(content))) : QVariant(),
                   tier, now, now, by, file ? QVariant(writeBlob(content)) : QVariant(), seq});
        return id;
    };
    // A null QVariant is bound as SQL NULL, which is how an item at the top level is stored.
    const QVariant root;
    const QString projects = add(northwind, root, QStringLiteral("folder"), QStringLiteral("Projects"), demo);
    const QString website = add(northwind, projects, QStringLiteral("folder"), QStringLiteral("Website"), demo);
    const QString invoices = add(northwind, root, QStringLiteral("folder"), QStringLiteral("Invoices"), demo);
    add(northwind, projects, QStringLiteral("file"), QStringLiteral("Brief.txt"), demo,
        "Project brief: a calm, fast website for the studio.\n");
    add(northwind, website, QStringLiteral("file"), QStringLiteral("logo.svg"), colleague,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><circle cx=\"8\" cy=\"8\" r=\"7\"/></svg>\n");
    add(northwind, invoices, QStringLiteral("file"), QStringLiteral("2026-11.csv"), demo,
        "date,client,amount_paise\n2026-11-03,Harbor Research,1250000\n");
    // The one item that is not ready: downloadUrl refuses it with 409 until it has been restored,
    // so the restore actions have something to work on. Its blob is written all the same.
    add(northwind, root, QStringLiteral("file"), QStringLiteral("Archive 2019.zip"), demo,
        QByteArray("PK archived bytes of 2019\n"), QStringLiteral("frozen"));
    const QString shared = add(harbor, root, QStringLiteral("folder"), QStringLiteral("Shared"), colleague);
    add(harbor, shared, QStringLiteral("file"), QStringLiteral("notes.md"), colleague, "# Field notes\n");
    tx.commit();
}

} // namespace vt::devbackend
