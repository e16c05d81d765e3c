/*
 * Serves password sign-in, refresh-token rotation, the current-user lookup and logout, and builds
 * their JSON refusals. A sign-in creates a session row and a refresh token; the first use of that
 * token revokes it and inserts a successor in the same session, and logout deletes sessions with
 * their tokens. The refresh_tokens table stores only SHA-256 hashes, while m_rotations keeps the
 * plain successor in memory for the reuse window. issueSession finds the session through the
 * token's hash, so a token's row must be inserted before its session is issued.
 */
#include "devbackend/DevBackend.h"

#include "devbackend/Jwt.h"

#include <QJsonDocument>
#include <QSet>
#include <QUuid>

namespace vt::devbackend {

// Stands outside the anonymous namespace so that it links to a definition with external linkage;
// declared inside, the name would mean a separate function of this translation unit.
QByteArray hashPassword(const QString &password, const QByteArray &salt);

namespace {

// Token service refusals: the OAuth fields, and the service's own code that the clients read as
// `error.code`.
HttpResponse authError(int status, const QString &error, const QString &code, const QString &message)
{
    QJsonObject o{{QStringLiteral("code"), status},
                  {QStringLiteral("error"), error},
                  {QStringLiteral("error_code"), code},
                  {QStringLiteral("msg"), message}};
    // Only 400 answers repeat the message as error_description; 401 and 403 answers carry it in
    // msg alone.
    if (status == 400)
        o.insert(QStringLiteral("error_description"), message);
    return HttpResponse::json(status, o);
}

// Fixes the status at 400, so every grant refusal gets an error_description.
HttpResponse grantError(const QString &error, const QString &code, const QString &description)
{
    return authError(400, error, code, description);
}

// Shared by a missing, empty or unknown token, so the client gets one answer for all three.
HttpResponse refreshNotFound()
{
    return grantError(QStringLiteral("invalid_grant"), QStringLiteral("refresh_token_not_found"),
                      QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
}

} // namespace

// Turns the reason for a refusal into a status and codes: 401 when the API key or the bearer token
// is lacking, 403 when a token was read but not accepted. BadToken and Expired share the code
// bad_jwt and differ only in msg.
HttpResponse DevBackend::authRefusal(Refusal why)
{
    switch (why) {
    case Refusal::NoApiKey:
        return HttpResponse::json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_apikey")},
                                                   {QStringLiteral("msg"), QStringLiteral("Invalid API key")}});
    case Refusal::NoBearer:
        return authError(401, QStringLiteral("not_signed_in"), QStringLiteral("no_authorization"),
                         QStringLiteral("This endpoint requires a valid Bearer token"));
    case Refusal::BadToken:
        return authError(403, QStringLiteral("invalid_token"), QStringLiteral("bad_jwt"),
                         QStringLiteral("invalid JWT: unable to parse or verify signature"));
    case Refusal::Expired:
        return authError(403, QStringLiteral("invalid_token"), QStringLiteral("bad_jwt"),
                         QStringLiteral("invalid JWT: token is expired"));
    case Refusal::SessionGone:
        return authError(403, QStringLiteral("invalid_token"), QStringLiteral("session_not_found"),
                         QStringLiteral("Session from session_id claim in JWT does not exist"));
    case Refusal::UserGone:
        return authError(403, QStringLiteral("invalid_token"), QStringLiteral("user_not_found"),
                         QStringLiteral("User from sub claim in JWT does not exist"));
    }
    return HttpResponse::error(401, QStringLiteral("invalid_token"));
}

// Only id and email come from the row; the rest is constant, so created_at is the same for every
// user.
QJsonObject DevBackend::userJson(const Row &user) const
{
    return QJsonObject{{QStringLiteral("id"), user.value(QStringLiteral("id")).toString()},
                       {QStringLiteral("aud"), QStringLiteral("authenticated")},
                       {QStringLiteral("role"), QStringLiteral("authenticated")},
                       {QStringLiteral("email"), user.value(QStringLiteral("email")).toString()},
                       {QStringLiteral("app_metadata"), QJsonObject{{QStringLiteral("provider"), QStringLiteral("email")}}},
                       {QStringLiteral("user_metadata"), QJsonObject()},
                       {QStringLiteral("created_at"), QStringLiteral("2026-01-01T00:00:00Z")}};
}

// Builds the answer around a refresh token that is already stored, and writes nothing itself. Each
// call signs a new access token, even when the refresh token is handed out a second time.
QJsonObject DevBackend::issueSession(const Row &user, const QByteArray &refreshToken)
{
    const qint64 now = nowSeconds();
    // With the default of 3600 seconds and now = 1000, exp is 4600. The claim exp and the field
    // expires_at carry that moment, expires_in the duration.
    const qint64 exp = now + m_config.accessTokenSeconds;
    // The table knows tokens by hash only, so this must hash exactly as newRefresh does.
    const QString sessionId = m_db.scalar(QStringLiteral("SELECT session_id FROM refresh_tokens WHERE token_hash=?"),
                                          {QString::fromLatin1(sha256Hex(refreshToken))}).toString();
    // No slash is put before auth/v1 in iss, so the base URL has to end in one.
    const QJsonObject claims{{QStringLiteral("sub"), user.value(QStringLiteral("id")).toString()},
                             {QStringLiteral("email"), user.value(QStringLiteral("email")).toString()},
                             {QStringLiteral("exp"), exp},
                             {QStringLiteral("iat"), now},
                             {QStringLiteral("aud"), QStringLiteral("authenticated")},
                             {QStringLiteral("role"), QStringLiteral("authenticated")},
                             {QStringLiteral("session_id"), sessionId},
                             {QStringLiteral("iss"), apiBaseUrl().toString() + QStringLiteral("auth/v1")}};
    return QJsonObject{{QStringLiteral("access_token"), QString::fromLatin1(signJwt(claims, m_jwtSecret))},
                       {QStringLiteral("token_type"), QStringLiteral("bearer")},
                       {QStringLiteral("expires_in"), m_config.accessTokenSeconds},
                       {QStringLiteral("expires_at"), exp},
                       {QStringLiteral("refresh_token"), QString::fromLatin1(refreshToken)},
                       {QStringLiteral("user"), userJson(user)}};
}

HttpResponse DevBackend::tokenEndpoint(const HttpRequest &request)
{
    if (!apiKeyOk(request))
        return authRefusal(Refusal::NoApiKey);
    // A body that is not a JSON object becomes an empty object, and so ends in the refusal for
    // missing fields.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString grant = request.query.queryItemValue(QStringLiteral("grant_type"));
    const qint64 now = nowSeconds();
    // Stores the hash and returns the plain token, which cannot be read back from the table later.
    // It opens no transaction: callers do, so that the token commits together with the session or
    // the revocation it belongs to.
    auto newRefresh = [&](const QString &userId, const QString &sessionId) {
        const QByteArray token = randomToken(32);
        m_db.exec(QStringLiteral("INSERT INTO refresh_tokens (token_hash, user_id, session_id, created_at)"
                                 " VALUES (?,?,?,?)"),
                  {QString::fromLatin1(sha256Hex(token)), userId, sessionId, now});
        return token;
    };

    if (grant == QLatin1String("password")) {
        const QJsonValue email = body.value(QLatin1String("email")), password = body.value(QLatin1String("password"));
        // An empty password is not refused here; it goes on to the hash comparison and fails or
        // passes there.
        if (!email.isString() || !password.isString() || email.toString().isEmpty())
            return grantError(QStringLiteral("validation_failed"), QStringLiteral("validation_failed"),
                              QStringLiteral("Missing email or password"));
        const auto user = m_db.one(QStringLiteral("SELECT * FROM users WHERE email=?"), {email.toString()});
        // An unknown email and a wrong password get the same answer. The test for a missing user
        // must come first, because hashing needs that user's stored salt.
        if (!user
            || !constantTimeEquals(hashPassword(password.toString(), user->value(QStringLiteral("password_salt")).toByteArray()),
                                   user->value(QStringLiteral("password_hash")).toByteArray()))
            return grantError(QStringLiteral("invalid_grant"), QStringLiteral("invalid_credentials"),
                              QStringLiteral("Invalid login credentials"));
        // The session and its first token commit together; the refresh query joins the two tables,
        // so a token without its session could never be found.
        Database::Transaction tx(m_db);
        const QString userId = user->value(QStringLiteral("id")).toString();
        const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_db.exec(QStringLiteral("INSERT INTO sessions (id, user_id, created_at) VALUES (?,?,?)"), {sessionId, userId, now});
        const QByteArray token = newRefresh(userId, sessionId);
        tx.commit();
        return HttpResponse::json(200, issueSession(*user, token));
    }

    if (grant == QLatin1String("refresh_token")) {
        const QJsonValue given = body.value(QLatin1String("refresh_token"));
        if (!given.isString() || given.toString().isEmpty())
            return refreshNotFound();
        // Drops successors whose window is over. An entry with until equal to now stays, in line
        // with the reuse test below, which also accepts that last second.
        for (auto it = m_rotations.begin(); it != m_rotations.end();)
            it = it->until < now ? m_rotations.erase(it) : std::next(it);
        const QByteArray hash = sha256Hex(given.toString().toUtf8());
        // Ending a session deletes its tokens, rotated ones included: such a token is not found.
        const auto row = m_db.one(QStringLiteral("SELECT t.* FROM refresh_tokens t JOIN sessions s ON s.id = t.session_id"
                                                 " WHERE t.token_hash=?"), {QString::fromLatin1(hash)});
        if (!row)
            return refreshNotFound();
        const auto user = m_db.one(QStringLiteral("SELECT * FROM users WHERE id=?"), {row->value(QStringLiteral("user_id"))});
        if (!user)
            return grantError(QStringLiteral("invalid_grant"), QStringLiteral("user_not_found"),
                              QStringLiteral("Invalid Refresh Token: User Not Found"));
        const QString sessionId = row->value(QStringLiteral("session_id")).toString();
        if (row->value(QStringLiteral("revoked")).toInt() != 0) {
            // The page, the app and the extension share one session and may each spend the
            // same token: within the reuse window a spent token buys the same successor.
            const qint64 rotatedAt = row->value(QStringLiteral("rotated_at")).toLongLong();
            // A revoked token without a rotation time has no window at all. With a window of 10
            // seconds, a token rotated at 1000 is still accepted at 1010 and refused at 1011.
            if (rotatedAt == 0 || rotatedAt + m_config.refreshReuseSeconds < now)
                return grantError(QStringLiteral("invalid_grant"), QStringLiteral("refresh_token_already_used"),
                                  QStringLiteral("Invalid Refresh Token: Already Used"));
            // A hit returns the successor made by the first use and adds no row, so clients racing
            // with one token end up holding the same new one.
            const auto cached = m_rotations.constFind(hash);
            if (cached != m_rotations.constEnd())
                return HttpResponse::json(200, issueSession(*user, cached->successor));
            Database::Transaction tx(m_db); // successor lost with a restart: a fresh one in the same session
            const QByteArray token = newRefresh(user->value(QStringLiteral("id")).toString(), sessionId);
            tx.commit();
            return HttpResponse::json(200, issueSession(*user, token));
        }
        // Revocation and successor commit together; a revocation stored alone would leave the
        // client with a spent token and nothing to replace it.
        Database::Transaction tx(m_db);
        m_db.exec(QStringLiteral("UPDATE refresh_tokens SET revoked=1, rotated_at=? WHERE token_hash=?"),
                  {now, QString::fromLatin1(hash)});
        const QByteArray token = newRefresh(user->value(QStringLiteral("id")).toString(), sessionId);
        tx.commit();
        // Cached only after the commit, so memory never offers a successor whose row was not
        // stored. The key is the hash of the spent token, the one a second client will present.
        m_rotations.insert(hash, Rotation{token, sessionId, now + m_config.refreshReuseSeconds});
        return HttpResponse::json(200, issueSession(*user, token));
    }
    return grantError(QStringLiteral("unsupported_grant_type"), QStringLiteral("validation_failed"),
                      QStringLiteral("Unsupported grant type"));
}

HttpResponse DevBackend::userEndpoint(const HttpRequest &request)
{
    // Left unset on purpose of the call below: it is read only when no caller comes back, so
    // verifyCaller must fill it on every refusal.
    Refusal why;
    const auto caller = verifyCaller(request, &why);
    if (!caller)
        return authRefusal(why);
    const auto user = m_db.one(QStringLiteral("SELECT * FROM users WHERE id=?"), {caller->userId});
    return HttpResponse::json(200, userJson(*user));
}

// The condition is pasted into the SQL text, so callers pass fixed fragments with placeholders and
// hand over the values in binds.
void DevBackend::endSessions(const QString &where, const QVariantList &binds)
{
    Database::Transaction tx(m_db);
    QSet<QString> ended;
    for (const Row &r : m_db.all(QStringLiteral("SELECT id FROM sessions WHERE ") + where, binds)) {
        const QString id = r.value(QStringLiteral("id")).toString();
        // Tokens go before their session, so no token row points at a deleted session at any step.
        m_db.exec(QStringLiteral("DELETE FROM refresh_tokens WHERE session_id=?"), {id});
        m_db.exec(QStringLiteral("DELETE FROM sessions WHERE id=?"), {id});
        ended.insert(id);
    }
    tx.commit();
    // Rotations are dropped after the rows are gone, so no plain successor of an ended session
    // stays in memory.
    for (auto it = m_rotations.begin(); it != m_rotations.end();)
        it = ended.contains(it->sessionId) ? m_rotations.erase(it) : std::next(it);
}

// Ends sessions by scope. For a user with sessions A, B and C who calls with a token of A, global
// or no scope ends all three, local ends A, and others ends B and C.
HttpResponse DevBackend::logoutEndpoint(const HttpRequest &request)
{
    Refusal why;
    const auto caller = verifyCaller(request, &why);
    if (!caller)
        return authRefusal(why);
    const QString scope = request.query.queryItemValue(QStringLiteral("scope"));
    if (scope.isEmpty() || scope == QLatin1String("global"))
        endSessions(QStringLiteral("user_id=?"), {caller->userId});
    else if (scope == QLatin1String("local"))
        endSessions(QStringLiteral("id=?"), {caller->sessionId});
    else if (scope == QLatin1String("others"))
        endSessions(QStringLiteral("user_id=? AND id<>?"), {caller->userId, caller->sessionId});
    else
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("validation_failed"),
                         QStringLiteral("Parameter scope must be one of global, local, others"));
    // Also the answer when nothing matched, as with others for a user who has a single session.
    return HttpResponse::bytes(204, QByteArray(), QByteArray());
}

} // namespace vt::devbackend
