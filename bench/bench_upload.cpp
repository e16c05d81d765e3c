// A 1 GiB multipart upload to a storage server of this program on loopback, against `curl -T`
// of the same file to the same server.
#include "BenchSupport.h"
#include "SharedConfig.h"
#include "Sha256.h"
#include "SyncAPI.h"
#include "Upload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cstdio>

using namespace vt;
using namespace vt::bench;

namespace {

constexpr qint64 partSize = 16777216;

// Answers the upload actions of the file-sync function and takes PUT bodies, counting and
// dropping them. Lives on its own thread.
class StorageServer : public QObject {
public:
    std::atomic<qint64> bytesTaken{0};
    std::atomic<int> puts{0};
    qint64 fileSize = 0;
    quint16 port = 0;

    void start()
    {
        m_server = new QTcpServer(this);
        m_server->listen(QHostAddress::LocalHost, 0);
        port = m_server->serverPort();
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server->nextPendingConnection()) {
                s->setParent(this);
                auto state = std::make_shared<Conn>();
                connect(s, &QTcpSocket::readyRead, this, [this, s, state] { onRead(s, *state); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }

private:
    struct Conn {
        QByteArray head;
        QByteArray method, path;
        qint64 remaining = -1; // body bytes still to come; -1 while reading the head
        QByteArray body;       // kept only for function calls
    };

    void onRead(QTcpSocket *s, Conn &c)
    {
        for (;;) {
            if (c.remaining < 0) {
                c.head += s->read(65536 - c.head.size());
                const int end = c.head.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (s->bytesAvailable() == 0)
                        return;
                    continue;
                }
                const QByteArray rest = c.head.mid(end + 4);
                const QList<QByteArray> lines = c.head.left(end).split('\n');
                const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
                c.method = start.value(0);
                c.path = start.value(1);
                c.remaining = 0;
                bool expect = false;
                for (const QByteArray &l : lines) {
                    const QByteArray lower = l.trimmed().toLower();
                    if (lower.startsWith("content-length:"))
                        c.remaining = lower.mid(15).trimmed().toLongLong();
                    if (lower.startsWith("expect:") && lower.contains("100-continue"))
                        expect = true;
                }
                c.head.clear();
                c.body.clear();
                if (expect)
                    s->write("HTTP/1.1 100 Continue\r\n\r\n");
                take(c, rest);
            } else {
                const QByteArray chunk = s->read(std::min<qint64>(c.remaining, 1 << 20));
                if (chunk.isEmpty())
                    return;
                take(c, chunk);
            }
            if (c.remaining == 0) {
                answer(s, c);
                c.remaining = -1;
            }
        }
    }

    void take(Conn &c, const QByteArray &data)
    {
        const qint64 n = std::min<qint64>(data.size(), c.remaining);
        c.remaining -= n;
        if (c.method == "PUT")
            bytesTaken += n;
        else
            c.body += data.left(n);
    }

    void answer(QTcpSocket *s, const Conn &c)
    {
        QByteArray body;
        QByteArray extra;
        if (c.method == "PUT") {
            ++puts;
            extra = "ETag: \"" + QByteArray::number(puts.load()) + "\"\r\n";
        } else {
            const QJsonObject request = QJsonDocument::fromJson(c.body).object();
            const QString action = request.value(QLatin1String("action")).toString();
            const QString base = QStringLiteral("http://127.0.0.1:%1/storage/").arg(port);
            QJsonObject reply;
            if (action == QLatin1String("start_upload")) {
                reply = {{"upload_id", "bench"}, {"mode", "multipart"}, {"part_size_bytes", partSize},
                         {"part_count", int((fileSize + partSize - 1) / partSize)}};
            } else if (action == QLatin1String("sign_parts")) {
                QJsonArray parts;
                for (const QJsonValue n : request.value(QLatin1String("part_numbers")).toArray())
                    parts.append(QJsonObject{{"part_number", n.toInt()}, {"url", base + QString::number(n.toInt())}});
                reply = {{"parts", parts}};
            } else if (action == QLatin1String("finish_upload")) {
                reply = {{"item", QJsonObject{{"id", "i"}, {"kind", "file"}, {"name", "b"}, {"version", 1},
                                              {"size_bytes", fileSize}, {"tier", "hot"}, {"status", "live"}}}};
            }
            body = QJsonDocument(reply).toJson(QJsonDocument::Compact);
            extra = "Content-Type: application/json\r\n";
        }
        s->write("HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    QTcpServer *m_server = nullptr;
};

QCoro::Task<StoredSession> benchSession()
{
    StoredSession s;
    s.accessToken = QStringLiteral("bench");
    s.refreshToken = QStringLiteral("bench");
    s.userId = QStringLiteral("bench");
    co_return s;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 size = qEnvironmentVariableIntValue("VT_BENCH_MIB") > 0 ? qint64(qEnvironmentVariableIntValue("VT_BENCH_MIB")) << 20
                                                                         : qint64(1) << 30;
    QTemporaryDir dir;
    qputenv("VANTREL_CONTAINER_ROOT", QFile::encodeName(dir.filePath(QStringLiteral("containers"))));
    qputenv("VANTREL_APP_GROUP", "BENCH.group.com.vantrel.tavisk.files");
    const QString path = dir.filePath(QStringLiteral("bench.bin"));
    if (!makeFile(path, size))
        return 1;

    QThread serverThread;
    StorageServer server;
    server.fileSize = size;
    server.moveToThread(&serverThread);
    serverThread.start();
    QMetaObject::invokeMethod(&server, [&server] { server.start(); }, Qt::BlockingQueuedConnection);
    const QString origin = QStringLiteral("http://127.0.0.1:%1/").arg(server.port);
    qputenv("VANTREL_API_BASE_URL", origin.toUtf8());
    timeCommand(QStringLiteral("cat"), {path, QStringLiteral("/dev/null")});
    const double mib = double(size) / (1 << 20);

    QElapsedTimer h;
    h.start();
    await(sha256Hex(QUrl::fromLocalFile(path)));
    const double hashSeconds = h.nsecsElapsed() / 1e9;

    SyncAPI api(QStringLiteral("org-bench"), QStringLiteral("bench"));
    api.sessionProvider = [] { return benchSession(); };
    resetPeakResident();
    const qint64 rssBefore = peakResidentKiB();
    QElapsedTimer t;
    t.start();
    try {
        await(upload(api, QUrl::fromLocalFile(path), std::nullopt, QStringLiteral("bench.bin"), std::nullopt, 0));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "upload failed: %s\n", e.what());
        return 1;
    }
    const double ours = t.nsecsElapsed() / 1e9;
    const qint64 rssPeak = peakResidentKiB();
    const qint64 ourBytes = server.bytesTaken.exchange(0);
    const int parts = server.puts.exchange(0);

    const double curl = timeCommand(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                             QStringLiteral("-T"), path, origin + QStringLiteral("storage/whole")});
    const qint64 curlBytes = server.bytesTaken.load();
    serverThread.quit();
    serverThread.wait();
    if (curl < 0)
        return 1;

    std::printf("upload of %.0f MiB to a loopback storage server\n", mib);
    std::printf("  upload() multipart (%d parts of 16 MiB, 4 in flight, hash included): %.3f s  %.0f MiB/s\n", parts, ours,
                mib / ours);
    std::printf("  curl -T (one PUT):                                              %.3f s  %.0f MiB/s\n", curl, mib / curl);
    std::printf("  ratio (ours / curl time): %.2f\n", ours / curl);
    std::printf("  without the hash (%.3f s measured alone): %.3f s, ratio %.2f\n", hashSeconds, ours - hashSeconds,
                (ours - hashSeconds) / curl);
    std::printf("  bytes taken: ours %lld, curl %lld (file %lld)\n", (long long)ourBytes, (long long)curlBytes, (long long)size);
    if (rssBefore >= 0 && rssPeak >= 0)
        std::printf("  peak resident during upload(): %lld MiB (before: %lld MiB)\n", (long long)(rssPeak >> 10),
                    (long long)(rssBefore >> 10));
    return ourBytes == size && curlBytes == size ? 0 : 1;
}
