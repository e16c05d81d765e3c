#include "devbackend/DevBackend.h"

#include "async/AtomicFile.h"
#include "devbackend/Jwt.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QVersionNumber>
#include <QWebSocket>

Q_LOGGING_CATEGORY(lcDevBackend, "vt.devbackend")

namespace vt::devbackend {

namespace {

// The filter that was installed before ours, kept so that it can still be called first.
QLoggingCategory::CategoryFilter previousFilter = nullptr;

// Qt's HTTP server debug output prints whole requests, headers and keys included: keep it
// off whatever the logging rules say.
void filterCategories(QLoggingCategory *category)
{
    // Runs first because it applies the logging rules; called afterwards, it could switch the
    // output back on.
    if (previousFilter)
        previousFilter(category);
    // The 14 characters compared include the final dot, so subcategories match but a name that
    // merely begins with the same letters does not. Warnings keep whatever setting they had.
    if (qstrcmp(category->categoryName(), "qt.httpserver") == 0 || qstrncmp(category->categoryName(), "qt.httpserver.", 14) == 0) {
        category->setEnabled(QtDebugMsg, false);
        category->setEnabled(QtInfoMsg, false);
    }
}

} // namespace

DevBackend::DevBackend(BackendConfig config, QObject *parent) : QObject(parent), m_config(std::move(config)) {}

DevBackend::~DevBackend()
{
    stop();
}

QUrl DevBackend::apiBaseUrl() const
{
    // Takes the port from the endpoint while one exists, and from the settings before start() and
    // after stop().
    return QUrl(QStringLiteral("https://%1:%2/").arg(m_config.host).arg(m_api ? m_api->port() : m_config.apiPort));
}

QUrl DevBackend::webBaseUrl() const
{
    return QUrl(QStringLiteral("https://%1:%2/").arg(m_config.host).arg(m_web ? m_web->port() : m_config.webPort));
}

namespace {

// Returns the stored secret, or replaces it when it is shorter than 32 bytes. A missing or
// non-string entry reads as empty, so it is replaced too. *changed is only ever set to true, which
// lets several calls share one flag and one write of the file.
QByteArray loadOrMakeSecret(QJsonObject &secrets, const QString &name, bool *changed)
{
    QByteArray v = secrets.value(name).toString().toUtf8();
    if (v.size() < 32) {
        v = randomToken(32);
        secrets.insert(name, QString::fromUtf8(v));
        *changed = true;
    }
    return v;
}

} // namespace

// Brings everything up in dependency order. Any failure goes through fail(), which stores the
// message and calls stop(), so a half-built backend is torn down and start() can be tried again.
// Calling it while already started returns true and changes nothing.
bool DevBackend::start(QString *error)
{
    auto fail = [&](const QString &m) {
        if (error)
            *error = m;
        stop();
        return false;
    };
    if (m_started)
        return true;
    // The static makes this run once per process. A second installFilter() would return
    // filterCategories itself as the previous filter, and it would then call itself without end.
    static const bool filtered = [] {
        previousFilter = QLoggingCategory::installFilter(filterCategories);
        return true;
    }();
    Q_UNUSED(filtered);
    const QString dir = m_config.dataDir;
    // mkpath() also makes the missing parents, so the data folder itself exists by the time its
    // permissions are narrowed to the owner.
    if (!QDir().mkpath(dir + QStringLiteral("/blobs")) || !QDir().mkpath(dir + QStringLiteral("/parts")))
        return fail(QStringLiteral("cannot make the data folder %1").arg(dir));
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    if (!TlsMaterial::loadOrCreate(dir + QStringLiteral("/tls"), &m_tls, error))
        return fail(error ? *error : QString());

    // Signing secrets: the settings when given, else random ones kept owner-only in the data folder.
    const QString secretsPath = dir + QStringLiteral("/secrets.json");
    // Stays empty when the file is missing or is not valid JSON; new secrets are then made, and
    // tokens signed with the old ones no longer verify.
    QJsonObject secrets;
    {
        QFile f(secretsPath);
        if (f.open(QIODevice::ReadOnly))
            secrets = QJsonDocument::fromJson(f.readAll()).object();
    }
    bool secretsChanged = false;
    m_jwtSecret = m_config.jwtSecret.isEmpty() ? loadOrMakeSecret(secrets, QStringLiteral("jwt_secret"), &secretsChanged)
                                               : m_config.jwtSecret;
    m_urlSecret = m_config.urlSecret.isEmpty() ? loadOrMakeSecret(secrets, QStringLiteral("url_secret"), &secretsChanged)
                                               : m_config.urlSecret;
    // Secrets that come from the settings never set the flag, so they are not copied into the
    // file.
    if (secretsChanged && !writeFileAtomically(secretsPath, QJsonDocument(secrets).toJson(), 0600))
        return fail(QStringLiteral("cannot write %1").arg(secretsPath));
    // Without a configured key a new one is made at each start and not stored among the secrets;
    // it can be read from the URL file written below.
    m_controlKey = m_config.controlEnabled ? (m_config.controlKey.isEmpty() ? randomToken(24) : m_config.controlKey)
                                           : QByteArray();

    QString dbError;
    if (!m_db.open(dir + QStringLiteral("/state.sqlite"), &dbError))
        return fail(QStringLiteral("cannot open the database: %1").arg(dbError));
    try {
        // Has to come first, since the next lines query meta and users.
        createSchema();
        m_epoch = m_db.scalar(QStringLiteral("SELECT value FROM meta WHERE key='epoch'")).toString();
        // Seeds only while there are no users, so a restart on an existing data folder keeps its
        // data.
        if (m_config.seed && m_db.scalar(QStringLiteral("SELECT COUNT(*) FROM users")).toInt() == 0)
            seedDemo();
    } catch (const DatabaseError &e) {
        return fail(QStringLiteral("database: %1").arg(QString::fromUtf8(e.what())));
    }

    // Tells the hub whether an organization exists. A database error counts as no, so the
    // exception does not travel into the hub.
    m_realtime = std::make_unique<RealtimeHub>(m_config.publishableKey, [this](const QString &org) {
        try {
            return m_db.scalar(QStringLiteral("SELECT COUNT(*) FROM organizations WHERE id=?"), {org}).toInt() > 0;
        } catch (const DatabaseError &) {
            return false;
        }
    });

    // An empty string accepts the token; any other text is the reason for refusing it.
    m_realtime->setTokenCheck([this](const QString &token) {
        // Clients without a session send the publishable key in the token's place.
        if (constantTimeEquals(token.toUtf8(), m_config.publishableKey))
            return QString();
        Refusal why;
        try {
            if (verifyToken(token.toUtf8(), &why))
                return QString();
        } catch (const DatabaseError &) {
            return QStringLiteral("Realtime was unable to check the token");
        }
        // A vanished user and a malformed or wrongly signed token share the last message.
        return why == Refusal::Expired ? QStringLiteral("InvalidJWTToken: Token has expired")
             : why == Refusal::SessionGone ? QStringLiteral("InvalidJWTToken: Session from session_id claim in JWT does not exist")
                                           : QStringLiteral("InvalidJWTToken: Invalid token");
    });

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(m_tls.serverCertificate);
    tls.setLocalCertificateChain({m_tls.serverCertificate, m_tls.caCertificate});
    tls.setPrivateKey(m_tls.serverKey);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Offers HTTP/1.1 alone, the version whose Upgrade handshake WebSockets classically use.
    tls.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});

    m_api = std::make_unique<HttpEndpoint>([this](const HttpRequest &r) { return handleApi(r); });
    // The handler dereferences m_realtime, so the hub has to be created before this endpoint
    // starts to listen.
    m_api->setWebSocketHandler([this](std::unique_ptr<QWebSocket> s) {
        if (!m_faults.empty()) {
            for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
                // Connections answer only to a fault named "websocket"; the "*" that matches any
                // HTTP request key is not looked at here.
                if (it->match == QLatin1String("websocket")) {
                    // A positive count is the number of uses left: 2 drops to 1, then to 0, and
                    // the fault is erased. A count that starts at 0 is never used up. Erasing
                    // invalidates the iterator, which is why the handler returns without touching
                    // it again.
                    if (it->count > 0 && --it->count == 0)
                        m_faults.erase(it);
                    s->abort();
                    // Gives up ownership and lets the event loop delete the socket, rather than
                    // destroying it inside its own handler.
                    s.release()->deleteLater();
                    return;
                }
            }
        }
        m_realtime->accept(std::move(s));
    });
    QString listenError;
    if (!m_api->listenLoopback(m_config.apiPort, tls, &listenError))
        return fail(listenError);
    m_web = std::make_unique<HttpEndpoint>([this](const HttpRequest &r) { return handleWeb(r); });
    if (!m_web->listenLoopback(m_config.webPort, tls, &listenError))
        return fail(listenError);

    // A setting of 0 or less becomes one second. Widening to 64 bits before multiplying keeps
    // large settings from overflowing int.
    m_sweepTimer = Clock::shared().repeating(Millis(qint64(std::max(1, m_config.uploadSweepSeconds)) * 1000),
                                             [this] { sweepUploads(); });
    scheduleRestores();
    m_started = true;

    // Written after both endpoints listen, because the URLs take their ports from them. If the
    // write fails, the running servers are stopped again.
    if (!m_config.urlFile.isEmpty()) {
        QJsonObject info{{QStringLiteral("api_base_url"), apiBaseUrl().toString()},
                         {QStringLiteral("web_base_url"), webBaseUrl().toString()},
                         {QStringLiteral("ca_certificate"), m_tls.caPath},
                         {QStringLiteral("service_domain"), m_config.serviceDomain},
                         {QStringLiteral("publishable_key"), QString::fromUtf8(m_config.publishableKey)}};
        if (m_config.controlEnabled)
            info.insert(QStringLiteral("control_key"), QString::fromUtf8(m_controlKey));
        if (!writeFileAtomically(m_config.urlFile, QJsonDocument(info).toJson(), 0600))
            return fail(QStringLiteral("cannot write %1").arg(m_config.urlFile));
    }
    return true;
}

// Also serves as cleanup for a start() that failed midway, so each step has to cope with a part
// that was never created. The database closes last because the timer, the hub and the endpoints
// have callbacks that query it.
void DevBackend::stop()
{
    m_sweepTimer.reset();
    m_restoreTimer.reset();
    m_realtime.reset();
    m_api.reset();
    m_web.reset();
    m_db.close();
    m_started = false;
}

// Names a request for fault matching and the request log. The method is ignored here; routeApi()
// checks it. A path without a short name is its own key, such as "_control".
QString DevBackend::routeKey(const HttpRequest &r) const
{
    const QString &p = r.path;
    if (p == QLatin1String("auth/v1/token"))
        return QStringLiteral("token");
    if (p == QLatin1String("auth/v1/user"))
        return QStringLiteral("user");
    if (p == QLatin1String("rest/v1/user_roles"))
        return QStringLiteral("user_roles");
    if (p == QLatin1String("rest/v1/rpc/get_file_storage_summary_v2"))
        return QStringLiteral("get_file_storage_summary_v2");
    if (p.startsWith(QLatin1String("storage/v1/upload/")))
        return QStringLiteral("storage_put");
    if (p.startsWith(QLatin1String("storage/v1/object/")))
        return QStringLiteral("storage_get");
    if (p.startsWith(QLatin1String("functions/v1/"))) {
        // Function calls share a few paths, so the action in the body names them:
        // {"action":"track"} gives "track". A body that does not parse gives an empty action.
        const QString action = QJsonDocument::fromJson(r.body).object().value(QLatin1String("action")).toString();
        // 13 is the length of "functions/v1/", so without an action functions/v1/org-files-sync-v1
        // becomes "org-files-sync-v1".
        return action.isEmpty() ? p.mid(13) : action;
    }
    return p;
}

// Lets pages from the web endpoint call the API, which is another origin because its port differs.
// A request with no Origin, or one not on the list, gets no CORS headers but is otherwise answered
// as usual; the browser does the blocking.
void DevBackend::addCors(const HttpRequest &request, HttpResponse &response) const
{
    const QByteArray origin = request.header("origin");
    if (origin.isEmpty())
        return;
    const quint16 webPort = m_web ? m_web->port() : 0;
    const QList<QByteArray> allowed = {"https://localhost:" + QByteArray::number(webPort),
                                       "https://127.0.0.1:" + QByteArray::number(webPort)};
    if (!allowed.contains(origin))
        return;
    // The answer depends on the caller's origin, so Vary keeps a cache from reusing it for another
    // one.
    response.withHeader("Access-Control-Allow-Origin", origin).withHeader("Vary", "Origin");
    if (request.method == "OPTIONS") {
        response.withHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        // Echoes the headers the preflight asks for, so a client can add a header without a change
        // here.
        const QByteArray asked = request.header("access-control-request-headers");
        response.withHeader("Access-Control-Allow-Headers",
                            asked.isEmpty() ? QByteArray("authorization, apikey, content-type, x-client-info") : asked);
        response.withHeader("Access-Control-Max-Age", "600");
    }
}

HttpResponse DevBackend::handleApi(const HttpRequest &request)
{
    const QString key = routeKey(request);
    HttpResponse response;
    if (request.method == "OPTIONS") {
        response = HttpResponse::bytes(200, QByteArray(), QByteArray());
    } else {
        std::optional<Fault> fault;
        if (key != QLatin1String("_control")) {
            for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
                if (it->match == key || it->match == QLatin1String("*")) {
                    fault = *it;
                    if (it->count > 0 && --it->count == 0)
                        m_faults.erase(it);
                    break;
                }
            }
        }
        if (fault && !fault->afterCommit && (fault->drop || fault->status > 0)) {
            response = fault->drop ? HttpResponse() : fault->error.isEmpty()
                                                         ? HttpResponse::json(fault->status, QJsonObject())
                                                         : HttpResponse::error(fault->status, fault->error);
            response.drop = fault->drop;
        } else {
            try {
                response = routeApi(request, key);
            } catch (const DatabaseError &e) {
                qCWarning(lcDevBackend, "database error: %s", e.what());
                response = HttpResponse::error(500, QStringLiteral("internal"));
            }
            if (fault && fault->afterCommit)
                response.drop = true;
            if (fault && fault->omitEtag)
                response.headers.removeIf([](const auto &h) { return h.first.compare("ETag", Qt::CaseInsensitive) == 0; });
        }
        if (fault) {
            response.delayMs = fault->delayMs;
            response.holdAfter = fault->holdAfter;
            response.cutAtHold = fault->cut;
        }
    }
    addCors(request, response);
    if (key != QLatin1String("_control")) {
        m_requestLog.push_back(QJsonObject{{QStringLiteral("method"), QString::fromLatin1(request.method)},
                                           {QStringLiteral("path"), request.path},
                                           {QStringLiteral("key"), key},
                                           {QStringLiteral("device_id"), QString::fromUtf8(request.header("x-device-id"))},
                                           {QStringLiteral("app_version"), QString::fromUtf8(request.header("x-app-version"))},
                                           {QStringLiteral("status"), response.drop ? 0 : response.status}});
        while (m_requestLog.size() > 2000)
            m_requestLog.pop_front();
    }
    // The path only: queries carry URL signatures, bodies and headers carry credentials.
    qCInfo(lcDevBackend, "%s /%s -> %d", request.method.constData(), qPrintable(request.path),
           response.drop ? 0 : response.status);
    return response;
}

// Dispatches on path and method together. A known path with the wrong method gets the same 404 as
// an unknown one, except under rest/v1/, where restEndpoint() receives every method. With control
// disabled, _control is a 404 too.
HttpResponse DevBackend::routeApi(const HttpRequest &r, const QString &key)
{
    const QString &p = r.path;
    if (p == QLatin1String("auth/v1/token") && r.method == "POST")
        return tokenEndpoint(r);
    if (p == QLatin1String("auth/v1/user") && r.method == "GET")
        return userEndpoint(r);
    if (p == QLatin1String("auth/v1/logout") && r.method == "POST")
        return logoutEndpoint(r);
    if (p == QLatin1String("functions/v1/org-files-sync-v1") && r.method == "POST")
        return functionEndpoint(r, false);
    if (p == QLatin1String("functions/v1/org-files-tier-v1") && r.method == "POST")
        return functionEndpoint(r, true);
    if (p.startsWith(QLatin1String("rest/v1/")))
        return restEndpoint(r);
    if (key == QLatin1String("storage_put") && r.method == "PUT")
        return storagePut(r);
    if (key == QLatin1String("storage_get") && r.method == "GET")
        return storageGet(r);
    if (p == QLatin1String("_control") && m_config.controlEnabled && r.method == "POST")
        return control(r);
    return HttpResponse::error(404, QStringLiteral("not_found"));
}

bool DevBackend::apiKeyOk(const HttpRequest &request) const
{
    return constantTimeEquals(request.header("apikey"), m_config.publishableKey);
}

// Checks the signature and expiry first, then that the user and session rows still exist. *why is
// written only on refusal. Database errors are thrown on: handleApi() turns them into a 500, the
// realtime check into a refusal text.
std::optional<DevBackend::Caller> DevBackend::verifyToken(const QByteArray &token, Refusal *why)
{
    bool expired = false;
    const auto claims = verifyJwt(token, m_jwtSecret, nowSeconds(), m_config.jwtLeewaySeconds, &expired);
    if (!claims) {
        *why = expired ? Refusal::Expired : Refusal::BadToken;
        return std::nullopt;
    }
    const QString sub = claims->value(QLatin1String("sub")).toString();
    const QString sessionId = claims->value(QLatin1String("session_id")).toString();
    const auto user = m_db.one(QStringLiteral("SELECT id, email FROM users WHERE id=?"), {sub});
    if (!user) {
        *why = Refusal::UserGone;
        return std::nullopt;
    }
    // A signed-out session's tokens stay well signed until they expire: the session decides.
    if (!m_db.one(QStringLiteral("SELECT id FROM sessions WHERE id=? AND user_id=?"), {sessionId, sub})) {
        *why = Refusal::SessionGone;
        return std::nullopt;
    }
    // The email comes from the database, not the token, so a change shows at once.
    return Caller{sub, user->value(QStringLiteral("email")).toString(), sessionId};
}

std::optional<DevBackend::Caller> DevBackend::verifyCaller(const HttpRequest &request, Refusal *why)
{
    if (!apiKeyOk(request)) {
        *why = Refusal::NoApiKey;
        return std::nullopt;
    }
    const QByteArray auth = request.header("authorization");
    if (!auth.startsWith("Bearer ") && !auth.startsWith("bearer ")) {
        *why = Refusal::NoBearer;
        return std::nullopt;
    }
    // Both accepted prefixes are 7 characters long, space included.
    return verifyToken(auth.mid(7).trimmed(), why);
}

std::optional<DevBackend::Caller> DevBackend::authenticate(const HttpRequest &request, HttpResponse *refusal)
{
    Refusal why;
    // verifyCaller() sets why whenever it returns nothing, and that is the only case in which it
    // is read.
    auto caller = verifyCaller(request, &why);
    // Expired tokens, ended sessions and missing users all become invalid_token here; the finer
    // reasons are told apart only in the realtime check.
    if (!caller) {
        *refusal = HttpResponse::error(401, why == Refusal::NoApiKey   ? QStringLiteral("invalid_apikey")
                                            : why == Refusal::NoBearer ? QStringLiteral("not_signed_in")
                                                                       : QStringLiteral("invalid_token"));
    }
    return caller;
}

namespace {

bool versionBelow(const QString &version, const QString &minimum)
{
    // Compares segment by segment as numbers, so 1.10 is not below 1.9, as it would be in a text
    // comparison.
    return QVersionNumber::compare(QVersionNumber::fromString(version), QVersionNumber::fromString(minimum)) < 0;
}

} // namespace

// The order of the checks decides which error a client sees when several apply: sign-in, app
// version, body, action, organization, membership, then files state. From ctx.org on, the actions
// can rely on a member's role and an existing organization.
HttpResponse DevBackend::functionEndpoint(const HttpRequest &request, bool tier)
{
    HttpResponse refusal;
    const auto caller = authenticate(request, &refusal);
    if (!caller)
        return refusal;
    const QString appVersion = QString::fromUtf8(request.header("x-app-version"));
    if (!m_config.minAppVersion.isEmpty()) {
        // allowEmptyAppVersion decides about a missing version alone; a version that is sent is
        // still held to the minimum.
        const bool blocked = appVersion.isEmpty() ? !m_config.allowEmptyAppVersion
                                                  : versionBelow(appVersion, m_config.minAppVersion);
        if (blocked)
            return HttpResponse::error(426, QStringLiteral("app_update_required"));
    } else if (appVersion.isEmpty() && !m_config.allowEmptyAppVersion) {
        return HttpResponse::error(426, QStringLiteral("app_update_required"));
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parseError);
    if (!doc.isObject())
        return HttpResponse::error(400, QStringLiteral("arguments_invalid"));
    Ctx ctx;
    ctx.user = *caller;
    ctx.params = doc.object();
    ctx.deviceId = QString::fromUtf8(request.header("x-device-id"));
    const QJsonValue action = ctx.params.value(QLatin1String("action"));
    if (!action.isString() || action.toString().isEmpty())
        return HttpResponse::error(400, QStringLiteral("action_required"));
    ctx.action = action.toString();
    const QJsonValue org = ctx.params.value(QLatin1String("organization_id"));
    if (!org.isString() || org.toString().isEmpty())
        return HttpResponse::error(400, QStringLiteral("organization_id_required"));
    ctx.orgId = org.toString();
    const auto orgRow = m_db.one(QStringLiteral("SELECT * FROM organizations WHERE id=?"), {ctx.orgId});
    // An organization that does not exist gives an empty role, so it is answered with the same
    // not_member as one the caller does not belong to.
    ctx.role = orgRow ? highestRole(ctx.user.userId, ctx.orgId) : QString();
    if (!orgRow || ctx.role.isEmpty())
        return HttpResponse::error(403, QStringLiteral("not_member"));
    ctx.org = *orgRow;
    const QString filesState = ctx.org.value(QStringLiteral("files_state")).toString();
    // The state itself is the error code sent back. "track" is let through in any state.
    if (ctx.action != QLatin1String("track") && filesState != QLatin1String("enabled"))
        return HttpResponse::error(403, filesState);
    return tier ? tierAction(ctx) : syncAction(ctx);
}

// Picks the strongest of a user's roles in one organization, or an empty string for none, which
// functionEndpoint() treats as not a member.
QString DevBackend::highestRole(const QString &userId, const QString &orgId)
{
    const QList<Row> rows = m_db.all(QStringLiteral("SELECT role FROM user_roles WHERE user_id=? AND organization_id=?"),
                                     {userId, orgId});
    static const QStringList order = {QStringLiteral("owner"), QStringLiteral("admin"), QStringLiteral("member"),
                                      QStringLiteral("viewer")};
    // Starts one past the end to mean nothing found. Rows "member" and "admin" take best from 4 to
    // 2 to 1, giving "admin". An unknown role has index -1 and is skipped.
    int best = int(order.size());
    for (const Row &r : rows) {
        const int i = int(order.indexOf(r.value(QStringLiteral("role")).toString()));
        if (i >= 0 && i < best)
            best = i;
    }
    return best < order.size() ? order[best] : QString();
}

QString DevBackend::nowText() const
{
    // Always UTC with milliseconds, so for four-digit years the texts have one width and sort in
    // time order.
    return Clock::shared().now().toUTC().toString(Qt::ISODateWithMs);
}

qint64 DevBackend::nowSeconds() const
{
    return Clock::shared().now().toSecsSinceEpoch();
}

} // namespace vt::devbackend
