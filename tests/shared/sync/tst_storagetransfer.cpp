/*
 * Tests file hashing, signed URL checks, part signing, concurrent part uploads and storage retries
 * against a local stub server. A fake clock and a fixed random value replace real time and chance,
 * so back-off delays can be compared exactly. A typical server test scripts answers on the
 * backend, drives the coroutine to its end, and then checks the outcome together with the recorded
 * requests and delays. Building an API with api() empties the delay log, so it must happen before
 * the operation whose back-offs are counted.
 */
#include "tests/support/FakeClock.h"
#include "sync/FileError.h"
#include "session/SharedConfig.h"
#include "sync/Sha256.h"
#include "sync/StorageTransfer.h"
#include "tests/support/StubServer.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"
#include "tests/shared/sync/UploadTestBackend.h"
#include "tests/shared/sync/UploadTestFiles.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// Drives a task whose sleeps overlap: jumps the clock from deadline to deadline.
template<typename T>
std::shared_ptr<Outcome<T>> runConcurrent(QCoro::Task<T> task, FakeClock &clock)
{
    auto out = std::make_shared<Outcome<T>>();
    auto driver = captureInto(std::move(task), out);
    QElapsedTimer timer;
    timer.start();
    // The limit is 60 seconds of real time, not of the fake clock. A task that hangs leaves done
    // false, which is why callers check done before they look at the value or the error.
    while (!out->done && timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Pending events run first, so that ready work can end or ask for its next sleep before
        // the clock jumps. The second check keeps the clock still once the task is done.
        if (!out->done)
            clock.advanceToNext();
    }
    return out;
}

// Reduces any outcome to one comparable text: "none" without an error, the server's code for a
// server error, "case-" and the enum number for other SyncAPIError kinds, "cancelled" for a
// cancellation and "other" for the rest.
QString codeOf(const std::exception_ptr &e)
{
    if (!e)
        return QStringLiteral("none");
    try {
        std::rethrow_exception(e);
    } catch (const SyncAPIError &s) {
        return s.is(SyncAPIError::Case::server) ? s.code() : QStringLiteral("case-%1").arg(int(s.kind()));
    } catch (const CancelledError &) {
        return QStringLiteral("cancelled");
    } catch (...) {
    }
    return QStringLiteral("other");
}

// Gives 0 when there is no error, the status a SyncAPIError carries, and -1 for any other
// exception. An unreachable error also carries 0, so 0 alone does not prove success; tests compare
// codeOf() as well.
int statusOf(const std::exception_ptr &e)
{
    if (!e)
        return 0;
    try {
        std::rethrow_exception(e);
    } catch (const SyncAPIError &s) {
        return s.status();
    } catch (...) {
    }
    return -1;
}

// Gives the text that codeOf() yields for the unreachable case, so the expectation follows the
// enum if its numbering changes.
QString unreachableCode() { return QStringLiteral("case-%1").arg(int(SyncAPIError::Case::unreachable)); }

} // namespace

class TestStorageTransfer : public QObject {
    Q_OBJECT

    std::unique_ptr<StubServer> m_stub;
    FakeClock m_clock;
    FixedRandom m_random{0.5};
    QTemporaryDir m_dir;

    QString file(const QString &name, const QByteArray &data)
    {
        const QString path = m_dir.filePath(name);
        // QVERIFY cannot stand in a function that returns a value, so a failed write ends the
        // whole run here instead of letting a test go on with a missing or short file.
        if (!writeFile(path, data))
            qFatal("cannot write test file");
        return path;
    }

    SyncAPI api()
    {
        // Starts the delay log afresh, so that backoffDelays() covers just the operation run with
        // this API. Another api() call between the operation and the check would empty the log and
        // make the check fail.
        m_clock.clearRequestedDelays();
        return testAPI(std::make_shared<SessionSource>());
    }

private slots:
    void initTestCase()
    {
        m_stub = std::make_unique<StubServer>();
        qputenv("VANTREL_API_BASE_URL", m_stub->url().toString().toUtf8());
        // Confirms that the environment variable took effect. With another base URL the requests
        // would miss the stub, and the test of the API scheme would check the wrong scheme.
        QCOMPARE(apiBaseURL(), m_stub->url());
        m_clock.install();
        RandomSource::setShared(&m_random);
    }
    // The shared source was given the address of m_random, a member of this object, so it is reset
    // before the object is destroyed.
    void cleanupTestCase() { RandomSource::setShared(nullptr); }
    // Qt Test calls this before each data row as well, so request counts and queued answers do not
    // carry over from one row to the next.
    void init() { m_stub->clear(); }

    void fileHashReadsEightMiBChunks_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<qint64>>("chunks");
        // An empty file reports no increment at all, rather than one increment of 0.
        QTest::newRow("empty") << qint64(0) << QList<qint64>{};
        QTest::newRow("exactly 8 MiB") << qint64(8388608) << QList<qint64>{8388608};
        // Two full chunks make 16777216 bytes, which leaves 20971523 - 16777216 = 4194307 for a
        // short last read.
        QTest::newRow("20 MiB + 3") << qint64(20971523) << QList<qint64>{8388608, 8388608, 4194307};
    }
    void fileHashReadsEightMiBChunks()
    {
        QFETCH(qint64, size);
        QFETCH(QList<qint64>, chunks);
        const QByteArray data = patternBytes(size);
        const QString path = file(QStringLiteral("hash.bin"), data);
        auto progress = std::make_shared<RecordingProgress>();
        auto out = runToEnd(sha256Hex(QUrl::fromLocalFile(path), progress), m_clock);
        QVERIFY(out->done);
        QVERIFY(!out->error);
        QCOMPARE(*out->value, QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
        // The increments reveal the size of each read, so this checks the chunking itself. The
        // hash would be the same for any chunk size.
        QCOMPARE(progress->addsSnapshot(), chunks);
        QCOMPARE(progress->completedUnitCount(), size);
    }

    void fileHashFailsWithTheFileError()
    {
        auto out = runToEnd(sha256Hex(QUrl::fromLocalFile(m_dir.filePath("absent"))), m_clock);
        QVERIFY(out->done);
        const auto e = out->errorAs<FileError>();
        QVERIFY(e);
        QCOMPARE(e->errorNumber(), ENOENT);
        // A folder opens but does not read.
        auto folder = runToEnd(sha256Hex(QUrl::fromLocalFile(m_dir.path())), m_clock);
        QVERIFY(folder->errorAs<FileError>());
    }

    void digestTextIsLowercaseHexInByteOrder()
    {
        Sha256Digest d{};
        // Byte 0 becomes 7 and byte 31 becomes 255, so the text runs from 07 to ff. No two bytes
        // are equal, so a swapped order shows, and the first one needs its leading zero.
        for (int i = 0; i < 32; ++i)
            d[i] = (unsigned char)(i * 8 + 7);
        QCOMPARE(sha256Hex(d), QStringLiteral("070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff"));
        QCOMPARE(sha256Hex(sha256Digest("")),
                 QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    }

    void signedURLsMustBeHttpsOrTheAPIScheme_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("usable");
        QTest::newRow("https") << "https://storage.example/b/k?sig=1" << true;
        QTest::newRow("HTTPS") << "HTTPS://storage.example/b/k" << true;
        // Plain http passes because the API's own base URL, set in initTestCase(), uses it too.
        QTest::newRow("api scheme (http here)") << "http://127.0.0.1:9/k" << true;
        // From here on no row may pass: a server reply must not be able to point a transfer at a
        // local file, a built-in resource or inline data.
        QTest::newRow("file") << "file:///tmp/victim" << false;
        QTest::newRow("file with host") << "file://localhost/tmp/victim" << false;
        QTest::newRow("qrc") << "qrc:/x" << false;
        QTest::newRow("data") << "data:text/plain,hi" << false;
        QTest::newRow("ftp") << "ftp://host/x" << false;
        QTest::newRow("relative") << "/storage/k" << false;
        // Three slashes leave the host empty, so an accepted scheme alone is not enough. In the
        // next row the space makes the host invalid.
        QTest::newRow("no host") << "https:///k" << false;
        QTest::newRow("not a URL") << "http://exa mple.com/" << false;
    }
    void signedURLsMustBeHttpsOrTheAPIScheme()
    {
        QFETCH(QString, url);
        QFETCH(bool, usable);
        QCOMPARE(usableSignedURL(url).has_value(), usable);
    }

    void batchSigningSendsAtMost500NumbersPerCall()
    {
        UploadTestBackend backend(*m_stub);
        QList<int> numbers;
        for (int n = 1; n <= 1200; ++n)
            numbers.append(n);
        // The first batch's reply carries unusable entries besides the good ones.
        QJsonArray parts;
        for (int n = 1; n <= 500; ++n)
            parts.append(QJsonObject{{"part_number", n}, {"url", backend.partURL(n)}});
        // Each entry breaks one rule: a file URL, a part number given as text, a fraction, a URL
        // that is no text, part number 0, and an entry that is no object. They must be skipped
        // without failing the batch.
        parts.append(QJsonObject{{"part_number", 501}, {"url", "file:///etc/passwd"}});
        parts.append(QJsonObject{{"part_number", "502"}, {"url", backend.partURL(502)}});
        parts.append(QJsonObject{{"part_number", 503.5}, {"url", backend.partURL(503)}});
        parts.append(QJsonObject{{"part_number", 504}, {"url", 7}});
        parts.append(QJsonObject{{"part_number", 0}, {"url", backend.partURL(0)}});
        parts.append(QJsonValue("junk"));
        // Only the first call is scripted. The second and third fall through to the backend's
        // default reply, which signs exactly the numbers it was sent.
        backend.script("sign_parts", StubResponse::json(200, QJsonObject{{"parts", parts}}));

        auto out = runToEnd(signPartBatches(api(), "up-1", numbers), m_clock);
        QVERIFY(out->done);
        QVERIFY(!out->error);
        const auto calls = backend.callsOf("sign_parts");
        QCOMPARE(calls.size(), 3);
        const int expectedSizes[] = {500, 500, 200};
        // Runs on across all three calls, so a number that is skipped, repeated or out of order at
        // a batch border fails the comparison.
        int next = 1;
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(calls[i].value("upload_id").toString(), QStringLiteral("up-1"));
            const QJsonArray sent = calls[i].value("part_numbers").toArray();
            QCOMPARE(sent.size(), expectedSizes[i]);
            for (const QJsonValue v : sent)
                QCOMPARE(v.toInt(), next++);
        }
        // Batch 1 gave 1..500; the bad entries were skipped; batches 2 and 3 gave 501..1200.
        QCOMPARE(out->value->size(), 1200);
        // The first reply offered a file URL for part 501. The value kept must be the one the
        // second call signed.
        QCOMPARE(out->value->value(501), QUrl(backend.partURL(501)));
        QVERIFY(!out->value->contains(0));
    }

    void batchSigningStopsAtTheFirstFailure()
    {
        UploadTestBackend backend(*m_stub);
        backend.script("sign_parts", StubResponse::json(200, QJsonObject{{"parts", QJsonArray{}}}));
        backend.script("sign_parts", UploadTestBackend::error(404, "upload_not_open"));
        QList<int> numbers;
        // 1001 numbers would need three calls, of 500, 500 and 1. The second one fails, so the
        // third must not be sent. The first reply is empty, which is not a failure in itself.
        for (int n = 1; n <= 1001; ++n)
            numbers.append(n);
        auto out = runToEnd(signPartBatches(api(), "up-1", numbers), m_clock);
        QVERIFY(out->done);
        QCOMPARE(codeOf(out->error), QStringLiteral("upload_not_open"));
        QCOMPARE(backend.callsOf("sign_parts").size(), 2);
    }

    void groupRunsFourAtATimeAndStartsTheNextWhenOneEnds()
    {
        // Part n sleeps durations[n - 1] seconds.
        const QList<int> durations{5, 1, 3, 4, 6, 2};
        // The counters are shared pointers because the lambda captures by value: each copy of the
        // operation must still update the same map and numbers.
        auto started = std::make_shared<QMap<int, qint64>>();
        auto running = std::make_shared<int>(0);
        auto most = std::make_shared<int>(0);
        const QDateTime t0 = m_clock.now();
        // A coroutine lambda reads its captures through the closure object, not from its own
        // frame, so the closure has to outlive each call that is still suspended.
        PartOperation op = [=](int n, CancellationToken token) -> QCoro::Task<PartResult> {
            started->insert(n, t0.secsTo(Clock::shared().now()));
            *most = std::max(*most, ++*running);
            auto sleeping = Clock::shared().sleep(Millis(durations[n - 1] * 1000), token);
            co_await std::move(sleeping);
            --*running;
            co_return PartResult{n, QStringLiteral("e%1").arg(n), qint64(n) * 10};
        };
        auto progress = std::make_shared<ProgressCounter>();
        auto out = runConcurrent(uploadParts(api(), {1, 2, 3, 4, 5, 6}, progress, op), m_clock);
        QVERIFY(out->done);
        QVERIFY(!out->error);
        QCOMPARE(*most, 4);
        // 1-4 at once; 5 when 2 ends (t=1); 6 when 3 ends (t=3).
        QCOMPARE(*started, (QMap<int, qint64>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 3}}));
        QCOMPARE(out->value->size(), 6);
        QCOMPARE(out->value->value(4), QStringLiteral("e4"));
        // Part n reports n * 10 bytes, so six parts add up to 10 + 20 + 30 + 40 + 50 + 60 = 210.
        QCOMPARE(progress->completedUnitCount(), 210);
    }

    void groupFailureCancelsAndAwaitsTheRunningParts()
    {
        auto finished = std::make_shared<QList<int>>();
        auto cancelledSeen = std::make_shared<QList<int>>();
        PartOperation op = [=](int n, CancellationToken token) -> QCoro::Task<PartResult> {
            // Part 3 wakes after 1 second and fails, while the others ask for 10 seconds. Parts 1,
            // 2 and 4 can therefore wake early only through the cancelled token.
            auto sleeping = Clock::shared().sleep(Millis(n == 3 ? 1000 : 10000), token);
            const SleepOutcome slept = co_await std::move(sleeping);
            // Logged before either throw, so failed and cancelled parts count as well. The size of
            // 4 checked below shows that the group waited for each part it had started.
            finished->append(n);
            if (n == 3)
                throw SyncAPIError::server(503, storageRejectedCode);
            if (slept == SleepOutcome::cancelled) {
                cancelledSeen->append(n);
                throw CancelledError();
            }
            co_return PartResult{n, QStringLiteral("e"), 1};
        };
        auto progress = std::make_shared<ProgressCounter>();
        auto out = runConcurrent(uploadParts(api(), {1, 2, 3, 4, 5, 6}, progress, op), m_clock);
        QVERIFY(out->done);
        QCOMPARE(codeOf(out->error), storageRejectedCode);
        QCOMPARE(statusOf(out->error), 503);
        // The others were cancelled and had ended before the group failed; 5 and 6 never ran.
        std::sort(cancelledSeen->begin(), cancelledSeen->end());
        QCOMPARE(*cancelledSeen, (QList<int>{1, 2, 4}));
        QCOMPARE(finished->size(), 4);
        // Three parts were cancelled and one failed, so no part returned a result and no bytes may
        // be counted.
        QCOMPARE(progress->completedUnitCount(), 0);
    }

    // Here "puts" counts the sends of the part, "signs" the requests for a new URL and "backoffs"
    // the waits. A 401 or 403 is answered with a new URL and no wait, a 429 or 503 with a wait and
    // no new URL.
    void partTransferRules_data()
    {
        QTest::addColumn<QList<StubResponse>>("answers");    // the part's PUT answers, in order
        QTest::addColumn<bool>("resignHasPart");
        QTest::addColumn<QString>("code");                   // empty: success
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("puts");
        QTest::addColumn<int>("signs");
        QTest::addColumn<int>("backoffs");
        const auto ok = [](const char *etag) { return StubResponse::text(200, "").withHeader("ETag", etag); };
        const auto st = [](int s) { return StubResponse::text(s, ""); };
        QTest::newRow("200 with quoted ETag") << QList<StubResponse>{ok("\"abc-1\"")} << true << "" << 0 << 1 << 0 << 0;
        QTest::newRow("403 then re-signed 200") << QList<StubResponse>{st(403), ok("\"x\"")} << true << "" << 0 << 2 << 1 << 0;
        // A part is re-signed just once. The 401 that follows the new URL ends it, and the
        // reported status is 401, not the earlier 403.
        QTest::newRow("403 then 401: the second error") << QList<StubResponse>{st(403), st(401)} << true
                                                         << "storage_rejected" << 401 << 2 << 1 << 0;
        // The status 500 is set on the client side: storage answered 401, and the signing call
        // itself succeeded but did not name the part.
        QTest::newRow("401, re-sign lacks the part") << QList<StubResponse>{st(401)} << false << "part_url_missing" << 500
                                                      << 1 << 1 << 0;
        QTest::newRow("404 at once") << QList<StubResponse>{st(404)} << true << "storage_rejected" << 404 << 1 << 0 << 0;
        // Five sends have four waits between them; none follows the last failure.
        QTest::newRow("503 five times") << QList<StubResponse>{st(503), st(503), st(503), st(503), st(503)} << true
                                        << "storage_rejected" << 503 << 5 << 0 << 4;
        QTest::newRow("429 then 200") << QList<StubResponse>{st(429), ok("e")} << true << "" << 0 << 2 << 0 << 1;
        QTest::newRow("200 without ETag") << QList<StubResponse>{st(200)} << true << "etag_missing" << 500 << 1 << 0 << 0;
    }
    void partTransferRules()
    {
        QFETCH(QList<StubResponse>, answers);
        QFETCH(bool, resignHasPart);
        QFETCH(QString, code);
        QFETCH(int, status);
        QFETCH(int, puts);
        QFETCH(int, signs);
        QFETCH(int, backoffs);

        const QByteArray data = patternBytes(2621440); // 2.5 MiB: part 3 of 1 MiB parts is 0.5 MiB
        const QString path = file(QStringLiteral("parts.bin"), data);
        UploadTestBackend backend(*m_stub);
        for (const auto &a : answers)
            backend.scriptPart(3, a);
        // The reply signs part 4 when part 3 was asked for, so it is well formed and still of no
        // use to this part.
        if (!resignHasPart)
            backend.script("sign_parts", StubResponse::json(200, QJsonObject{{"parts", QJsonArray{
                QJsonObject{{"part_number", 4}, {"url", backend.partURL(4)}}}}}));
        auto context = std::make_shared<PartContext>();
        // The part starts with a URL in hand, so any sign_parts call counted below is a re-sign
        // and not the first signing.
        context->urls.insert(3, QUrl(backend.partURL(3)));
        context->filePath = path;
        context->partSize = 1048576;
        context->uploadId = "up-1";

        auto out = runToEnd(uploadPart(api(), context, 3), m_clock);
        QVERIFY(out->done);
        QCOMPARE(backend.partPuts.size(), puts);
        QCOMPARE(backend.callsOf("sign_parts").size(), signs);
        if (signs)
            QCOMPARE(backend.callsOf("sign_parts")[0].value("part_numbers").toArray(), QJsonArray{3});
        QCOMPARE(int(backoffDelays(m_clock).size()), backoffs);
        // Part 3 starts at (3 - 1) * 1048576 = 2097152, which leaves 2621440 - 2097152 = 524288
        // bytes. Each retry must send the same bytes again from that offset.
        const QByteArray expectedBody = data.mid(2097152);
        for (const QByteArray &body : backend.partBodies)
            QVERIFY(body == expectedBody);
        if (code.isEmpty()) {
            QVERIFY(!out->error);
            QCOMPARE(out->value->partNumber, 3);
            QCOMPARE(out->value->bytes, qint64(524288));
            // The ETag must come back exactly as sent: the first row expects its quotes to be
            // kept, and the row with a bare e expects none to be added.
            QCOMPARE(out->value->etag.toUtf8(), answers.last().headers.last().second);
        } else {
            QCOMPARE(codeOf(out->error), code);
            QCOMPARE(statusOf(out->error), status);
        }
    }

    void partBackoffFollowsTheRequestCoreRule()
    {
        const QString path = file(QStringLiteral("small.bin"), patternBytes(10));
        UploadTestBackend backend(*m_stub);
        for (int i = 0; i < 5; ++i)
            backend.scriptPart(1, StubResponse::text(500, ""));
        auto out = runToEnd(putPart(api(), 1, QUrl(backend.partURL(1)), path, 1048576), m_clock);
        QVERIFY(out->done);
        QCOMPARE(codeOf(out->error), storageRejectedCode);
        // The delays are 1, 2, 4 and 8 seconds with 500 ms on top of each. They are exact only
        // because the random source is fixed at 0.5.
        QCOMPARE(backoffDelays(m_clock), (std::vector<Millis>{1500ms, 2500ms, 4500ms, 8500ms}));
    }

    void partWithoutURLNeverSends()
    {
        UploadTestBackend backend(*m_stub);
        auto context = std::make_shared<PartContext>();
        context->filePath = file(QStringLiteral("nourl.bin"), patternBytes(10));
        context->partSize = 1048576;
        auto out = runToEnd(uploadPart(api(), context, 1), m_clock);
        QCOMPARE(codeOf(out->error), partURLMissingCode);
        QCOMPARE(statusOf(out->error), 500);
        // This count includes signing calls. A part that has no URL to begin with fails locally
        // with status 500; it does not ask for one.
        QCOMPARE(m_stub->requestCount(), 0);
    }

    void partTransportFailuresEndUnreachable()
    {
        const QString path = file(QStringLiteral("drop.bin"), patternBytes(1000));
        UploadTestBackend backend(*m_stub);
        // Four back-offs mean five attempts, and twenty drops outlast them. If the script ran dry,
        // a further send would get the backend's default 200 and the part would succeed.
        for (int i = 0; i < 20; ++i)
            backend.scriptPart(1, StubResponse::dropped());
        auto out = runToEnd(putPart(api(), 1, QUrl(backend.partURL(1)), path, 1048576), m_clock);
        QVERIFY(out->done);
        QCOMPARE(codeOf(out->error), unreachableCode());
        QCOMPARE(int(backoffDelays(m_clock).size()), 4);
    }

    void storageRetryRules_data()
    {
        QTest::addColumn<QList<int>>("statuses"); // -1: the operation throws
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("runs");
        QTest::newRow("204") << QList<int>{204} << "" << 0 << 1;
        QTest::newRow("404") << QList<int>{404} << "storage_rejected" << 404 << 1;
        // Status 0 stands for an answer that was not HTTP. It is refused after one run, unlike an
        // exception, which is retried.
        QTest::newRow("not HTTP") << QList<int>{0} << "storage_rejected" << 0 << 1;
        QTest::newRow("429 x5") << QList<int>{429, 429, 429, 429, 429} << "storage_rejected" << 429 << 5;
        QTest::newRow("502 then 200") << QList<int>{502, 200} << "" << 0 << 2;
        QTest::newRow("throws then 201") << QList<int>{-1, 201} << "" << 0 << 2;
        // Exceptions are retried as often as a 429, but when the five runs are used up the error
        // is "unreachable", since no status was ever received.
        QTest::newRow("throws x5") << QList<int>{-1, -1, -1, -1, -1} << unreachableCode() << 0 << 5;
    }
    void storageRetryRules()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QString, code);
        QFETCH(int, status);
        QFETCH(int, runs);
        auto count = std::make_shared<int>(0);
        auto op = [statuses, count]() -> QCoro::Task<HttpResponse> {
            // A run beyond the end of the list reads 999 and is still counted, so one retry too
            // many shows up in the count.
            const int s = statuses.value((*count)++, 999);
            if (s < 0)
                throw TransportError(TransportError::Kind::network, QNetworkReply::ConnectionRefusedError, "refused");
            HttpResponse r;
            r.status = s;
            co_return r;
        };
        auto out = runToEnd(withStorageRetry(api(), op), m_clock);
        QVERIFY(out->done);
        QCOMPARE(*count, runs);
        // Each run after the first must have been preceded by exactly one back-off, so a single
        // run has none.
        QCOMPARE(int(backoffDelays(m_clock).size()), runs - 1);
        if (code.isEmpty()) {
            QVERIFY(!out->error);
        } else {
            QCOMPARE(codeOf(out->error), code);
            QCOMPARE(statusOf(out->error), status);
        }
    }

    void storageRetryEndsWithTheCancellationOfItsBackoff()
    {
        CancellationSource source;
        SyncAPI a = api();
        a.cancellation = source.token();
        auto op = [source]() -> QCoro::Task<HttpResponse> {
            source.cancel(); // cancelled while the answer is a 503: the back-off ends it
            HttpResponse r;
            r.status = 503;
            co_return r;
        };
        auto out = runToEnd(withStorageRetry(a, op), m_clock);
        QVERIFY(out->done);
        // The caller gets the cancellation and not the 503 that came with it, so a stopped
        // transfer is not mistaken for one that storage refused.
        QCOMPARE(codeOf(out->error), QStringLiteral("cancelled"));
    }

    void wholeFilePutStreamsWithProgressFromItsBase()
    {
        const QByteArray data = patternBytes(6 * 1048576 + 11);
        const QString path = file(QStringLiteral("whole.bin"), data);
        UploadTestBackend backend(*m_stub);
        backend.script("single_put", StubResponse::text(503, ""));
        auto progress = std::make_shared<RecordingProgress>();
        HttpRequest request;
        request.method = "PUT";
        request.url = QUrl(backend.singleURL());
        const SyncAPI a = api();
        // Each attempt calls putFile() anew with the same base of 1000, the count of bytes taken
        // as done before this file.
        auto out = runToEnd(withStorageRetry(a, [a, request, path, progress] { return putFile(a, request, path, progress, 1000); }),
                            m_clock);
        QVERIFY(out->done);
        QVERIFY(!out->error);
        QCOMPARE(backend.singleBodies.size(), 2);
        QVERIFY(backend.singleBodies.last() == data);

        const QList<qint64> sets = progress->setsSnapshot();
        QVERIFY(!sets.isEmpty());
        // The file has 6 * 1048576 + 11 = 6291467 bytes, so the last report must be 6292467.
        QCOMPARE(sets.last(), qint64(1000 + data.size()));
        int drops = 0;
        for (int i = 0; i < sets.size(); ++i) {
            // A report of exactly 1000 is not allowed either: each one must include some bytes
            // sent, and none may pass the end of the file.
            QVERIFY(sets[i] > 1000 && sets[i] <= 1000 + data.size());
            if (i > 0 && sets[i] < sets[i - 1])
                ++drops;
        }
        // The retried attempt counted again from the base.
        QCOMPARE(drops, 1);
    }
};

VT_TEST_MAIN(TestStorageTransfer)
#include "tst_storagetransfer.moc"
