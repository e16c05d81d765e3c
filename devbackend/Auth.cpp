#include "DevBackend.h"

#include "Jwt.h"

#include <QJsonDocument>
#include <QUuid>

namespace vt::devbackend {

QByteArray hashPassword(const QString &password, const QByteArray &salt);

namespace {

HttpResponse grantError(const QString &code, const QString &description)
{
    return HttpResponse::json(400, QJsonObject{{QStringLiteral("error"), code},
                                               {QStringLiteral("error_description"), description}});
}

} // namespace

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

QJsonObject DevBackend::issueSession(const Row &user, const QByteArray &refreshToken)
{
    const qint64 now = nowSeconds();
    const qint64 exp = now + m_config.accessTokenSeconds;
    const QString sessionId = m_db.scalar(QStringLiteral("SELECT session_id FROM refresh_tokens WHERE token_hash=?"),
                                          {QString::fromLatin1(sha256Hex(refreshToken))}).toString();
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
        return HttpResponse::json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_apikey")},
                                                   {QStringLiteral("msg"), QStringLiteral("Invalid API key")}});
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString grant = request.query.queryItemValue(QStringLiteral("grant_type"));
    const qint64 now = nowSeconds();
    auto newRefresh = [&](const QString &userId, const QString &sessionId) {
        const QByteArray token = randomToken(32);
        m_db.exec(QStringLiteral("INSERT INTO refresh_tokens (token_hash, user_id, session_id, created_at)"
                                 " VALUES (?,?,?,?)"),
                  {QString::fromLatin1(sha256Hex(token)), userId, sessionId, now});
        return token;
    };

    if (grant == QLatin1String("password")) {
        const QJsonValue email = body.value(QLatin1String("email")), password = body.value(QLatin1String("password"));
        if (!email.isString() || !password.isString() || email.toString().isEmpty())
            return grantError(QStringLiteral("validation_failed"), QStringLiteral("Missing email or password"));
        const auto user = m_db.one(QStringLiteral("SELECT * FROM users WHERE email=?"), {email.toString()});
        if (!user
            || !constantTimeEquals(hashPassword(password.toString(), user->value(QStringLiteral("password_salt")).toByteArray()),
                                   user->value(QStringLiteral("password_hash")).toByteArray()))
            return grantError(QStringLiteral("invalid_grant"), QStringLiteral("Invalid login credentials"));
        Database::Transaction tx(m_db);
        const QByteArray token = newRefresh(user->value(QStringLiteral("id")).toString(),
                                            QUuid::createUuid().toString(QUuid::WithoutBraces));
        tx.commit();
        return HttpResponse::json(200, issueSession(*user, token));
    }

    if (grant == QLatin1String("refresh_token")) {
        const QJsonValue given = body.value(QLatin1String("refresh_token"));
        if (!given.isString() || given.toString().isEmpty())
            return grantError(QStringLiteral("invalid_grant"), QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
        for (auto it = m_rotations.begin(); it != m_rotations.end();)
            it = it->until < now ? m_rotations.erase(it) : std::next(it);
        const QByteArray hash = sha256Hex(given.toString().toUtf8());
        const auto row = m_db.one(QStringLiteral("SELECT * FROM refresh_tokens WHERE token_hash=?"), {QString::fromLatin1(hash)});
        if (!row)
            return grantError(QStringLiteral("invalid_grant"), QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
        const auto user = m_db.one(QStringLiteral("SELECT * FROM users WHERE id=?"), {row->value(QStringLiteral("user_id"))});
        if (!user)
            return grantError(QStringLiteral("invalid_grant"), QStringLiteral("Invalid Refresh Token: User Not Found"));
        const QString sessionId = row->value(QStringLiteral("session_id")).toString();
        if (row->value(QStringLiteral("revoked")).toInt() != 0) {
            // The page, the app and the extension share one session and may each spend the
            // same token: within the reuse window a spent token buys the same successor.
            const qint64 rotatedAt = row->value(QStringLiteral("rotated_at")).toLongLong();
            if (rotatedAt == 0 || rotatedAt + m_config.refreshReuseSeconds < now)
                return grantError(QStringLiteral("invalid_grant"), QStringLiteral("Invalid Refresh Token: Already Used"));
            const auto cached = m_rotations.constFind(hash);
            if (cached != m_rotations.constEnd())
                return HttpResponse::json(200, issueSession(*user, cached->successor));
            Database::Transaction tx(m_db); // successor lost with a restart: a fresh one in the same session
            const QByteArray token = newRefresh(user->value(QStringLiteral("id")).toString(), sessionId);
            tx.commit();
            return HttpResponse::json(200, issueSession(*user, token));
        }
        Database::Transaction tx(m_db);
        m_db.exec(QStringLiteral("UPDATE refresh_tokens SET revoked=1, rotated_at=? WHERE token_hash=?"),
                  {now, QString::fromLatin1(hash)});
        const QByteArray token = newRefresh(user->value(QStringLiteral("id")).toString(), sessionId);
        tx.commit();
        m_rotations.insert(hash, Rotation{token, now + m_config.refreshReuseSeconds});
        return HttpResponse::json(200, issueSession(*user, token));
    }
    return grantError(QStringLiteral("unsupported_grant_type"), QStringLiteral("Unsupported grant type"));
}

HttpResponse DevBackend::userEndpoint(const HttpRequest &request)
{
    HttpResponse refusal;
    const auto caller = authenticate(request, &refusal);
    if (!caller)
        return refusal;
    const auto user = m_db.one(QStringLiteral("SELECT * FROM users WHERE id=?"), {caller->userId});
    return HttpResponse::json(200, userJson(*user));
}

HttpResponse DevBackend::logoutEndpoint(const HttpRequest &request)
{
    if (!apiKeyOk(request))
        return HttpResponse::error(401, QStringLiteral("invalid_apikey"));
    const QByteArray auth = request.header("authorization");
    const auto claims = verifyJwt(auth.mid(7).trimmed(), m_jwtSecret, nowSeconds(), m_config.jwtLeewaySeconds);
    if (claims)
        m_db.exec(QStringLiteral("UPDATE refresh_tokens SET revoked=1 WHERE session_id=? AND rotated_at IS NULL"),
                  {claims->value(QLatin1String("session_id")).toString()});
    return HttpResponse::bytes(204, QByteArray(), QByteArray());
}

} // namespace vt::devbackend
