// The part transfers of a 1 GiB multipart upload over TLS, by our client against curl sending
// the same parts one after another and four at a time. Each side runs as a process of its own,
// timed and measured (wall time, peak resident set) the same way, against a storage sink in a
// third process that takes every byte and drops it. Prints the medians against the goals, and
// the peak memory of downloads of 256 MiB and 1 GiB from that server to a file.
//
//   bench_upload [runs]          VT_BENCH_MIB sets the file size (default 1024)
#include "bench/BenchSupport.h"
#include "net/HttpClient.h"
#include "session/SessionStore.h"
#include "sync/Sha256.h"
#include "sync/StorageTransfer.h"
#include "sync/SyncAPI.h"
#include "sync/Upload.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace vt;
using namespace vt::bench;

namespace {

// Plays several programs in one binary: `main` looks at the first argument and becomes the sink,
// the uploading client or the downloader, and without those flags it drives the benchmark and
// starts itself again for the other roles. The driver prepares the file, its parts and a
// certificate, starts the sink, reads its port and hands the URLs to `compare`. That wraps each
// side in `measure` and asks the sink how many bytes came, so a run that lost data gives no
// figure. This part size must hold for the cut files, the client and the backend alike.
constexpr qint64 partSize = defaultPartSize;

// ---- the sink: its own process, one thread per few connections ----

std::atomic<qint64> sinkTaken{0};

// One keep-alive HTTP/1.1 connection: every request's body is read and dropped, every answer is
// 200 with an ETag and no body. GET /taken answers the bytes taken so far.
class SinkConnection : public QObject {
public:
    // Runs on the worker thread that will serve the socket, because a QSslSocket must be used from
    // the thread it lives in. The signals are connected before the handshake starts, so no data or
    // disconnect goes unnoticed, and the object deletes itself on disconnect.
    // `encryptedBytesWritten` drives `pumpBlob`, which is how a download goes on after its first
    // fill.
    SinkConnection(qintptr fd, const QSslCertificate &cert, const QSslKey &key, QObject *parent) : QObject(parent)
    {
        m_socket = new QSslSocket(this);
        m_socket->setSocketDescriptor(fd);
        m_socket->setLocalCertificate(cert);
        m_socket->setPrivateKey(key);
        connect(m_socket, &QSslSocket::readyRead, this, [this] { onRead(); });
        connect(m_socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
        connect(m_socket, &QSslSocket::sslErrors, m_socket, [] {});
        connect(m_socket, &QSslSocket::encryptedBytesWritten, this, [this] { pumpBlob(); });
        m_socket->startServerEncryption();
    }

private:
    // A small state machine on `m_remaining`: negative while a head is being gathered, positive
    // while that many body bytes are due, and zero when the request is whole and must be answered.
    // It loops because one readyRead can cover the end of one body and the next head.
    void onRead()
    {
        for (;;) {
            if (m_remaining < 0) {
                m_head += m_socket->read(65536);
                const qsizetype end = m_head.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (m_socket->bytesAvailable() == 0)
                        return;
                    continue;
                }
                const QList<QByteArray> lines = m_head.left(end).split('\n');
                m_get = lines.value(0).startsWith("GET ");
                const QByteArray target = lines.value(0).split(' ').value(1);
                m_blob = target.startsWith("/blob/") ? target.mid(6).toLongLong() : -1;
                m_remaining = 0;
                bool expect = false;
                for (const QByteArray &line : lines) {
                    const QByteArray lower = line.trimmed().toLower();
                    if (lower.startsWith("content-length:"))
                        m_remaining = lower.mid(15).trimmed().toLongLong();
                    expect = expect || (lower.startsWith("expect:") && lower.contains("100-continue"));
                }
                const QByteArray rest = m_head.mid(end + 4);
                m_head.clear();
                if (expect)
                    m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                // Bytes read past the blank line belong to the body first. With 1000 bytes left
                // over and a body of 600, 600 are counted as taken and 400 become the start of the
                // next head.
                const qint64 n = std::min<qint64>(rest.size(), m_remaining);
                m_remaining -= n;
                sinkTaken += n;
                m_head = rest.mid(n); // the start of a next request, if any came along
            } else if (m_remaining > 0) {
                // Reads at most what this body still needs, so the next request's head is not
                // swallowed. A result of zero means the socket is empty for now, and the next
                // readyRead resumes here with the state kept.
                const qint64 n = m_socket->read(m_buffer.data(), std::min<qint64>(m_remaining, m_buffer.size()));
                if (n <= 0)
                    return;
                m_remaining -= n;
                sinkTaken += n;
            }
            if (m_remaining == 0 && m_blob >= 0) {
                // A download: that many bytes, written as the socket drains.
                m_socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(m_blob) + "\r\n\r\n");
                m_toSend = m_blob;
                m_remaining = -1;
                pumpBlob();
                return;
            }
            if (m_remaining == 0) {
                // A GET that is not for a blob gets the running total of all connections. Asking
                // brings no body, so it does not change the count.
                const QByteArray body = m_get ? QByteArray::number(sinkTaken.load()) : QByteArray();
                m_socket->write("HTTP/1.1 200 OK\r\nETag: \"" + QByteArray::number(++m_answered) + "\"\r\nContent-Length: "
                                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                m_remaining = -1;
                // Data that already arrived may raise no new readyRead, so the loop goes on while
                // part of a head or unread bytes are left and stops only when both are gone.
                if (m_head.isEmpty() && m_socket->bytesAvailable() == 0)
                    return;
            }
        }
    }

    // Keeps about 4 MiB queued, counting both plain bytes waiting for encryption and encrypted
    // bytes waiting for the network. It is called once after the head and then whenever the socket
    // has sent something, so a blob of 1 GiB never sits in memory whole. The limit is tested
    // before a write, so the queue can pass it by one buffer of 256 KiB.
    void pumpBlob()
    {
        while (m_toSend > 0 && m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < (4 << 20)) {
            const qint64 n = std::min<qint64>(m_toSend, m_buffer.size());
            m_socket->write(m_buffer.constData(), n);
            m_toSend -= n;
        }
    }

    QSslSocket *m_socket;
    QByteArray m_head;
    qint64 m_blob = -1;
    qint64 m_toSend = 0;
    QByteArray m_buffer = QByteArray(1 << 18, Qt::Uninitialized);
    qint64 m_remaining = -1;
    bool m_get = false;
    int m_answered = 0;
};

class SinkServer : public QTcpServer {
public:
    // Each worker is a thread with an event loop and an anchor object living in it. The anchor is
    // moved before the thread starts, and its use is to receive calls there and to be the parent
    // of the connections made.
    SinkServer(QSslCertificate cert, QSslKey key) : m_cert(std::move(cert)), m_key(std::move(key))
    {
        for (int i = 0; i < 8; ++i) {
            auto thread = std::make_unique<QThread>();
            auto anchor = std::make_unique<QObject>();
            anchor->moveToThread(thread.get());
            thread->start();
            m_threads.push_back({std::move(thread), anchor.release()});
        }
    }

protected:
    void incomingConnection(qintptr fd) override
    {
        // Connections are dealt out in turn, so the ninth goes to the first thread again. The
        // anchor lives in another thread, so the lambda is queued and runs there, which creates
        // the socket in the thread that serves it and lets the anchor be its parent. Certificate
        // and key are copied in, as this call can return before the lambda runs.
        QObject *anchor = m_threads[m_next++ % m_threads.size()].anchor;
        const QSslCertificate cert = m_cert;
        const QSslKey key = m_key;
        QMetaObject::invokeMethod(anchor, [fd, cert, key, anchor] { new SinkConnection(fd, cert, key, anchor); });
    }

private:
    struct Worker {
        std::unique_ptr<QThread> thread;
        QObject *anchor;
    };
    QSslCertificate m_cert;
    QSslKey m_key;
    std::vector<Worker> m_threads;
    size_t m_next = 0;
};

// Port 0 lets the system choose a free port, and the printed line is how the parent learns it. The
// flush is needed because stdout is a pipe there and would otherwise keep the line buffered while
// the event loop runs, leaving the parent to time out.
int runSink(const QString &certPath, const QString &keyPath)
{
    const auto certs = QSslCertificate::fromPath(certPath);
    QFile keyFile(keyPath);
    if (certs.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
        return 1;
    SinkServer server(certs.first(), QSslKey(keyFile.readAll(), QSsl::Ec));
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    std::printf("%d\n", int(server.serverPort()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// ---- our client: its own process, the part transfers of one upload ----

QCoro::Task<StoredSession> benchSession()
{
    StoredSession s;
    s.accessToken = QStringLiteral("bench");
    s.refreshToken = QStringLiteral("bench");
    s.userId = QStringLiteral("bench");
    co_return s;
}

// Sends the parts of `path` to the URLs listed in `urlsPath` (one a line, part 1 first).
int runClient(const QString &urlsPath, const QString &path, const QString &caPath)
{
    installExtraCACertificate(caPath);
    QFile urls(urlsPath);
    if (!urls.open(QIODevice::ReadOnly))
        return 1;
    auto context = std::make_shared<PartContext>();
    QList<int> numbers;
    for (const QByteArray &line : urls.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        // Counts only the lines that hold a URL, so blank lines leave no gap in the numbers and
        // the first URL is part 1.
        numbers << int(numbers.size() + 1);
        context->urls.insert(numbers.last(), QUrl(QString::fromUtf8(line.trimmed())));
    }
    const int parts = int(numbers.size());
    context->filePath = path;
    context->partSize = partSize;
    context->uploadId = QStringLiteral("bench");
    SyncAPI api(QStringLiteral("org-bench"), QStringLiteral("bench"));
    api.sessionProvider = [] { return benchSession(); };
    // Each part works on its own copy of `api`, so its cancellation token does not overwrite that
    // of another part in flight. The context is shared between them and carries the URLs, the file
    // path and the part size.
    PartOperation operation = [api, context](int n, CancellationToken token) {
        SyncAPI partAPI = api;
        partAPI.cancellation = token;
        return uploadPart(partAPI, context, n);
    };
    try {
        const QMap<int, QString> etags = await(uploadParts(api, numbers, {}, operation));
        return etags.size() == parts ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "part transfers failed: %s\n", e.what());
        return 1;
    }
}

// Downloads `url` to `path` as a fetch of the file's contents does, to a file.
int runDownload(const QString &url, const QString &path, const QString &caPath)
{
    installExtraCACertificate(caPath);
    HttpRequest request;
    request.url = QUrl(url);
    request.downloadTo = path;
    try {
        const HttpResponse response = await(sendHttp(request));
        return response.status == 200 ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "download failed: %s\n", e.what());
        return 1;
    }
}

// ---- the benchmark ----

struct Figure {
    double seconds = -1;
    qint64 peakKiB = -1;
};

// Runs a command under /usr/bin/time: its wall time and peak resident set.
Figure measure(const QStringList &command, const QString &scratch)
{
    const QString report = scratch + QStringLiteral("/time.txt");
    QStringList args{QStringLiteral("-f"), QStringLiteral("%e %M"), QStringLiteral("-o"), report};
    args += command;
    if (timeCommand(QStringLiteral("/usr/bin/time"), args) < 0)
        return {};
    QFile f(report);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // GNU time puts an extra line before the figures when the command fails, so only the last line
    // is read. A report of "1.84 51200" gives 1.84 s and 51200 KiB, which is 50 MiB. Time comes in
    // hundredths of a second, so a run too short to register reads as 0 and counts as failed.
    const QList<QByteArray> fields = f.readAll().trimmed().split('\n').last().split(' ');
    return {fields.value(0).toDouble(), fields.value(1).toLongLong()};
}

qint64 taken(const QString &origin, const QString &ca)
{
    QByteArray out;
    if (timeCommand(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--cacert"), ca, origin + QStringLiteral("taken")}, &out) < 0)
        return -1;
    return out.trimmed().toLongLong();
}

struct Comparison {
    double ours = -1, sequential = -1, parallel = -1;
    qint64 oursPeakKiB = 0, sequentialPeakKiB = 0, parallelPeakKiB = 0;
    bool complete = true;
};

QStringList sinkURLs(const QString &origin, int parts)
{
    QStringList urls;
    for (int n = 1; n <= parts; ++n)
        urls << origin + QStringLiteral("storage/%1").arg(n);
    return urls;
}

// Our client, curl one part after another and curl four at a time, each as a process of its own
// sending every part of `path` to `urls`, in `runs` paired rounds; the part files are beside
// `path`. `taken` tells how many bytes the server has taken so far (negative: it cannot tell).
Comparison compare(const QString &self, int runs, const QString &path, qint64 size, const QStringList &urls,
                   const QString &ca, const QString &scratch, const std::function<qint64()> &taken)
{
    const QString urlsPath = scratch + QStringLiteral("/urls.txt");
    {
        QFile f(urlsPath);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(urls.join(QLatin1Char('\n')).toUtf8());
    }
    QStringList curlParts;
    for (int n = 1; n <= urls.size(); ++n)
        curlParts << QStringLiteral("-T") << path + QStringLiteral(".part-%1").arg(n) << urls[n - 1];
    // Without "Expect:", curl waits for an interim answer before every body.
    const QStringList curlBase{QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("-o"),
                               QStringLiteral("/dev/null"), QStringLiteral("--cacert"), ca, QStringLiteral("-H"), QStringLiteral("Expect:")};
    const QStringList curlSequential = curlBase + curlParts;
    const QStringList curlParallel = curlBase + QStringList{QStringLiteral("-Z"), QStringLiteral("--parallel-max"), QStringLiteral("4"),
                                                            QStringLiteral("--parallel-immediate")} + curlParts;
    const QStringList ours{self, QStringLiteral("--client"), urlsPath, path, ca};

    Comparison c;
    QList<double> oursS, seqS, parS;
    // A run counts only if it took time and the server's total grew by exactly the file size: 3
    // GiB before and 4 GiB after fits a file of 1 GiB. A negative `before` switches this check off
    // by taking `size` as what arrived. A failed run adds no sample and clears `complete`, but the
    // rounds go on. Times are collected for a median, while memory keeps the highest peak.
    const auto run = [&](const QStringList &command, QList<double> &seconds, qint64 &peak) {
        const qint64 before = taken();
        const Figure f = measure(command, scratch);
        const qint64 got = before < 0 ? size : taken() - before;
        if (f.seconds <= 0 || got != size) {
            std::fprintf(stderr, "%s: %lld of %lld bytes arrived\n", qPrintable(command.first()), (long long)got, (long long)size);
            c.complete = false;
            return;
        }
        seconds << f.seconds;
        peak = std::max(peak, f.peakKiB);
        if (qEnvironmentVariableIsSet("VT_BENCH_VERBOSE"))
            std::fprintf(stderr, "  %s: %.3f s\n", command.first() == self ? "ours" : qPrintable(command.join(QLatin1Char(' ')).left(40)), f.seconds);
    };
    // One untimed round first: the server's first writes and the caches' first reads count for
    // neither side.
    measure(curlSequential, scratch);
    for (int r = 0; r < runs; ++r) { // paired: each round times all three one after another
        run(ours, oursS, c.oursPeakKiB);
        run(curlSequential, seqS, c.sequentialPeakKiB);
        run(curlParallel, parS, c.parallelPeakKiB);
    }
    c.ours = median(oursS);
    c.sequential = median(seqS);
    c.parallel = median(parS);
    return c;
}

// Ratios divide curl's time by ours, so above 1 means we are faster: 3.0 s against 2.5 s prints
// 1.20x. Peaks come in KiB and are shifted to MiB. The memory goal grows with the part size: parts
// of 16 MiB would give 4 * 16 + 32 = 96 MiB.
void print(const char *server, const Comparison &c, double mib, int parts, int runs)
{
    std::printf("part transfers of a %.0f MiB upload (%d parts of %lld MiB) over TLS to %s, each side a process of its own, "
                "median of %d paired runs\n",
                mib, parts, (long long)(partSize >> 20), server, runs);
    std::printf("  ours, 4 in flight:       %7.3f s  %6.0f MiB/s  peak resident %4lld MiB\n", c.ours, mib / c.ours,
                (long long)(c.oursPeakKiB >> 10));
    std::printf("  curl, one after another: %7.3f s  %6.0f MiB/s  peak resident %4lld MiB\n", c.sequential, mib / c.sequential,
                (long long)(c.sequentialPeakKiB >> 10));
    std::printf("  curl, 4 in parallel:     %7.3f s  %6.0f MiB/s  peak resident %4lld MiB\n", c.parallel, mib / c.parallel,
                (long long)(c.parallelPeakKiB >> 10));
    std::printf("  ours vs curl one after another: %.2fx (goal >= 1.2x)\n", c.sequential / c.ours);
    std::printf("  ours vs curl 4 in parallel:     %.2fx (goal >= 1.0x)\n", c.parallel / c.ours);
    std::printf("  our peak resident: %lld MiB (goal <= %lld MiB: 4 parts in flight + 32 MiB)\n", (long long)(c.oursPeakKiB >> 10),
                (long long)(4 * (partSize >> 20) + 32));
}


#ifdef VT_DEVBACKEND
QCoro::Task<StoredSession> given(StoredSession session) { co_return session; }

// The same comparison against the development backend in a process of its own: a multipart
// upload is started there, its parts signed, and every side sends the parts to those URLs.
std::optional<Comparison> againstBackend(const QString &self, int runs, const QString &path, qint64 size, int parts,
                                         const QString &scratch)
{
    const QString password = QString::number(QDateTime::currentMSecsSinceEpoch(), 36) + QStringLiteral("-bench");
    const QString urlFile = scratch + QStringLiteral("/backend.json");
    QProcess backend;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VANTREL_DEVBACKEND_PASSWORD"), password);
    backend.setProcessEnvironment(env);
    backend.setStandardOutputFile(scratch + QStringLiteral("/backend.log"));
    backend.setStandardErrorFile(scratch + QStringLiteral("/backend.log"));
    backend.start(QStringLiteral(VT_DEVBACKEND), {QStringLiteral("--data-dir"), scratch + QStringLiteral("/backend"), QStringLiteral("--port"),
                                                  QStringLiteral("0"), QStringLiteral("--web-port"), QStringLiteral("0"),
                                                  QStringLiteral("--url-file"), urlFile, QStringLiteral("--enable-control")});
    // Waits up to 30 seconds (300 times 100 ms) for the backend to write its addresses. Port 0
    // leaves the choice of ports to it, so they are learnt from this file. If it does not appear,
    // opening it fails and there is no comparison.
    for (int i = 0; i < 300 && !QFile::exists(urlFile); ++i)
        QThread::msleep(100);
    QFile f(urlFile);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject info = QJsonDocument::fromJson(f.readAll()).object();
    const QString api = info.value(QLatin1String("api_base_url")).toString();
    const QString ca = info.value(QLatin1String("ca_certificate")).toString();
    // Replaces the sink's address that `main` put here, so this must run after the sink
    // comparison. The client processes started by `compare` inherit these values.
    qputenv("VANTREL_API_BASE_URL", api.toUtf8());
    qputenv("VANTREL_PUBLISHABLE_KEY", info.value(QLatin1String("publishable_key")).toString().toUtf8());
    qputenv("VANTREL_SERVICE_DOMAIN", info.value(QLatin1String("service_domain")).toString().toUtf8());
    qputenv("VANTREL_CA_CERT", ca.toUtf8());
    installExtraCACertificate(ca);
    const auto control = [&](const QString &op, QJsonObject params) {
        params.insert(QStringLiteral("op"), op);
        HttpRequest r;
        r.method = "POST";
        // QUrl::resolved puts `_control` in place of whatever follows the last slash of the base
        // URL, so a base ending in a slash keeps its whole path.
        r.url = QUrl(api).resolved(QUrl(QStringLiteral("_control")));
        r.header("content-type", "application/json").header("x-control-key", info.value(QLatin1String("control_key")).toString().toUtf8());
        r.body = QJsonDocument(params).toJson(QJsonDocument::Compact);
        return QJsonDocument::fromJson(await(sendHttp(r)).body).object();
    };
    // Declared outside the try, so a comparison already made survives an exception from the abort
    // that follows it. The backend is killed on either path.
    std::optional<Comparison> result;
    try {
        // Has to come before the upload starts: the parts the backend expects must match the files
        // that `main` cut with `partSize`.
        control(QStringLiteral("set_config"), {{QStringLiteral("part_size"), double(partSize)}});
        QString org;
        for (const QJsonValue &o : control(QStringLiteral("state"), {}).value(QLatin1String("organizations")).toArray())
            if (o.toObject().value(QLatin1String("name")).toString() == QLatin1String("Northwind Studio"))
                org = o.toObject().value(QLatin1String("id")).toString();
        const StoredSession session = await(SessionStore::shared().signIn(QStringLiteral("demo@vantrel.test"), password));
        SyncAPI sync(org, QStringLiteral("Bench"));
        sync.sessionProvider = [session] { return given(session); };
        const QString sha = await(sha256Hex(QUrl::fromLocalFile(path)));
        const QJsonObject started = await(sync.call(QStringLiteral("start_upload"),
                                                    {{QStringLiteral("parent_id"), QJsonValue(QJsonValue::Null)},
                                                     {QStringLiteral("name"), QStringLiteral("bench.bin")},
                                                     {QStringLiteral("size_bytes"), double(size)},
                                                     {QStringLiteral("content_sha256"), sha},
                                                     {QStringLiteral("device_name"), QStringLiteral("Bench")}},
                                                    SyncAPI::syncFunctionURL()));
        const QString uploadId = started.value(QLatin1String("upload_id")).toString();
        QList<int> numbers;
        for (int n = 1; n <= parts; ++n)
            numbers << n;
        const QMap<int, QUrl> signedURLs = await(signPartBatches(sync, uploadId, numbers));
        QStringList urls;
        for (int n = 1; n <= parts; ++n)
            urls << signedURLs.value(n).toString();
        // The -1 turns off the byte check in `compare`, since only the sink is asked for a count.
        // The same signed URLs serve every round, so each part is sent once untimed and then three
        // times per round.
        if (started.value(QLatin1String("mode")).toString() == QLatin1String("multipart") && signedURLs.size() == parts)
            result = compare(self, runs, path, size, urls, ca, scratch, [] { return qint64(-1); });
        else
            std::fprintf(stderr, "the development backend did not start a multipart upload of %d parts\n", parts);
        await(sync.call(QStringLiteral("abort_upload"), {{QStringLiteral("upload_id"), uploadId}}, SyncAPI::syncFunctionURL()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "the development backend failed: %s\n", e.what());
    }
    backend.kill();
    backend.waitForFinished();
    return result;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Roles are checked before anything else, so a child process does its one job and does not
    // build files or start a sink of its own.
    if (args.value(1) == QLatin1String("--sink"))
        return runSink(args.value(2), args.value(3));
    if (args.value(1) == QLatin1String("--client"))
        return runClient(args.value(2), args.value(3), args.value(4));
    if (args.value(1) == QLatin1String("--download"))
        return runDownload(args.value(2), args.value(3), args.value(4));

    const int runs = std::max(1, args.value(1).toInt() > 0 ? args.value(1).toInt() : 3);
    // Widened to 64 bits before the shift, since 2048 MiB would already overflow an int.
    const qint64 size = qEnvironmentVariableIntValue("VT_BENCH_MIB") > 0 ? qint64(qEnvironmentVariableIntValue("VT_BENCH_MIB")) << 20
                                                                         : qint64(1) << 30;
    QTemporaryDir dir;
    const QString scratch = dir.path();
    qputenv("VANTREL_CONTAINER_ROOT", QFile::encodeName(dir.filePath(QStringLiteral("containers"))));
    qputenv("VANTREL_APP_GROUP", "BENCH.group.com.vantrel.tavisk.files");
    const QString path = dir.filePath(QStringLiteral("bench.bin"));
    if (!makeFile(path, size))
        return 1;
    // curl is given the same parts as files of their own.
    const int parts = int((size + partSize - 1) / partSize);
    {
        QFile whole(path);
        whole.open(QIODevice::ReadOnly);
        // One handle is read straight through, so part n starts at (n - 1) * partSize and the last
        // one holds what is left. A file of 40 MiB in parts of 16 MiB would give 16, 16 and 8.
        for (int n = 1; n <= parts; ++n) {
            QFile part(path + QStringLiteral(".part-%1").arg(n));
            if (!part.open(QIODevice::WriteOnly) || part.write(whole.read(partSize)) <= 0)
                return 1;
        }
    }
    const QString cert = dir.filePath(QStringLiteral("cert.pem")), key = dir.filePath(QStringLiteral("key.pem"));
    if (timeCommand(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                                                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                                                QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("1"),
                                                QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                                QStringLiteral("subjectAltName=IP:127.0.0.1")}) < 0)
        return 1;

    QProcess sink;
    sink.start(app.applicationFilePath(), {QStringLiteral("--sink"), cert, key});
    // Waits at most 10 seconds for the sink's one line, its port. The sink listens before it
    // prints, so connections can follow at once.
    if (!sink.waitForReadyRead(10000))
        return 1;
    const QString origin = QStringLiteral("https://127.0.0.1:%1/").arg(QString::fromLatin1(sink.readLine().trimmed()));
    qputenv("VANTREL_API_BASE_URL", origin.toUtf8());
    timeCommand(QStringLiteral("cat"), {path, QStringLiteral("/dev/null")});

    const Comparison atSink = compare(app.applicationFilePath(), runs, path, size, sinkURLs(origin, parts), cert, scratch,
                                      [&] { return taken(origin, cert); });
    bool complete = atSink.complete;
    // Downloads: what the client holds must not grow with the file.
    QList<std::pair<qint64, Figure>> downloads;
    // Two sizes a factor of four apart make memory that grows with the file show up in the peaks.
    // The path carries the size in bytes, so 256 MiB becomes blob/268435456.
    for (const qint64 downMiB : {qint64(256), qint64(1024)}) {
        const QString target = dir.filePath(QStringLiteral("down.bin"));
        const Figure f = measure({app.applicationFilePath(), QStringLiteral("--download"),
                                  origin + QStringLiteral("blob/%1").arg(downMiB << 20), target, cert},
                                 scratch);
        // The shift binds tighter than the comparison, so the size on disk is checked against the
        // full byte count. A truncated file fails the benchmark even if the client reported
        // success.
        if (f.seconds <= 0 || QFileInfo(target).size() != downMiB << 20)
            complete = false;
        downloads.append({downMiB, f});
        QFile::remove(target);
    }
    sink.kill();
    sink.waitForFinished();
    // No figures are printed unless every sink run and both downloads passed, since a median with
    // runs missing would mislead.
    if (!complete)
        return 1;

#ifdef VT_DEVBACKEND
    const std::optional<Comparison> atBackend = againstBackend(app.applicationFilePath(), runs, path, size, parts, scratch);
#endif
    const double mib = double(size) / (1 << 20);
    print("a sink in another process", atSink, mib, parts, runs);
#ifdef VT_DEVBACKEND
    // These figures are optional: without them the sink's are still printed and the exit code
    // stays 0.
    if (atBackend)
        print("the development backend (which stores every part)", *atBackend, mib, parts, runs);
    else
        std::printf("the development backend: no figures (see the errors above)\n");
#endif
    for (const auto &[downMiB, f] : downloads)
        std::printf("download of %lld MiB to a file over TLS: %.3f s, %.0f MiB/s, peak resident %lld MiB "
                    "(goal: bounded by a fixed buffer, the same for 256 MiB and 1 GiB)\n",
                    (long long)downMiB, f.seconds, double(downMiB) / f.seconds, (long long)(f.peakKiB >> 10));
    return 0;
}
