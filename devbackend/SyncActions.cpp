/*
 * Carries out the JSON actions on an organization's item tree: listing, change tracking, folder
 * and item edits, event storage and restores from the frozen tier. syncAction picks a handler by
 * name; tierAction is a separate entry for the restore calls. Handlers check their parameters, the
 * role and the item state, and leave early by throwing an HttpResponse that the entry point
 * returns. Edits run in a transaction, stamp each touched row with a new number from the
 * organization's counter, and notify listeners after the commit. Clients follow along with cursors
 * made of the database epoch and that counter.
 */
#include "devbackend/DevBackend.h"
#include "devbackend/Params.h"

#include "devbackend/Jwt.h"
#include "devbackend/Names.h"

#include <QJsonDocument>
#include <QUuid>

#include <cmath>

namespace vt::devbackend {

namespace {


// A missing or null limit gives the fallback, a value below 1 or a fraction is refused, and a
// value that is too large is lowered without an error: 5000 with a maximum of 1000 gives 1000. The
// minimum is taken as a double because converting a huge double to int is undefined.
int limitParam(const QJsonObject &p, int fallback, int maximum)
{
    const QJsonValue v = p.value(QLatin1String("limit"));
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!isInteger(v) || v.toDouble() < 1)
        refuse(400, QStringLiteral("limit_invalid"));
    return int(std::min<double>(v.toDouble(), maximum));
}

// Stores an absent value as NULL, so an empty device id does not end up in the table as text.
QVariant nullable(const QString &s)
{
    return s.isEmpty() ? QVariant() : QVariant(s);
}

// SQLite binds a null QString as NULL; comparisons need the empty text.
QString notNull(const QString &s)
{
    return s.isNull() ? QStringLiteral("") : s;
}

// Any other role, including an unknown one, counts as read-only. For a member this is just the
// first gate: renaming and deleting also look at who created the item.
bool isWriter(const QString &role)
{
    return role == QLatin1String("owner") || role == QLatin1String("admin") || role == QLatin1String("member");
}

// Managers may change items whoever created them, and restores are open to them alone.
bool isManager(const QString &role)
{
    return role == QLatin1String("owner") || role == QLatin1String("admin");
}

} // namespace

// ---- helpers ---------------------------------------------------------------------------

std::optional<Row> DevBackend::itemRow(const QString &orgId, const QString &itemId)
{
    // The organization is part of the lookup, so an id from another organization looks just like
    // one that does not exist. Deleted rows are returned too, which is why callers that need a
    // live item test the status themselves.
    return m_db.one(QStringLiteral("SELECT * FROM items WHERE id=? AND organization_id=?"), {itemId, orgId});
}

// Feeds the can_change flag that clients see. It does not guard the writes: renameMove and
// deleteItem do their own check, and there a member must have created the item even if it is a
// folder.
bool DevBackend::canChange(const Row &row, const QString &role, const QString &userId) const
{
    if (isManager(role))
        return true;
    if (role != QLatin1String("member"))
        return false;
    // Members add into every folder; they change only the files they made.
    return row.value(QStringLiteral("kind")).toString() == QLatin1String("folder")
        || row.value(QStringLiteral("created_by")).toString() == userId;
}

// The result depends on who asks, through can_change, so the JSON made for one user must not be
// reused for another.
QJsonObject DevBackend::itemJson(const Row &row, const QString &role, const QString &userId) const
{
    auto textOrNull = [&](const char *k) {
        const QVariant v = row.value(QLatin1String(k));
        return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toString());
    };
    // A folder has no content version. The null is passed on as JSON null, since toLongLong would
    // turn it into a 0 that looks like a real version.
    const QVariant cv = row.value(QStringLiteral("content_version"));
    return QJsonObject{{QStringLiteral("id"), row.value(QStringLiteral("id")).toString()},
                       {QStringLiteral("parent_id"), textOrNull("parent_id")},
                       {QStringLiteral("kind"), row.value(QStringLiteral("kind")).toString()},
                       {QStringLiteral("name"), row.value(QStringLiteral("name")).toString()},
                       {QStringLiteral("version"), row.value(QStringLiteral("version")).toLongLong()},
                       {QStringLiteral("content_version"), cv.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(cv.toLongLong())},
                       {QStringLiteral("size_bytes"), row.value(QStringLiteral("size_bytes")).toLongLong()},
                       {QStringLiteral("content_sha256"), textOrNull("content_sha256")},
                       {QStringLiteral("tier"), row.value(QStringLiteral("tier")).toString()},
                       {QStringLiteral("status"), row.value(QStringLiteral("status")).toString()},
                       {QStringLiteral("created_at"), textOrNull("created_at")},
                       {QStringLiteral("updated_at"), textOrNull("updated_at")},
                       {QStringLiteral("can_change"), canChange(row, role, userId)}};
}

// Call it inside the transaction that writes the row, so that the number and the change appear
// together. Each changed row needs its own number: listChanges continues with change_seq greater
// than the cursor, so two rows sharing one number across a page border would lose the second.
qint64 DevBackend::nextSeq(const QString &orgId)
{
    m_db.exec(QStringLiteral("UPDATE organizations SET seq = seq + 1 WHERE id=?"), {orgId});
    return currentSeq(orgId);
}

qint64 DevBackend::currentSeq(const QString &orgId)
{
    return m_db.scalar(QStringLiteral("SELECT seq FROM organizations WHERE id=?"), {orgId}).toLongLong();
}

// Gives for example "ab12cd34:57", meaning that all changes up to number 57 are known. listChanges
// takes this text apart again.
QString DevBackend::cursorText(const QString &orgId)
{
    return m_epoch + QLatin1Char(':') + QString::number(currentSeq(orgId));
}

// Call it after the commit, so that a listener that reacts at once can read the new rows. The
// device id names where the change came from and is empty for changes made by the server. Without
// a realtime part there is nobody to tell and the call does nothing.
void DevBackend::changed(const QString &orgId, const QString &deviceId)
{
    if (m_realtime)
        m_realtime->broadcastChanged(orgId, deviceId);
}

std::optional<Row> DevBackend::liveChildByKey(const QString &orgId, const QVariant &parentId, const QString &key)
{
    // Uses the same ifnull expression as the unique index on live names, so the top level is
    // matched as empty text and at most one row can come back.
    return m_db.one(QStringLiteral("SELECT * FROM items WHERE organization_id=? AND ifnull(parent_id,'')=? AND name_key=?"
                                   " AND status='live'"),
                    {orgId, parentId.isNull() ? QStringLiteral("") : notNull(parentId.toString()), key});
}

// Returns everything below the folder but not the folder itself, whatever the status, so callers
// filter out deleted rows. The organization is tested on the first level only, because creating
// and moving accept just parents from the same organization. UNION ALL would never finish on a
// loop in the tree, which the cycle check in renameMove prevents.
QList<Row> DevBackend::subtree(const QString &orgId, const QString &folderId)
{
    return m_db.all(QStringLiteral("WITH RECURSIVE sub(id) AS (SELECT id FROM items WHERE parent_id=? AND organization_id=?"
                                   " UNION ALL SELECT i.id FROM items i JOIN sub ON i.parent_id = sub.id)"
                                   " SELECT items.* FROM items JOIN sub ON items.id = sub.id"),
                    {folderId, orgId});
}

// ---- dispatch --------------------------------------------------------------------------

HttpResponse DevBackend::syncAction(Ctx &ctx)
{
    using Handler = HttpResponse (DevBackend::*)(Ctx &);
    // Built once, on the first call. An action becomes reachable by being listed here; a name that
    // is not in the table is answered with unknown_action.
    static const QHash<QString, Handler> actions = {
        {QStringLiteral("list_folder"), &DevBackend::listFolder},
        {QStringLiteral("list_items"), &DevBackend::listItems},
        {QStringLiteral("list_changes"), &DevBackend::listChanges},
        {QStringLiteral("cursor"), &DevBackend::cursorAction},
        {QStringLiteral("get_item"), &DevBackend::getItem},
        {QStringLiteral("download_url"), &DevBackend::downloadUrl},
        {QStringLiteral("create_folder"), &DevBackend::createFolder},
        {QStringLiteral("rename_move"), &DevBackend::renameMove},
        {QStringLiteral("delete"), &DevBackend::deleteItem},
        {QStringLiteral("whoami"), &DevBackend::whoami},
        {QStringLiteral("track"), &DevBackend::track},
        {QStringLiteral("start_upload"), &DevBackend::startUpload},
        {QStringLiteral("upload_status"), &DevBackend::uploadStatus},
        {QStringLiteral("sign_parts"), &DevBackend::signParts},
        {QStringLiteral("finish_upload"), &DevBackend::finishUpload},
        {QStringLiteral("abort_upload"), &DevBackend::abortUpload},
    };
    const auto it = actions.constFind(ctx.action);
    if (it == actions.constEnd())
        return HttpResponse::error(400, QStringLiteral("unknown_action"));
    // Handlers stop by throwing the finished reply, and it becomes a normal return value here.
    // Other exceptions, such as DatabaseError, pass through to the caller.
    try {
        return (this->*(*it))(ctx);
    } catch (const HttpResponse &refusal) {
        return refusal;
    }
}

// ---- listings --------------------------------------------------------------------------

HttpResponse DevBackend::listFolder(Ctx &ctx)
{
    // A missing or null parent_id means the top level and leaves parentId empty. A string must
    // name a live folder of this organization.
    const QJsonValue parent = ctx.params.value(QLatin1String("parent_id"));
    QString parentId;
    if (parent.isString()) {
        parentId = parent.toString();
        const auto row = itemRow(ctx.orgId, parentId);
        if (!row || row->value(QStringLiteral("status")) != QLatin1String("live")
            || row->value(QStringLiteral("kind")) != QLatin1String("folder"))
            refuse(404, QStringLiteral("not_found"));
    } else if (!parent.isUndefined() && !parent.isNull()) {
        refuse(400, QStringLiteral("parent_id_invalid"));
    }
    const int limit = limitParam(ctx.params, 500, 1000);
    // The position has two parts, the sort key and the id, and both have to be sent back as they
    // came in next.
    const QJsonValue after = ctx.params.value(QLatin1String("after"));
    QString afterKey, afterId;
    const bool paged = after.isObject();
    if (paged) {
        const QJsonObject a = after.toObject();
        if (!a.value(QLatin1String("name_key")).isString() || !a.value(QLatin1String("id")).isString())
            refuse(400, QStringLiteral("after_invalid"));
        afterKey = a.value(QLatin1String("name_key")).toString();
        afterId = a.value(QLatin1String("id")).toString();
    } else if (!after.isUndefined() && !after.isNull()) {
        refuse(400, QStringLiteral("after_invalid"));
    }
    // Taken before the rows are read, so a change that slips in between is reported once more by
    // listChanges and not missed.
    const QString cursor = cursorText(ctx.orgId);
    QString sql = QStringLiteral("SELECT * FROM items WHERE organization_id=? AND ifnull(parent_id,'')=? AND status='live'");
    QVariantList binds{ctx.orgId, notNull(parentId)};
    if (paged) {
        // Continues behind the last row sent, in the order of the ORDER BY: after ("b", "7") come
        // ("b", "8") and then the keys beyond "b". A position by value stays right when items are
        // added or removed between pages, which an OFFSET would not.
        sql += QStringLiteral(" AND (name_key > ? OR (name_key = ? AND id > ?))");
        binds << afterKey << afterKey << afterId;
    }
    sql += QStringLiteral(" ORDER BY name_key, id LIMIT ?");
    // One row more than asked for shows whether another page exists. With a limit of 500 and 501
    // rows found, the extra row is dropped and next points at the 500th.
    binds << limit + 1;
    QList<Row> rows = m_db.all(sql, binds);
    const bool more = rows.size() > limit;
    if (more)
        rows.removeLast();
    QJsonArray items;
    for (const Row &r : rows)
        items.append(itemJson(r, ctx));
    QJsonObject reply{{QStringLiteral("items"), items}, {QStringLiteral("cursor"), cursor}};
    if (more)
        reply.insert(QStringLiteral("next"), QJsonObject{{QStringLiteral("name_key"), rows.last().value(QStringLiteral("name_key")).toString()},
                                                         {QStringLiteral("id"), rows.last().value(QStringLiteral("id")).toString()}});
    return HttpResponse::json(200, reply);
}

// Lists all live items of the organization as one flat sequence ordered by id, folders and files
// mixed. The client rebuilds the tree from parent_id, and a child can arrive before its parent.
HttpResponse DevBackend::listItems(Ctx &ctx)
{
    const int limit = limitParam(ctx.params, 1000, 1000);
    const QJsonValue after = ctx.params.value(QLatin1String("after"));
    if (!after.isUndefined() && !after.isNull() && !after.isString())
        refuse(400, QStringLiteral("after_invalid"));
    // Read before the rows: a snapshot's cursor is never later than its data.
    const QString cursor = cursorText(ctx.orgId);
    // Without after, the bound value has to be empty text, which sorts before every id. A NULL
    // would make the comparison unknown for each row and the page would be empty.
    QList<Row> rows = m_db.all(QStringLiteral("SELECT * FROM items WHERE organization_id=? AND status='live' AND id > ?"
                                              " ORDER BY id LIMIT ?"),
                               {ctx.orgId, notNull(after.toString()), limit + 1});
    const bool more = rows.size() > limit;
    if (more)
        rows.removeLast();
    QJsonArray items;
    for (const Row &r : rows)
        items.append(itemJson(r, ctx));
    // Each page carries a fresh cursor. A client that pages through everything should go on from
    // the cursor of its first page, since a later one can already include changes to rows it
    // received earlier.
    QJsonObject reply{{QStringLiteral("items"), items}, {QStringLiteral("cursor"), cursor}};
    if (more)
        reply.insert(QStringLiteral("next"), rows.last().value(QStringLiteral("id")).toString());
    return HttpResponse::json(200, reply);
}

// Returns the items changed since a cursor, in order of change. There is no filter on status, so a
// deletion arrives as an item with status "deleted". An item holds only its latest number, so
// several edits since the cursor show up as one entry with the current state.
HttpResponse DevBackend::listChanges(Ctx &ctx)
{
    const QString cursor = requiredText(ctx.params, QStringLiteral("cursor"));
    const int limit = limitParam(ctx.params, 500, 500);
    // Without a colon, or with nothing before it, ok stays false and the cursor is refused below.
    const qsizetype colon = cursor.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const qint64 seq = colon > 0 ? cursor.mid(colon + 1).toLongLong(&ok) : 0;
    const qint64 current = currentSeq(ctx.orgId);
    // The cursor must belong to this database and lie within its history. A number above the
    // current one means the client has seen a state this database never reached, so the difference
    // cannot be computed and the client must list everything again.
    if (!ok || cursor.left(colon) != m_epoch || seq < 0 || seq > current)
        refuse(410, QStringLiteral("resync_required"));
    QList<Row> rows = m_db.all(QStringLiteral("SELECT * FROM items WHERE organization_id=? AND change_seq > ?"
                                              " ORDER BY change_seq LIMIT ?"),
                               {ctx.orgId, seq, limit + 1});
    const bool more = rows.size() > limit;
    if (more)
        rows.removeLast();
    QJsonArray items;
    for (const Row &r : rows)
        items.append(itemJson(r, ctx));
    // With more to come, the cursor stops at the last row sent: from 10 with a limit of 2 and
    // changes 12, 17 and 20, the page holds 12 and 17 and the next call starts after 17. Otherwise
    // it is the counter read before the query, so a row written in between is sent again and not
    // skipped.
    const qint64 next = more ? rows.last().value(QStringLiteral("change_seq")).toLongLong() : current;
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("items"), items},
                                               {QStringLiteral("cursor"), m_epoch + QLatin1Char(':') + QString::number(next)},
                                               {QStringLiteral("has_more"), more}});
}

// Gives a starting point for listChanges without sending any items.
HttpResponse DevBackend::cursorAction(Ctx &ctx)
{
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("cursor"), cursorText(ctx.orgId)}});
}

// Answers for deleted items as well, so a client can learn from the status that an item is gone.
HttpResponse DevBackend::getItem(Ctx &ctx)
{
    const auto row = itemRow(ctx.orgId, requiredText(ctx.params, QStringLiteral("item_id")));
    if (!row)
        refuse(404, QStringLiteral("not_found"));
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("item"), itemJson(*row, ctx)}});
}

// Hands out a time-limited link to the bytes of a live file. For a frozen or restoring item the
// tier itself serves as the error code, so the client knows whether to request a restore or to
// wait.
HttpResponse DevBackend::downloadUrl(Ctx &ctx)
{
    const auto row = itemRow(ctx.orgId, requiredText(ctx.params, QStringLiteral("item_id")));
    if (!row || row->value(QStringLiteral("status")) != QLatin1String("live"))
        refuse(404, QStringLiteral("not_found"));
    if (row->value(QStringLiteral("kind")) != QLatin1String("file"))
        refuse(400, QStringLiteral("item_id_invalid"));
    const QString tier = row->value(QStringLiteral("tier")).toString();
    if (tier == QLatin1String("frozen") || tier == QLatin1String("restoring"))
        refuse(409, tier);
    // storageGet looks at the signature and not at roles or item state, so all checks have to be
    // done before the link is signed.
    const QString url = signedUrl("GET", QStringLiteral("storage/v1/object/") + row->value(QStringLiteral("blob_key")).toString());
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("url"), url}, {QStringLiteral("item"), itemJson(*row, ctx)}});
}

// ---- writes ----------------------------------------------------------------------------

HttpResponse DevBackend::createFolder(Ctx &ctx)
{
    // The role is tested before the parameters, so a reader gets read_only even for a malformed
    // request.
    if (!isWriter(ctx.role))
        refuse(403, QStringLiteral("read_only"));
    const QJsonValue parent = ctx.params.value(QLatin1String("parent_id"));
    QVariant parentId;
    if (parent.isString()) {
        const auto row = itemRow(ctx.orgId, parent.toString());
        // Here a missing parent is a 409 and not a 404: it is the place for the new folder that
        // has gone, perhaps deleted by someone else in the meantime.
        if (!row || row->value(QStringLiteral("status")) != QLatin1String("live")
            || row->value(QStringLiteral("kind")) != QLatin1String("folder"))
            refuse(409, QStringLiteral("parent_missing"));
        parentId = parent.toString();
    } else if (!parent.isUndefined() && !parent.isNull()) {
        refuse(400, QStringLiteral("parent_id_invalid"));
    }
    const QJsonValue nameValue = ctx.params.value(QLatin1String("name"));
    if (!nameValue.isString())
        refuse(400, QStringLiteral("name_empty"));
    const QString name = nameValue.toString();
    const QString problem = nameProblem(name);
    if (!problem.isEmpty())
        refuse(400, problem);
    // The search for a clash and the insert belong to one transaction. The unique index on live
    // names stands behind it as a last barrier.
    Database::Transaction tx(m_db);
    // The refusal carries the item that holds the name, so the client can use or show it without
    // another request.
    if (const auto clash = liveChildByKey(ctx.orgId, parentId, nameKey(name)))
        refuseWithCurrent(409, QStringLiteral("name_conflict"), itemJson(*clash, ctx));
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString now = nowText();
    // The content columns are not listed and stay NULL, which marks the item as having no content.
    // Versions start at 1, the value the first rename has to send as base_version.
    m_db.exec(QStringLiteral("INSERT INTO items (id, organization_id, parent_id, kind, name, name_key, version, size_bytes,"
                             " tier, status, created_at, updated_at, created_by, change_seq, changed_by_device)"
                             " VALUES (?,?,?,'folder',?,?,1,0,'ready','live',?,?,?,?,?)"),
              {id, ctx.orgId, parentId, name, nameKey(name), now, now, ctx.user.userId, nextSeq(ctx.orgId),
               nullable(ctx.deviceId)});
    tx.commit();
    changed(ctx.orgId, ctx.deviceId);
    // Read back from the table, so the reply shows the stored row with its version and times.
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("item"), itemJson(*itemRow(ctx.orgId, id), ctx)},
                                               {QStringLiteral("conflict"), false}});
}

// Renames, moves or does both in one step, so the item gets one new version and one change entry.
// base_version guards against overwriting an edit the client has not seen.
HttpResponse DevBackend::renameMove(Ctx &ctx)
{
    if (!isWriter(ctx.role))
        refuse(403, QStringLiteral("read_only"));
    const QString itemId = requiredText(ctx.params, QStringLiteral("item_id"));
    const qint64 base = requiredInt(ctx.params, QStringLiteral("base_version"));
    const QJsonValue nameValue = ctx.params.value(QLatin1String("name"));
    const QJsonValue parentValue = ctx.params.value(QLatin1String("parent_id"));
    const QJsonValue rootValue = ctx.params.value(QLatin1String("to_root"));
    // A move to the top level needs its own flag, because a null parent_id is read as not given
    // and means staying in place.
    const bool toRoot = rootValue.isBool() && rootValue.toBool();
    if (!rootValue.isUndefined() && !rootValue.isNull() && !rootValue.isBool())
        refuse(400, QStringLiteral("to_root_invalid"));
    if (!parentValue.isUndefined() && !parentValue.isNull() && !parentValue.isString())
        refuse(400, QStringLiteral("parent_id_invalid"));
    if (toRoot && parentValue.isString())
        refuse(400, QStringLiteral("arguments_invalid"));
    const bool renames = !nameValue.isUndefined() && !nameValue.isNull();
    const bool moves = toRoot || parentValue.isString();
    // A to_root of false counts as no move, so sending it alone is refused as well.
    if (!renames && !moves)
        refuse(400, QStringLiteral("arguments_invalid"));

    // Opened before the row is read, so that the version check, the search for a clash and the
    // update form one unit.
    Database::Transaction tx(m_db);
    const auto row = itemRow(ctx.orgId, itemId);
    if (!row || row->value(QStringLiteral("status")) != QLatin1String("live"))
        refuse(404, QStringLiteral("not_found"));
    // Equality is required: if the item is at version 3, a request based on 2 is refused and gets
    // the current item back to merge with.
    if (base != row->value(QStringLiteral("version")).toLongLong())
        refuseWithCurrent(409, QStringLiteral("version_conflict"), itemJson(*row, ctx));
    // Members may rename or move only what they created, folders included.
    if (!isManager(ctx.role) && row->value(QStringLiteral("created_by")).toString() != ctx.user.userId)
        refuse(403, QStringLiteral("not_allowed"));

    // Starts from the stored name, because a pure move must still be checked for a clash in the
    // new folder.
    QString name = row->value(QStringLiteral("name")).toString();
    if (renames) {
        if (!nameValue.isString())
            refuse(400, QStringLiteral("name_empty"));
        name = nameValue.toString();
        const QString problem = nameProblem(name);
        if (!problem.isEmpty())
            refuse(400, problem);
    }
    QVariant parentId = row->value(QStringLiteral("parent_id"));
    if (toRoot) {
        parentId = QVariant();
    } else if (parentValue.isString()) {
        const auto dest = itemRow(ctx.orgId, parentValue.toString());
        if (!dest || dest->value(QStringLiteral("status")) != QLatin1String("live")
            || dest->value(QStringLiteral("kind")) != QLatin1String("folder"))
            refuse(409, QStringLiteral("parent_missing"));
        // A folder cannot go below itself: walk up from the destination.
        for (std::optional<Row> at = dest; at;) {
            // The walk begins with the destination itself, so moving a folder into itself is
            // caught on the first step. It ends at the top level, or where a parent row cannot be
            // found.
            if (at->value(QStringLiteral("id")).toString() == itemId)
                refuse(409, QStringLiteral("cycle"));
            const QVariant up = at->value(QStringLiteral("parent_id"));
            at = up.isNull() ? std::nullopt : itemRow(ctx.orgId, up.toString());
        }
        parentId = parentValue.toString();
    }
    // A hit on the item itself is no clash. It happens when the new name has the same key as the
    // old one and the folder stays the same.
    if (const auto clash = liveChildByKey(ctx.orgId, parentId, nameKey(name));
        clash && clash->value(QStringLiteral("id")).toString() != itemId)
        refuseWithCurrent(409, QStringLiteral("name_conflict"), itemJson(*clash, ctx));
    // Only this row changes. Items inside a moved folder refer to it by id, so they keep their
    // versions and change numbers, and clients learn of the move from the folder alone.
    m_db.exec(QStringLiteral("UPDATE items SET name=?, name_key=?, parent_id=?, version=version+1, updated_at=?,"
                             " change_seq=?, changed_by_device=? WHERE id=?"),
              {name, nameKey(name), parentId, nowText(), nextSeq(ctx.orgId), nullable(ctx.deviceId), itemId});
    tx.commit();
    changed(ctx.orgId, ctx.deviceId);
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("item"), itemJson(*itemRow(ctx.orgId, itemId), ctx)},
                                               {QStringLiteral("conflict"), false}});
}

// Marks the item, and for a folder all live items below it, as deleted. The rows stay so that
// listChanges can report them, and since the index on live names no longer covers them, their
// names become free. All refusals come before the first update, so a folder is never partly
// deleted.
HttpResponse DevBackend::deleteItem(Ctx &ctx)
{
    const QString itemId = requiredText(ctx.params, QStringLiteral("item_id"));
    const qint64 base = requiredInt(ctx.params, QStringLiteral("base_version"));
    // The optional seen_seq is the change number up to which the client knows the folder. Without
    // it, changes inside the folder are not checked.
    const QJsonValue seen = ctx.params.value(QLatin1String("seen_seq"));
    if (!seen.isUndefined() && !seen.isNull() && !isInteger(seen))
        refuse(400, QStringLiteral("seen_seq_invalid"));
    Database::Transaction tx(m_db);
    const auto row = itemRow(ctx.orgId, itemId);
    if (!row || row->value(QStringLiteral("status")) != QLatin1String("live"))
        refuse(404, QStringLiteral("not_found"));
    if (!isWriter(ctx.role))
        refuse(403, QStringLiteral("read_only"));
    if (base != row->value(QStringLiteral("version")).toLongLong())
        refuseWithCurrent(409, QStringLiteral("version_conflict"), itemJson(*row, ctx));
    if (!isManager(ctx.role) && row->value(QStringLiteral("created_by")).toString() != ctx.user.userId)
        refuse(403, QStringLiteral("not_allowed"));
    // The item itself always comes first, so it takes the lowest of the new change numbers and the
    // size minus one is the number of items below it.
    QList<Row> doomed{*row};
    if (row->value(QStringLiteral("kind")) == QLatin1String("folder")) {
        const QList<Row> all = subtree(ctx.orgId, itemId);
        if (isInteger(seen)) {
            // Changes this device made itself were seen by it, whatever its cursor says.
            const qint64 seenSeq = qint64(seen.toDouble());
            // Includes rows that are already deleted: a deletion by another device is also a
            // change the client may not have seen.
            QList<Row> watched = all;
            watched.append(*row);
            // With seen_seq 40, a child changed as number 43 by another device stops the deletion,
            // while the same change from this device does not. Changes by the server store no
            // device and therefore count as foreign to a client that sends a device id.
            for (const Row &r : watched) {
                if (r.value(QStringLiteral("change_seq")).toLongLong() > seenSeq
                    && r.value(QStringLiteral("changed_by_device")).toString() != ctx.deviceId)
                    refuse(409, QStringLiteral("folder_changed"));
            }
        }
        for (const Row &r : all) {
            if (r.value(QStringLiteral("status")) == QLatin1String("live"))
                doomed.append(r);
        }
        // Counts live items below the folder, not the folder itself and not rows deleted before. A
        // count equal to the limit is still accepted.
        if (doomed.size() - 1 > m_config.folderTooLargeCount)
            refuse(403, QStringLiteral("folder_too_large"));
        // For a member, a single live item made by someone else blocks the whole deletion.
        if (!isManager(ctx.role)) {
            for (const Row &r : doomed) {
                if (r.value(QStringLiteral("created_by")).toString() != ctx.user.userId)
                    refuse(403, QStringLiteral("not_empty_others"));
            }
        }
    }
    const QString now = nowText();
    // Each row takes its own number so that a long deletion can be split over pages of
    // listChanges. A folder with three live items and a counter at 40 uses 41 to 44.
    for (const Row &r : doomed) {
        m_db.exec(QStringLiteral("UPDATE items SET status='deleted', version=version+1, updated_at=?, change_seq=?,"
                                 " changed_by_device=? WHERE id=?"),
                  {now, nextSeq(ctx.orgId), nullable(ctx.deviceId), r.value(QStringLiteral("id"))});
    }
    tx.commit();
    changed(ctx.orgId, ctx.deviceId);
    // The count includes the item itself, so an empty folder gives 1.
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("deleted"), int(doomed.size())}});
}

// ---- membership and events -------------------------------------------------------------

HttpResponse DevBackend::whoami(Ctx &ctx)
{
    // The two flags come from the same role tests the write actions use, so a client can hide
    // actions that would be refused anyway.
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("organization_id"), ctx.orgId},
                                               {QStringLiteral("role"), ctx.role},
                                               {QStringLiteral("can_write"), isWriter(ctx.role)},
                                               {QStringLiteral("can_manage"), isManager(ctx.role)},
                                               {QStringLiteral("status"), ctx.org.value(QStringLiteral("billing_status")).toString()}});
}

// Stores a batch of client events as they are, without looking inside. A batch above the limit is
// refused as a whole and not cut short, and an empty array is accepted and stores nothing.
HttpResponse DevBackend::track(Ctx &ctx)
{
    const QJsonValue events = ctx.params.value(QLatin1String("events"));
    if (!events.isArray() || events.toArray().size() > m_config.trackMaxEvents)
        refuse(400, QStringLiteral("events_invalid"));
    // A field that is missing or not a string gives a null QString, which is bound as NULL; these
    // columns allow that.
    auto text = [&](const char *k) { return ctx.params.value(QLatin1String(k)).toString(); };
    Database::Transaction tx(m_db);
    const QString now = nowText();
    for (const QJsonValue &e : events.toArray()) {
        // QJsonDocument takes an object or an array at the top, so a bare value is wrapped: the
        // event 5 is stored as [5].
        const QByteArray raw = e.isObject() ? QJsonDocument(e.toObject()).toJson(QJsonDocument::Compact)
                             : e.isArray()  ? QJsonDocument(e.toArray()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(QJsonArray{e}).toJson(QJsonDocument::Compact);
        m_db.exec(QStringLiteral("INSERT INTO track_events (organization_id, user_id, device_id, device_name, app_version,"
                                 " os_version, event_json, received_at) VALUES (?,?,?,?,?,?,?,?)"),
                  {ctx.orgId, ctx.user.userId, ctx.deviceId, text("device_name"), text("app_version"), text("os_version"),
                   QString::fromUtf8(raw), now});
    }
    tx.commit();
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("stored"), int(events.toArray().size())}});
}

// ---- tier function ---------------------------------------------------------------------

HttpResponse DevBackend::tierAction(Ctx &ctx)
{
    // The quote and the restore choose their items in the same way, so the quote describes what a
    // restore sent at that moment would start. This handler is not in the table of syncAction and
    // needs its own catch for refusals.
    const bool quote = ctx.action == QLatin1String("restore_quote");
    if (!quote && ctx.action != QLatin1String("restore"))
        return HttpResponse::error(400, QStringLiteral("unknown_action"));
    try {
        if (!isManager(ctx.role))
            refuse(403, QStringLiteral("not_allowed"));
        QList<Row> candidates;
        // folder_id takes precedence: when it is given, item_ids is not looked at.
        const QJsonValue folder = ctx.params.value(QLatin1String("folder_id"));
        if (!folder.isUndefined() && !folder.isNull()) {
            if (!folder.isString())
                refuse(400, QStringLiteral("folder_id_invalid"));
            const auto row = itemRow(ctx.orgId, folder.toString());
            if (!row || row->value(QStringLiteral("status")) != QLatin1String("live")
                || row->value(QStringLiteral("kind")) != QLatin1String("folder"))
                refuse(404, QStringLiteral("not_found"));
            // Reaches all levels below the folder and includes deleted rows, which the loop
            // further down leaves out.
            candidates = subtree(ctx.orgId, folder.toString());
        } else {
            const QJsonValue ids = ctx.params.value(QLatin1String("item_ids"));
            if (ids.isUndefined() || ids.isNull())
                refuse(400, QStringLiteral("item_ids_required"));
            if (!ids.isArray() || ids.toArray().size() > 200)
                refuse(400, QStringLiteral("item_ids_invalid"));
            for (const QJsonValue &v : ids.toArray()) {
                if (!v.isString())
                    refuse(400, QStringLiteral("item_ids_invalid"));
                // Ids that are not found in this organization are passed over without an error, so
                // one stale id does not stop the rest.
                if (const auto row = itemRow(ctx.orgId, v.toString()))
                    candidates.append(*row);
            }
        }
        QStringList frozen, restoring;
        qint64 bytes = 0;
        // Only live files count. Those that are ready or already restored need no work and fall
        // through both branches.
        for (const Row &r : candidates) {
            if (r.value(QStringLiteral("status")) != QLatin1String("live") || r.value(QStringLiteral("kind")) != QLatin1String("file"))
                continue;
            const QString tier = r.value(QStringLiteral("tier")).toString();
            if (tier == QLatin1String("frozen")) {
                frozen.append(r.value(QStringLiteral("id")).toString());
                bytes += r.value(QStringLiteral("size_bytes")).toLongLong();
            } else if (tier == QLatin1String("restoring")) {
                restoring.append(r.value(QStringLiteral("id")).toString());
            }
        }
        // Returns before the confirmation is asked for and before anything is written.
        if (quote)
            return HttpResponse::json(200, QJsonObject{{QStringLiteral("quote"),
                                                        QJsonObject{{QStringLiteral("item_count"), int(frozen.size())},
                                                                    {QStringLiteral("total_bytes"), bytes},
                                                                    {QStringLiteral("ready_within_hours"), 48}}}});
        // Only a JSON true will do; the text "true" or the number 1 is refused.
        const QJsonValue confirmed = ctx.params.value(QLatin1String("confirmed"));
        if (!confirmed.isBool() || !confirmed.toBool())
            refuse(400, QStringLiteral("confirmed_required"));
        // If everything is already being restored, there is no write and no broadcast, and the
        // running restores keep their due times.
        if (!frozen.isEmpty()) {
            Database::Transaction tx(m_db);
            // Computed once for the whole batch, so its files come due together.
            const qint64 due = nowSeconds() + m_config.restoreDelaySeconds;
            for (const QString &id : frozen)
                m_db.exec(QStringLiteral("UPDATE items SET tier='restoring', restore_due=?, change_seq=?, changed_by_device=NULL,"
                                         " updated_at=? WHERE id=?"),
                          {due, nextSeq(ctx.orgId), nowText(), id});
            tx.commit();
            changed(ctx.orgId, QString());
            // Comes after the commit because it looks up the earliest due time in the table, which
            // now includes these rows.
            scheduleRestores();
        }
        // Restores already under way are counted too. With two frozen files and one restoring the
        // answer is 3, and repeating the request gives 3 again while they wait.
        return HttpResponse::json(200, QJsonObject{{QStringLiteral("requested"), int(frozen.size() + restoring.size())}});
    } catch (const HttpResponse &refusal) {
        return refusal;
    }
}

// Puts items into a given tier directly, without checking role, kind or status, so that is up to
// the caller. A due time is set for "restoring" and cleared for other tiers, which takes those
// items out of the restore schedule.
void DevBackend::setTier(const QString &orgId, const QStringList &ids, const QString &tier)
{
    Database::Transaction tx(m_db);
    const qint64 due = nowSeconds() + m_config.restoreDelaySeconds;
    for (const QString &id : ids)
        m_db.exec(QStringLiteral("UPDATE items SET tier=?, restore_due=?, change_seq=?, changed_by_device=NULL, updated_at=?"
                                 " WHERE id=? AND organization_id=?"),
                  {tier, tier == QLatin1String("restoring") ? QVariant(due) : QVariant(), nextSeq(orgId), nowText(), id, orgId});
    tx.commit();
    changed(orgId, QString());
    scheduleRestores();
}

// Keeps one timer, set for the earliest due restore. The due times are in the database, so calling
// this after a restart picks up restores that were still waiting. It must be called after each
// change to restore_due.
void DevBackend::scheduleRestores()
{
    m_restoreTimer.reset();
    const QVariant due = m_db.scalar(QStringLiteral("SELECT MIN(restore_due) FROM items WHERE tier='restoring'"
                                                    " AND restore_due IS NOT NULL"));
    if (due.isNull())
        return;
    // An overdue restore gives 0 and not a negative wait: due at 1000 with the clock at 1010 fires
    // at once.
    const qint64 wait = std::max<qint64>(0, due.toLongLong() - nowSeconds());
    // Work on a later turn: rescheduling replaces the timer whose callback is running.
    m_restoreTimer = Clock::shared().singleShot(Millis(wait * 1000), [this] {
        // Passing this as the context makes Qt drop the queued call if the object is destroyed
        // first.
        QMetaObject::invokeMethod(this, [this] {
            // Exceptions must not escape into the Qt event loop, so a database error ends here.
            // Restores that were not completed keep their due time and are picked up by the next
            // call of scheduleRestores.
            try {
                completeRestores();
                scheduleRestores();
            } catch (const DatabaseError &) {
            }
        }, Qt::QueuedConnection);
    });
}

// Finishes all restores whose time has come, in one transaction. The tier becomes "restored",
// which downloadUrl accepts, and each row gets a new change number so that clients see it in
// listChanges.
void DevBackend::completeRestores()
{
    const QList<Row> due = m_db.all(QStringLiteral("SELECT id, organization_id FROM items WHERE tier='restoring'"
                                                   " AND restore_due IS NOT NULL AND restore_due <= ?"),
                                    {nowSeconds()});
    if (due.isEmpty())
        return;
    // Collects the organizations touched, so each is notified once, however many of its files came
    // due.
    QSet<QString> orgs;
    Database::Transaction tx(m_db);
    for (const Row &r : due) {
        const QString org = r.value(QStringLiteral("organization_id")).toString();
        m_db.exec(QStringLiteral("UPDATE items SET tier='restored', restore_due=NULL, change_seq=?, changed_by_device=NULL,"
                                 " updated_at=? WHERE id=?"),
                  {nextSeq(org), nowText(), r.value(QStringLiteral("id"))});
        orgs.insert(org);
    }
    tx.commit();
    // Runs after the commit, with an empty device id because no client caused the change.
    for (const QString &org : orgs)
        changed(org, QString());
}

} // namespace vt::devbackend
