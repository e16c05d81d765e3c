#include "StubServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace vt::test {

QJsonValue RecordedRequest::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject())
        return doc.object();
    if (doc.isArray())
        return doc.array();
    return QJsonValue(QJsonValue::Undefined);
}

StubResponse StubResponse::json(int status, const QJsonValue &value)
{
    StubResponse r;
    r.status = status;
    if (value.isObject())
        r.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        r.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        r.body = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return r;
}

StubResponse StubResponse::text(int status, const QByteArray &body)
{
    StubResponse r;
    r.status = status;
    r.body = body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")));
    return r;
}

StubResponse StubResponse::dropped()
{
    StubResponse r;
    r.drop = true;
    return r;
}

StubServer::StubServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &StubServer::onNewConnection);
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        qFatal("stub server: cannot listen on loopback");
}

StubServer::~StubServer() = default;

quint16 StubServer::port() const { return m_server->serverPort(); }

QUrl StubServer::url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port())); }

bool StubServer::waitForRequests(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (requestCount() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return requestCount() >= count;
}

void StubServer::onNewConnection()
{
    while (QTcpSocket *s = m_server->nextPendingConnection()) {
        s->setParent(this);
        m_buffers.insert(s, {});
        connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadyRead(s); });
        connect(s, &QTcpSocket::disconnected, this, [this, s] {
            m_buffers.remove(s);
            s->deleteLater();
        });
    }
}

namespace {

// Parses one complete request from the front of `buf`; false while it is incomplete.
bool takeRequest(QByteArray &buf, RecordedRequest &out)
{
    const int headerEnd = buf.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = buf.left(headerEnd).split('\n');
    if (lines.isEmpty())
        return false;
    const QList<QByteArray> start = lines[0].trimmed().split(' ');
    RecordedRequest r;
    r.method = start.value(0);
    const QUrl target(QString::fromLatin1(start.value(1)));
    r.path = target.path(QUrl::FullyDecoded);
    r.query = QUrlQuery(target.query(QUrl::FullyEncoded));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            r.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    qsizetype pos = headerEnd + 4;
    if (r.header("transfer-encoding").toLower().contains("chunked")) {
        QByteArray body;
        for (;;) {
            const qsizetype lineEnd = buf.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return false;
            bool ok = false;
            const qsizetype size = buf.mid(pos, lineEnd - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok)
                return false;
            if (buf.size() < lineEnd + 2 + size + 2)
                return false;
            body += buf.mid(lineEnd + 2, size);
            pos = lineEnd + 2 + size + 2;
            if (size == 0)
                break;
        }
        r.body = body;
    } else {
        const qsizetype length = r.header("content-length").toLongLong();
        if (buf.size() < pos + length)
            return false;
        r.body = buf.mid(pos, length);
        pos += length;
    }
    buf.remove(0, pos);
    out = std::move(r);
    return true;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

void StubServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buf = m_buffers[socket];
    buf += socket->readAll();
    RecordedRequest r;
    while (takeRequest(buf, r)) {
        m_requests.append(r);
        std::optional<StubResponse> response;
        if (m_handler)
            response = m_handler(r);
        if (!response && !m_queue.empty()) {
            response = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (!response)
            response = StubResponse::text(599, "no answer scripted");
        emit requestReceived(r);
        if (response->delayMs > 0) {
            QPointer<QTcpSocket> weak(socket);
            const StubResponse delayed = *response;
            QTimer::singleShot(response->delayMs, this, [this, weak, delayed] {
                if (weak)
                    answer(weak, delayed);
            });
        } else {
            answer(socket, *response);
        }
    }
}

void StubServer::answer(QTcpSocket *socket, const StubResponse &response)
{
    if (response.drop) {
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto &[name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
        hasLength = hasLength || name.toLower() == "content-length";
    }
    if (!hasLength)
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "\r\n" + response.body;
    socket->write(out);
}

} // namespace vt::test
