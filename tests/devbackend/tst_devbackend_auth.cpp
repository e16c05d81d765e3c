// Token service, request envelope, REST and RPC, restart, and what the log may show.
#include "BackendHarness.h"
#include "Jwt.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

using namespace vt;
using namespace vt::test;

namespace {

QJsonObject claimsOf(const QByteArray &jwt)
{
    const QList<QByteArray> parts = jwt.split('.');
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding)).object();
}

QMutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void captureLog(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    {
        QMutexLocker lock(&logMutex);
        logLines << msg;
    }
    if (previousHandler)
        previousHandler(type, ctx, msg);
}

} // namespace

class TstDevBackendAuth : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_clock = std::make_unique<FakeClock>(RealClock().now());
        m_clock->install();
    }
    void cleanup() { m_clock.reset(); }

    void passwordGrantAnswersWhatTheClientReads()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const Reply r = h.token(QStringLiteral("password"),
                                {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                 {QStringLiteral("password"), BackendHarness::password()}});
        QCOMPARE(r.status, 200);
        const QJsonObject o = r.json();
        QVERIFY(o.value(QLatin1String("access_token")).isString());
        QVERIFY(o.value(QLatin1String("refresh_token")).isString());
        QCOMPARE(o.value(QLatin1String("expires_in")).toInt(), 3600);
        const QJsonObject user = o.value(QLatin1String("user")).toObject();
        QVERIFY(!user.value(QLatin1String("id")).toString().isEmpty());
        QCOMPARE(user.value(QLatin1String("email")).toString(), QStringLiteral("demo@vantrel.test"));
        const QJsonObject claims = claimsOf(o.value(QLatin1String("access_token")).toString().toUtf8());
        QCOMPARE(claims.value(QLatin1String("sub")).toString(), user.value(QLatin1String("id")).toString());
        QCOMPARE(claims.value(QLatin1String("email")).toString(), QStringLiteral("demo@vantrel.test"));
        QCOMPARE(qint64(claims.value(QLatin1String("exp")).toDouble()), m_clock->now().toSecsSinceEpoch() + 3600);
    }

    void tokenRefusals_data()
    {
        QTest::addColumn<QString>("grant");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("description");
        const QByteArray wrong = R"({"email":"demo@vantrel.test","password":"nope"})";
        QTest::newRow("wrong password") << "password" << wrong << true << 400 << "Invalid login credentials";
        QTest::newRow("unknown user") << "password" << QByteArray(R"({"email":"x@y.z","password":"a"})") << true << 400
                                      << "Invalid login credentials";
        QTest::newRow("unknown refresh token") << "refresh_token" << QByteArray(R"({"refresh_token":"abc"})") << true << 400
                                               << "Invalid Refresh Token: Refresh Token Not Found";
        QTest::newRow("no apikey") << "password" << wrong << false << 401 << "";
        QTest::newRow("other grant") << "client_credentials" << QByteArray("{}") << true << 400 << "Unsupported grant type";
    }
    void tokenRefusals()
    {
        QFETCH(QString, grant);
        QFETCH(QByteArray, body);
        QFETCH(bool, withKey);
        QFETCH(int, status);
        QFETCH(QString, description);
        BackendHarness h;
        QVERIFY(h.start());
        QUrl url = h.api(QStringLiteral("auth/v1/token"));
        url.setQuery(QStringLiteral("grant_type=") + grant);
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        if (withKey)
            headers.append({"apikey", h.key()});
        const Reply r = h.request("POST", url, headers, body);
        QCOMPARE(r.status, status);
        if (!description.isEmpty())
            QCOMPARE(r.json().value(QLatin1String("error_description")).toString(), description);
        else
            QVERIFY(r.json().value(QLatin1String("msg")).isString());
    }

    void refreshRotatesWithAShortReuseWindow()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QJsonObject first = h.token(QStringLiteral("password"),
                                          {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                           {QStringLiteral("password"), BackendHarness::password()}}).json();
        const QString r1 = first.value(QLatin1String("refresh_token")).toString();
        const Reply a = h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), r1}});
        QCOMPARE(a.status, 200);
        const QString r2 = a.json().value(QLatin1String("refresh_token")).toString();
        QVERIFY(r2 != r1);
        // A second holder of the same token, a moment later: the same successor.
        m_clock->advanceSeconds(5);
        const Reply b = h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), r1}});
        QCOMPARE(b.status, 200);
        QCOMPARE(b.json().value(QLatin1String("refresh_token")).toString(), r2);
        QVERIFY(b.json().value(QLatin1String("access_token")).isString());
        // Past the window the spent token is refused; its successor still works.
        m_clock->advanceSeconds(6);
        const Reply c = h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), r1}});
        QCOMPARE(c.status, 400);
        QCOMPARE(c.json().value(QLatin1String("error_description")).toString(),
                 QStringLiteral("Invalid Refresh Token: Already Used"));
        QCOMPARE(h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), r2}}).status, 200);
    }

    void accessTokenExpiryAndLeeway()
    {
        BackendHarness h([](devbackend::BackendConfig &c) { c.jwtLeewaySeconds = 30; });
        QVERIFY(h.start());
        const QByteArray token = h.signIn();
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 200);
        m_clock->advanceSeconds(3600 + 20); // expired, inside the leeway
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 200);
        m_clock->advanceSeconds(20);
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 401);
        // A token signed with another secret is no token at all.
        QJsonObject forged = claimsOf(token);
        forged.insert(QStringLiteral("exp"), m_clock->now().toSecsSinceEpoch() + 600);
        QCOMPARE(h.sync(devbackend::signJwt(forged, "another secret"), QStringLiteral("whoami"), org).status, 401);
    }

    void envelopeChecks_data()
    {
        QTest::addColumn<QString>("breakage");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("no apikey") << "apikey" << 401 << "invalid_apikey";
        QTest::newRow("no bearer") << "bearer" << 401 << "not_signed_in";
        QTest::newRow("not a member") << "member" << 403 << "not_member";
        QTest::newRow("unknown organization") << "org" << 403 << "not_member";
        QTest::newRow("no organization") << "noorg" << 400 << "organization_id_required";
        QTest::newRow("no action") << "noaction" << 400 << "action_required";
        QTest::newRow("unknown action") << "action" << 400 << "unknown_action";
        QTest::newRow("body not an object") << "body" << 400 << "arguments_invalid";
        QTest::newRow("files not enabled") << "disabled" << 403 << "not_enabled";
        QTest::newRow("old app") << "old" << 426 << "app_update_required";
        QTest::newRow("tier: other action") << "tier" << 400 << "unknown_action";
    }
    void envelopeChecks()
    {
        QFETCH(QString, breakage);
        QFETCH(int, status);
        QFETCH(QString, code);
        BackendHarness h([](devbackend::BackendConfig &c) { c.minAppVersion = QStringLiteral("1.2"); });
        QVERIFY(h.start());
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        QByteArray token = h.signIn();
        QJsonObject body{{QStringLiteral("action"), QStringLiteral("whoami")}, {QStringLiteral("organization_id"), org}};
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}, {"apikey", h.key()},
                                                     {"x-device-id", "D"}, {"x-app-version", "1.2.1"}};
        QString path = QStringLiteral("functions/v1/org-files-sync-v1");
        QByteArray raw;
        if (breakage == QLatin1String("apikey"))
            headers.removeAt(1);
        if (breakage != QLatin1String("bearer"))
            headers.append({"Authorization", "Bearer " + (breakage == QLatin1String("member") ? h.signIn(QStringLiteral("viewer@vantrel.test")) : token)});
        if (breakage == QLatin1String("member"))
            body.insert(QStringLiteral("organization_id"), h.orgId(QStringLiteral("Harbor Research")));
        if (breakage == QLatin1String("org"))
            body.insert(QStringLiteral("organization_id"), QStringLiteral("00000000-0000-0000-0000-000000000000"));
        if (breakage == QLatin1String("noorg"))
            body.remove(QStringLiteral("organization_id"));
        if (breakage == QLatin1String("noaction"))
            body.remove(QStringLiteral("action"));
        if (breakage == QLatin1String("action"))
            body.insert(QStringLiteral("action"), QStringLiteral("make_coffee"));
        if (breakage == QLatin1String("body"))
            raw = "[1,2]";
        if (breakage == QLatin1String("disabled"))
            h.control(QStringLiteral("set_org"), {{QStringLiteral("organization_id"), org}, {QStringLiteral("files_state"), QStringLiteral("not_enabled")}});
        if (breakage == QLatin1String("old"))
            headers[3].second = "1.1.9";
        if (breakage == QLatin1String("tier"))
            path = QStringLiteral("functions/v1/org-files-tier-v1");
        const Reply r = h.request("POST", h.api(path), headers, raw.isEmpty() ? QJsonDocument(body).toJson() : raw);
        QCOMPARE(r.status, status);
        QCOMPARE(r.error(), code);
    }

    void appVersionRules()
    {
        BackendHarness h([](devbackend::BackendConfig &c) { c.minAppVersion = QStringLiteral("2.0"); });
        QVERIFY(h.start());
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        const QByteArray token = h.signIn();
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org, {}, "D", false, "").status, 200); // development build
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org, {}, "D", false, "2.0").status, 200);
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org, {}, "D", false, "1.10").status, 426);
        h.control(QStringLiteral("set_config"), {{QStringLiteral("allow_empty_app_version"), false}});
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org, {}, "D", false, "").status, 426);
    }

    void trackIsAcceptedWhateverTheFilesState()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        h.control(QStringLiteral("set_org"), {{QStringLiteral("organization_id"), org}, {QStringLiteral("files_state"), QStringLiteral("rollout_off")}});
        const QByteArray token = h.signIn();
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).error(), QStringLiteral("rollout_off"));
        const QJsonObject event{{QStringLiteral("event"), QStringLiteral("setup_shown")},
                                {QStringLiteral("occurred_at"), QStringLiteral("2026-12-20T13:44:33Z")},
                                {QStringLiteral("details"), QJsonObject{{QStringLiteral("signed_in"), true}}}};
        const Reply ok = h.sync(token, QStringLiteral("track"), org,
                                {{QStringLiteral("events"), QJsonArray{event, event}},
                                 {QStringLiteral("device_name"), QStringLiteral("Studio Mac")},
                                 {QStringLiteral("app_version"), QStringLiteral("1.0")},
                                 {QStringLiteral("os_version"), QStringLiteral("Version 15.1 (Build 24B83)")}},
                                "DEV-T");
        QCOMPARE(ok.status, 200);
        QCOMPARE(h.sync(token, QStringLiteral("track"), org, {{QStringLiteral("events"), QStringLiteral("nope")}}).status, 400);
        const QJsonArray stored = h.control(QStringLiteral("track_events")).value(QLatin1String("events")).toArray();
        QCOMPARE(stored.size(), 2);
        const QJsonObject first = stored[0].toObject();
        QCOMPARE(first.value(QLatin1String("event")).toObject(), event);
        QCOMPARE(first.value(QLatin1String("device_id")).toString(), QStringLiteral("DEV-T"));
        QCOMPARE(first.value(QLatin1String("device_name")).toString(), QStringLiteral("Studio Mac"));
        QCOMPARE(first.value(QLatin1String("os_version")).toString(), QStringLiteral("Version 15.1 (Build 24B83)"));
    }

    void organizationListAndStorageSummary()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QByteArray token = h.signIn();
        // The client's percent-encoded select, and no user filter: the token decides the rows.
        QUrl url = h.api(QStringLiteral("rest/v1/user_roles"));
        url.setQuery(QStringLiteral("select=organization_id%2Corganizations%28name%29"));
        const Reply r = h.request("GET", url, {{"Authorization", "Bearer " + token}, {"apikey", h.key()}});
        QCOMPARE(r.status, 200);
        QStringList names;
        for (const QJsonValue &row : r.array()) {
            QVERIFY(row.toObject().value(QLatin1String("organization_id")).isString());
            names << row.toObject().value(QLatin1String("organizations")).toObject().value(QLatin1String("name")).toString();
        }
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("Harbor Research"), QStringLiteral("Northwind Studio")}));
        const Reply viewer = h.request("GET", url, {{"Authorization", "Bearer " + h.signIn(QStringLiteral("viewer@vantrel.test"))}, {"apikey", h.key()}});
        QCOMPARE(viewer.array().size(), 1);
        QCOMPARE(h.request("GET", url, {{"apikey", h.key()}}).status, 401);

        auto summary = [&](const QByteArray &tok, const QString &org) {
            return h.request("POST", h.api(QStringLiteral("rest/v1/rpc/get_file_storage_summary_v2")),
                             {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + tok}, {"apikey", h.key()}},
                             QJsonDocument(QJsonObject{{QStringLiteral("p_organization_id"), org}}).toJson());
        };
        const QString northwind = h.orgId(QStringLiteral("Northwind Studio"));
        const Reply s = summary(token, northwind);
        QCOMPARE(s.status, 200);
        QCOMPARE(s.json().value(QLatin1String("ok")).toBool(), true);
        QCOMPARE(s.json().value(QLatin1String("month_charged_paise")).toInt(), 18250);
        QCOMPARE(s.json().value(QLatin1String("balance_paise")).toInt(), 125000);
        QCOMPARE(s.json().value(QLatin1String("credit_limit_paise")).toInt(), 50000);
        const Reply other = summary(h.signIn(QStringLiteral("viewer@vantrel.test")), h.orgId(QStringLiteral("Harbor Research")));
        QCOMPARE(other.json().value(QLatin1String("ok")).toBool(), false);
    }

    void faultsAnswerThenPassThrough()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QByteArray token = h.signIn();
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        h.control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("whoami")}, {QStringLiteral("count"), 2},
                                           {QStringLiteral("status"), 503}, {QStringLiteral("error"), QStringLiteral("busy")}});
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).error(), QStringLiteral("busy"));
        QCOMPARE(h.sync(token, QStringLiteral("cursor"), org).status, 200); // another action is untouched
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 503);
        QCOMPARE(h.sync(token, QStringLiteral("whoami"), org).status, 200);

        // The HTTP client resends a request whose connection closed unanswered: drop until cleared.
        h.control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("token")}, {QStringLiteral("drop"), true},
                                           {QStringLiteral("count"), -1}});
        QCOMPARE(h.token(QStringLiteral("password"), {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                                      {QStringLiteral("password"), BackendHarness::password()}}).status, 0);
        h.control(QStringLiteral("clear_faults"));

        // A reply lost after the work was done: the folder exists all the same.
        h.control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("create_folder")}, {QStringLiteral("after_commit"), true},
                                           {QStringLiteral("count"), -1}});
        const Reply lost = h.sync(token, QStringLiteral("create_folder"), org, {{QStringLiteral("name"), QStringLiteral("Lost reply")}});
        QCOMPARE(lost.status, 0);
        h.control(QStringLiteral("clear_faults"));
        QVERIFY(!h.child(token, org, QString(), QStringLiteral("Lost reply")).isEmpty());
        const Reply retried = h.sync(token, QStringLiteral("create_folder"), org, {{QStringLiteral("name"), QStringLiteral("Lost reply")}});
        QCOMPARE(retried.status, 409);
        QCOMPARE(retried.error(), QStringLiteral("name_conflict"));
    }

    void corsOnlyForTheWebOrigin()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QByteArray web = h.backend().webBaseUrl().toString(QUrl::RemovePath | QUrl::StripTrailingSlash).toUtf8();
        const QList<QPair<QByteArray, QByteArray>> preflight{{"Access-Control-Request-Method", "POST"},
                                                             {"Access-Control-Request-Headers", "apikey, authorization, x-device-id"}};
        auto ask = [&](const QByteArray &origin) {
            auto headers = preflight;
            headers.append({"Origin", origin});
            return h.request("OPTIONS", h.api(QStringLiteral("functions/v1/org-files-sync-v1")), headers);
        };
        const Reply ours = ask(web);
        QCOMPARE(ours.header("Access-Control-Allow-Origin"), web);
        QCOMPARE(ours.header("Access-Control-Allow-Headers"), QByteArray("apikey, authorization, x-device-id"));
        QVERIFY(ask("https://elsewhere.example").header("Access-Control-Allow-Origin").isEmpty());
    }

    void delayedAnswerWaitsOnTheClock()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QByteArray token = h.signIn();
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        h.control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("cursor")}, {QStringLiteral("delay_ms"), 30000}});
        QNetworkAccessManager nam;
        QNetworkRequest req(h.api(QStringLiteral("functions/v1/org-files-sync-v1")));
        req.setSslConfiguration(h.tls());
        req.setRawHeader("apikey", h.key());
        req.setRawHeader("Authorization", "Bearer " + token);
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = nam.post(req, QJsonDocument(QJsonObject{{QStringLiteral("action"), QStringLiteral("cursor")},
                                                                       {QStringLiteral("organization_id"), org}}).toJson());
        QVERIFY(QTest::qWaitFor([&] { return h.control(QStringLiteral("requests")).value(QLatin1String("requests")).toArray().size() >= 2; }, 30000)); // sign-in, then the held call
        QTest::qWait(50);
        QVERIFY(!reply->isFinished()); // held until the clock moves
        m_clock->advanceSeconds(30);
        QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 30000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(QJsonDocument::fromJson(reply->readAll()).object().value(QLatin1String("cursor")).isString());
        reply->deleteLater();
    }

    void controlNeedsItsKey()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const Reply r = h.request("POST", h.api(QStringLiteral("_control")), {{"x-control-key", "guess"}}, R"({"op":"state"})");
        QCOMPARE(r.status, 403);
        BackendHarness off([](devbackend::BackendConfig &c) { c.controlEnabled = false; });
        QVERIFY(off.start());
        QCOMPARE(off.request("POST", off.api(QStringLiteral("_control")), {}, R"({"op":"state"})").status, 404);
    }

    void restartKeepsState()
    {
        BackendHarness h;
        QVERIFY(h.start());
        const QJsonObject session = h.token(QStringLiteral("password"),
                                            {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                             {QStringLiteral("password"), BackendHarness::password()}}).json();
        const QByteArray token = session.value(QLatin1String("access_token")).toString().toUtf8();
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        const QString id = h.sync(token, QStringLiteral("create_folder"), org, {{QStringLiteral("name"), QStringLiteral("Kept")}})
                               .json().value(QLatin1String("item")).toObject().value(QLatin1String("id")).toString();
        QVERIFY(!id.isEmpty());
        const QString cursor = h.sync(token, QStringLiteral("cursor"), org).json().value(QLatin1String("cursor")).toString();
        const QString ca = h.backend().caPath();
        const QByteArray caPem = h.backend().caCertificate().toPem();

        QVERIFY(h.restart());
        QCOMPARE(h.backend().caCertificate().toPem(), caPem); // clients keep trusting the same authority
        QCOMPARE(h.backend().caPath(), ca);
        // The old access token still verifies, the cursor did not move, the folder is there.
        QCOMPARE(h.sync(token, QStringLiteral("cursor"), org).json().value(QLatin1String("cursor")).toString(), cursor);
        const Reply item = h.sync(token, QStringLiteral("get_item"), org, {{QStringLiteral("item_id"), id}});
        QCOMPARE(item.json().value(QLatin1String("item")).toObject().value(QLatin1String("name")).toString(), QStringLiteral("Kept"));
        QCOMPARE(h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), session.value(QLatin1String("refresh_token"))}}).status, 200);
        // Seeding happens once.
        QCOMPARE(h.control(QStringLiteral("state")).value(QLatin1String("organizations")).toArray().size(), 2);
    }

    void noSecretReachesTheLog()
    {
        logLines.clear();
        previousHandler = qInstallMessageHandler(captureLog);
        BackendHarness h([](devbackend::BackendConfig &c) { c.singleThresholdBytes = 4; c.partSizeBytes = 4; });
        QVERIFY(h.start());
        const QJsonObject session = h.token(QStringLiteral("password"),
                                            {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                             {QStringLiteral("password"), BackendHarness::password()}}).json();
        const QByteArray token = session.value(QLatin1String("access_token")).toString().toUtf8();
        const QString refresh = session.value(QLatin1String("refresh_token")).toString();
        h.token(QStringLiteral("refresh_token"), {{QStringLiteral("refresh_token"), refresh}});
        const QString org = h.orgId(QStringLiteral("Northwind Studio"));
        const QByteArray data = "123456789";
        const QJsonObject start = h.sync(token, QStringLiteral("start_upload"), org,
                                         {{QStringLiteral("name"), QStringLiteral("log.bin")},
                                          {QStringLiteral("size_bytes"), 9},
                                          {QStringLiteral("content_sha256"), QString::fromLatin1(devbackend::sha256Hex(data))}}).json();
        const QString url = start.value(QLatin1String("parts")).toArray().at(0).toObject().value(QLatin1String("url")).toString();
        QCOMPARE(h.request("PUT", QUrl(url), {}, "1234").status, 200);
        qInstallMessageHandler(previousHandler);
        const QString all = logLines.join(QLatin1Char('\n'));
        QVERIFY(all.contains(QStringLiteral("/auth/v1/token"))); // the log is there, just clean
        const QString sig = QUrlQuery(QUrl(url)).queryItemValue(QStringLiteral("sig"));
        for (const QString &secret : {BackendHarness::password(), QString::fromUtf8(token), refresh, sig,
                                      QString::fromUtf8(h.key()), QString::fromUtf8(h.backend().controlKey())}) {
            QVERIFY(!secret.isEmpty());
            QVERIFY2(!all.contains(secret), "a secret reached the log");
        }
    }

    void executableServesAndWritesItsUrls()
    {
        QTemporaryDir dir;
        const QString urls = dir.filePath(QStringLiteral("urls.json"));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VANTREL_DEVBACKEND_PASSWORD"), QStringLiteral("from-the-environment"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VT_DEVBACKEND_EXE), {QStringLiteral("--data-dir"), dir.filePath(QStringLiteral("data")),
                                                    QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--web-port"),
                                                    QStringLiteral("0"), QStringLiteral("--url-file"), urls});
        QVERIFY(p.waitForStarted());
        const auto stop = qScopeGuard([&] {
            p.terminate();
            if (!p.waitForFinished(5000))
                p.kill();
        });
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(urls); }, 10000));
        QFile f(urls);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject info = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(f.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        const QUrl api(info.value(QLatin1String("api_base_url")).toString());
        QCOMPARE(api.scheme(), QStringLiteral("https"));
        QVERIFY(api.port() > 0);
        QVERIFY(!info.contains(QLatin1String("control_key"))); // not enabled
        QFile caFile(info.value(QLatin1String("ca_certificate")).toString());
        QVERIFY(caFile.open(QIODevice::ReadOnly));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromData(caFile.readAll()));
        QNetworkAccessManager nam;
        QNetworkRequest req(api.resolved(QUrl(QStringLiteral("auth/v1/token?grant_type=password"))));
        req.setSslConfiguration(tls);
        req.setRawHeader("apikey", info.value(QLatin1String("publishable_key")).toString().toUtf8());
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = nam.post(req, QByteArrayLiteral(R"({"email":"demo@vantrel.test","password":"from-the-environment"})"));
        QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError); // TLS verified against the written CA
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(QJsonDocument::fromJson(reply->readAll()).object().value(QLatin1String("access_token")).isString());
        reply->deleteLater();
        const QByteArray printed = p.readAllStandardOutput();
        QVERIFY(printed.contains(api.toString().toUtf8()));
        QVERIFY(!printed.contains("from-the-environment"));
    }

private:
    std::unique_ptr<FakeClock> m_clock;
};

VT_TEST_MAIN(TstDevBackendAuth)
#include "tst_devbackend_auth.moc"
