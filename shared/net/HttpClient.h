#pragma once

#include "async/Cancellation.h"
#include "async/Clock.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <optional>

namespace vt {

// A request that got no whole HTTP answer: no network, refused, timed out, TLS failure, or a
// connection lost before the answer's end, whatever status came first.
class TransportError : public std::exception {
public:
    // badServerResponse: an answer that came but cannot be used, where a caller treats it as a
    // transient transport failure (the platform's "bad server response").
    enum class Kind { network, timedOut, cancelled, fileError, badServerResponse };
    TransportError(Kind kind, QNetworkReply::NetworkError code, QString message);
    const char *what() const noexcept override { return m_what.constData(); }
    Kind kind() const { return m_kind; }
    QNetworkReply::NetworkError code() const { return m_code; }
    const QString &message() const { return m_message; }

private:
    Kind m_kind;
    QNetworkReply::NetworkError m_code;
    QString m_message;
    QByteArray m_what;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Streams this file as the body instead of `body`: from `bodyOffset`, at most `bodyLength`
    // bytes (negative: to its end), read as the network takes them, never held whole.
    std::optional<QString> bodyFile;
    qint64 bodyOffset = 0;
    qint64 bodyLength = -1;
    // Writes the answer's body to this file instead of keeping it in memory. The file is
    // removed when the request fails, so only a whole answer is ever left there.
    std::optional<QString> downloadTo;
    // An idle time-out: fails the request (timedOut) when no bytes moved either way for this
    // long, however long the whole transfer takes.
    Millis timeout{60000};
    // Cancellation aborts the request (storage transfers); otherwise it runs to its own end.
    bool abortOnCancel = false;
    CancellationToken cancel;
    std::function<void(qint64 done, qint64 total)> uploadProgress;
    std::function<void(qint64 done, qint64 total)> downloadProgress;
    // The answer's head is in: its status and the length its body will have (in the file, for
    // `downloadTo`), -1 when not known ahead. Told once, before any download progress; for a
    // download to a file, that progress counts the bytes already in the file.
    std::function<void(int status, qint64 length)> responseHead;

    HttpRequest &header(const QByteArray &name, const QByteArray &value)
    {
        headers.append(qMakePair(name, value));
        return *this;
    }
};

struct HttpResponse {
    int status = 0; // 0 when the answer is not an HTTP one
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// Sends on one of a few network threads (each with its own network access, the least busy
// taken), trusting the configured extra CA besides the system's; the caller's thread only
// starts the request and takes the answer. A file body without `downloadTo` goes out on that
// thread's own HTTP/1.1 connection, read from the file into the socket as fast as it drains;
// a download to a file comes in the same way, its pieces written by a thread of its own. Either
// way a download holds a few megabytes at most that are not in its file yet (a reply through the
// network access at most `replyBufferLimit`), so it arrives no faster than its file is written.
// Far from its end a download to a file tells its progress once a megabyte. Throws
// TransportError when no whole HTTP answer came (also when fewer or more body bytes came than
// the answer declared), and CancelledError when `abortOnCancel` and the token ended it. A
// request with a body in memory goes out at most once: a connection closed before its answer
// is a TransportError, never a silent second send.
// Progress callbacks run on the calling thread, with the latest counts.
QCoro::Task<HttpResponse> sendHttp(HttpRequest request);

constexpr int networkThreadCount = 4;
constexpr qint64 replyBufferLimit = 1 << 20;

// Adds the extra CA certificate named by configuration (PEM) to the defaults of this
// process: HTTP requests and websockets alike then trust it. Safe to call more than once.
void installExtraCACertificate(const QString &pemPath);

} // namespace vt
