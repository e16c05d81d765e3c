/*
 * Runs one operation per request on the backend's live state, chosen by the op member of a JSON
 * body, once the control key matches. Operations arm faults, steer the realtime connections, read
 * back logs and rows, or write items, organizations, roles and settings. Creating, updating and
 * seeding items share one path: write rows in a transaction with a fresh nextSeq value, commit,
 * then call changed(). set_org and set_role write their rows without that call, and set_config
 * alters only m_config in memory.
 */
#include "devbackend/DevBackend.h"

#include "devbackend/Jwt.h"
#include "devbackend/Names.h"

#include <QJsonDocument>
#include <QUuid>

namespace vt::devbackend {

// Test-only: change state server-side, inject faults, and read what arrived. Enabled by
// --enable-control, and every call needs the control key of this run.
HttpResponse DevBackend::control(const HttpRequest &request)
{
    // The test for an empty key comes first: without it, a request with no key header would match
    // a backend that has no control key.
    if (m_controlKey.isEmpty() || !constantTimeEquals(request.header("x-control-key"), m_controlKey))
        return HttpResponse::error(403, QStringLiteral("control_key_invalid"));
    // A body that is not a JSON object gives an empty op and ends at unknown_op.
    const QJsonObject p = QJsonDocument::fromJson(request.body).object();
    const QString op = p.value(QLatin1String("op")).toString();
    // Takes the object by value and adds ok to it, so a bare call answers with just that member.
    auto ok = [](QJsonObject o = {}) {
        o.insert(QStringLiteral("ok"), true);
        return HttpResponse::json(200, o);
    };
    auto bad = [](const QString &why) { return HttpResponse::error(400, why); };
    // A missing member and one that is not a string both read as empty. Branches that must tell
    // absent from empty test isString() first.
    auto text = [&](const char *k) { return p.value(QLatin1String(k)).toString(); };

    if (op == QLatin1String("fault")) {
        Fault f;
        f.match = text("match");
        // Without a count the fault is armed for 1. An explicit 0 is refused below, together with
        // an empty match.
        f.count = p.value(QLatin1String("count")).toInt(1);
        f.status = p.value(QLatin1String("status")).toInt(0);
        f.error = text("error");
        f.drop = p.value(QLatin1String("drop")).toBool();
        f.delayMs = p.value(QLatin1String("delay_ms")).toInt(0);
        f.afterCommit = p.value(QLatin1String("after_commit")).toBool();
        f.omitEtag = p.value(QLatin1String("omit_etag")).toBool();
        // The default is -1 rather than 0, so an absent hold_after stays distinct from an explicit
        // 0.
        f.holdAfter = p.value(QLatin1String("hold_after")).toInteger(-1);
        f.cut = p.value(QLatin1String("cut")).toBool();
        if (f.match.isEmpty() || f.count == 0)
            return bad(QStringLiteral("match_required"));
        addFault(f);
        return ok();
    }
    if (op == QLatin1String("release_held")) {
        HttpEndpoint::releaseHeld();
        return ok();
    }
    if (op == QLatin1String("clear_faults")) {
        clearFaults();
        return ok();
    }
    if (op == QLatin1String("close_websockets")) {
        m_realtime->closeAll(text("organization_id"));
        return ok();
    }
    // Each setting changes only if its member is given, so a call without any of them just reads
    // the connection count. Presence is what counts: a null withhold_heartbeats is read as false
    // and switches the setting off.
    if (op == QLatin1String("realtime")) {
        if (p.contains(QLatin1String("withhold_heartbeats")))
            m_realtime->setWithholdHeartbeats(p.value(QLatin1String("withhold_heartbeats")).toBool());
        if (p.contains(QLatin1String("refuse_joins")))
            m_realtime->setRefuseJoins(p.value(QLatin1String("refuse_joins")).toBool());
        if (p.value(QLatin1String("send_error")).isString())
            m_realtime->sendError(text("send_error"));
        return ok({{QStringLiteral("connections"), m_realtime->connectionCount()}});
    }
    if (op == QLatin1String("realtime_state")) {
        return ok({{QStringLiteral("connections"), m_realtime->connectionCount()},
                   {QStringLiteral("joined"), m_realtime->joinedCount(text("organization_id"))}});
    }
    if (op == QLatin1String("track_events")) {
        QJsonArray events;
        QString sql = QStringLiteral("SELECT * FROM track_events");
        QVariantList binds;
        // Without an organization the events of all organizations are returned, in id order.
        if (!text("organization_id").isEmpty()) {
            sql += QStringLiteral(" WHERE organization_id=?");
            binds << text("organization_id");
        }
        for (const Row &r : m_db.all(sql + QStringLiteral(" ORDER BY id"), binds)) {
            // The stored text is parsed back so that the event is nested as JSON and not as a
            // quoted string. Text that does not parse shows up as an empty array.
            const QJsonDocument e = QJsonDocument::fromJson(r.value(QStringLiteral("event_json")).toByteArray());
            events.append(QJsonObject{{QStringLiteral("organization_id"), r.value(QStringLiteral("organization_id")).toString()},
                                      {QStringLiteral("device_id"), r.value(QStringLiteral("device_id")).toString()},
                                      {QStringLiteral("device_name"), r.value(QStringLiteral("device_name")).toString()},
                                      {QStringLiteral("app_version"), r.value(QStringLiteral("app_version")).toString()},
                                      {QStringLiteral("os_version"), r.value(QStringLiteral("os_version")).toString()},
                                      {QStringLiteral("event"), e.isObject() ? QJsonValue(e.object()) : QJsonValue(e.array())},
                                      {QStringLiteral("received_at"), r.value(QStringLiteral("received_at")).toString()}});
        }
        return ok({{QStringLiteral("events"), events}});
    }
    if (op == QLatin1String("requests")) {
        QJsonArray out;
        // Entries are copied before the optional clear, so the call that empties the log still
        // returns what was in it.
        for (const QJsonObject &o : m_requestLog)
            out.append(o);
        if (p.value(QLatin1String("clear")).toBool())
            m_requestLog.clear();
        return ok({{QStringLiteral("requests"), out}});
    }
    if (op == QLatin1String("state")) {
        QJsonArray orgs, users;
        for (const Row &r : m_db.all(QStringLiteral("SELECT * FROM organizations ORDER BY name")))
            orgs.append(QJsonObject{{QStringLiteral("id"), r.value(QStringLiteral("id")).toString()},
                                    {QStringLiteral("name"), r.value(QStringLiteral("name")).toString()},
                                    {QStringLiteral("seq"), r.value(QStringLiteral("seq")).toLongLong()},
                                    {QStringLiteral("files_state"), r.value(QStringLiteral("files_state")).toString()},
                                    {QStringLiteral("billing_status"), r.value(QStringLiteral("billing_status")).toString()}});
        // Names its columns instead of taking all, because the users table also holds the password
        // hash and salt.
        for (const Row &r : m_db.all(QStringLiteral("SELECT id, email FROM users ORDER BY email")))
            users.append(QJsonObject{{QStringLiteral("id"), r.value(QStringLiteral("id")).toString()},
                                     {QStringLiteral("email"), r.value(QStringLiteral("email")).toString()}});
        return ok({{QStringLiteral("organizations"), orgs}, {QStringLiteral("users"), users},
                   {QStringLiteral("epoch"), m_epoch}});
    }
    if (op == QLatin1String("items")) {
        QJsonArray out;
        // Not filtered by status, so items that are no longer live are listed as well. Sorting by
        // change_seq puts the latest change last.
        for (const Row &r : m_db.all(QStringLiteral("SELECT * FROM items WHERE organization_id=? ORDER BY change_seq"),
                                     {text("organization_id")})) {
            QJsonObject o = itemJson(r, QStringLiteral("owner"), QString());
            o.insert(QStringLiteral("change_seq"), r.value(QStringLiteral("change_seq")).toLongLong());
            o.insert(QStringLiteral("changed_by_device"), r.value(QStringLiteral("changed_by_device")).toString());
            out.append(o);
        }
        return ok({{QStringLiteral("items"), out}});
    }
    if (op == QLatin1String("set_tier")) {
        QStringList ids;
        for (const QJsonValue &v : p.value(QLatin1String("item_ids")).toArray())
            ids << v.toString();
        // Only the first id is looked up, and its organization is used for the whole list, so the
        // ids in one call should belong together. An empty list gives no row and is refused below,
        // like an unknown first id or tier.
        const auto first = ids.isEmpty() ? std::nullopt
                                         : m_db.one(QStringLiteral("SELECT organization_id FROM items WHERE id=?"), {ids.first()});
        static const QStringList tiers = {QStringLiteral("ready"), QStringLiteral("freezing"), QStringLiteral("frozen"),
                                          QStringLiteral("restoring"), QStringLiteral("restored")};
        if (!first || !tiers.contains(text("tier")))
            return bad(QStringLiteral("arguments_invalid"));
        setTier(first->value(QStringLiteral("organization_id")).toString(), ids, text("tier"));
        return ok();
    }
    // Both operations share the transaction, the changed() call and the answer; the branches only
    // have to set id and org and write the row.
    if (op == QLatin1String("create_item") || op == QLatin1String("update_item")) {
        const QString device = text("device_id");
        const QString now = nowText();
        // The refusals inside the branches return without reaching the commit.
        Database::Transaction tx(m_db);
        QString id, org;
        if (op == QLatin1String("create_item")) {
            org = text("organization_id");
            // Any kind other than folder, a missing one included, makes a file. Without
            // content_base64 the file is empty: size 0 and the hash of no bytes.
            const bool file = text("kind") != QLatin1String("folder");
            const QByteArray content = QByteArray::fromBase64(text("content_base64").toLatin1());
            const QString name = text("name");
            // A null parent means the top level; it is used whenever parent_id is missing or not a
            // string.
            const QVariant parent = p.value(QLatin1String("parent_id")).isString() ? QVariant(text("parent_id")) : QVariant();
            // One code covers three cases: a name that nameProblem rejects, a live sibling with
            // the same key, and an unknown organization. Siblings are compared by nameKey, not by
            // the name as written.
            if (!nameProblem(name).isEmpty() || liveChildByKey(org, parent, nameKey(name)) || !m_db.one(
                    QStringLiteral("SELECT id FROM organizations WHERE id=?"), {org}))
                return bad(QStringLiteral("name_conflict"));
            // An unknown or missing email is no error: created_by is then stored as null.
            const QString by = m_db.scalar(QStringLiteral("SELECT id FROM users WHERE email=?"), {text("created_by_email")}).toString();
            id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // A new item starts at version 1, ready and live. A folder gets size 0 and null for
            // content_version, hash and blob key, so those columns tell it from an empty file.
            m_db.exec(QStringLiteral("INSERT INTO items (id, organization_id, parent_id, kind, name, name_key, version,"
                                     " content_version, size_bytes, content_sha256, tier, status, created_at, updated_at,"
                                     " created_by, blob_key, change_seq, changed_by_device)"
                                     " VALUES (?,?,?,?,?,?,1,?,?,?,'ready','live',?,?,?,?,?,?)"),
                      {id, org, parent, file ? QStringLiteral("file") : QStringLiteral("folder"), name, nameKey(name),
                       file ? QVariant(1) : QVariant(), file ? content.size() : 0,
                       file ? QVariant(QString::fromLatin1(sha256Hex(content))) : QVariant(), now, now,
                       by.isEmpty() ? QVariant() : QVariant(by), file ? QVariant(writeBlob(content)) : QVariant(),
                       nextSeq(org), device.isEmpty() ? QVariant() : QVariant(device)});
        } else {
            id = text("item_id");
            const auto row = m_db.one(QStringLiteral("SELECT * FROM items WHERE id=?"), {id});
            if (!row)
                return bad(QStringLiteral("not_found"));
            org = row->value(QStringLiteral("organization_id")).toString();
            // Edits a copy of the stored row, so members left out of the request keep their values
            // when the UPDATE writes the columns back. Names, parents and statuses are taken as
            // given, without the checks of create_item.
            Row r = *row;
            if (p.value(QLatin1String("name")).isString()) {
                r[QStringLiteral("name")] = text("name");
                // The key must follow the name, since sibling lookups go by the key.
                r[QStringLiteral("name_key")] = nameKey(text("name"));
            }
            if (p.value(QLatin1String("parent_id")).isString())
                r[QStringLiteral("parent_id")] = text("parent_id");
            // A null parent_id is ignored above because it is not a string, so moving to the top
            // needs its own flag. It runs second and wins when both are given.
            if (p.value(QLatin1String("to_root")).toBool())
                r[QStringLiteral("parent_id")] = QVariant();
            if (p.value(QLatin1String("status")).isString())
                r[QStringLiteral("status")] = text("status");
            // The version rises on every update, even one that changes nothing, while
            // content_version moves only with new content. From version 4 and content version 2, a
            // rename gives 5 and 2, new content gives 5 and 5.
            qint64 version = r.value(QStringLiteral("version")).toLongLong() + 1;
            if (p.value(QLatin1String("content_base64")).isString()) {
                const QByteArray content = QByteArray::fromBase64(text("content_base64").toLatin1());
                // New content gets a blob of its own and the row is pointed at it; size and hash
                // must change with it to describe the same bytes.
                r[QStringLiteral("blob_key")] = writeBlob(content);
                r[QStringLiteral("size_bytes")] = content.size();
                r[QStringLiteral("content_sha256")] = QString::fromLatin1(sha256Hex(content));
                r[QStringLiteral("content_version")] = version;
            }
            m_db.exec(QStringLiteral("UPDATE items SET name=?, name_key=?, parent_id=?, status=?, blob_key=?, size_bytes=?,"
                                     " content_sha256=?, content_version=?, version=?, updated_at=?, change_seq=?,"
                                     " changed_by_device=? WHERE id=?"),
                      {r.value(QStringLiteral("name")), r.value(QStringLiteral("name_key")), r.value(QStringLiteral("parent_id")),
                       r.value(QStringLiteral("status")), r.value(QStringLiteral("blob_key")), r.value(QStringLiteral("size_bytes")),
                       r.value(QStringLiteral("content_sha256")), r.value(QStringLiteral("content_version")), version, now,
                       nextSeq(org), device.isEmpty() ? QVariant() : QVariant(device), id});
        }
        tx.commit();
        // Called after the commit, so whatever it sets off reads the new row. The device id given
        // in the request is passed along, empty if there was none.
        changed(org, device);
        return ok({{QStringLiteral("item"), itemJson(*itemRow(org, id), QStringLiteral("owner"), QString())}});
    }
    if (op == QLatin1String("seed_items")) {
        // Many files at once, for benchmarks: "<prefix><n>.txt" for n below `count`, in
        // `parent_id` (or the top), each holding "x", in one transaction. They share one blob:
        // blobs are never rewritten.
        const QString org = text("organization_id");
        // A missing count reads as 0 and is refused below.
        const int count = p.value(QLatin1String("count")).toInt();
        const QVariant parent = p.value(QLatin1String("parent_id")).isString() ? QVariant(text("parent_id")) : QVariant();
        if (count <= 0 || !m_db.one(QStringLiteral("SELECT id FROM organizations WHERE id=?"), {org}))
            return bad(QStringLiteral("arguments_invalid"));
        const QByteArray content("x");
        const QString now = nowText();
        Database::Transaction tx(m_db);
        const QString blob = writeBlob(content);
        for (int i = 0; i < count; ++i) {
            const QString name = text("prefix") + QString::number(i) + QStringLiteral(".txt");
            // A clash part-way returns before the commit, so the batch is all or nothing. With
            // prefix a, count 3 and an existing a1.txt, the row already inserted for a0.txt is not
            // committed either.
            if (!nameProblem(name).isEmpty() || liveChildByKey(org, parent, nameKey(name)))
                return bad(QStringLiteral("name_conflict"));
            // Every file takes its own sequence number, as if it had been created singly.
            m_db.exec(QStringLiteral("INSERT INTO items (id, organization_id, parent_id, kind, name, name_key, version,"
                                     " content_version, size_bytes, content_sha256, created_at, updated_at, blob_key,"
                                     " change_seq) VALUES (?,?,?,'file',?,?,1,1,?,?,?,?,?,?)"),
                      {QUuid::createUuid().toString(QUuid::WithoutBraces), org, parent, name, nameKey(name), content.size(),
                       QString::fromLatin1(sha256Hex(content)), now, now, blob, nextSeq(org)});
        }
        tx.commit();
        // One call covers the whole batch, with no device named as its source.
        changed(org, QString());
        return ok({{QStringLiteral("count"), count}});
    }
    if (op == QLatin1String("set_org")) {
        const QString org = text("organization_id");
        // Column names cannot be bound as parameters, so they are put into the SQL text, which
        // works only because they come from this fixed list; the values are bound. An unknown
        // organization matches no row and is still answered with ok.
        for (const char *field : {"files_state", "billing_status"}) {
            if (p.value(QLatin1String(field)).isString())
                m_db.exec(QStringLiteral("UPDATE organizations SET %1=? WHERE id=?").arg(QLatin1String(field)), {text(field), org});
        }
        // Amounts must be JSON numbers and lose any fraction: 150.75 is stored as 150.
        for (const char *field : {"balance_paise", "credit_limit_paise", "month_charged_paise"}) {
            if (p.value(QLatin1String(field)).isDouble())
                m_db.exec(QStringLiteral("UPDATE organizations SET %1=? WHERE id=?").arg(QLatin1String(field)),
                          {qint64(p.value(QLatin1String(field)).toDouble()), org});
        }
        return ok();
    }
    if (op == QLatin1String("set_role")) {
        const QString user = m_db.scalar(QStringLiteral("SELECT id FROM users WHERE email=?"), {text("email")}).toString();
        if (user.isEmpty())
            return bad(QStringLiteral("not_found"));
        // The old role is removed first, so the user ends with at most the one given here. An
        // empty or missing role therefore just takes the user out of the organization.
        m_db.exec(QStringLiteral("DELETE FROM user_roles WHERE user_id=? AND organization_id=?"), {user, text("organization_id")});
        if (!text("role").isEmpty())
            m_db.exec(QStringLiteral("INSERT INTO user_roles (user_id, organization_id, role) VALUES (?,?,?)"),
                      {user, text("organization_id"), text("role")});
        return ok();
    }
    if (op == QLatin1String("set_config")) {
        // The same member-pointer scheme that the command line uses, with the JSON names of the
        // settings.
        struct IntField {
            const char *name;
            int BackendConfig::*field;
        };
        // Changes act on what is computed from now on. Access tokens already signed keep their
        // expiry; a new refresh_reuse_seconds is applied at once to tokens already spent, while
        // cached successors keep the end time they were stored with.
        static const IntField ints[] = {
            {"restore_delay_seconds", &BackendConfig::restoreDelaySeconds},
            {"folder_too_large", &BackendConfig::folderTooLargeCount},
            {"presign_parts", &BackendConfig::presignParts},
            {"signed_url_seconds", &BackendConfig::signedUrlSeconds},
            {"upload_expiry_seconds", &BackendConfig::uploadExpirySeconds},
            {"refresh_reuse_seconds", &BackendConfig::refreshReuseSeconds},
            {"jwt_leeway_seconds", &BackendConfig::jwtLeewaySeconds},
            {"access_token_seconds", &BackendConfig::accessTokenSeconds},
            {"track_max", &BackendConfig::trackMaxEvents},
        };
        for (const auto &f : ints) {
            // Members that are not numbers are skipped. Negative numbers are taken, unlike on the
            // command line, and a fraction such as 2.5 becomes 0, the default of toInt().
            if (p.value(QLatin1String(f.name)).isDouble())
                m_config.*(f.field) = p.value(QLatin1String(f.name)).toInt();
        }
        if (p.value(QLatin1String("single_threshold")).isDouble())
            m_config.singleThresholdBytes = qint64(p.value(QLatin1String("single_threshold")).toDouble());
        // A size below 1 is skipped without an error, since 0.5 would be cut to a part size of 0.
        if (p.value(QLatin1String("part_size")).isDouble() && p.value(QLatin1String("part_size")).toDouble() >= 1)
            m_config.partSizeBytes = qint64(p.value(QLatin1String("part_size")).toDouble());
        // An empty string is accepted and lifts the minimum version.
        if (p.value(QLatin1String("min_app_version")).isString())
            m_config.minAppVersion = text("min_app_version");
        // Requires a real boolean, because toBool() would turn a missing member into false.
        if (p.value(QLatin1String("allow_empty_app_version")).isBool())
            m_config.allowEmptyAppVersion = p.value(QLatin1String("allow_empty_app_version")).toBool();
        return ok();
    }
    if (op == QLatin1String("sweep_uploads")) {
        sweepUploads();
        return ok();
    }
    return bad(QStringLiteral("unknown_op"));
}

} // namespace vt::devbackend
