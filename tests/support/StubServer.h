#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <deque>
#include <functional>
#include <optional>

class QTcpServer;

namespace vt::test {

struct RecordedRequest {
    QByteArray method;
    QString path;                        // decoded path, without the query
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QJsonValue json() const;
};

struct StubResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;  // real time before the answer goes out
    bool drop = false; // close the connection instead of answering
    qint64 cutAfter = -1; // send the head and at most this many body bytes, then close
    bool chunked = false; // send the body with chunked transfer coding instead of a length
    bool streamed = false; // send the head (with the length) at once, the body as the test calls sendBody()

    static StubResponse json(int status, const QJsonValue &value);
    static StubResponse text(int status, const QByteArray &body);
    static StubResponse dropped();
    StubResponse &withHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.append(qMakePair(name, value));
        return *this;
    }
    StubResponse &after(int ms)
    {
        delayMs = ms;
        return *this;
    }
    StubResponse &cutAfterBytes(qint64 n)
    {
        cutAfter = n;
        return *this;
    }
    StubResponse &inChunks()
    {
        chunked = true;
        return *this;
    }
    StubResponse &asStream()
    {
        streamed = true;
        return *this;
    }
};

// A scripted HTTP/1.1 server on loopback port 0. Every request is recorded; each is answered
// by the handler when it gives an answer, else by the next queued answer, else with 599.
class StubServer : public QObject {
    Q_OBJECT
public:
    explicit StubServer(QObject *parent = nullptr);
    ~StubServer() override;

    QUrl url() const; // "http://127.0.0.1:<port>/"
    quint16 port() const;

    void enqueue(StubResponse response) { m_queue.push_back(std::move(response)); }
    void setHandler(std::function<std::optional<StubResponse>(const RecordedRequest &)> handler)
    {
        m_handler = std::move(handler);
    }
    const QList<RecordedRequest> &requests() const { return m_requests; }
    int requestCount() const { return int(m_requests.size()); }
    void clear()
    {
        m_requests.clear();
        m_queue.clear();
        m_mostBusy = int(m_busy.size());
    }
    int queuedCount() const { return int(m_queue.size()); }
    // Runs the loop until `count` requests arrived or `timeoutMs` passed.
    bool waitForRequests(int count, int timeoutMs = 5000);

    // The latest streamed answer: sends its next `bytes` body bytes (all that remain when
    // negative) and returns how many of them have gone out so far.
    qint64 sendBody(qint64 bytes = -1);

    // Takes at most `total` bytes in all off its connections (counted from the start) and
    // keeps small socket buffers on connections accepted meanwhile, so that a client's upload
    // stalls once they fill. Raise the limit to let more in; a negative one lifts it.
    void limitReading(qint64 total);
    qint64 bytesRead() const { return m_bytesRead; }

    // Connections with a request in that has no answer out yet: now, and the most at once.
    int busyConnections() const { return int(m_busy.size()); }
    int mostBusyConnections() const { return m_mostBusy; }
    // Bytes of the streamed answer handed to its socket that the client has not taken yet.
    qint64 unsentStreamBytes() const { return m_stream.socket ? m_stream.socket->bytesToWrite() : 0; }

signals:
    void requestReceived(const vt::test::RecordedRequest &request);

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const StubResponse &response);
    qint64 readAllowance() const;

    QTcpServer *m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<RecordedRequest> m_requests;
    std::deque<StubResponse> m_queue;
    std::function<std::optional<StubResponse>(const RecordedRequest &)> m_handler;
    struct Stream {
        QPointer<QTcpSocket> socket;
        QByteArray body;
        qint64 sent = 0;
    };
    Stream m_stream;
    QSet<QTcpSocket *> m_busy;
    int m_mostBusy = 0;
    qint64 m_readLimit = -1;
    qint64 m_bytesRead = 0;
};

} // namespace vt::test
