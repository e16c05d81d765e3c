#include "net/HttpClient.h"

#include "async/ThreadAnchor.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QMultiHash>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {

TransportError::TransportError(Kind kind, QNetworkReply::NetworkError code, QString message)
    : m_kind(kind), m_code(code), m_message(std::move(message)), m_what(m_message.toUtf8())
{
}

namespace {

// One network thread with its own network access. Requests on different threads share no
// connection and no encryption work, so parts sent at once really go out at once.
struct Lane {
    QThread thread;
    QObject *anchor = nullptr;             // lives on `thread`: work posted to it runs there
    QNetworkAccessManager *nam = nullptr;  // made, used and deleted on `thread`
    std::atomic<int> load{0};              // requests started here and not yet over
    // Connections a direct upload left open for the next one, by scheme, host and port.
    QMultiHash<QString, QTcpSocket *> idleConnections;

    QNetworkAccessManager &manager()
    {
        if (!nam) {
            nam = new QNetworkAccessManager;
            nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        }
        return *nam;
    }
};

class Lanes {
public:
    static Lanes &instance()
    {
        static Lanes *lanes = [] {
            auto *made = new Lanes;
            // The managers go first thing when the application ends, while everything they
            // use is still there, each on its own thread.
            qAddPostRoutine([] { instance().stop(); });
            return made;
        }();
        return *lanes;
    }

    // The least busy thread; the first of those on a tie, so requests one after another
    // keep using the same connections.
    Lane &pick()
    {
        Lane *best = &m_lanes[0];
        for (Lane &lane : m_lanes)
            if (lane.load.load() < best->load.load())
                best = &lane;
        return *best;
    }

private:
    Lanes()
    {
        for (int i = 0; i < networkThreadCount; ++i) {
            Lane &lane = m_lanes[i];
            lane.thread.setObjectName(QStringLiteral("vt-network-%1").arg(i));
            lane.anchor = new QObject;
            lane.anchor->moveToThread(&lane.thread);
            lane.thread.start();
        }
    }

    void stop()
    {
        for (Lane &lane : m_lanes) {
            if (!lane.thread.isRunning())
                continue;
            QMetaObject::invokeMethod(lane.anchor, [&lane] {
                qDeleteAll(lane.idleConnections);
                lane.idleConnections.clear();
                delete lane.nam;
                lane.nam = nullptr;
            }, Qt::BlockingQueuedConnection);
            lane.thread.quit();
            lane.thread.wait();
            delete std::exchange(lane.anchor, nullptr);
        }
    }

    std::array<Lane, networkThreadCount> m_lanes;
};

// Bytes [offset, offset + length) of a file, read where the network takes them. A file that
// ends before the range does is an error, never a short body.
class FileRange final : public QIODevice {
public:
    ~FileRange() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // The length is clamped to what the file holds from `offset` now.
    bool openRange(const QString &path, qint64 offset, qint64 length)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || offset < 0)
            return false;
        m_offset = std::min<qint64>(offset, st.st_size);
        const qint64 available = qint64(st.st_size) - m_offset;
        m_length = length < 0 ? available : std::min(length, available);
        return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_length; }
    bool seek(qint64 pos) override
    {
        if (pos < 0 || pos > m_length)
            return false;
        QIODevice::seek(pos);
        m_pos = pos;
        return true;
    }
    bool atEnd() const override { return m_pos >= m_length; }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 want = std::min(max, m_length - m_pos);
        if (want <= 0)
            return 0;
        for (;;) {
            const ssize_t n = ::pread(m_fd, data, size_t(want), off_t(m_offset + m_pos));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1;
            m_pos += n;
            return n;
        }
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    int m_fd = -1;
    qint64 m_offset = 0;
    qint64 m_length = 0;
    qint64 m_pos = 0;
};

// A body that reports how much of it the network stack has taken: the reply's own upload
// progress is not delivered for connections made after the request started. It goes out once:
// the network stack rewinds a body to send its request again when the connection closes before
// an answer, and a server that read it may have acted on it. Refusing the rewind ends the
// request as a failure of this attempt, and only the caller's own retry rule sends it again.
class CountingBody final : public QIODevice {
public:
    CountingBody(std::unique_ptr<QIODevice> inner, std::function<void(qint64, qint64)> progress)
        : m_inner(std::move(inner)), m_progress(std::move(progress))
    {
        setOpenMode(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_inner->size(); }
    bool seek(qint64 pos) override
    {
        if (m_handedOut && pos != m_taken)
            return false;
        QIODevice::seek(pos);
        m_taken = pos;
        return m_inner->seek(pos);
    }
    bool reset() override { return seek(0); }
    bool atEnd() const override { return m_inner->atEnd(); }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = m_inner->read(data, max);
        if (n > 0) {
            m_handedOut = true;
            m_taken += n;
            if (m_progress)
                m_progress(m_taken, m_inner->size());
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::unique_ptr<QIODevice> m_inner;
    std::function<void(qint64, qint64)> m_progress;
    qint64 m_taken = 0;
    bool m_handedOut = false;
};

// A text for a transport failure. Qt's own error strings carry the request URL, and signed
// storage URLs are secrets, so the text is derived from the code alone.
QString transportMessage(QNetworkReply::NetworkError code)
{
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Could not connect to the server.");
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ContentReSendError: // closed before the answer; not sent again
        return QStringLiteral("The network connection was lost.");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("The request timed out.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("A secure connection to the server could not be made.");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("The request was cancelled.");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("The network is not available.");
    default:
        return QStringLiteral("The request failed (network error %1).").arg(int(code));
    }
}

// Qt reports an HTTP error status as an error of the reply; these are the codes it uses for
// that. Any other error means the answer broke off, whatever its status said.
bool isStatusError(QNetworkReply::NetworkError code, int status)
{
    if (status < 400)
        return false;
    if (code == QNetworkReply::ContentReSendError)
        return false;
    if (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError)
        return true;
    if (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError)
        return true;
    return code == QNetworkReply::ProtocolInvalidOperationError || code == QNetworkReply::ProxyAuthenticationRequiredError;
}

// The file an answer is written to. Whatever ends the request before the whole answer is in
// it removes the file, so no caller can mistake a part for the contents.
class DownloadFile {
public:
    DownloadFile() = default;
    DownloadFile(const DownloadFile &) = delete;
    DownloadFile &operator=(const DownloadFile &) = delete;
    ~DownloadFile()
    {
        if (m_file && !m_committed) {
            m_file->close();
            QFile::remove(m_file->fileName());
        }
    }
    bool open(const QString &path)
    {
        m_file = std::make_unique<QFile>(path);
        // Unbuffered: what was taken is in the file, not in a buffer of ours.
        return m_file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    }
    bool write(const QByteArray &bytes) { return write(bytes.constData(), bytes.size()); }
    bool write(const char *data, qint64 size) { return m_file->write(data, size) == size; }
    bool commit()
    {
        if (!m_file->flush())
            return false;
        m_file->close();
        m_committed = true;
        return true;
    }

private:
    std::unique_ptr<QFile> m_file;
    bool m_committed = false;
};

// Writes a download's pieces to its file on a thread of its own, so that the next piece comes
// off the socket and is decrypted while the last one is written. At most `maxPieces` wait; the
// network thread stops taking pieces while that many do.
class PieceWriter {
public:
    static constexpr size_t maxPieces = 4;

    // `wrote` runs on the writer's thread after each piece is in the file.
    PieceWriter(DownloadFile &file, std::function<void()> wrote)
        : m_file(file), m_wrote(std::move(wrote)), m_thread([this] { run(); })
    {
    }
    ~PieceWriter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_pieces.clear();
        }
        m_wake.notify_all();
        m_thread.join();
    }
    PieceWriter(const PieceWriter &) = delete;
    PieceWriter &operator=(const PieceWriter &) = delete;

    // Copies the bytes into a piece to write. False once a write failed: nothing more goes to
    // the file.
    bool push(const char *data, qint64 size)
    {
        std::vector<char> piece;
        {
            std::lock_guard lock(m_mutex);
            if (m_failed)
                return false;
            if (!m_spare.empty()) {
                piece = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        // Buffers written before are used again: a fresh one a megabyte large is fresh pages,
        // each one faulted in, and given back to the system when freed.
        piece.assign(data, data + size);
        {
            std::lock_guard lock(m_mutex);
            m_pieces.push_back(std::move(piece));
        }
        m_wake.notify_one();
        return true;
    }
    bool full() const
    {
        std::lock_guard lock(m_mutex);
        return m_pieces.size() >= maxPieces;
    }
    // Every piece pushed is in the file (or a write failed).
    bool drained() const
    {
        std::lock_guard lock(m_mutex);
        return m_pieces.empty() || m_failed;
    }
    bool failed() const
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }
    qint64 written() const { return m_written.load(); }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_pieces.empty(); });
            if (m_stop)
                return;
            // Written outside the lock; only this thread takes pieces off the front.
            std::vector<char> piece = std::move(m_pieces.front());
            lock.unlock();
            const bool ok = m_file.write(piece.data(), qint64(piece.size()));
            lock.lock();
            if (m_stop)
                return;
            m_pieces.pop_front();
            if (ok)
                m_written += qint64(piece.size());
            else
                m_failed = true, m_pieces.clear();
            if (m_spare.size() <= maxPieces)
                m_spare.push_back(std::move(piece));
            lock.unlock();
            m_wrote();
            lock.lock();
        }
    }

    DownloadFile &m_file;
    std::function<void()> m_wrote;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::vector<char>> m_pieces;
    std::vector<std::vector<char>> m_spare;
    std::atomic<qint64> m_written{0};
    bool m_failed = false;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the rest is set up
};

// A request whose body is a file range, or whose answer goes to a file, on its own connection of
// this thread instead of through the network access: that hands bytes over between two threads
// 16 KiB at a time, a thread switch each way per piece, which caps every transfer far below what
// the link and the encryption allow. Here the file goes into the socket in large pieces as fast
// as it drains, and an answer's body goes from the socket to its file in large pieces as it comes.
// HTTP/1.1 only, with the answer read whole (length, chunks or close); a connection whose answer
// ended cleanly stays open for the next request on this thread.
class DirectRequest : public QObject {
public:
    struct Answer {
        int status = 0;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body; // empty when `onBody` took it
    };
    std::function<void(qint64 sent)> onSent;
    std::function<void()> onActivity;
    std::function<void(std::exception_ptr, Answer)> onEnd;
    // The answer's head is in (status, declared body length or -1), before any of its body.
    std::function<void(int status, qint64 declared)> onHead;
    // Takes the answer's body as it comes instead of `Answer::body`; false stops the request.
    std::function<bool(const char *data, qint64 size)> onBody;

    DirectRequest(Lane &lane, QUrl url, QByteArray method, QList<QPair<QByteArray, QByteArray>> headers,
                 std::unique_ptr<FileRange> body)
        : m_lane(lane), m_url(std::move(url)), m_method(std::move(method)), m_headers(std::move(headers)), m_body(std::move(body))
    {
        m_key = m_url.scheme().toLower() + QLatin1Char('|') + m_url.host() + QLatin1Char('|')
            + QString::number(m_url.port(secure() ? 443 : 80));
    }
    ~DirectRequest() override { drop(); }

    static bool handles(const QUrl &url)
    {
        const QString scheme = url.scheme().toLower();
        const auto proxy = QNetworkProxy::applicationProxy().type();
        return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty()
            && (proxy == QNetworkProxy::NoProxy || proxy == QNetworkProxy::DefaultProxy)
            && qEnvironmentVariableIsEmpty("http_proxy") && qEnvironmentVariableIsEmpty("https_proxy")
            && qEnvironmentVariableIsEmpty("HTTP_PROXY") && qEnvironmentVariableIsEmpty("HTTPS_PROXY");
    }

    void start()
    {
        while (QTcpSocket *idle = m_lane.idleConnections.take(m_key)) {
            // One the server closed meanwhile, or that holds stray bytes, is of no use.
            if (idle->state() == QAbstractSocket::ConnectedState && idle->bytesAvailable() == 0) {
                attach(idle, true);
                return send();
            }
            delete idle;
        }
        connectFresh();
    }

    void abort(std::exception_ptr why) { finish(std::move(why), false); }
    // The body length the answer declared; -1 before its head or when it declared none.
    qint64 declaredLength() const { return m_declared; }
    // Stops taking the answer off the socket (its sender then waits), until resume().
    void pause() { m_paused = true; }
    void resume()
    {
        if (!m_paused)
            return;
        m_paused = false;
        read();
    }

private:
    bool secure() const { return m_url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0; }

    void connectFresh()
    {
        QTcpSocket *socket = secure() ? new QSslSocket : new QTcpSocket;
        attach(socket, false);
        const quint16 port = quint16(m_url.port(secure() ? 443 : 80));
        if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
            connect(ssl, &QSslSocket::encrypted, this, [this] {
                onActivity();
                send();
            });
            ssl->connectToHostEncrypted(m_url.host(), port);
        } else {
            connect(socket, &QTcpSocket::connected, this, [this] {
                onActivity();
                send();
            });
            socket->connectToHost(m_url.host(), port);
        }
    }

    void attach(QTcpSocket *socket, bool reused)
    {
        m_socket = socket;
        m_reused = reused;
        m_socket->setParent(nullptr);
        // While paused, what the socket holds stays bounded: the rest waits with the sender.
        m_socket->setReadBufferSize(onBody ? 2 * straightPiece : 0);
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { read(); });
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        if (auto *ssl = qobject_cast<QSslSocket *>(m_socket))
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this] { pump(); });
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) { broke(error); });
    }

    void send()
    {
        QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty())
            target = "/";
        if (m_url.hasQuery())
            target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
        QByteArray host = m_url.host(QUrl::FullyEncoded).toLatin1();
        if (host.contains(':'))
            host = '[' + host + ']';
        if (m_url.port() != -1)
            host += ':' + QByteArray::number(m_url.port());
        QByteArray head = m_method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        // A request without a body declares none (GET), as the network access does.
        if (m_body)
            head += "Content-Length: " + QByteArray::number(m_body->size()) + "\r\n";
        for (const auto &[name, value] : m_headers)
            if (name.compare("content-length", Qt::CaseInsensitive) != 0 && name.compare("host", Qt::CaseInsensitive) != 0)
                head += name + ": " + value + "\r\n";
        head += "\r\n";
        m_started = true;
        m_bodyDone = !m_body;
        m_socket->write(head);
        pump();
    }

    qint64 queuedOut() const
    {
        const auto *ssl = qobject_cast<const QSslSocket *>(m_socket);
        return m_socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
    }

    // Keeps about a megabyte on its way: enough to keep the link busy, little to hold. One piece
    // a turn, each answered by the socket's next "written": the encryption takes what came in a
    // turn at once, and pieces this small keep its buffers in memory the allocator reuses.
    void pump()
    {
        if (!m_socket || !m_started || m_bodyDone || m_answered)
            return;
        onActivity();
        if (queuedOut() < (1 << 20) && !m_body->atEnd()) {
            const qint64 n = m_body->read(m_chunk.data(), m_chunk.size());
            if (n <= 0)
                return finish(std::make_exception_ptr(TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                                                                     QStringLiteral("cannot read the file to send"))),
                              false);
            m_socket->write(m_chunk.constData(), n);
            m_sent += n;
            onSent(m_sent);
        }
        m_bodyDone = m_body->atEnd();
    }

    // Hands body bytes on; false when the taker refused them (the request is over then).
    bool deliver(const char *data, qint64 size)
    {
        if (size <= 0)
            return true;
        if (!onBody) {
            m_answer.body.append(data, size);
            return true;
        }
        if (onBody(data, size))
            return true;
        finish(std::make_exception_ptr(TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                                                      QStringLiteral("cannot write the downloaded file"))),
               false);
        return false;
    }

    // A body of known or open length, once nothing of it waits in the inbox: straight from the
    // socket to its taker, a large piece at a time, without gathering it first.
    void readBodyStraight()
    {
        // The taker counts the body's bytes as they come.
        if (m_piece.isEmpty())
            m_piece.resize(straightPiece);
        while (m_socket && !m_paused) {
            const qint64 want = m_remaining < 0 ? m_piece.size() : std::min<qint64>(m_remaining, m_piece.size());
            if (want == 0)
                break;
            const qint64 n = m_socket->read(m_piece.data(), want);
            if (n <= 0)
                return;
            if (!deliver(m_piece.constData(), n))
                return;
            if (m_remaining > 0)
                m_remaining -= n;
        }
        if (m_socket && m_remaining == 0)
            finish(nullptr, m_keepAlive && m_socket->bytesAvailable() == 0 && m_bodyDone);
    }

    void read()
    {
        if (!m_socket || m_paused)
            return;
        if (onBody && m_headDone && !m_chunked && m_inbox.isEmpty())
            return readBodyStraight();
        m_inbox += m_socket->readAll();
        if (!onBody || !m_headDone)
            onActivity();
        for (;;) {
            if (!m_headDone) {
                const qsizetype end = m_inbox.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QList<QByteArray> lines = m_inbox.left(end).split('\n');
                m_inbox.remove(0, end + 4);
                const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
                bool ok = false;
                const int status = statusLine.value(1).toInt(&ok);
                if (!statusLine.value(0).startsWith("HTTP/1.") || !ok)
                    return finish(networkError(QNetworkReply::ProtocolFailure), false);
                if (status >= 100 && status < 200)
                    continue; // 100 Continue and the like: the answer is still to come
                m_answer.status = status;
                m_answer.headers.clear();
                for (int i = 1; i < lines.size(); ++i) {
                    const QByteArray line = lines[i].trimmed();
                    const qsizetype colon = line.indexOf(':');
                    if (colon > 0)
                        m_answer.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
                }
                m_headDone = true;
                m_answered = true; // nothing more of the body goes out once an answer came
                const QByteArray coding = header("transfer-encoding").toLower();
                const QByteArray length = header("content-length");
                m_keepAlive = statusLine.value(0) == "HTTP/1.1" && !header("connection").toLower().contains("close");
                if (m_method == "HEAD" || status == 204 || status == 304) {
                    m_remaining = 0;
                } else if (coding.contains("chunked")) {
                    m_chunked = true;
                    m_remaining = -1;
                } else if (!length.isEmpty()) {
                    m_remaining = length.toLongLong(&ok);
                    if (!ok || m_remaining < 0)
                        return finish(networkError(QNetworkReply::ProtocolFailure), false);
                    m_declared = m_remaining;
                } else {
                    m_remaining = -1; // until the server closes
                    m_keepAlive = false;
                }
                if (onHead)
                    onHead(status, m_declared);
            }
            if (m_chunked)
                return readChunks();
            if (m_remaining < 0) {
                const QByteArray taken = std::exchange(m_inbox, QByteArray());
                deliver(taken.constData(), taken.size());
                return;
            }
            const qint64 n = std::min<qint64>(m_remaining, m_inbox.size());
            if (!deliver(m_inbox.constData(), n))
                return;
            m_inbox.remove(0, n);
            m_remaining -= n;
            if (m_remaining == 0)
                return finish(nullptr, m_keepAlive && m_inbox.isEmpty() && m_bodyDone);
            return;
        }
    }

    void readChunks()
    {
        for (;;) {
            switch (m_phase) {
            case Phase::size: {
                const qsizetype lineEnd = m_inbox.indexOf("\r\n");
                if (lineEnd < 0)
                    return;
                bool ok = false;
                const qint64 size = m_inbox.left(lineEnd).split(';').value(0).trimmed().toLongLong(&ok, 16);
                m_inbox.remove(0, lineEnd + 2);
                if (!ok || size < 0)
                    return finish(networkError(QNetworkReply::ProtocolFailure), false);
                m_remaining = size;
                m_phase = size == 0 ? Phase::trailer : Phase::data;
                break;
            }
            case Phase::data: {
                const qint64 n = std::min<qint64>(m_remaining, m_inbox.size());
                if (!deliver(m_inbox.constData(), n))
                    return;
                m_inbox.remove(0, n);
                m_remaining -= n;
                if (m_remaining > 0)
                    return;
                m_phase = Phase::dataEnd;
                break;
            }
            case Phase::dataEnd:
                if (m_inbox.size() < 2)
                    return;
                m_inbox.remove(0, 2);
                m_phase = Phase::size;
                break;
            case Phase::trailer: {
                const qsizetype lineEnd = m_inbox.indexOf("\r\n");
                if (lineEnd < 0)
                    return;
                m_inbox.remove(0, lineEnd + 2);
                if (lineEnd == 0)
                    return finish(nullptr, m_keepAlive && m_inbox.isEmpty() && m_bodyDone);
                break;
            }
            }
        }
    }

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[n, v] : m_answer.headers)
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        return {};
    }

    static std::exception_ptr networkError(QNetworkReply::NetworkError code)
    {
        return std::make_exception_ptr(TransportError(TransportError::Kind::network, code, transportMessage(code)));
    }

    void broke(QAbstractSocket::SocketError error)
    {
        if (!m_socket)
            return;
        if (error == QAbstractSocket::RemoteHostClosedError) {
            // Everything the sender sent is in the socket now, so a pause ends here: what is
            // left is no more than the socket's bounded buffer, and it is the answer's end.
            m_paused = false;
            m_inbox += m_socket->readAll();
            read();
            if (!m_socket)
                return;
            // An answer that runs until the server closes ends here.
            if (m_headDone && m_remaining < 0 && !m_chunked)
                return finish(nullptr, false);
        }
        // A kept connection the server had closed before this request: once more on a new one.
        if (m_reused && !m_headDone && m_inbox.isEmpty()) {
            drop();
            if (m_body)
                m_body->seek(0);
            m_sent = 0;
            m_started = m_bodyDone = false;
            return connectFresh();
        }
        QNetworkReply::NetworkError code = QNetworkReply::RemoteHostClosedError;
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError: code = QNetworkReply::ConnectionRefusedError; break;
        case QAbstractSocket::HostNotFoundError: code = QNetworkReply::HostNotFoundError; break;
        case QAbstractSocket::SocketTimeoutError: code = QNetworkReply::TimeoutError; break;
        case QAbstractSocket::SslHandshakeFailedError: code = QNetworkReply::SslHandshakeFailedError; break;
        case QAbstractSocket::NetworkError: code = QNetworkReply::UnknownNetworkError; break;
        default: break;
        }
        finish(networkError(code), false);
    }

    void drop()
    {
        if (!m_socket)
            return;
        QTcpSocket *socket = std::exchange(m_socket, nullptr);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }

    void finish(std::exception_ptr failure, bool reusable)
    {
        if (m_finished)
            return;
        m_finished = true;
        if (m_socket && reusable && !failure) {
            QTcpSocket *socket = std::exchange(m_socket, nullptr);
            socket->disconnect(this);
            // A few per server are enough for the parts in flight; the rest close.
            if (m_lane.idleConnections.count(m_key) < 4)
                m_lane.idleConnections.insert(m_key, socket);
            else
                socket->deleteLater();
        }
        drop();
        onEnd(std::move(failure), std::move(m_answer));
    }

    Lane &m_lane;
    QUrl m_url;
    QByteArray m_method;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    std::unique_ptr<FileRange> m_body;
    QString m_key;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_chunk = QByteArray(1 << 16, Qt::Uninitialized);
    static constexpr qsizetype straightPiece = 1 << 20;
    QByteArray m_piece; // for a body taken straight from the socket; sized on first use
    QByteArray m_inbox;
    Answer m_answer;
    qint64 m_sent = 0;
    qint64 m_remaining = 0;
    qint64 m_declared = -1;
    bool m_reused = false;
    bool m_paused = false;
    bool m_started = false;
    bool m_bodyDone = false;
    bool m_answered = false;
    bool m_headDone = false;
    bool m_chunked = false;
    bool m_keepAlive = false;
    bool m_finished = false;
    enum class Phase { size, data, dataEnd, trailer } m_phase = Phase::size;
};

// One request, from its start on the caller's thread, through its reply on a network thread,
// to its answer back on the caller's thread. Each part of it belongs to one of the threads.
struct Job : std::enable_shared_from_this<Job> {
    // Fixed before the request starts.
    QNetworkRequest request;
    QByteArray method;
    QByteArray memoryBody;
    std::optional<QString> bodyFile;
    qint64 bodyOffset = 0;
    qint64 bodyLength = -1;
    std::optional<QString> downloadTo;
    Lane *lane = nullptr;
    QObject *home = nullptr; // the caller's thread

    // The caller's thread only.
    Millis idleLimit{60000};
    QDateTime lastActivity;
    std::unique_ptr<TimerHandle> idle;
    std::function<void(qint64, qint64)> uploadProgress;
    std::function<void(qint64, qint64)> downloadProgress;
    std::function<void(int, qint64)> responseHead;
    bool headReported = false;
    qint64 reportedSent = -1;
    qint64 reportedReceived = -1;
    std::coroutine_handle<> waiter;
    bool open = true;

    // The network thread only, until it posts the end; the caller's thread reads them after.
    QPointer<QNetworkReply> reply;
    std::unique_ptr<DirectRequest> direct;
    std::unique_ptr<DownloadFile> sink;
    std::unique_ptr<PieceWriter> writer; // writes `sink` for a direct download
    bool bodyTaken = false;              // a direct download's answer is all taken, maybe not all written
    QByteArray body;
    qint64 received = 0;
    bool ended = false;
    bool timedOut = false;
    bool cancelled = false;
    bool sinkFailed = false;
    std::exception_ptr failure;
    HttpResponse response;

    // The network thread only: bytes received when progress was last told.
    qint64 noted = 0;
    static constexpr qint64 progressStep = 1 << 20;
    // The caller's thread only: `moved` as the idle check last saw it.
    quint64 seenMoved = 0;

    // Either thread.
    std::atomic<quint64> moved{0}; // counts activity that no note told of
    std::atomic<qint64> sent{0};
    std::atomic<qint64> sendTotal{0};
    std::atomic<qint64> got{0};
    std::atomic<qint64> gotTotal{-1};
    // The answer's status once its head is in (0 before), and its body's length (-1 unknown):
    // stored before any body byte counts in `got`.
    std::atomic<int> headStatus{0};
    std::atomic<qint64> headLength{-1};
    std::atomic<bool> activityPosted{false};

    // --- the caller's thread ---

    // Starts the request on its network thread; `waiter` resumes when it is over.
    void launch(std::coroutine_handle<> handle)
    {
        waiter = handle;
        touch();
        auto self = shared_from_this();
        postTo(lane->anchor, [self] { self->start(); });
    }

    // Bytes moved: the time-out counts again from now. One timer serves the whole request: it
    // looks at the last activity when it fires, so moving bytes costs no timer of its own.
    void touch()
    {
        if (!open)
            return;
        lastActivity = Clock::shared().now();
        if (!idle)
            armIdle(idleLimit);
    }

    void armIdle(Millis delay)
    {
        // The check waits for a later turn, so the timer's own callback is over before the
        // request goes on and drops that timer.
        std::weak_ptr<Job> weak = weak_from_this();
        QObject *at = home;
        idle = Clock::shared().singleShot(delay, [weak, at] {
            postTo(at, [weak] {
                auto self = weak.lock();
                if (!self || !self->open)
                    return;
                // Bytes moved that no note told of: not idle.
                if (const quint64 m = self->moved.load(std::memory_order_relaxed); m != self->seenMoved) {
                    self->seenMoved = m;
                    self->lastActivity = Clock::shared().now();
                }
                const qint64 quiet = self->lastActivity.msecsTo(Clock::shared().now());
                if (quiet < self->idleLimit.count())
                    return self->armIdle(Millis(self->idleLimit.count() - quiet));
                self->abort(&Job::timedOut);
            });
        });
    }

    void reportProgress()
    {
        if (!headReported && responseHead) {
            if (const int status = headStatus.load()) {
                headReported = true;
                responseHead(status, headLength.load());
                if (!open)
                    return;
            }
        }
        const qint64 s = sent.load();
        if (s != reportedSent && s > 0 && uploadProgress) {
            reportedSent = s;
            uploadProgress(s, sendTotal.load());
        }
        const qint64 g = got.load();
        if (g != reportedReceived && g > 0 && downloadProgress) {
            reportedReceived = g;
            downloadProgress(g, gotTotal.load());
        }
    }

    // Ends the request early on its network thread, for the reason `why` names.
    void abort(bool Job::*why)
    {
        auto self = shared_from_this();
        postTo(lane->anchor, [self, why] {
            // Before the start, the start ends it; a reply that finished meanwhile stays as it is.
            if (self->ended || (self->reply && !self->reply->isRunning()))
                return;
            (*self).*why = true;
            if (self->reply)
                self->reply->abort();
            else if (self->direct)
                self->direct->abort(self->interruption());
        });
    }

    // The end, posted by the network thread after everything else it posted for this request.
    void complete()
    {
        if (!open)
            return;
        reportProgress();
        close();
        if (auto handle = std::exchange(waiter, nullptr))
            handle.resume();
    }

    // From here on no callback acts and nothing resumes.
    void close()
    {
        open = false;
        idle.reset();
        uploadProgress = nullptr;
        downloadProgress = nullptr;
        responseHead = nullptr;
    }

    // --- the network thread ---

    // Progress reaches the caller's thread as one posted note at a time, with the latest counts.
    void noteActivity()
    {
        if (activityPosted.exchange(true))
            return;
        std::weak_ptr<Job> weak = weak_from_this();
        postTo(home, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            self->activityPosted = false;
            if (!self->open)
                return;
            self->touch();
            self->reportProgress();
        });
    }

    void start()
    {
        if (auto early = interruption()) {
            failure = early;
            return end();
        }
        // Every body goes through the counter: the bytes it hands on are what keeps an upload
        // from counting as idle.
        // A download to a file takes its answer straight from the socket, on this thread.
        if (downloadTo && !bodyFile && memoryBody.isEmpty() && DirectRequest::handles(request.url())) {
            sink = std::make_unique<DownloadFile>();
            if (!sink->open(*downloadTo)) {
                sink.reset();
                failure = unwritable();
                return end();
            }
            return startDirect(nullptr);
        }
        std::unique_ptr<QIODevice> inner;
        if (bodyFile) {
            auto range = std::make_unique<FileRange>();
            if (!range->openRange(*bodyFile, bodyOffset, bodyLength)) {
                failure = std::make_exception_ptr(TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                                                                 QStringLiteral("cannot read the file to send")));
                return end();
            }
            if (!downloadTo && DirectRequest::handles(request.url()))
                return startDirect(std::move(range));
            inner = std::move(range);
        } else if (!memoryBody.isEmpty()) {
            auto buffer = std::make_unique<QBuffer>();
            buffer->setData(memoryBody);
            buffer->open(QIODevice::ReadOnly);
            inner = std::move(buffer);
        }
        CountingBody *counted = nullptr;
        if (inner) {
            sendTotal = inner->size();
            std::weak_ptr<Job> weak = weak_from_this();
            counted = new CountingBody(std::move(inner), [weak](qint64 taken, qint64) {
                if (auto self = weak.lock()) {
                    self->sent = taken;
                    self->noteActivity();
                }
            });
            request.setHeader(QNetworkRequest::ContentLengthHeader, counted->size());
        }
        if (downloadTo) {
            sink = std::make_unique<DownloadFile>();
            if (!sink->open(*downloadTo)) {
                delete counted;
                sink.reset();
                failure = unwritable();
                return end();
            }
        }

        QNetworkAccessManager &nam = lane->manager();
        QNetworkReply *raw = counted ? nam.sendCustomRequest(request, method, counted)
                                     : nam.sendCustomRequest(request, method, QByteArray());
        if (counted)
            counted->setParent(raw); // the reply may read it until the reply is gone
        raw->setReadBufferSize(replyBufferLimit);
        reply = raw;
        auto self = shared_from_this();
        QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [self, raw] {
            // Said again once the answer began: a limit set before the network thread took the
            // request on can be lost.
            raw->setReadBufferSize(replyBufferLimit);
            const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (status.isValid() && !self->headStatus.load()) {
                // A body the access unpacks is longer than the length it was sent with.
                const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
                const QByteArray coding = raw->rawHeader("Content-Encoding").trimmed().toLower();
                const bool plain = (coding.isEmpty() || coding == "identity") && !raw->hasRawHeader("Transfer-Encoding");
                self->headLength = plain && length.isValid() ? length.toLongLong() : -1;
                self->headStatus = status.toInt();
            }
            self->noteActivity();
        });
        QObject::connect(raw, &QNetworkReply::encrypted, raw, [self] { self->noteActivity(); });
        QObject::connect(raw, &QNetworkReply::readyRead, raw, [self] {
            self->noteActivity();
            self->take();
        });
        QObject::connect(raw, &QNetworkReply::finished, raw, [self] { self->end(); });
        if (raw->isFinished())
            end();
    }

    void startDirect(std::unique_ptr<FileRange> range)
    {
        sendTotal = range ? range->size() : 0;
        QList<QPair<QByteArray, QByteArray>> headers;
        for (const QByteArray &name : request.rawHeaderList())
            headers.append({name, request.rawHeader(name)});
        direct = std::make_unique<DirectRequest>(*lane, request.url(), method, std::move(headers), std::move(range));
        direct->onSent = [this](qint64 n) { sent = n; };
        // Once a download's body comes, its pieces tell of it (pieceWritten); before, every sign
        // of life is told, so the idle check is exact there.
        direct->onActivity = [this] {
            if (sink && received > 0)
                moved.fetch_add(1, std::memory_order_relaxed);
            else
                noteActivity();
        };
        if (sink) {
            std::weak_ptr<Job> weak = weak_from_this();
            writer = std::make_unique<PieceWriter>(*sink, [weak, at = lane->anchor] {
                postTo(at, [weak] {
                    if (auto self = weak.lock())
                        self->pieceWritten();
                });
            });
            direct->onBody = [this](const char *data, qint64 size) {
                if (!writer->push(data, size)) {
                    sinkFailed = true;
                    return false;
                }
                received += size;
                gotTotal = direct->declaredLength();
                if (writer->full())
                    direct->pause();
                return true;
            };
        }
        direct->onHead = [this](int status, qint64 declared) {
            headLength = declared;
            headStatus = status;
            noteActivity();
        };
        direct->onEnd = [this](std::exception_ptr why, DirectRequest::Answer answer) {
            // Called from inside the request's own handlers: it goes on a later turn.
            direct.release()->deleteLater();
            if (!why) {
                response.status = answer.status;
                for (const auto &[name, value] : answer.headers)
                    response.headers.insert(name.toLower(), value);
                if (!sink) {
                    received = answer.body.size();
                    body = std::move(answer.body);
                }
            }
            failure = interruption() ? interruption() : why;
            // A whole answer ends once its last piece is in the file.
            bodyTaken = true;
            if (failure || !writer || writer->drained())
                end();
        };
        direct->start();
    }

    // A direct download's piece is in its file: progress, room for more, or the end.
    void pieceWritten()
    {
        if (ended || !writer)
            return;
        const qint64 written = writer->written();
        got = written;
        if (writer->failed()) {
            sinkFailed = true;
            if (direct)
                return direct->abort(interruption());
            failure = interruption();
            return end();
        }
        // A note wakes the caller's thread: one a megabyte is enough for progress, and the idle
        // check sees the bytes moving by `moved`. Near the end, or with a length unknown, every
        // piece is told, so the last counts are never late.
        const qint64 declared = gotTotal.load();
        if (written - noted >= progressStep || declared < 0 || declared - written < progressStep) {
            noted = written;
            noteActivity();
        } else {
            moved.fetch_add(1, std::memory_order_relaxed);
        }
        // Resuming may take the rest of the answer and end the request there and then.
        if (direct && !writer->full())
            direct->resume();
        if (!ended && writer && bodyTaken && writer->drained())
            end();
    }

    // Moves what the reply holds so far to the file or to the body in memory.
    void take()
    {
        if (!reply || sinkFailed)
            return;
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty())
            return;
        received += chunk.size();
        if (sink) {
            if (!sink->write(chunk)) {
                sinkFailed = true;
                if (reply->isRunning())
                    reply->abort();
                return;
            }
        } else {
            body += chunk;
        }
        const QVariant total = reply->header(QNetworkRequest::ContentLengthHeader);
        gotTotal = total.isValid() ? total.toLongLong() : -1;
        got = received;
    }

    void end()
    {
        if (ended)
            return;
        ended = true;
        if (reply) {
            if (!cancelled && !timedOut)
                take();
            if (!failure)
                failure = judge();
            reply->deleteLater();
            reply = nullptr;
        }
        // Stopped before the file is committed or removed; it writes nothing more after.
        const bool writeFailed = writer && writer->failed();
        // The last piece can be in the file before its note came here (drained() sees it at
        // once): the end tells what the file holds, not what the notes said so far.
        if (writer)
            got = writer->written();
        writer.reset();
        if (writeFailed && !failure)
            failure = unwritable();
        if (sink && !failure && !sink->commit())
            failure = unwritable();
        sink.reset(); // removes the file unless it was committed
        if (!failure && !downloadTo)
            response.body = std::move(body);
        lane->load.fetch_sub(1);
        auto self = shared_from_this();
        postTo(home, [self] { self->complete(); });
    }

    // What the finished reply amounts to: the answer in `response`, or the failure.
    // What ended the request before its answer did, if anything.
    std::exception_ptr interruption() const
    {
        if (cancelled)
            return std::make_exception_ptr(CancelledError());
        if (timedOut)
            return std::make_exception_ptr(TransportError(TransportError::Kind::timedOut, QNetworkReply::TimeoutError,
                                                          QStringLiteral("The request timed out.")));
        if (sinkFailed)
            return unwritable();
        return nullptr;
    }

    static std::exception_ptr unwritable()
    {
        return std::make_exception_ptr(TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                                                      QStringLiteral("cannot write the downloaded file")));
    }

    std::exception_ptr judge()
    {
        if (auto early = interruption())
            return early;
        // A status says nothing about the rest of the answer: one that broke off on the way, or
        // ended short of its declared length, is no answer at all.
        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
        const QNetworkReply::NetworkError error = reply->error();
        if (error != QNetworkReply::NoError && !(statusAttribute.isValid() && isStatusError(error, status)))
            return std::make_exception_ptr(TransportError(TransportError::Kind::network, error, transportMessage(error)));
        // Qt checks the length itself on HTTP/1 connections; this covers the paths where it may not.
        // A compressed answer declares the length of what was sent, not of what was unpacked.
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        const QByteArray coding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        const bool hasBody = method != "HEAD" && status >= 200 && status != 204 && status != 304
            && (coding.isEmpty() || coding == "identity") && !reply->hasRawHeader("Transfer-Encoding");
        if (hasBody && declared.isValid() && declared.toLongLong() != received) {
            const auto code = received < declared.toLongLong() ? QNetworkReply::RemoteHostClosedError
                                                               : QNetworkReply::ProtocolFailure;
            return std::make_exception_ptr(TransportError(TransportError::Kind::network, code, transportMessage(code)));
        }
        response.status = status;
        for (const auto &[name, value] : reply->rawHeaderPairs())
            response.headers.insert(name.toLower(), value);
        return nullptr;
    }
};

struct JobAwaiter {
    std::shared_ptr<Job> job;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { job->launch(handle); }
    void await_resume() const noexcept {}
};

// A request whose caller went away ends at once, and never resumes that caller.
struct JobGuard {
    std::shared_ptr<Job> job;
    ~JobGuard()
    {
        if (!job->open)
            return;
        job->close();
        job->abort(&Job::cancelled);
    }
};

} // namespace

void installExtraCACertificate(const QString &pemPath)
{
    static QMutex mutex;
    static QStringList installed;
    QMutexLocker lock(&mutex);
    if (pemPath.isEmpty() || installed.contains(pemPath))
        return;
    const auto certs = QSslCertificate::fromPath(pemPath, QSsl::Pem);
    if (certs.isEmpty())
        return;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(certs);
    QSslConfiguration::setDefaultConfiguration(conf);
    installed << pemPath;
}

QCoro::Task<HttpResponse> sendHttp(HttpRequest request)
{
    if (request.abortOnCancel && request.cancel.isCancelled())
        throw CancelledError();

    auto job = std::make_shared<Job>();
    job->request = QNetworkRequest(request.url);
    job->request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : request.headers)
        job->request.setRawHeader(name, value);
    job->method = request.method;
    job->memoryBody = std::move(request.body);
    job->bodyFile = std::move(request.bodyFile);
    job->bodyOffset = request.bodyOffset;
    job->bodyLength = request.bodyLength;
    job->downloadTo = std::move(request.downloadTo);
    job->idleLimit = request.timeout;
    job->uploadProgress = std::move(request.uploadProgress);
    job->downloadProgress = std::move(request.downloadProgress);
    job->responseHead = std::move(request.responseHead);
    job->home = threadAnchor();
    job->lane = &Lanes::instance().pick();
    job->lane->load.fetch_add(1);
    JobGuard guard{job};

    CancellationRegistration registration;
    if (request.abortOnCancel) {
        std::weak_ptr<Job> weak = job;
        registration = request.cancel.onCancel([weak] {
            if (auto j = weak.lock())
                j->abort(&Job::cancelled);
        });
    }
    // Named, not a temporary of the co_await expression: GCC 12 may destroy such temporaries twice.
    JobAwaiter awaiter{job};
    co_await awaiter;
    registration.reset();
    if (job->failure)
        std::rethrow_exception(job->failure);
    co_return std::move(job->response);
}

} // namespace vt
