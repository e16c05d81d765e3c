#include "tests/support/FakeClock.h"
#include "net/HttpClient.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <memory>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

// QTest::addColumn and QFETCH carry values through the meta-type system, which has to know these
// types for the data tables below.
Q_DECLARE_METATYPE(vt::test::StubResponse)
Q_DECLARE_METATYPE(QList<vt::test::StubResponse>)

namespace {

// Turns the event loop until the task has finished, so a test can read as sequential code. It does
// not suit a test that has to do something while the request is still running; those use sendInto.
template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

// A path with a leading slash replaces the path of the stub's URL and keeps its host and port. A
// "?" in it starts the query, as in "/auth/v1/token?grant_type=password".
QUrl at(const StubServer &s, const QString &path) { return s.url().resolved(QUrl(path)); }

// Shared with the request, which may outlive a test that failed early.
struct Outcome {
    // Set last, once response or error is in place, so a test that sees it true can read the other
    // fields.
    bool done = false;
    std::optional<HttpResponse> response;
    std::optional<TransportError> error;
    // The latest running total from uploadProgress, not the size of one step. Tests connect it
    // themselves; sendInto leaves it alone.
    qint64 sent = 0;
    // The same for downloadProgress.
    qint64 received = 0;
};

// Sends on the loop and records how it ended, for tests that move the clock meanwhile.
QCoro::Task<void> sendInto(HttpRequest request, std::shared_ptr<Outcome> out)
{
    // Only TransportError is recorded. Any other exception skips the line that sets done, so the
    // waiting test fails by running out of time.
    try {
        HttpResponse r = co_await sendHttp(std::move(request));
        out->response = std::move(r);
    } catch (const TransportError &e) {
        out->error = e;
    }
    out->done = true;
}

// The most the system lets one connection's buffer grow to ("tcp_rmem" or "tcp_wmem").
qint64 largestTcpBuffer(const char *name)
{
    QFile f(QStringLiteral("/proc/sys/net/ipv4/") + QLatin1String(name));
    const QList<QByteArray> fields = f.open(QIODevice::ReadOnly) ? f.readAll().simplified().split(' ') : QList<QByteArray>();
    bool ok = false;
    const qint64 bytes = fields.value(2).toLongLong(&ok);
    return ok && bytes > 0 ? bytes : 32 * 1024 * 1024;
}

// Reads the pipe a download writes to until the download ended, and what is left after.
bool drainUntilDone(int reader, const Outcome &out, QByteArray &got)
{
    const auto drain = [&] {
        char buffer[1 << 16];
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
            got.append(buffer, n);
        return out.done;
    };
    const bool ended = QTest::qWaitFor(drain, 60000);
    drain();
    return ended;
}

// Makes repeatable bytes that depend on their position: indexes 0, 1, 2 and 3 give 0, 16, 32 and
// 49. The sequence repeats every 2048 bytes, so a lost or doubled byte shifts everything after it
// and the comparison fails; a shift by a whole period still shows in the size.
QByteArray pattern(qsizetype size)
{
    // Leaving the buffer uninitialised is fine because the loop below writes every index.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131) >> 3);
    return bytes;
}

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
        // The query travels in the URL here, and the stub records it apart from the path, which is
        // why path and query are compared separately below.
        r.url = at(stub, "/auth/v1/token?grant_type=password");
        r.header("Content-Type", "application/json").header("apikey", "k");
        r.body = R"({"a":"b"})";
        const HttpResponse resp = await(sendHttp(r));
        QCOMPARE(resp.status, 201);
        // The answer carries "ETag" and is asked for as "etag": looking up a header ignores case.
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

    // The network stack turns these statuses into errors of its own; callers decide on them
    // by status, so each must still come back as an answer with its body.
    void errorStatusesAreAnswersNotFailures_data()
    {
        QTest::addColumn<int>("status");
        // Each row is named after its status, so a failure names the code. 599 is not an assigned
        // status and covers codes that have no meaning of their own.
        for (int status : {400, 401, 403, 404, 405, 409, 410, 416, 418, 422, 426, 429, 500, 501, 502, 503, 504, 599})
            QTest::addRow("%d", status) << status;
    }

    // Getting a response at all is half of the check: a status turned into an exception would
    // leave nothing to compare.
    void errorStatusesAreAnswersNotFailures()
    {
        QFETCH(int, status);
        StubServer stub;
        stub.enqueue(StubResponse::json(status, QJsonObject{{"error", "busy"}}));
        HttpRequest r;
        r.method = "POST";
        r.url = at(stub, "/x");
        r.body = "{}";
        const HttpResponse resp = await(sendHttp(r));
        QCOMPARE(resp.status, status);
        QCOMPARE(resp.body, QByteArray(R"({"error":"busy"})"));
    }

    void droppedConnectionIsATransportError()
    {
        StubServer stub;
        // The network stack resends once on a dropped connection.
        stub.enqueue(StubResponse::dropped());
        // This second drop is for the resend, so that both attempts fail and the error reaches the
        // caller.
        stub.enqueue(StubResponse::dropped());
        HttpRequest r;
        r.url = at(stub, "/x");
        // Becomes true only if the kind is right and the text holds neither host nor path. If one
        // of these is wrong, the test fails by time-out rather than at a comparison.
        bool threw = false;
        // The captures live in the lambda object and not in the coroutine, so `run` has to stay in
        // scope for as long as the task uses them.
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

    // A request with a body may have been acted on by a server that read it and closed: it
    // fails, and is never sent again behind the caller's back, on a new connection or a kept one.
    void requestWithABodyIsSentOnce_data()
    {
        QTest::addColumn<bool>("keptConnection");
        QTest::newRow("new connection") << false;
        QTest::newRow("kept connection") << true;
    }

    void requestWithABodyIsSentOnce()
    {
        QFETCH(bool, keptConnection);
        StubServer stub;
        HttpRequest r;
        r.method = "POST";
        r.url = at(stub, "/functions/v1/org-files-sync-v1");
        r.body = R"({"action":"create_folder"})";
        if (keptConnection) {
            stub.enqueue(StubResponse::json(200, QJsonObject{}));
            QCOMPARE(await(sendHttp(r)).status, 200);
        }
        stub.enqueue(StubResponse::dropped());
        stub.enqueue(StubResponse::dropped());
        stub.enqueue(StubResponse::json(200, QJsonObject{}));
        auto out = std::make_shared<Outcome>();
        auto task = sendInto(r, out);
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 10000);
        QVERIFY2(out->error.has_value(), "the request was sent again and answered");
        QCOMPARE(out->error->kind(), TransportError::Kind::network);
        QCOMPARE(stub.requestCount(), keptConnection ? 2 : 1);
    }

    // An answer that stops short is not an answer, whatever its status said: a cut-off listing
    // must not read as an empty folder, nor a cut-off download as the file.
    void answersMustArriveWhole_data()
    {
        // `toFile` chooses between downloadTo and the in-memory body. `expected` is compared only
        // in rows where `whole` is true.
        QTest::addColumn<StubResponse>("answer");
        QTest::addColumn<bool>("toFile");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QByteArray>("expected");

        // Cut after 12 bytes this leaves `{"items":[{"`, which arrives under a status of 200 all
        // the same.
        const QByteArray listing = R"({"items":[{"id":"a","name":"report.pdf"}],"next_cursor":null})";
        const QByteArray contents = pattern(200 * 1024);
        // `keep` counts body bytes: of the 204800 bytes of `contents`, a cut at 70 KiB lets 71680
        // through.
        const auto cut = [](int status, const QByteArray &body, qint64 keep) {
            return StubResponse::text(status, body).cutAfterBytes(keep);
        };
        QTest::newRow("listing cut off") << cut(200, listing, 12) << false << false << QByteArray();
        QTest::newRow("download cut off") << cut(200, contents, 70 * 1024) << true << false << QByteArray();
        QTest::newRow("download cut off, in memory") << cut(200, contents, 70 * 1024) << false << false << QByteArray();
        // A chunked answer declares no length, so the missing final chunk is the only sign that it
        // stopped short.
        QTest::newRow("chunked download cut off") << cut(200, contents, 70 * 1024).inChunks() << true << false << QByteArray();
        QTest::newRow("cut off before any body") << cut(200, contents, 0) << true << false << QByteArray();
        // A partial error answer is a failure too; its status alone is not handed to the caller.
        QTest::newRow("error answer cut off") << cut(503, contents, 100) << false << false << QByteArray();
        // All five bytes of "short" arrive and the connection closes in the normal way, but nine
        // were declared. Only comparing the count with Content-Length reveals the gap.
        QTest::newRow("declared length not met, connection close")
            << cut(200, "short", 5).withHeader("Content-Length", "9").withHeader("Connection", "close") << true << false
            << QByteArray();

        // Here the cut falls exactly at the end of the body, so closing the connection afterwards
        // must not count as an error.
        QTest::newRow("whole, then closed") << cut(200, contents, contents.size()).withHeader("Connection", "close") << true
                                            << true << contents;
        // Whole without a declared length. In the compressed row that follows, mid(4) removes the
        // length Qt puts in front of the zlib stream, since "deflate" in HTTP means the zlib
        // stream alone.
        QTest::newRow("whole, chunked") << StubResponse::text(200, contents).inChunks() << true << true << contents;
        // A compressed answer's length is that of the compressed bytes.
        QTest::newRow("whole, compressed") << StubResponse::text(200, qCompress(contents).mid(4)).withHeader("Content-Encoding", "deflate")
                                           << false << true << contents;
        QTest::newRow("whole, error status") << StubResponse::text(404, "gone") << false << true << QByteArray("gone");
        // An empty download must still create its file: the test opens it for reading and expects
        // zero bytes.
        QTest::newRow("empty") << StubResponse::text(200, QByteArray()) << true << true << QByteArray();
    }

    void answersMustArriveWhole()
    {
        QFETCH(StubResponse, answer);
        QFETCH(bool, toFile);
        QFETCH(bool, whole);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        // Nothing exists at this path beforehand, so a file found there later can only come from
        // the download.
        const QString path = dir.filePath("contents");
        StubServer stub;
        stub.enqueue(answer);
        HttpRequest r;
        r.url = at(stub, "/file");
        if (toFile)
            r.downloadTo = path;
        auto out = std::make_shared<Outcome>();
        auto task = sendInto(r, out);
        QTRY_VERIFY(out->done);
        // For a partial answer the error is the expected result, and the file must be gone as
        // well, however many bytes had been written by then.
        if (!whole) {
            QVERIFY2(out->error.has_value(), "a partial answer was taken as complete");
            QCOMPARE(out->error->kind(), TransportError::Kind::network);
            // Nothing a caller could take for the contents stays behind.
            QVERIFY(!QFile::exists(path));
            return;
        }
        // The message looks at error first because an empty optional must not be dereferenced.
        QVERIFY2(!out->error, out->error ? out->error->what() : "");
        QCOMPARE(out->response->status, answer.status);
        QByteArray got = out->response->body;
        // With downloadTo set, the contents are judged by what is in the file and not by the
        // response's body.
        if (toFile) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            got = f.readAll();
        }
        // Comparing sizes first makes a failure print two numbers; the contents then go through a
        // plain QVERIFY, which does not try to print 200 KiB.
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got == expected);
    }

    void timesOutOnTheClock_data()
    {
        QTest::addColumn<bool>("toFile");
        QTest::newRow("to memory") << false;
        QTest::newRow("to a file") << true;
    }

    void timesOutOnTheClock()
    {
        QFETCH(bool, toFile);
        FakeClock clock;
        clock.install();
        QTemporaryDir dir;
        StubServer stub;
        stub.enqueue(StubResponse::text(200, "late").after(60000));
        HttpRequest r;
        r.url = at(stub, "/slow");
        if (toFile)
            r.downloadTo = dir.filePath("contents");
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

    // The time-out is for silence, not for the whole transfer: one that runs longer than the
    // time-out but never falls silent that long succeeds; one that falls silent that long fails.
    void downloadTimesOutOnlyWhenIdle_data()
    {
        // The four rows combine both destinations with both endings, since memory and file
        // downloads must follow the same rule.
        QTest::addColumn<bool>("toFile");
        QTest::addColumn<bool>("stalls");
        QTest::newRow("trickles to memory") << false << false;
        QTest::newRow("trickles to a file") << true << false;
        QTest::newRow("stalls, memory") << false << true;
        QTest::newRow("stalls, file") << true << true;
    }

    void downloadTimesOutOnlyWhenIdle()
    {
        QFETCH(bool, toFile);
        QFETCH(bool, stalls);
        FakeClock clock;
        clock.install();
        QTemporaryDir dir;
        const QString path = dir.filePath("contents");
        // The loop below releases 4 × 4 KiB = 16 KiB of this, which leaves 48 KiB for the ending
        // that succeeds.
        const QByteArray contents = pattern(64 * 1024);
        StubServer stub;
        // As a stream, the body leaves the stub only as far as sendBody releases it.
        stub.enqueue(StubResponse::text(200, contents).asStream());
        HttpRequest r;
        r.url = at(stub, "/slow");
        if (toFile)
            r.downloadTo = path;
        auto out = std::make_shared<Outcome>();
        // The callback holds its own reference to the Outcome, so it stays valid even if the test
        // returns early.
        r.downloadProgress = [out](qint64 done, qint64) { out->received = done; };
        auto task = sendInto(r, out);
        QVERIFY(stub.waitForRequests(1));

        // 4 KiB every 25 s: 75 s in all, never 60 s without a byte.
        for (int step = 0; step < 4; ++step) {
            if (step > 0) {
                clock.advance(25s);
                QVERIFY2(!out->done, "timed out while bytes were still coming");
            }
            // Returns the total released so far, 4096 after the first step and 16384 after the
            // fourth, which is why it can be compared with the running total received.
            const qint64 sent = stub.sendBody(4 * 1024);
            // The bytes must have reached the client before the clock moves again; otherwise the
            // next 25 s would be added to the silence before them.
            QTRY_COMPARE(out->received, sent);
        }
        if (!stalls) {
            // Without an argument it releases all that is left of the body.
            stub.sendBody();
            QTRY_VERIFY(out->done);
            QVERIFY2(!out->error, out->error ? out->error->what() : "");
            QCOMPARE(out->response->status, 200);
            QByteArray got = out->response->body;
            if (toFile) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::ReadOnly));
                got = f.readAll();
            }
            QVERIFY(got == contents);
            return;
        }
        // The last bytes came at 75 s, so the silence is measured from there: 59 s is still
        // allowed and the 60th second ends the request.
        clock.advance(59s);
        QVERIFY(!out->done);
        clock.advance(1s);
        QTRY_VERIFY(out->done);
        QVERIFY(out->error.has_value());
        QCOMPARE(out->error->kind(), TransportError::Kind::timedOut);
        // The 16 KiB that did arrive must not stay behind as a file.
        QVERIFY(!QFile::exists(path));
    }

    // The sender may send the rest and close while the download waits for its file: what it
    // sent is still the answer, whole.
    void downloadWaitingForItsFileWhenTheSenderCloses()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("slow-disk");
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        const auto closeReader = qScopeGuard([reader] { ::close(reader); });
        // More than the pieces that wait for the file, less than that and the socket's buffer.
        const QByteArray contents = pattern(6 * 1024 * 1024 + 512 * 1024);
        StubServer stub;
        stub.enqueue(StubResponse::text(200, contents).cutAfterBytes(contents.size()).withHeader("Connection", "close"));
        HttpRequest r;
        r.url = at(stub, "/big");
        r.downloadTo = path;
        auto out = std::make_shared<Outcome>();
        auto task = sendInto(r, out);
        QVERIFY(stub.waitForRequests(1));
        // The pipe fills and the download waits on it; the sender is done meanwhile.
        int queued = 0;
        const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
        // (A pipe's last page may stay part-filled.)
        QTRY_VERIFY2((::ioctl(reader, FIONREAD, &queued), queued >= capacity - 4096), out->error ? out->error->what() : "");
        QTest::qWait(300);
        QVERIFY(!out->done);
        QByteArray got;
        QVERIFY(drainUntilDone(reader, *out, got));
        QVERIFY2(!out->error, out->error ? out->error->what() : "");
        QCOMPARE(got.size(), contents.size());
        QVERIFY(got == contents);
    }

    // A file that takes no more bytes ends the download as a file error, whether the first
    // piece or a later one fails, and leaves nothing at the path.
    void downloadToAFileThatFillsUp_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("one piece") << 64 * 1024;
        QTest::newRow("many pieces") << 16 * 1024 * 1024;
    }

    void downloadToAFileThatFillsUp()
    {
        QFETCH(int, size);
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full");
        QTemporaryDir dir;
        // Written through a link, so that removing what the download left removes the link.
        const QString path = dir.filePath("full");
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), path));
        StubServer stub;
        stub.enqueue(StubResponse::text(200, pattern(size)));
        HttpRequest r;
        r.url = at(stub, "/big");
        r.downloadTo = path;
        auto out = std::make_shared<Outcome>();
        auto task = sendInto(r, out);
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 30000);
        QVERIFY2(out->error.has_value(), "a download its file did not take was taken as complete");
        QCOMPARE(out->error->kind(), TransportError::Kind::fileError);
        QVERIFY(!QFileInfo(path).isSymLink());
        QVERIFY(QFileInfo::exists(QStringLiteral("/dev/full")));
    }

    // Far from its end a download to a file tells its progress seldom; bytes that trickle in
    // there still keep it from counting as idle, and silence still ends it.
    void largeDownloadTricklingFarFromItsEnd_data()
    {
        QTest::addColumn<bool>("stalls");
        QTest::newRow("trickles") << false;
        QTest::newRow("stalls") << true;
    }

    void largeDownloadTricklingFarFromItsEnd()
    {
        QFETCH(bool, stalls);
        FakeClock clock;
        clock.install();
        QTemporaryDir dir;
        const QString path = dir.filePath("contents");
        const QByteArray contents = pattern(8 * 1024 * 1024);
        StubServer stub;
        stub.enqueue(StubResponse::text(200, contents).asStream());
        HttpRequest r;
        r.url = at(stub, "/big");
        r.downloadTo = path;
        auto out = std::make_shared<Outcome>();
        r.downloadProgress = [out](qint64 done, qint64) { out->received = done; };
        auto task = sendInto(r, out);
        QVERIFY(stub.waitForRequests(1));
        qint64 sent = stub.sendBody(2 * 1024 * 1024);
        QTRY_VERIFY(out->received >= 1024 * 1024);
        // 4 KiB every 25 s for 100 s: never 60 s without a byte.
        for (int step = 0; step < 4; ++step) {
            clock.advance(25s);
            QVERIFY2(!out->done, "timed out while bytes were still coming");
            sent = stub.sendBody(4 * 1024);
            // The bytes are in before the clock moves on.
            QTRY_VERIFY(QFileInfo(path).size() == sent);
        }
        if (stalls) {
            // Silent from here: over within two idle periods.
            for (int s = 0; s < 120 && !out->done; ++s) {
                clock.advance(1s);
                QTest::qWait(1);
            }
            QTRY_VERIFY(out->done);
            QVERIFY(out->error.has_value());
            QCOMPARE(out->error->kind(), TransportError::Kind::timedOut);
            QVERIFY(!QFile::exists(path));
            return;
        }
        stub.sendBody();
        QTRY_VERIFY(out->done);
        QVERIFY2(!out->error, out->error ? out->error->what() : "");
        QCOMPARE(out->received, contents.size());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == contents);
    }

    void uploadTimesOutOnlyWhenIdle_data()
    {
        // Bodies from memory and from a file are both covered, each with an ending that goes on
        // and one that stalls.
        QTest::addColumn<bool>("stalls");
        QTest::addColumn<bool>("fromFile");
        QTest::newRow("trickles") << false << false;
        QTest::newRow("stalls") << true << false;
        QTest::newRow("trickles from a file") << false << true;
        QTest::newRow("stalls from a file") << true << true;
    }

    void uploadTimesOutOnlyWhenIdle()
    {
        QFETCH(bool, stalls);
        QFETCH(bool, fromFile);
        FakeClock clock;
        clock.install();
        // Larger than what the socket buffers on both sides can hold, so the client has to
        // wait for the stub to read before it can hand on more.
        const QByteArray payload = pattern(16 * 1024 * 1024);
        QTemporaryDir dir;
        StubServer stub;
        // Stops the stub from reading before the request exists, so that the client fills the
        // socket buffers and then has to wait.
        stub.limitReading(0);
        stub.enqueue(StubResponse::text(200, "stored"));
        HttpRequest r;
        r.method = "PUT";
        r.url = at(stub, "/object");
        if (fromFile) {
            QFile f(dir.filePath("payload"));
            // The file is closed at the end of this block, which flushes the payload before the
            // request reads it.
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(payload) == payload.size());
            r.bodyFile = f.fileName();
        } else {
            r.body = payload;
        }
        auto out = std::make_shared<Outcome>();
        r.uploadProgress = [out](qint64 done, qint64) { out->sent = done; };
        auto task = sendInto(r, out);
        // Waits for the first bytes to go out, so that the steps below start from an upload that
        // is already moving.
        QTRY_VERIFY(out->sent > 0);

        // Lets the stub take just enough for the client to hand on more of its body.
        qint64 allowance = 0;
        // Raises the stub's reading limit by 256 KiB each time it has used up the last one
        // (262144, then 524288 and so on) until the client reports more sent. One raise may not be
        // enough, as the buffers in between have to drain first. The fake clock stands still here,
        // so this wait does not count as silence.
        const auto moreIsSent = [&] {
            const qint64 before = out->sent;
            return QTest::qWaitFor([&] {
                if (stub.bytesRead() >= allowance)
                    stub.limitReading(allowance += 256 * 1024);
                return out->sent > before;
            }, 30000);
        };
        // Three advances of 25 s add up to 75 s, longer than the time-out, with traffic after each
        // one.
        for (int step = 0; step < 4; ++step) {
            if (step > 0) {
                clock.advance(25s);
                QVERIFY2(!out->done, "timed out while bytes were still going out");
            }
            QVERIFY(moreIsSent());
        }
        // Guards the premise of the test: if buffers had swallowed all 16 MiB, the pauses would
        // not have fallen within the upload.
        QVERIFY2(out->sent < payload.size(), "the payload went out too soon to show anything");
        if (!stalls) {
            // A limit of -1 lets the stub read everything that remains.
            stub.limitReading(-1);
            QTRY_VERIFY_WITH_TIMEOUT(out->done, 60000);
            QVERIFY2(!out->error, out->error ? out->error->what() : "");
            QCOMPARE(out->response->status, 200);
            QCOMPARE(stub.requests().first().body.size(), payload.size());
            return;
        }
        // After 59 s without traffic the upload must still be alive. The exact moment of the last
        // traffic is not known here, so the end is not pinned to the second: each poll below moves
        // the clock another 5 s and then looks at done.
        clock.advance(59s);
        QVERIFY(!out->done);
        // The client may top up its socket buffers a moment longer: that counts as traffic too.
        QTRY_VERIFY_WITH_TIMEOUT((clock.advance(5s), out->done), 20000);
        QVERIFY(out->error.has_value());
        QCOMPARE(out->error->kind(), TransportError::Kind::timedOut);
    }

    void cancellationAbortsOnlyWhenAsked()
    {
        StubServer stub;
        // Answered by path: the two requests go out on different network threads, in either order.
        stub.setHandler([](const RecordedRequest &req) -> std::optional<StubResponse> {
            // Both answers wait 300 ms, which leaves time to cancel while both requests are still
            // open.
            return StubResponse::text(200, req.path == QLatin1String("/a") ? "late" : "kept").after(300);
        });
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
        // The copy keeps the same cancellation token; only the URL and abortOnCancel differ, so
        // the flag alone decides between the two outcomes.
        HttpRequest running = aborting;
        running.url = at(stub, "/b");
        running.abortOnCancel = false;
        QByteArray kept;
        auto second = [&]() -> QCoro::Task<void> {
            const HttpResponse r = co_await sendHttp(running);
            kept = r.body;
        };
        auto t2 = second();
        // Cancelling before both requests have arrived would test a request that was never sent
        // instead of one in flight.
        QVERIFY(stub.waitForRequests(2));
        source.cancel();
        QTRY_VERIFY(cancelled);
        // The token is cancelled by now, yet the request that did not ask to be aborted still
        // delivers its answer.
        QTRY_COMPARE(kept, QByteArray("kept"));
    }

    // A file body is the byte range asked for, read from the file as it goes out: nothing
    // before it, nothing after it, never more than the file holds.
    void sendsExactlyTheFileRange_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("expectedStart");
        QTest::addColumn<qint64>("expectedSize");
        // 3145733 bytes, the same size as the file the test writes; the two expressions have to
        // change together.
        const qint64 size = 3 * 1024 * 1024 + 5;
        QTest::newRow("a middle range") << qint64(1048576) << qint64(1048576) << qint64(1048576) << qint64(1048576);
        // A length of -1 means up to the end of the file: from offset 7 that is 3145726 bytes.
        QTest::newRow("to the end") << qint64(7) << qint64(-1) << qint64(7) << size - 7;
        // 4096 bytes are asked for but only 10 are left, so 10 go out.
        QTest::newRow("longer than what is left") << size - 10 << qint64(4096) << size - 10 << qint64(10);
        QTest::newRow("the whole file") << qint64(0) << qint64(-1) << qint64(0) << size;
        // An offset beyond the end is not an error: the upload succeeds with an empty body and a
        // Content-Length of 0.
        QTest::newRow("past the end") << size + 5 << qint64(100) << size << qint64(0);
    }

    void sendsExactlyTheFileRange()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(qint64, expectedStart);
        QFETCH(qint64, expectedSize);
        QTemporaryDir dir;
        const QString path = dir.filePath("parts.bin");
        const QByteArray contents = pattern(3 * 1024 * 1024 + 5);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(contents);
        }
        StubServer stub;
        stub.enqueue(StubResponse::text(200, "stored"));
        HttpRequest r;
        r.method = "PUT";
        r.url = at(stub, "/part");
        r.bodyFile = path;
        r.bodyOffset = offset;
        r.bodyLength = length;
        qint64 lastSent = 0;
        // Capturing a local by reference works here because await returns only after the request
        // has ended.
        r.uploadProgress = [&](qint64 done, qint64) { lastSent = done; };
        const HttpResponse resp = await(sendHttp(r));
        QCOMPARE(resp.status, 200);
        const RecordedRequest &got = stub.requests().first();
        // The declared length has to be the clamped one. Announcing the 4096 asked for with only
        // 10 bytes to send would leave the server waiting for the rest.
        QCOMPARE(got.header("content-length"), QByteArray::number(expectedSize));
        QCOMPARE(got.body.size(), expectedSize);
        QVERIFY(got.body == contents.mid(expectedStart, expectedSize));
        QCOMPARE(lastSent, expectedSize);
    }

    // A download its file cannot keep up with waits for the file: what the server sends stays
    // with the server instead of piling up in the client, and every byte still lands once, in
    // order. The file is a pipe the test drains only when it chooses to, like a disk that stalls.
    void downloadWaitsForItsFileAndKeepsEveryByte()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("slow-disk");
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        const auto closeReader = qScopeGuard([reader] { ::close(reader); });
        // The system's own buffers on both ends of the connection may fill before the sender
        // waits: they are the system's to bound, so what the client may take comes on top.
        const qint64 systemHolds = largestTcpBuffer("tcp_rmem") + largestTcpBuffer("tcp_wmem");
        const qint64 clientHolds = 16 * 1024 * 1024;
        const QByteArray contents = pattern(int(systemHolds + clientHolds + 32 * 1024 * 1024));
        StubServer stub;
        stub.enqueue(StubResponse::text(200, contents).asStream());
        HttpRequest r;
        r.url = at(stub, "/big");
        r.downloadTo = path;
        auto out = std::make_shared<Outcome>();
        auto task = sendInto(r, out);
        QVERIFY(stub.waitForRequests(1));
        QTRY_VERIFY(!out->done && stub.sendBody() == contents.size());

        // The pipe is full: the download now waits on its file.
        const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
        int queued = 0;
        QTRY_VERIFY((::ioctl(reader, FIONREAD, &queued), queued >= capacity));
        // Whatever the client would take in without a limit it takes in now; a busy machine
        // only leaves more with the server.
        QTest::qWait(500);
        const qint64 left = contents.size() - stub.unsentStreamBytes();
        QVERIFY2(left <= systemHolds + clientHolds,
                 qPrintable(QStringLiteral("%1 bytes left the server while the file took none").arg(left)));

        QByteArray got;
        got.reserve(contents.size());
        QVERIFY(drainUntilDone(reader, *out, got));
        QVERIFY2(!out->error, out->error ? out->error->what() : "");
        QCOMPARE(out->response->status, 200);
        QCOMPARE(got.size(), contents.size());
        QVERIFY(got == contents);
    }

    // A file body goes out on a connection of its own thread rather than through the network
    // stack's: its answer is held to the same rules, and a kept connection the server closed
    // before the request is replaced without the caller seeing it.
    void fileUploadAnswersMustArriveWhole_data()
    {
        QTest::addColumn<QList<StubResponse>>("answers"); // for the two uploads, in order
        QTest::addColumn<int>("requests");                // requests the stub sees
        QTest::addColumn<bool>("secondWhole");
        QTest::addColumn<QByteArray>("secondBody");
        // Opens every row: the first upload must succeed so that it can leave a connection to be
        // used again.
        const StubResponse ok = StubResponse::text(200, "stored").withHeader("ETag", "\"1\"");
        QTest::newRow("by length") << QList<StubResponse>{ok, ok} << 2 << true << QByteArray("stored");
        QTest::newRow("in chunks") << QList<StubResponse>{ok, StubResponse::text(200, pattern(70000)).inChunks()} << 2 << true
                                   << pattern(70000);
        QTest::newRow("error status") << QList<StubResponse>{ok, StubResponse::text(503, "busy")} << 2 << true << QByteArray("busy");
        // Three of the six bytes arrive, "sto" instead of "stored", which must fail although the
        // status was 200.
        QTest::newRow("cut off") << QList<StubResponse>{ok, StubResponse::text(200, "stored").cutAfterBytes(3)} << 2 << false
                                 << QByteArray();
        // Three requests: the first upload, the second one on the kept connection that gets
        // dropped, and its repeat on a new connection.
        QTest::newRow("kept connection closed, sent again")
            << QList<StubResponse>{ok, StubResponse::dropped(), StubResponse::text(200, "again")} << 3 << true << QByteArray("again");
        // The repeat happens once only: a drop on the new connection goes to the caller as an
        // error, and the count stays at three.
        QTest::newRow("dropped on a new connection too")
            << QList<StubResponse>{ok, StubResponse::dropped(), StubResponse::dropped()} << 3 << false << QByteArray();
    }

    void fileUploadAnswersMustArriveWhole()
    {
        QFETCH(QList<StubResponse>, answers);
        QFETCH(int, requests);
        QFETCH(bool, secondWhole);
        QFETCH(QByteArray, secondBody);
        QTemporaryDir dir;
        const QString path = dir.filePath("up.bin");
        const QByteArray contents = pattern(300 * 1024);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(contents);
        }
        StubServer stub;
        for (const StubResponse &a : answers)
            stub.enqueue(a);
        HttpRequest r;
        r.method = "PUT";
        r.url = at(stub, "/object");
        r.bodyFile = path;
        r.header("X-Part", "7");
        // Awaited to the end, so its connection is free before the second upload starts.
        const HttpResponse first = await(sendHttp(r));
        QCOMPARE(first.status, 200);
        QCOMPARE(first.header("etag"), QByteArray("\"1\""));
        auto out = std::make_shared<Outcome>();
        auto task = sendInto(r, out);
        QTRY_VERIFY(out->done);
        QCOMPARE(stub.requestCount(), requests);
        // The dropped attempt is checked as well: the repeat has to read the file from its start
        // again and carry the same headers.
        for (const RecordedRequest &got : stub.requests()) {
            QCOMPARE(got.method, QByteArray("PUT"));
            QCOMPARE(got.path, QStringLiteral("/object"));
            QCOMPARE(got.header("x-part"), QByteArray("7"));
            QVERIFY(got.body == contents);
        }
        if (!secondWhole) {
            QVERIFY2(out->error.has_value(), "a partial answer was taken as complete");
            QCOMPARE(out->error->kind(), TransportError::Kind::network);
            return;
        }
        QVERIFY2(!out->error, out->error ? out->error->what() : "");
        // The last request decides the result: with three requests that is answers[2].
        QCOMPARE(out->response->status, answers[requests - 1].status);
        QVERIFY(out->response->body == secondBody);
    }

    // Upload from a file and download to a file in one request: the stub echoes the body, so the
    // two files must end up equal.
    void streamsFilesBothWays()
    {
        QTemporaryDir dir;
        const QString up = dir.filePath("up.bin"), down = dir.filePath("down.bin");
        QByteArray payload(3 * 1024 * 1024 + 7, 'x');
        // The largest product is 3145734 × 31 = 97517754, which fits an int; the cast keeps its
        // low byte.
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
        // With downloadTo set the bytes go to the file alone, and the body in the response stays
        // empty.
        QVERIFY(resp.body.isEmpty());
        QCOMPARE(stub.requests().first().header("content-length"), QByteArray::number(payload.size()));
        QCOMPARE(lastReceived, qint64(payload.size()));
        QCOMPARE(lastSent, qint64(payload.size()));
        QFile f(down);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == payload);
    }
};

// The Q_OBJECT class is defined in this source file, so its moc output has to be included after
// it.
VT_TEST_MAIN(TestHttpClient)
#include "tst_httpclient.moc"
