#include "FakeClock.h"
#include "HttpClient.h"
#include "StubServer.h"
#include "TestMain.h"

#include <QFile>
#include <QTemporaryDir>

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

QUrl at(const StubServer &s, const QString &path) { return s.url().resolved(QUrl(path)); }

} // namespace

class TestHttpClient : public QObject {
    Q_OBJECT
private slots:
    void sendsWhatItIsGivenAndReadsTheAnswer()
    {
        StubServer stub;
        stub.enqueue(StubResponse::json(201, QJsonObject{{"ok", true}}).withHeader("ETag", "\"abc\""));
        HttpRequest r;
        r.method = "POST";
        r.url = at(stub, "/auth/v1/token?grant_type=password");
        r.header("Content-Type", "application/json").header("apikey", "k");
        r.body = R"({"a":"b"})";
        const HttpResponse resp = await(sendHttp(r));
        QCOMPARE(resp.status, 201);
        QCOMPARE(resp.header("etag"), QByteArray("\"abc\""));
        QCOMPARE(resp.body, QByteArray(R"({"ok":true})"));
        QCOMPARE(stub.requestCount(), 1);
        const RecordedRequest &got = stub.requests().first();
        QCOMPARE(got.method, QByteArray("POST"));
        QCOMPARE(got.path, QStringLiteral("/auth/v1/token"));
        QCOMPARE(got.query.queryItemValue("grant_type"), QStringLiteral("password"));
        QCOMPARE(got.header("apikey"), QByteArray("k"));
        QCOMPARE(got.body, QByteArray(R"({"a":"b"})"));
    }

    void errorStatusesAreAnswersNotFailures()
    {
        StubServer stub;
        stub.enqueue(StubResponse::text(503, "busy"));
        HttpRequest r;
        r.url = at(stub, "/x");
        const HttpResponse resp = await(sendHttp(r));
        QCOMPARE(resp.status, 503);
        QCOMPARE(resp.body, QByteArray("busy"));
    }

    void droppedConnectionIsATransportError()
    {
        StubServer stub;
        // The network stack resends once on a dropped connection.
        stub.enqueue(StubResponse::dropped());
        stub.enqueue(StubResponse::dropped());
        HttpRequest r;
        r.url = at(stub, "/x");
        bool threw = false;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await sendHttp(r);
            } catch (const TransportError &e) {
                // The text never carries the address (signed URLs are secrets).
                threw = e.kind() == TransportError::Kind::network && !e.message().contains(QStringLiteral("127.0.0.1"))
                    && !e.message().contains(QStringLiteral("/x"));
            }
        };
        auto task = run();
        QTRY_VERIFY_WITH_TIMEOUT(threw, 5000);
    }

    void timesOutOnTheClock()
    {
        FakeClock clock;
        clock.install();
        StubServer stub;
        stub.enqueue(StubResponse::text(200, "late").after(60000));
        HttpRequest r;
        r.url = at(stub, "/slow");
        std::optional<TransportError::Kind> kind;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await sendHttp(r);
            } catch (const TransportError &e) {
                kind = e.kind();
            }
        };
        auto task = run();
        QVERIFY(stub.waitForRequests(1));
        clock.advance(59s);
        QVERIFY(!kind);
        clock.advance(1s);
        QTRY_VERIFY(kind.has_value());
        QCOMPARE(*kind, TransportError::Kind::timedOut);
    }

    void cancellationAbortsOnlyWhenAsked()
    {
        StubServer stub;
        stub.enqueue(StubResponse::text(200, "late").after(300));
        stub.enqueue(StubResponse::text(200, "kept").after(300));
        CancellationSource source;
        HttpRequest aborting;
        aborting.url = at(stub, "/a");
        aborting.abortOnCancel = true;
        aborting.cancel = source.token();
        bool cancelled = false;
        auto first = [&]() -> QCoro::Task<void> {
            try {
                co_await sendHttp(aborting);
            } catch (const CancelledError &) {
                cancelled = true;
            }
        };
        auto t1 = first();
        HttpRequest running = aborting;
        running.url = at(stub, "/b");
        running.abortOnCancel = false;
        QByteArray kept;
        auto second = [&]() -> QCoro::Task<void> {
            const HttpResponse r = co_await sendHttp(running);
            kept = r.body;
        };
        auto t2 = second();
        QVERIFY(stub.waitForRequests(2));
        source.cancel();
        QTRY_VERIFY(cancelled);
        QTRY_COMPARE(kept, QByteArray("kept"));
    }

    void streamsFilesBothWays()
    {
        QTemporaryDir dir;
        const QString up = dir.filePath("up.bin"), down = dir.filePath("down.bin");
        QByteArray payload(3 * 1024 * 1024 + 7, 'x');
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 31);
        {
            QFile f(up);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(payload);
        }
        StubServer stub;
        stub.setHandler([](const RecordedRequest &req) -> std::optional<StubResponse> {
            return StubResponse::text(200, req.body); // echo
        });
        HttpRequest r;
        r.method = "PUT";
        r.url = at(stub, "/object");
        r.bodyFile = up;
        r.downloadTo = down;
        qint64 lastSent = 0;
        r.uploadProgress = [&](qint64 done, qint64) { lastSent = done; };
        qint64 lastReceived = 0;
        r.downloadProgress = [&](qint64 done, qint64) { lastReceived = done; };
        const HttpResponse resp = await(sendHttp(r));
        QCOMPARE(resp.status, 200);
        QVERIFY(resp.body.isEmpty());
        QCOMPARE(stub.requests().first().header("content-length"), QByteArray::number(payload.size()));
        QCOMPARE(lastReceived, qint64(payload.size()));
        QCOMPARE(lastSent, qint64(payload.size()));
        QFile f(down);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == payload);
    }
};

VT_TEST_MAIN(TestHttpClient)
#include "tst_httpclient.moc"
