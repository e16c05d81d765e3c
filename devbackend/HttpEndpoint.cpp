/*
 * Turns the requests Qt has parsed into plain HttpRequest values, runs one handler on them and
 * writes the answers to the socket itself. A listening server gives each new connection a
 * ContinueWatcher before Qt reads from it. handleRequest then builds the request, calls the
 * handler and passes the result to send, at once or after a delay on the clock. Final answers and
 * interim 100 replies share one Writer per socket, whose queue keeps them in order and feeds files
 * out as the socket drains. Writers stopped at a hold wait in a process-wide list that releaseHeld
 * empties.
 */
#include "devbackend/HttpEndpoint.h"

#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>

#include <deque>

namespace vt::devbackend {

HttpResponse HttpResponse::json(int status, const QJsonValue &value)
{
    HttpResponse r;
    r.status = status;
    // A value that is neither an array nor an object, such as a string or null, converts to an
    // empty object and goes out as {}.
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

// The file must already be open for reading. Ownership is shared, so it stays open while a delayed
// or queued answer still refers to it.
HttpResponse HttpResponse::file(int status, std::shared_ptr<QFile> file, const QByteArray &contentType)
{
    HttpResponse r = bytes(status, QByteArray(), contentType);
    r.bodyFile = std::move(file);
    return r;
}

// Returns the first match when a name was added twice. A missing header and one with an empty
// value both give an empty result.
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
        // One signal may stand for several waiting sockets, so the queue is drained. Ownership
        // moves to the handler; with no handler set, the socket is destroyed here.
        while (hasPendingWebSocketConnections()) {
            auto socket = nextPendingWebSocketConnection();
            if (m_socketHandler && socket)
                m_socketHandler(std::move(socket));
        }
    });
}

namespace {

constexpr qint64 kChunk = 256 * 1024;
// Checked before each write, so a file body can overshoot by one chunk: just under 1 MiB waiting
// plus 256 KiB gives about 1.25 MiB.
constexpr qint64 kHighWater = 1024 * 1024;
constexpr qsizetype kMaxHead = 64 * 1024;

// On a TLS socket bytesToWrite covers only data not yet encrypted. Without the encrypted backlog
// added, a slow client would look drained while ciphertext piled up in memory.
qint64 unsent(QTcpSocket *socket)
{
    qint64 n = socket->bytesToWrite();
    if (auto *ssl = qobject_cast<QSslSocket *>(socket))
        n += ssl->encryptedBytesToWrite();
    return n;
}

// Writes a connection's answers in order. A file body goes out a chunk at a time as the socket
// drains, so a large download holds a few chunks in memory however slowly the client reads.
class Writer : public QObject {
public:
    // The writer is a child of the socket and dies with it. Both signals are needed because unsent
    // counts both buffers, and room may appear when either one drains.
    explicit Writer(QTcpSocket *socket) : QObject(socket), m_socket(socket)
    {
        setObjectName(name());
        connect(socket, &QIODevice::bytesWritten, this, &Writer::pump);
        if (auto *ssl = qobject_cast<QSslSocket *>(socket))
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, &Writer::pump);
    }
    static Writer *of(QTcpSocket *socket)
    {
        // Not a Q_OBJECT class: found by name, not by type.
        auto *w = static_cast<Writer *>(socket->findChild<QObject *>(name(), Qt::FindDirectChildrenOnly));
        return w ? w : new Writer(socket);
    }
    void add(QByteArray head, std::shared_ptr<QFile> file, qint64 length, qint64 holdAfter = -1, bool cut = false)
    {
        // The hold is stored as bytes remaining, to compare directly with `left`: length 1000 with
        // holdAfter 300 gives 700. A holdAfter beyond the length gives a negative number, which
        // means no hold.
        m_queue.push_back(Item{std::move(head), std::move(file), length, holdAfter >= 0 ? length - holdAfter : -1, cut});
        pump();
    }
    // The bodies stopped at their hold, in every connection.
    static QList<QPointer<Writer>> &held()
    {
        // Guarded pointers, because a client may disconnect while its body is held, which destroys
        // the writer. A writer can be listed twice if pump runs again during the hold; a second
        // release then finds no hold left to lift.
        static QList<QPointer<Writer>> writers;
        return writers;
    }
    void release()
    {
        for (Item &item : m_queue)
            item.holdLeft = -1;
        pump();
    }

private:
    static QString name() { return QStringLiteral("vt-http-writer"); }
    struct Item {
        QByteArray head;
        std::shared_ptr<QFile> file;
        qint64 left = 0;
        qint64 holdLeft = -1; // stops when this much is left
        bool cut = false;
    };
    // Each turn of the loop does one step for the front item: write its head, write one chunk, or
    // remove it once nothing is left. Anything queued behind a held body waits with it.
    void pump()
    {
        // Writing can emit the signals that call pump. A nested run could pop the item that the
        // outer loop still holds by reference.
        if (m_pumping)
            return;
        m_pumping = true;
        while (!m_queue.empty() && unsent(m_socket) < kHighWater) {
            Item &item = m_queue.front();
            if (!item.head.isEmpty()) {
                m_socket->write(item.head);
                item.head.clear();
            } else if (item.left > 0) {
                if (item.holdLeft >= 0 && item.left <= item.holdLeft) {
                    if (item.cut) {
                        m_queue.clear();
                        m_socket->disconnectFromHost(); // after what was written
                    } else {
                        held().append(this);
                    }
                    break;
                }
                // Shortens the last read so that the body stops exactly at the hold. With length
                // 1,000,000 and holdAfter 300,000, the first chunk is 262,144 bytes and the second
                // only 37,856, leaving the 700,000 held back.
                const qint64 upTo = item.holdLeft >= 0 ? item.left - item.holdLeft : item.left;
                const QByteArray chunk = item.file->read(std::min(upTo, kChunk));
                if (chunk.isEmpty()) { // the file is shorter than announced: never a short body
                    m_queue.clear();
                    m_socket->abort();
                    break;
                }
                m_socket->write(chunk);
                item.left -= chunk.size();
            } else {
                m_queue.pop_front();
            }
        }
        m_pumping = false;
    }

    QTcpSocket *m_socket;
    std::deque<Item> m_queue;
    bool m_pumping = false;
};

// Answers "Expect: 100-continue" as soon as a request head is in, so a client that waits for it
// sends its body at once. It peeks at what the HTTP server reads after it and steps over each
// body by its length; a chunked body or an upgrade ends the watch for that connection.
class ContinueWatcher : public QObject {
public:
    explicit ContinueWatcher(QTcpSocket *socket) : QObject(socket), m_socket(socket)
    {
        connect(socket, &QIODevice::readyRead, this, &ContinueWatcher::look);
    }
    void look()
    {
        if (m_off)
            return;
        // Peeking leaves the bytes for the HTTP server. Everything peeked is counted as new, so
        // this relies on the server having read all earlier bytes before the next readyRead.
        const QByteArray fresh = m_socket->peek(m_socket->bytesAvailable());
        QByteArrayView rest(fresh);
        while (!rest.isEmpty() && !m_off) {
            if (m_skip > 0) {
                const qsizetype n = qsizetype(std::min<qint64>(m_skip, rest.size()));
                m_skip -= n;
                rest = rest.sliced(n);
                continue;
            }
            const qsizetype before = m_head.size();
            m_head += rest;
            const qsizetype end = m_head.indexOf("\r\n\r\n");
            if (end < 0) {
                // A head that grows past the limit without its blank line ends the watch; the
                // connection itself goes on without interim answers.
                m_off = m_head.size() > kMaxHead;
                return;
            }
            // `end` counts from the start of the collected head, but `rest` holds only the new
            // bytes. With 10 bytes collected earlier and the blank line at 20, the first 14 new
            // bytes belong to this head.
            rest = rest.sliced(end + 4 - before);
            headIn(m_head.left(end));
            m_head.clear();
        }
    }

private:
    void headIn(const QByteArray &head)
    {
        qint64 length = 0;
        bool expect = false;
        const QList<QByteArray> lines = head.trimmed().split('\n');
        // Starts at 1 to pass over the request line.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed().toLower();
            if (name == "content-length")
                length = value.toLongLong();
            else if (name == "transfer-encoding" || name == "upgrade")
                m_off = true;
            else if (name == "expect")
                expect = value == "100-continue";
        }
        // With no body announced there is nothing for the client to wait for, so no interim answer
        // goes out. A chunked request still gets one, although the watch ends with it.
        if (expect && (length > 0 || m_off)) // after any answer still going out
            Writer::of(m_socket)->add("HTTP/1.1 100 Continue\r\n\r\n", nullptr, 0);
        m_skip = length;
    }

    QTcpSocket *m_socket;
    QByteArray m_head;
    qint64 m_skip = 0;
    bool m_off = false;
};

// Watches each connection before the HTTP server connects to it, so the watcher peeks first.
class LoopbackServer : public QSslServer {
public:
    using QSslServer::QSslServer;
    // Qt's HTTP server takes its connections through this call and connects to readyRead
    // afterwards. Slots run in connection order, so a watcher created here sees the bytes before
    // the server consumes them. The socket owns the watcher.
    QTcpSocket *nextPendingConnection() override
    {
        QTcpSocket *socket = QSslServer::nextPendingConnection();
        if (socket)
            new ContinueWatcher(socket);
        return socket;
    }
};

} // namespace

bool HttpEndpoint::listenOn(const QHostAddress &address, quint16 port, const QSslConfiguration &tls)
{
    auto *server = new LoopbackServer(this);
    server->setSslConfiguration(tls);
    if (!server->listen(address, port)) {
        delete server;
        return false;
    }
    bind(server);
    // Reads back the real port, since a request for port 0 lets the system choose. listenLoopback
    // reuses it so that both address families share one port; a failed IPv6 attempt returns
    // earlier and leaves it unchanged.
    m_port = server->serverPort();
    return true;
}

bool HttpEndpoint::listenLoopback(quint16 port, const QSslConfiguration &tls, QString *error)
{
    if (!listenOn(QHostAddress::LocalHost, port, tls)) {
        if (error)
            *error = QStringLiteral("cannot listen on 127.0.0.1 port %1").arg(port);
        return false;
    }
    // localhost may resolve to ::1 first; serve it there too when the machine has it.
    listenOn(QHostAddress::LocalHostIPv6, m_port, tls);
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

// Statuses not listed get a placeholder phrase; clients go by the number.
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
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
    // Lower-casing the names is what makes HttpRequest::header work for any spelling. If a header
    // is repeated, the last value replaces the earlier ones.
    for (const auto &h : request.headers())
        r.headers.insert(h.first.toLower(), h.second);
    r.body = request.body();
    HttpResponse response;
    // Qt does not support exceptions passing through its event loop, so a standard exception from
    // the handler becomes a 500 answer here.
    try {
        response = m_handler(r);
    } catch (const std::exception &) {
        response = HttpResponse::error(500, QStringLiteral("internal"));
    }
    const bool headOnly = r.method == "HEAD";
    if (response.delayMs <= 0) {
        send(socket, response, headOnly);
        return true;
    }
    const quint64 id = ++m_nextTimer;
    // The client may disconnect during the delay, which destroys the socket; the guard then reads
    // null and nothing is sent.
    QPointer<QTcpSocket> guard(socket);
    m_timers[id] = Clock::shared().singleShot(Millis(response.delayMs), [this, id, guard, response, headOnly] {
        if (guard)
            send(guard, response, headOnly);
        // The timer is still running this callback: drop it on a later turn.
        QMetaObject::invokeMethod(this, [this, id] { m_timers.erase(id); }, Qt::QueuedConnection);
    });
    return true;
}

void HttpEndpoint::releaseHeld()
{
    // The list is emptied before the loop, so a writer that stops again during release would join
    // a fresh list instead of changing the one being walked. This reaches connections of every
    // endpoint in the process.
    for (const QPointer<Writer> &writer : std::exchange(Writer::held(), {}))
        if (writer)
            writer->release();
}

void HttpEndpoint::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    send(socket, HttpResponse::error(404, QStringLiteral("not_found")), false);
}

void HttpEndpoint::send(QTcpSocket *socket, const HttpResponse &response, bool headOnly)
{
    if (response.drop) {
        socket->abort();
        return;
    }
    // The length is the whole file's size, while Writer reads from the file's current position.
    // The file must therefore stand at its start, or it runs out early and the connection is
    // aborted.
    const qint64 length = response.bodyFile ? response.bodyFile->size() : response.body.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    for (const auto &h : response.headers)
        head += h.first + ": " + h.second + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    // The length announced for HEAD is still that of the full body: a 5000-byte file gives
    // Content-Length: 5000 and no bytes after the head.
    if (headOnly) {
        Writer::of(socket)->add(std::move(head), nullptr, 0);
    } else if (response.bodyFile) {
        Writer::of(socket)->add(std::move(head), response.bodyFile, length, response.holdAfter, response.cutAtHold);
    } else {
        // An in-memory body travels as part of the head, in a single write, so neither chunking
        // nor holdAfter applies to it.
        Writer::of(socket)->add(head + response.body, nullptr, 0);
    }
}

} // namespace vt::devbackend
