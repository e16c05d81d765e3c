#include "HttpEndpoint.h"

#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QPointer>
#include <QSslServer>
#include <QTcpSocket>
#include <QWebSocket>

namespace vt::devbackend {

HttpResponse HttpResponse::json(int status, const QJsonValue &value)
{
    HttpResponse r;
    r.status = status;
    r.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    r.headers.append(qMakePair(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")));
    return r;
}

HttpResponse HttpResponse::error(int status, const QString &code)
{
    return json(status, QJsonObject{{QStringLiteral("error"), code}});
}

HttpResponse HttpResponse::bytes(int status, const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse r;
    r.status = status;
    r.body = body;
    if (!contentType.isEmpty())
        r.headers.append(qMakePair(QByteArrayLiteral("Content-Type"), contentType));
    return r;
}

QByteArray HttpResponse::headerValue(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

HttpEndpoint::HttpEndpoint(Handler handler, QObject *parent)
    : QAbstractHttpServer(parent), m_handler(std::move(handler))
{
}

HttpEndpoint::~HttpEndpoint() = default;

void HttpEndpoint::setWebSocketHandler(SocketHandler handler)
{
    m_socketHandler = std::move(handler);
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
        while (hasPendingWebSocketConnections()) {
            auto socket = nextPendingWebSocketConnection();
            if (m_socketHandler && socket)
                m_socketHandler(std::move(socket));
        }
    });
}

bool HttpEndpoint::listenLoopback(quint16 port, const QSslConfiguration &tls, QString *error)
{
    sslSetup(tls);
    const quint16 p = listen(QHostAddress::LocalHost, port);
    if (p == 0) {
        if (error)
            *error = QStringLiteral("cannot listen on 127.0.0.1 port %1").arg(port);
        return false;
    }
    m_port = p;
    // localhost may resolve to ::1 first; serve it there too when the machine has it.
    auto *v6 = new QSslServer(this);
    v6->setSslConfiguration(tls);
    if (v6->listen(QHostAddress::LocalHostIPv6, p))
        bind(v6);
    else
        delete v6;
    return true;
}

namespace {

QByteArray methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "OTHER";
    }
}

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

bool HttpEndpoint::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // Qt 6.4 asks before a websocket upgrade: answering nothing and returning true lets the
    // upgrade go ahead; the realtime hub checks path and key on the upgraded socket.
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return bool(m_socketHandler);
    HttpRequest r;
    r.method = methodName(request.method());
    QString path = request.url().path();
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    r.path = path;
    r.query = QUrlQuery(request.url());
    for (const auto &h : request.headers())
        r.headers.insert(h.first.toLower(), h.second);
    r.body = request.body();
    HttpResponse response;
    try {
        response = m_handler(r);
    } catch (const std::exception &) {
        response = HttpResponse::error(500, QStringLiteral("internal"));
    }
    if (response.delayMs <= 0) {
        send(socket, response);
        return true;
    }
    const quint64 id = ++m_nextTimer;
    QPointer<QTcpSocket> guard(socket);
    m_timers[id] = Clock::shared().singleShot(Millis(response.delayMs), [this, id, guard, response] {
        if (guard)
            send(guard, response);
        // The timer is still running this callback: drop it on a later turn.
        QMetaObject::invokeMethod(this, [this, id] { m_timers.erase(id); }, Qt::QueuedConnection);
    });
    return true;
}

void HttpEndpoint::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    send(socket, HttpResponse::error(404, QStringLiteral("not_found")));
}

void HttpEndpoint::send(QTcpSocket *socket, const HttpResponse &response)
{
    if (response.drop) {
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    for (const auto &h : response.headers)
        out += h.first + ": " + h.second + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    out += response.body;
    socket->write(out);
}

} // namespace vt::devbackend
