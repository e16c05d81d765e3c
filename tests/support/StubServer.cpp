/*
 * Serves scripted HTTP/1.1 answers to a client under test. Bytes from a connection collect in its
 * own buffer until a whole request can be cut from the front; the request is recorded, a response
 * is picked, and it goes out at once, after a delay, or as a head whose body the test then feeds
 * in steps. Reading, answering and disconnecting share the buffer map and the busy set, and a
 * connection leaves both when it disconnects. New bytes arrive only while the event loop runs, so
 * a test has to keep it turning, for example by waiting for requests.
 */
#include "tests/support/StubServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace vt::test {

QJsonValue RecordedRequest::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject())
        return doc.object();
    if (doc.isArray())
        return doc.array();
    // Undefined rather than null, so an empty, malformed or bare scalar body can't be mistaken for
    // a JSON null.
    return QJsonValue(QJsonValue::Undefined);
}

StubResponse StubResponse::json(int status, const QJsonValue &value)
{
    StubResponse r;
    r.status = status;
    // QJsonDocument takes only an object or an array at the top, so a scalar is wrapped in a
    // one-element array and the brackets are cut off: true becomes [true], then true again.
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
    // Port 0 lets the system pick a free port, so servers running side by side don't collide;
    // port() reads back the choice.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        qFatal("stub server: cannot listen on loopback");
}

StubServer::~StubServer() = default;

quint16 StubServer::port() const { return m_server->serverPort(); }

QUrl StubServer::url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port())); }

bool StubServer::waitForRequests(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Counts what was recorded since the last clear(), so requests that came in before the call
    // count too.
    while (requestCount() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return requestCount() >= count;
}

qint64 StubServer::sendBody(qint64 bytes)
{
    if (!m_stream.socket)
        return m_stream.sent;
    const qint64 left = m_stream.body.size() - m_stream.sent;
    // Clamped to what remains: with a 10-byte body and 8 sent, asking for 5 writes 2 and returns
    // 10.
    const qint64 n = bytes < 0 ? left : std::min(bytes, left);
    m_stream.socket->write(m_stream.body.mid(m_stream.sent, n));
    m_stream.sent += n;
    return m_stream.sent;
}

void StubServer::limitReading(qint64 total)
{
    m_readLimit = total;
    // A copy of the keys, because onReadyRead() may answer by closing a connection, which removes
    // its entry from m_buffers.
    const auto sockets = m_buffers.keys();
    if (total < 0) {
        for (QTcpSocket *s : sockets)
            s->setReadBufferSize(0);
    }
    // Bytes may already wait in the sockets' own buffers, with no further readyRead to come.
    for (QTcpSocket *s : sockets)
        onReadyRead(s);
}

qint64 StubServer::readAllowance() const
{
    if (m_readLimit < 0)
        return std::numeric_limits<qint64>::max();
    // The limit is shared by all connections. Setting it below what was already read gives 0, not
    // a negative count.
    return std::max<qint64>(0, m_readLimit - m_bytesRead);
}

void StubServer::onNewConnection()
{
    while (QTcpSocket *s = m_server->nextPendingConnection()) {
        s->setParent(this);
        if (m_readLimit >= 0) {
            // Small buffers, so that what is held back stops the client soon.
            s->setReadBufferSize(64 * 1024);
            // Qt's buffer and the kernel's are separate; capping one alone would let the other go
            // on absorbing the upload.
            s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        }
        m_buffers.insert(s, {});
        connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadyRead(s); });
        connect(s, &QTcpSocket::disconnected, this, [this, s] {
            m_buffers.remove(s);
            m_busy.remove(s);
            // Deleted later because the socket is still emitting this signal, perhaps from inside
            // abort() in answer().
            s->deleteLater();
        });
    }
}

namespace {

// Parses one complete request from the front of `buf`; false while it is incomplete.
bool takeRequest(QByteArray &buf, RecordedRequest &out)
{
    // The buffer stays untouched until the request is complete, so after a false return the next
    // call parses again from the start with more bytes.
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
            // The size is hexadecimal and may carry an extension: "1a;x=1" gives 26.
            const qsizetype size = buf.mid(pos, lineEnd - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok)
                return false;
            // The chunk needs its size line, data and closing CRLF: "5\r\nhello\r\n" takes 1 + 2 +
            // 5 + 2 = 10 bytes, and pos moves on by the same 10.
            if (buf.size() < lineEnd + 2 + size + 2)
                return false;
            body += buf.mid(lineEnd + 2, size);
            pos = lineEnd + 2 + size + 2;
            if (size == 0)
                break;
        }
        r.body = body;
    } else {
        // Without a Content-Length this is 0, so such a request ends at its blank line.
        const qsizetype length = r.header("content-length").toLongLong();
        if (buf.size() < pos + length)
            return false;
        r.body = buf.mid(pos, length);
        pos += length;
    }
    // Bytes after this request stay for the caller's next round, which is how pipelined requests
    // get served.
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
    if (!m_buffers.contains(socket))
        return;
    const qint64 allowed = readAllowance();
    // At an allowance of 0 nothing is taken; the bytes stay in the socket until limitReading()
    // calls back in.
    const QByteArray got = allowed == std::numeric_limits<qint64>::max() ? socket->readAll() : socket->read(allowed);
    m_bytesRead += got.size();
    m_buffers[socket] += got;
    RecordedRequest r;
    // Looked up each time: an answer that closes the connection drops its buffer.
    while (m_buffers.contains(socket) && takeRequest(m_buffers[socket], r)) {
        m_requests.append(r);
        // A set of sockets, so several waiting requests on one connection count once.
        m_busy.insert(socket);
        m_mostBusy = std::max(m_mostBusy, int(m_busy.size()));
        std::optional<StubResponse> response;
        if (m_handler)
            response = m_handler(r);
        // Reached only when the handler gave nothing, so a handled request leaves the queue as it
        // was.
        if (!response && !m_queue.empty()) {
            response = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (!response)
            response = StubResponse::text(599, "no answer scripted");
        // The answer is already chosen here; a response enqueued by a slot serves a later request.
        emit requestReceived(r);
        if (response->delayMs > 0) {
            // The client may disconnect during the delay and the socket be deleted; the weak
            // pointer then turns null and the answer is skipped.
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
    m_busy.remove(socket);
    if (response.drop) {
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto &[name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
        // A scripted Content-Length replaces the computed one, so a test can announce a length
        // that differs from the body.
        hasLength = hasLength || name.toLower() == "content-length";
    }
    if (response.chunked)
        out += "Transfer-Encoding: chunked\r\n";
    else if (!hasLength)
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "\r\n";
    if (response.streamed) {
        socket->write(out);
        // Replaces any earlier stream, so sendBody() now feeds this connection only.
        m_stream = Stream{socket, response.body, 0};
        return;
    }
    const bool close = response.cutAfter >= 0;
    // With a 10-byte body, cutAfter 4 still announces 10 but sends 4; cutAfter 10 sends everything
    // and then closes.
    const bool cut = close && response.cutAfter < response.body.size();
    const QByteArray body = cut ? response.body.left(response.cutAfter) : response.body;
    if (response.chunked) {
        // An empty chunk would read as the end marker, so an empty body writes none here.
        if (!body.isEmpty())
            out += QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n";
        // Left out when cut, so the client can tell that the body is incomplete.
        if (!cut)
            out += "0\r\n\r\n";
    } else {
        out += body;
    }
    socket->write(out);
    // Unlike abort(), this lets the pending bytes go out before closing.
    if (close)
        socket->disconnectFromHost();
}

} // namespace vt::test
