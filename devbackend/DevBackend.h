#pragma once

#include "devbackend/BackendConfig.h"
#include "async/Clock.h"
#include "devbackend/Database.h"
#include "devbackend/HttpEndpoint.h"
#include "devbackend/RealtimeHub.h"
#include "devbackend/TlsMaterial.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QUrl>

#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace vt::devbackend {

// The local development backend: token service, file-sync and tier functions, REST and RPC,
// object storage behind signed URLs, the realtime websocket, and the web application, all
// on loopback HTTPS with a certificate authority of its own.
class DevBackend : public QObject {
    Q_OBJECT
public:
    explicit DevBackend(BackendConfig config, QObject *parent = nullptr);
    ~DevBackend() override;

    bool start(QString *error);
    void stop();

    QUrl apiBaseUrl() const;
    QUrl webBaseUrl() const;
    QString caPath() const { return m_tls.caPath; }
    QSslCertificate caCertificate() const { return m_tls.caCertificate; }
    QByteArray serverPublicKeyDer() const { return m_tls.serverSpkiDer; }
    const BackendConfig &config() const { return m_config; }
    QByteArray controlKey() const { return m_controlKey; }
    RealtimeHub *realtime() const { return m_realtime.get(); }

    // A test-only fault for the next `count` requests whose key matches (an action name,
    // "token", "user", "user_roles", "get_file_storage_summary_v2", "storage_put",
    // "storage_get", or "*").
    struct Fault {
        QString match;
        int count = 1;          // -1: until cleared
        int status = 0;         // answer this status (with "error" when given)
        QString error;
        bool drop = false;      // close the connection without an answer
        int delayMs = 0;
        bool afterCommit = false; // do the work, then drop the answer
        bool omitEtag = false;
        qint64 holdAfter = -1;  // a file body stops after this many bytes until "release_held"
        bool cut = false;       // ... or the connection closes there
    };
    void addFault(const Fault &fault) { m_faults.push_back(fault); }
    void clearFaults() { m_faults.clear(); }

private:
    struct Caller {
        QString userId;
        QString email;
        QString sessionId;
    };
    // Why a request's bearer token was refused.
    enum class Refusal { NoApiKey, NoBearer, BadToken, Expired, SessionGone, UserGone };
    struct Ctx {
        Caller user;
        QString action;
        QString orgId;
        QString role;
        QString deviceId;
        QJsonObject params;
        Row org;
    };

    // Routing (DevBackend.cpp).
    HttpResponse handleApi(const HttpRequest &request);
    HttpResponse routeApi(const HttpRequest &request, const QString &key);
    QString routeKey(const HttpRequest &request) const;
    void addCors(const HttpRequest &request, HttpResponse &response) const;
    // The caller a bearer token names: signed by us, not expired, its session not ended.
    std::optional<Caller> verifyToken(const QByteArray &token, Refusal *why);
    std::optional<Caller> verifyCaller(const HttpRequest &request, Refusal *why);
    // The functions' refusal shape.
    std::optional<Caller> authenticate(const HttpRequest &request, HttpResponse *refusal);
    bool apiKeyOk(const HttpRequest &request) const;
    HttpResponse functionEndpoint(const HttpRequest &request, bool tier);

    // Token service (Auth.cpp).
    HttpResponse tokenEndpoint(const HttpRequest &request);
    HttpResponse userEndpoint(const HttpRequest &request);
    HttpResponse logoutEndpoint(const HttpRequest &request);
    static HttpResponse authRefusal(Refusal why);
    void endSessions(const QString &where, const QVariantList &binds);
    QJsonObject issueSession(const Row &user, const QByteArray &refreshToken);
    QJsonObject userJson(const Row &user) const;

    // File-sync and tier actions (SyncActions.cpp).
    HttpResponse syncAction(Ctx &ctx);
    HttpResponse tierAction(Ctx &ctx);
    HttpResponse listFolder(Ctx &ctx);
    HttpResponse listItems(Ctx &ctx);
    HttpResponse listChanges(Ctx &ctx);
    HttpResponse cursorAction(Ctx &ctx);
    HttpResponse getItem(Ctx &ctx);
    HttpResponse downloadUrl(Ctx &ctx);
    HttpResponse createFolder(Ctx &ctx);
    HttpResponse renameMove(Ctx &ctx);
    HttpResponse deleteItem(Ctx &ctx);
    HttpResponse whoami(Ctx &ctx);
    HttpResponse track(Ctx &ctx);

    // REST and RPC (Rest.cpp).
    HttpResponse restEndpoint(const HttpRequest &request);
    HttpResponse userRoles(const HttpRequest &request);
    HttpResponse storageSummary(const HttpRequest &request);
    static HttpResponse restRefusal(Refusal why);

    // Uploads (Uploads.cpp).
    HttpResponse startUpload(Ctx &ctx);
    HttpResponse uploadStatus(Ctx &ctx);
    HttpResponse signParts(Ctx &ctx);
    HttpResponse finishUpload(Ctx &ctx);
    HttpResponse abortUpload(Ctx &ctx);
    std::optional<Row> openUpload(Ctx &ctx, const QString &uploadId, bool allowCommitted);
    QJsonArray partUrls(const QString &uploadId, const QList<int> &numbers);
    void dropUploadParts(const QString &uploadId);
    void sweepUploads();
    QString conflictCopyName(const QString &orgId, const QVariant &parentId, const QString &name,
                             const QString &deviceName);

    // Object storage (Storage.cpp).
    HttpResponse storagePut(const HttpRequest &request);
    HttpResponse storageGet(const HttpRequest &request);
    QString signedUrl(const QByteArray &method, const QString &path);
    bool signatureOk(const HttpRequest &request, const QByteArray &method, HttpResponse *refusal);
    QString blobPath(const QString &blobKey) const;
    QString partPath(const QString &uploadId, const QString &part) const;
    QString uploadDataPath(const QString &uploadId) const { return partPath(uploadId, QStringLiteral("data")); }
    // Extends the upload's digest over the parts now in order (`body` is part `number`, still in
    // memory); returns how many parts it covers, or -1 when the stored bytes are short.
    int digestParts(const QString &uploadId, qint64 partSize, int number, const QByteArray &body);

    // Web application (WebApp.cpp).
    HttpResponse handleWeb(const HttpRequest &request);

    // Control endpoint (Control.cpp).
    HttpResponse control(const HttpRequest &request);

    // Schema and demo data (Seed.cpp).
    void createSchema();
    void seedDemo();
    QString writeBlob(const QByteArray &data);

    // Shared helpers (SyncActions.cpp).
    std::optional<Row> itemRow(const QString &orgId, const QString &itemId);
    QJsonObject itemJson(const Row &row, const QString &role, const QString &userId) const;
    QJsonObject itemJson(const Row &row, const Ctx &ctx) const { return itemJson(row, ctx.role, ctx.user.userId); }
    bool canChange(const Row &row, const QString &role, const QString &userId) const;
    qint64 nextSeq(const QString &orgId);
    qint64 currentSeq(const QString &orgId);
    QString cursorText(const QString &orgId);
    QString nowText() const;
    qint64 nowSeconds() const;
    void changed(const QString &orgId, const QString &deviceId);
    std::optional<Row> liveChildByKey(const QString &orgId, const QVariant &parentId, const QString &key);
    QList<Row> subtree(const QString &orgId, const QString &folderId);
    void scheduleRestores();
    void completeRestores();
    void setTier(const QString &orgId, const QStringList &ids, const QString &tier);
    QString highestRole(const QString &userId, const QString &orgId);

    BackendConfig m_config;
    TlsMaterial m_tls;
    Database m_db;
    QString m_epoch;
    QByteArray m_jwtSecret;
    QByteArray m_urlSecret;
    QByteArray m_controlKey;
    std::unique_ptr<HttpEndpoint> m_api;
    std::unique_ptr<HttpEndpoint> m_web;
    std::unique_ptr<RealtimeHub> m_realtime;
    std::deque<Fault> m_faults;
    std::deque<QJsonObject> m_requestLog;
    // Successors of recently rotated refresh tokens, kept in memory only for the reuse window.
    struct Rotation {
        QByteArray successor;
        QString sessionId;
        qint64 until = 0;
    };
    QHash<QByteArray, Rotation> m_rotations; // keyed by the spent token's hash
    // An open upload's SHA-256 over its parts 1..next-1, extended as parts arrive, so finishing
    // needs no second pass over the bytes. Lost with a restart: then rebuilt from disk once.
    struct PartDigest {
        std::unique_ptr<QCryptographicHash> hash;
        int next = 1;
    };
    std::map<QString, PartDigest> m_partDigests;
    std::unique_ptr<TimerHandle> m_sweepTimer;
    std::unique_ptr<TimerHandle> m_restoreTimer;
    bool m_started = false;
};

} // namespace vt::devbackend
