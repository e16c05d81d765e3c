/*
 * Runs a development backend inside the test process and turns Qt's asynchronous networking into
 * blocking calls that return a plain Reply. start() has to succeed before a URL, request or
 * control call is made, because those use the backend and network manager it creates. token(),
 * sync() and control() just assemble a URL, headers and a JSON body, then go through request().
 * restart() carries the ports over in m_config, so URLs built earlier stay good. RawConnection
 * bypasses this client and gathers the decrypted bytes from its own socket.
 */
#include "tests/devbackend/BackendHarness.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QTest>

namespace vt::test {

QJsonObject Reply::json() const
{
    // A body that is not JSON, or whose top level is an array, gives an empty object, so lookups
    // on it yield undefined values.
    return QJsonDocument::fromJson(body).object();
}

QJsonArray Reply::array() const
{
    return QJsonDocument::fromJson(body).array();
}

QByteArray Reply::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        // HTTP header names ignore case. The first match wins, and an absent header reads as an
        // empty value.
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

BackendHarness::BackendHarness(std::function<void(devbackend::BackendConfig &)> tweak)
{
    QString error;
    // Empty arguments and an empty environment keep the machine's own variables out of the test
    // configuration.
    devbackend::BackendConfig::parse({}, QProcessEnvironment(), &m_config, &error);
    m_config.dataDir = m_dir.path() + QStringLiteral("/data");
    m_config.apiPort = 0;
    m_config.webPort = 0;
    m_config.controlEnabled = true;
    m_config.demoPassword = password();
    // Runs last so that a test can override the settings above, such as turning control off again.
    if (tweak)
        tweak(m_config);
}

BackendHarness::~BackendHarness()
{
    stop();
}

bool BackendHarness::start()
{
    m_backend = std::make_unique<devbackend::DevBackend>(m_config);
    QString error;
    if (!m_backend->start(&error)) {
        qWarning("backend did not start: %s", qPrintable(error));
        return false;
    }
    // Needs the running backend, whose certificate replaces the system's list of authorities
    // instead of joining it.
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setCaCertificates({m_backend->caCertificate()});
    m_nam = std::make_unique<QNetworkAccessManager>();
    return true;
}

void BackendHarness::stop()
{
    // The client goes before the server it is connected to, and no pooled connection outlives a
    // restart.
    m_nam.reset();
    m_backend.reset();
}

bool BackendHarness::restart()
{
    // The ports are read while the backend still exists. Starting again with port 0 would pick new
    // ones and break URLs that tests hold.
    const quint16 api = m_backend->apiBaseUrl().port(), web = m_backend->webBaseUrl().port();
    stop();
    m_config.apiPort = quint16(api);
    m_config.webPort = quint16(web);
    return start();
}

QUrl BackendHarness::api(const QString &path) const
{
    return m_backend->apiBaseUrl().resolved(QUrl(path));
}

QUrl BackendHarness::web(const QString &path) const
{
    return m_backend->webBaseUrl().resolved(QUrl(path));
}

Reply BackendHarness::request(const QByteArray &method, const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers,
                              const QByteArray &body)
{
    QNetworkRequest req(url);
    req.setSslConfiguration(m_tls);
    req.setTransferTimeout(20000);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto &h : headers)
        req.setRawHeader(h.first, h.second);
    // A custom "HEAD" would wait for the body its Content-Length announces.
    QNetworkReply *reply = method == "HEAD" ? m_nam->head(req) : m_nam->sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that had already finished would not emit the signal again, and the loop would not
    // end.
    if (!reply->isFinished())
        loop.exec();
    Reply r;
    // Without an HTTP answer the attribute is invalid and converts to 0. A transfer timeout ends
    // here too.
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = reply->readAll();
    r.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    return r;
}

Reply BackendHarness::token(const QString &grant, const QJsonObject &body)
{
    QUrl url = api(QStringLiteral("auth/v1/token"));
    url.setQuery(QStringLiteral("grant_type=") + grant);
    return request("POST", url, {{"Content-Type", "application/json"}, {"apikey", key()}},
                   QJsonDocument(body).toJson(QJsonDocument::Compact));
}

QByteArray BackendHarness::signIn(const QString &email)
{
    const Reply r = token(QStringLiteral("password"), {{QStringLiteral("email"), email}, {QStringLiteral("password"), password()}});
    return r.json().value(QLatin1String("access_token")).toString().toUtf8();
}

Reply BackendHarness::sync(const QByteArray &token, const QString &action, const QString &org, QJsonObject params,
                           const QByteArray &device, bool tier, const QByteArray &appVersion)
{
    params.insert(QStringLiteral("action"), action);
    params.insert(QStringLiteral("organization_id"), org);
    return request("POST", api(tier ? QStringLiteral("functions/v1/org-files-tier-v1") : QStringLiteral("functions/v1/org-files-sync-v1")),
                   {{"Content-Type", "application/json"},
                    {"Authorization", "Bearer " + token},
                    {"apikey", key()},
                    {"x-device-id", device},
                    {"x-app-version", appVersion}},
                   QJsonDocument(params).toJson(QJsonDocument::Compact));
}

QJsonObject BackendHarness::control(const QString &op, QJsonObject params)
{
    params.insert(QStringLiteral("op"), op);
    const Reply r = request("POST", api(QStringLiteral("_control")),
                            {{"Content-Type", "application/json"}, {"x-control-key", m_backend->controlKey()}},
                            QJsonDocument(params).toJson(QJsonDocument::Compact));
    if (r.status != 200)
        qWarning("control %s answered %d %s", qPrintable(op), r.status, r.body.constData());
    return r.json();
}

QString BackendHarness::orgId(const QString &name)
{
    for (const QJsonValue &o : control(QStringLiteral("state")).value(QLatin1String("organizations")).toArray()) {
        if (o.toObject().value(QLatin1String("name")).toString() == name)
            return o.toObject().value(QLatin1String("id")).toString();
    }
    return {};
}

QJsonObject BackendHarness::child(const QByteArray &token, const QString &org, const QString &parent, const QString &name)
{
    QJsonObject params{{QStringLiteral("limit"), 500},
                       {QStringLiteral("parent_id"), parent.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(parent)}};
    // Looks at one page of at most 500 items; a null parent_id asks for the top level.
    const Reply r = sync(token, QStringLiteral("list_folder"), org, params);
    for (const QJsonValue &v : r.json().value(QLatin1String("items")).toArray()) {
        if (v.toObject().value(QLatin1String("name")).toString() == name)
            return v.toObject();
    }
    return {};
}

RawConnection::RawConnection(BackendHarness &h)
{
    m_socket.setSslConfiguration(h.tls());
    // Bytes are appended and not removed, so offsets into m_in stay valid. The handler runs while
    // the event loop does, as in waitFor().
    QObject::connect(&m_socket, &QIODevice::readyRead, [this] { m_in += m_socket.readAll(); });
    const QUrl api = h.api(QString());
    m_socket.connectToHostEncrypted(api.host(), quint16(api.port()));
}

bool RawConnection::connected()
{
    return QTest::qWaitFor([&] { return m_socket.isEncrypted(); }, 20000);
}

bool RawConnection::waitFor(const std::function<bool(const QByteArray &)> &done, int ms)
{
    return QTest::qWaitFor([&] { return done(m_in); }, ms);
}

qsizetype RawConnection::answerEnd(const QByteArray &data, qsizetype from, bool withBody)
{
    // With a head of 34 bytes, the blank line's 4 and Content-Length 5, the answer ends at 34 + 4
    // + 5 = 43; with 41 bytes received the result is -1.
    const qsizetype headEnd = data.indexOf("\r\n\r\n", from);
    if (headEnd < 0)
        return -1;
    qint64 length = 0;
    for (const QByteArray &line : data.mid(from, headEnd - from).split('\n')) {
        // The prefix is 15 characters long, and trimming also drops the carriage return left by
        // the split. Without this header the body counts as empty.
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    const qsizetype end = headEnd + 4 + (withBody ? length : 0);
    return end <= data.size() ? end : -1;
}

} // namespace vt::test
