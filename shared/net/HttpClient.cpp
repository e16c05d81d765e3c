#include "HttpClient.h"

#include "ThreadAnchor.h"

#include <QCoroNetworkReply>
#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <coroutine>
#include <memory>

namespace vt {

TransportError::TransportError(Kind kind, QNetworkReply::NetworkError code, QString message)
    : m_kind(kind), m_code(code), m_message(std::move(message)), m_what(m_message.toUtf8())
{
}

namespace {

QNetworkAccessManager &threadManager()
{
    // The main thread's manager goes first thing when the application ends, while everything
    // it uses is still there: as a child of the application it went last, with its network
    // thread still running, and a thread-local would outlive the application altogether.
    thread_local QPointer<QNetworkAccessManager> nam;
    thread_local std::unique_ptr<QNetworkAccessManager> owned;
    if (!nam) {
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            static QPointer<QNetworkAccessManager> mainManager;
            mainManager = new QNetworkAccessManager;
            nam = mainManager;
            qAddPostRoutine([] { delete mainManager.data(); });
        } else {
            owned = std::make_unique<QNetworkAccessManager>();
            nam = owned.get();
        }
        nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return *nam;
}

// A body that reports how much of it the network stack has taken: the reply's own upload
// progress is not delivered for connections made after the request started.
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

// Resumes the awaiting coroutine on a later turn of this thread's loop.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        postTo(threadAnchor(), [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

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
        return m_file->open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    bool write(const QByteArray &bytes) { return m_file->write(bytes) == bytes.size(); }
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

// What one request shares with the callbacks that watch it: its idle timer, the answer's
// bytes so far and what ended it early, if anything did.
struct Exchange : std::enable_shared_from_this<Exchange> {
    explicit Exchange(Millis idleLimit) : idleLimit(idleLimit) {}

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
        std::weak_ptr<Exchange> weak = weak_from_this();
        QObject *home = threadAnchor();
        idle = Clock::shared().singleShot(delay, [weak, home] {
            postTo(home, [weak] {
                auto self = weak.lock();
                if (!self || !self->open)
                    return;
                const qint64 quiet = self->lastActivity.msecsTo(Clock::shared().now());
                if (quiet < self->idleLimit.count())
                    return self->armIdle(Millis(self->idleLimit.count() - quiet));
                self->abort(self->timedOut);
            });
        });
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
        if (downloadProgress) {
            const QVariant total = reply->header(QNetworkRequest::ContentLengthHeader);
            downloadProgress(received, total.isValid() ? total.toLongLong() : -1);
        }
    }

    void abort(bool &why)
    {
        if (!open || !reply || !reply->isRunning())
            return;
        why = true;
        reply->abort();
    }

    // From here on no callback acts: the request's frame is about to go.
    void close()
    {
        open = false;
        idle.reset();
        reply = nullptr;
        sink = nullptr;
        uploadProgress = nullptr;
        downloadProgress = nullptr;
    }

    Millis idleLimit;
    bool open = true;
    bool timedOut = false;
    bool cancelled = false;
    bool sinkFailed = false;
    QPointer<QNetworkReply> reply;
    DownloadFile *sink = nullptr;
    QByteArray body;
    qint64 received = 0;
    std::unique_ptr<TimerHandle> idle;
    QDateTime lastActivity;
    std::function<void(qint64, qint64)> uploadProgress;
    std::function<void(qint64, qint64)> downloadProgress;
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

    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : request.headers)
        req.setRawHeader(name, value);

    auto state = std::make_shared<Exchange>(request.timeout);
    state->uploadProgress = std::move(request.uploadProgress);
    state->downloadProgress = std::move(request.downloadProgress);

    // Every body goes through the counter: the bytes it hands on are what keeps an upload
    // from counting as idle.
    std::unique_ptr<QIODevice> inner;
    if (request.bodyFile) {
        auto file = std::make_unique<QFile>(*request.bodyFile);
        if (!file->open(QIODevice::ReadOnly))
            throw TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                                 QStringLiteral("cannot read the file to send"));
        inner = std::move(file);
    } else if (!request.body.isEmpty()) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(request.body);
        buffer->open(QIODevice::ReadOnly);
        inner = std::move(buffer);
    }
    CountingBody *body = nullptr;
    if (inner) {
        body = new CountingBody(std::move(inner), [state](qint64 taken, qint64 total) {
            state->touch();
            if (state->uploadProgress)
                state->uploadProgress(taken, total);
        });
        req.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    }
    DownloadFile sink;
    if (request.downloadTo && !sink.open(*request.downloadTo)) {
        delete body;
        throw TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                             QStringLiteral("cannot write the downloaded file"));
    }

    QNetworkAccessManager &nam = threadManager();
    QNetworkReply *raw = body ? nam.sendCustomRequest(req, request.method, body)
                              : nam.sendCustomRequest(req, request.method, QByteArray());
    std::unique_ptr<QNetworkReply> reply(raw);
    if (body)
        body->setParent(raw); // the reply may read it until the reply is gone
    state->reply = raw;
    state->sink = request.downloadTo ? &sink : nullptr;

    // Connections end with this object, before anything they touch is gone.
    QObject watcher;
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &watcher, [state] { state->touch(); });
    QObject::connect(raw, &QNetworkReply::encrypted, &watcher, [state] { state->touch(); });
    QObject::connect(raw, &QNetworkReply::requestSent, &watcher, [state] { state->touch(); });
    QObject::connect(raw, &QNetworkReply::readyRead, &watcher, [state] {
        state->touch();
        state->take();
    });

    state->touch();
    CancellationRegistration registration;
    if (request.abortOnCancel) {
        QObject *home = threadAnchor();
        std::weak_ptr<Exchange> weak = state;
        registration = request.cancel.onCancel([home, weak] {
            postTo(home, [weak] {
                if (auto s = weak.lock())
                    s->abort(s->cancelled);
            });
        });
    }

    if (raw->isRunning()) {
        co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(-1));
        // The wait ends inside the reply's finished signal, where the reply must not be
        // deleted yet.
        co_await NextTurn();
    }
    registration.reset();
    if (!state->cancelled && !state->timedOut)
        state->take();
    state->close();

    if (state->cancelled)
        throw CancelledError();
    if (state->timedOut)
        throw TransportError(TransportError::Kind::timedOut, QNetworkReply::TimeoutError,
                             QStringLiteral("The request timed out."));
    if (state->sinkFailed)
        throw TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                             QStringLiteral("cannot write the downloaded file"));

    // A status says nothing about the rest of the answer: one that broke off on the way, or
    // ended short of its declared length, is no answer at all.
    const QVariant statusAttribute = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    const QNetworkReply::NetworkError error = raw->error();
    if (error != QNetworkReply::NoError && !(statusAttribute.isValid() && isStatusError(error, status)))
        throw TransportError(TransportError::Kind::network, error, transportMessage(error));
    // Qt checks the length itself on HTTP/1 connections; this covers the paths where it may not.
    // A compressed answer declares the length of what was sent, not of what was unpacked.
    const QVariant declared = raw->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray coding = raw->rawHeader("Content-Encoding").trimmed().toLower();
    const bool hasBody = request.method != "HEAD" && status >= 200 && status != 204 && status != 304
        && (coding.isEmpty() || coding == "identity") && !raw->hasRawHeader("Transfer-Encoding");
    const qint64 received = state->received;
    if (hasBody && declared.isValid() && declared.toLongLong() != received) {
        const auto code = received < declared.toLongLong() ? QNetworkReply::RemoteHostClosedError
                                                           : QNetworkReply::ProtocolFailure;
        throw TransportError(TransportError::Kind::network, code, transportMessage(code));
    }

    HttpResponse response;
    response.status = status;
    for (const auto &[name, value] : raw->rawHeaderPairs())
        response.headers.insert(name.toLower(), value);
    if (request.downloadTo) {
        if (!sink.commit())
            throw TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                                 QStringLiteral("cannot write the downloaded file"));
    } else {
        response.body = std::move(state->body);
    }
    co_return response;
}

} // namespace vt
