#include "HttpClient.h"

#include "ThreadAnchor.h"

#include <QCoroNetworkReply>
#include <QBuffer>
#include <QCoreApplication>
#include <QThread>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <memory>

namespace vt {

TransportError::TransportError(Kind kind, QNetworkReply::NetworkError code, QString message)
    : m_kind(kind), m_code(code), m_message(std::move(message)), m_what(m_message.toUtf8())
{
}

namespace {

QNetworkAccessManager &threadManager()
{
    // The main thread's manager is a child of the application, so it goes before the
    // application does; a thread-local would outlive it and crash at exit.
    thread_local QPointer<QNetworkAccessManager> nam;
    thread_local std::unique_ptr<QNetworkAccessManager> owned;
    if (!nam) {
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            nam = new QNetworkAccessManager(app);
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

    std::unique_ptr<QIODevice> body;
    if (request.bodyFile) {
        auto file = std::make_unique<QFile>(*request.bodyFile);
        if (!file->open(QIODevice::ReadOnly))
            throw TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                                 QStringLiteral("cannot read the file to send"));
        body = std::move(file);
    } else if (request.uploadProgress) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(request.body);
        buffer->open(QIODevice::ReadOnly);
        body = std::move(buffer);
    }
    if (body) {
        body = std::make_unique<CountingBody>(std::move(body), request.uploadProgress);
        req.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    }
    std::unique_ptr<QFile> sink;
    if (request.downloadTo) {
        sink = std::make_unique<QFile>(*request.downloadTo);
        if (!sink->open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                                 QStringLiteral("cannot write the downloaded file"));
    }

    QNetworkAccessManager &nam = threadManager();
    QNetworkReply *raw = body ? nam.sendCustomRequest(req, request.method, body.get())
                              : nam.sendCustomRequest(req, request.method, request.body);
    std::unique_ptr<QNetworkReply> reply(raw);

    struct Flags {
        bool timedOut = false;
        bool cancelled = false;
        bool sinkFailed = false;
    };
    auto flags = std::make_shared<Flags>();
    QPointer<QNetworkReply> weak(raw);

    if (request.downloadProgress)
        QObject::connect(raw, &QNetworkReply::downloadProgress, raw, request.downloadProgress);
    if (sink) {
        QFile *file = sink.get();
        QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, file, flags] {
            const QByteArray chunk = raw->readAll();
            if (file->write(chunk) != chunk.size() && !flags->sinkFailed) {
                flags->sinkFailed = true;
                raw->abort();
            }
        });
    }

    auto timer = Clock::shared().singleShot(request.timeout, [weak, flags] {
        if (weak && weak->isRunning()) {
            flags->timedOut = true;
            weak->abort();
        }
    });
    CancellationRegistration registration;
    if (request.abortOnCancel) {
        QObject *home = threadAnchor();
        registration = request.cancel.onCancel([home, weak, flags] {
            postTo(home, [weak, flags] {
                if (weak && weak->isRunning()) {
                    flags->cancelled = true;
                    weak->abort();
                }
            });
        });
    }

    if (raw->isRunning())
        co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(-1));
    timer.reset();
    registration.reset();

    if (flags->cancelled)
        throw CancelledError();
    if (flags->timedOut)
        throw TransportError(TransportError::Kind::timedOut, QNetworkReply::TimeoutError,
                             QStringLiteral("The request timed out."));
    if (flags->sinkFailed)
        throw TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                             QStringLiteral("cannot write the downloaded file"));

    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (raw->error() != QNetworkReply::NoError)
            throw TransportError(TransportError::Kind::network, raw->error(), transportMessage(raw->error()));
    }
    HttpResponse response;
    response.status = status.isValid() ? status.toInt() : 0;
    for (const auto &[name, value] : raw->rawHeaderPairs())
        response.headers.insert(name.toLower(), value);
    if (sink) {
        const QByteArray rest = raw->readAll();
        if (sink->write(rest) != rest.size() || !sink->flush())
            throw TransportError(TransportError::Kind::fileError, QNetworkReply::UnknownContentError,
                                 QStringLiteral("cannot write the downloaded file"));
        sink->close();
    } else {
        response.body = raw->readAll();
    }
    co_return response;
}

} // namespace vt
