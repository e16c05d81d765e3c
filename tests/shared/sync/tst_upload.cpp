/*
 * Runs upload() against a stub server in the same process and checks the whole path: hashing, the
 * pending record on disk, start or resume, sending bytes, finishing, and cleaning up or keeping
 * the record on failure. UploadTestBackend plays both the API and the storage; a test sets its
 * replies first, runs the upload, then reads back the calls and bodies it collected. A
 * TempContainer holds the records and error reports, so it has to exist before the upload starts.
 * Tests of resuming plant a record with saveRecord(), or leave one behind by a failed upload or a
 * killed child process.
 */
#include "tests/support/FakeClock.h"
#include "sync/FileError.h"
#include "sync/PendingUpload.h"
#include "session/SharedConfig.h"
#include "sync/Sha256.h"
#include "sync/StorageTransfer.h"
#include "tests/support/StubServer.h"
#include "sync/SyncErrorReporter.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"
#include "sync/Upload.h"
#include "tests/shared/sync/UploadTestBackend.h"
#include "tests/shared/sync/UploadTestFiles.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QMutex>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QWaitCondition>

#include <csignal>

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// Typed as qint64 so that products and comparisons with file sizes stay in 64 bits.
constexpr qint64 MiB = 1048576;

// Hashes through Qt directly, so the expected value does not come from the upload's own answer.
QString hexOf(const QByteArray &data) { return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()); }

// Gives the key under which upload() files its record for this content. Name, parent and replaced
// item all count, so a test that passes replaces to run() has to pass it here too, or it looks at
// the wrong file.
QString keyFor(const QByteArray &data, const QString &name, const std::optional<QString> &parent = {},
               const std::optional<QString> &replaces = {})
{
    return pendingUploadKey("org-1", hexOf(data), data.size(), parent, name, replaces);
}

// Every part read: offset and length. With a gate of n, the first reads wait (on their pool
// threads) until n of them are under way together, so how many parts run at once is seen
// without relying on how fast a busy machine moves them.
struct ReadLog {
    QMutex mutex;
    QWaitCondition opened;
    QList<QPair<qint64, qint64>> reads;
    // 0 means no waiting, so a log without a gate just records. Set it before install(), because
    // from then on pool threads use it under the mutex.
    int gate = 0;
    int reading = 0;
    int mostAtOnce = 0;
    // The observer captures this, so the log has to outlive the reads it watches.
    void install()
    {
        setPartReadObserver([this](qint64 offset, qint64 length) {
            QMutexLocker l(&mutex);
            reads.append({offset, length});
            // Counted before the wait. Waiting releases the mutex, which lets the next read come
            // in and be counted too.
            mostAtOnce = std::max(mostAtOnce, ++reading);
            // The n-th read opens the gate for good: gate becomes 0, the waiting reads wake up,
            // and later reads pass straight through.
            if (reading >= gate) {
                gate = 0;
                opened.wakeAll();
            }
            // Bounded: when too few parts run together the gate opens anyway and the count
            // tells, instead of a hang.
            QDeadlineTimer deadline(30000);
            // Checked in a loop because a wait may end without a wake-up. The deadline is a fixed
            // point in time, so repeated waits share the same 30 seconds.
            while (gate > 0) {
                if (!opened.wait(&mutex, deadline)) {
                    gate = 0;
                    opened.wakeAll();
                }
            }
            --reading;
        });
    }
    // Takes the observer away before the log's memory goes, so a later read in another test cannot
    // call into it.
    ~ReadLog() { setPartReadObserver({}); }
};

// Keeps the order in which the numbers were sent, so comparisons also check that the finish call
// lists parts in ascending order.
QList<int> partNumbersOf(const QJsonObject &finish)
{
    QList<int> out;
    for (const QJsonValue p : finish.value("parts").toArray())
        out.append(p.toObject().value("part_number").toInt());
    return out;
}

// Counts the reports for the byte transfer itself and leaves out those recorded under the API
// actions. It reads the container in force, so the number belongs to the current test.
int uploadBytesReports()
{
    int n = 0;
    for (const auto &q : SyncErrorReporter::load().queue)
        if (q.action == QLatin1String("upload_bytes"))
            ++n;
    return n;
}

// Turns an outcome into a short text that a table row can hold and a failure can print, such as
// "503 busy" for a server error with that status and code.
QString describe(const std::exception_ptr &e)
{
    // Has to come first, since rethrowing a null exception_ptr is undefined.
    if (!e)
        return QStringLiteral("ok");
    try {
        std::rethrow_exception(e);
    } catch (const SyncAPIError &s) {
        switch (s.kind()) {
        case SyncAPIError::Case::server: return QStringLiteral("%1 %2").arg(s.status()).arg(s.code());
        case SyncAPIError::Case::unreachable: return QStringLiteral("unreachable");
        case SyncAPIError::Case::notSignedIn: return QStringLiteral("notSignedIn");
        case SyncAPIError::Case::resyncRequired: return QStringLiteral("resyncRequired");
        }
    } catch (const FileError &) {
        return QStringLiteral("file error");
    } catch (const CancelledError &) {
        return QStringLiteral("cancelled");
    } catch (...) {
    }
    return QStringLiteral("other");
}

// Takes its numbers unchecked, so the failure rows can also reply with a part size of 0 or -5.
QJsonObject multipartReply(qint64 partSize, int count)
{
    return QJsonObject{{"mode", "multipart"}, {"part_size_bytes", partSize}, {"part_count", count}};
}

} // namespace

// Started by the killed-process test: uploads the file given and never finishes on its own.
VT_CHILD_ROLE(upload_until_killed)
{
    // Points this process at the stub run by the parent, before any request goes out.
    qputenv("VANTREL_API_BASE_URL", args.value(0).toUtf8());
    SyncAPI api = testAPI(std::make_shared<SessionSource>());
    // The captures live in the lambda object, not in the coroutine's frame. run therefore has to
    // exist as long as the coroutine does, which holds here because it is a local of a function
    // that stays in exec().
    auto run = [api, path = args.value(1)]() -> QCoro::Task<void> {
        auto uploading = upload(api, QUrl::fromLocalFile(path), std::nullopt, QStringLiteral("big.bin"), std::nullopt, 0);
        co_await std::move(uploading);
    };
    auto task = run();
    std::printf("started\n");
    // Output to a pipe is buffered, so without the flush the line could stay in this process.
    std::fflush(stdout);
    // The event loop carries the upload on. Nothing here quits it, so the process stays until the
    // parent kills it.
    return QCoreApplication::exec();
}

// The stub, the clock, the random source and the folder last for the whole run, while containers
// and backends are made anew in the tests. Since the folder is shared, tests give their files
// different names.
class TestUpload : public QObject {
    Q_OBJECT

    std::unique_ptr<StubServer> m_stub;
    FakeClock m_clock;
    FixedRandom m_random{0.25};
    QTemporaryDir m_dir;

    QString file(const QString &name, const QByteArray &data)
    {
        const QString path = m_dir.filePath(name);
        // Stops the whole program, because QVERIFY would just leave this helper and the test would
        // go on with a file that does not exist.
        if (!writeFile(path, data))
            qFatal("cannot write test file");
        return path;
    }

    // A new session source for each upload keeps sign-in state from passing between runs, and the
    // clock's list of delays starts empty.
    SyncAPI api()
    {
        m_clock.clearRequestedDelays();
        return testAPI(std::make_shared<SessionSource>());
    }

    // Uploads with no parent folder, which is why the tests can call keyFor() without one. Returns
    // when the upload has ended, with either a value or an error in the outcome.
    std::shared_ptr<Outcome<WriteResult>> run(const QString &path, const QString &name,
                                              std::shared_ptr<UploadProgress> progress = {},
                                              std::optional<QString> replaces = {}, qint64 base = 0)
    {
        return runToEnd(upload(api(), QUrl::fromLocalFile(path), std::nullopt, name, replaces, base, progress), m_clock);
    }

    // Plants the trace of an interrupted upload. Path, name and hash match no real file here, and
    // uploads still resume from it: the record is found by its key, and what matters then is the
    // upload id and the part size.
    void saveRecord(const QString &key, const QString &uploadId, qint64 partSize)
    {
        PendingUpload r;
        r.organizationId = "org-1";
        r.uploadId = uploadId;
        r.filePath = "/somewhere";
        r.sha256 = QString(64, QLatin1Char('0'));
        r.partSize = partSize;
        r.name = "n";
        savePendingUpload(key, r);
    }

private slots:
    void initTestCase()
    {
        // The stub comes first, as its address is known once it exists, and the address has to be
        // in the environment before the check below and before any upload.
        m_stub = std::make_unique<StubServer>();
        qputenv("VANTREL_API_BASE_URL", m_stub->url().toString().toUtf8());
        QCOMPARE(apiBaseURL(), m_stub->url());
        m_clock.install();
        RandomSource::setShared(&m_random);
    }
    // The shared pointer refers to a member of this object, so it is cleared before the object
    // goes.
    void cleanupTestCase() { RandomSource::setShared(nullptr); }
    // Runs before each test and each table row, so request counts start from zero.
    void init() { m_stub->clear(); }

    void keyJoinsTheSixFields()
    {
        const QString sha = hexOf("");
        // An absent parent or replaced item leaves its field empty but keeps the separators, so
        // the remaining fields do not move up.
        const QString expected = hexOf(("org-1|" + sha + "|0||a.txt|").toUtf8());
        QCOMPARE(pendingUploadKey("org-1", sha, 0, std::nullopt, "a.txt", std::nullopt), expected);
        // The size goes in as plain digits without grouping, and the joined text is hashed as
        // UTF-8, which the accented name brings out.
        QCOMPARE(pendingUploadKey("org-1", sha, 1234567, QStringLiteral("p"), QStringLiteral("é.txt"), QStringLiteral("r")),
                 hexOf(QStringLiteral("org-1|%1|1234567|p|é.txt|r").arg(sha).toUtf8()));
    }

    void recordKeepsOptionalKeysOutWhenAbsent()
    {
        // The size, 40, is deliberately larger than the part size, 16, and the three optional
        // fields are unset, so their keys must not appear in the JSON, not even as null.
        PendingUpload r{"org-1", "up-9", "/f", 40, "ab", 16, std::nullopt, "n", std::nullopt, std::nullopt};
        const QJsonObject o = QJsonDocument::fromJson(r.toJson()).object();
        const QStringList keys = o.keys();
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()),
                 (QSet<QString>{"organizationId", "uploadId", "filePath", "size", "sha256", "partSize", "name"}));
        QVERIFY(!r.toJson().contains('\n'));
        QCOMPARE(PendingUpload::fromJson(r.toJson()), r);
        r.parentId = "p";
        r.replacesId = "x";
        r.baseVersion = 7;
        QCOMPARE(PendingUpload::fromJson(r.toJson()), r);
        // Read back as a number: toInt() on a text value would give 0.
        QCOMPARE(QJsonDocument::fromJson(r.toJson()).object().value("baseVersion").toInt(), 7);

        // What does not decode counts as absent.
        QVERIFY(!PendingUpload::fromJson("not json"));
        // Refused in turn for a part size given as text, an absent upload id and a part size of 0,
        // which could not divide a file into parts. The last line differs: a null parentId counts
        // as absent and the record decodes.
        QVERIFY(!PendingUpload::fromJson(R"({"organizationId":"o","uploadId":"u","filePath":"f","size":1,"sha256":"s","partSize":"16","name":"n"})"));
        QVERIFY(!PendingUpload::fromJson(R"({"organizationId":"o","filePath":"f","size":1,"sha256":"s","partSize":16,"name":"n"})"));
        QVERIFY(!PendingUpload::fromJson(R"({"organizationId":"o","uploadId":"u","filePath":"f","size":1,"sha256":"s","partSize":0,"name":"n"})"));
        QVERIFY(PendingUpload::fromJson(R"({"organizationId":"o","uploadId":"u","filePath":"f","size":1,"sha256":"s","partSize":16,"name":"n","parentId":null})"));
    }

    void singleUploadStreamsTheFileAndFinishes()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        const QByteArray data = patternBytes(3 * MiB + 5);
        const QString path = file("single.bin", data);
        backend.startReply = QJsonObject{{"mode", "single"}, {"put_url", backend.singleURL()}};
        auto progress = std::make_shared<RecordingProgress>();
        auto out = run(path, "single.bin", progress, QStringLiteral("old-item"), 12);
        QVERIFY(out->done);
        QCOMPARE(describe(out->error), QStringLiteral("ok"));
        QCOMPARE(out->value->item.id, QStringLiteral("item-1"));

        // With no record on disk there is nothing to ask about, so no upload_status call comes
        // first.
        QCOMPARE(backend.actions(), (QStringList{"start_upload", "finish_upload"}));
        const QJsonObject start = backend.calls[0];
        // The top folder is sent as an explicit null, whereas the replacement keys are left out
        // altogether when there is no replacement, as the next test shows.
        QCOMPARE(start.value("parent_id"), QJsonValue(QJsonValue::Null));
        QCOMPARE(start.value("name").toString(), QStringLiteral("single.bin"));
        QCOMPARE(start.value("size_bytes").toInteger(), data.size());
        QCOMPARE(start.value("content_sha256").toString(), hexOf(data));
        QCOMPARE(start.value("device_name").toString(), QStringLiteral("Test Mac"));
        QCOMPARE(start.value("replaces_item_id").toString(), QStringLiteral("old-item"));
        QCOMPARE(start.value("base_version").toInt(), 12);
        const QJsonObject finish = backend.calls[1];
        // A single upload has no part list to confirm, so the key must be absent rather than
        // empty.
        QVERIFY(!finish.contains("parts"));
        QCOMPARE(finish.value("upload_id").toString(), QStringLiteral("up-1"));
        QCOMPARE(finish.value("device_name").toString(), QStringLiteral("Test Mac"));
        QCOMPARE(backend.singleBodies.size(), 1);
        QVERIFY(backend.singleBodies[0] == data);

        // Each byte counts twice, once when hashed and once when sent: 2 * 3145733 = 6291466
        // units.
        QCOMPARE(progress->totalUnitCount(), 2 * data.size());
        QCOMPARE(progress->completedUnitCount(), 2 * data.size());
        // Hashing added the size; the PUT set base + bytes sent, never below the base.
        for (qint64 v : progress->setsSnapshot())
            QVERIFY(v == 0 || (v > data.size() && v <= 2 * data.size()));
        // The replaced item is part of the key, so it has to be passed here to look at the right
        // file.
        QVERIFY(!QFile::exists(container.file("uploads/" + keyFor(data, "single.bin", {}, QStringLiteral("old-item")) + ".json")));
    }

    void creationSendsNoReplacementKeysAndAnEmptyFileCountsTwoUnits()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        const QString path = file("empty.bin", {});
        backend.startReply = QJsonObject{{"mode", "multipart"}}; // no size, no count: one part
        auto progress = std::make_shared<ProgressCounter>();
        // The base version 5 is passed without an item to replace, so it must not reach the
        // server.
        auto out = run(path, "empty.bin", progress, std::nullopt, 5);
        QCOMPARE(describe(out->error), QStringLiteral("ok"));
        const QJsonObject start = backend.callsOf("start_upload").value(0);
        QVERIFY(!start.contains("replaces_item_id"));
        QVERIFY(!start.contains("base_version"));
        QCOMPARE(start.value("size_bytes").toInteger(), 0);
        // Twice the size would be 0 here, and a total of 0 leaves nothing to measure progress
        // against. The empty file counts 2 units instead.
        QCOMPARE(progress->totalUnitCount(), 2);
        // Even without bytes, part 1 is sent, because the finish call needs its etag.
        QCOMPARE(backend.partPuts, QList<int>{1});
        QCOMPARE(backend.partBodies[0].size(), 0);
        QCOMPARE(partNumbersOf(backend.callsOf("finish_upload").value(0)), QList<int>{1});
    }

    void failureTable_data()
    {
        // arrangement is a list of steps separated by semicolons, carried out by failureTable().
        // aborts counts abort_upload calls, recordAfter says whether the record file is still
        // there, and reports counts error reports filed under "upload_bytes".
        QTest::addColumn<QString>("arrangement");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("aborts");
        QTest::addColumn<bool>("recordAfter");
        QTest::addColumn<int>("reports");
        // Rows of the failure rules, named by where the failure happens.
        QTest::newRow("status 503 after retries: kept") << "record;status:503x5" << "503 busy" << 0 << true << 0;
        // Neither a busy server nor a lost sign-in says anything about the old upload, so the
        // record stays for a later try.
        QTest::newRow("status 401: kept") << "record;status:401" << "notSignedIn" << 0 << true << 0;
        // Here the server no longer has the upload open. The old one is aborted, its record
        // deleted, and the same call goes on with a new upload, hence the result "ok".
        QTest::newRow("status 404: abort, fresh start") << "record;status:404" << "ok" << 1 << false << 0;
        QTest::newRow("status 429 after retries: abort, fresh") << "record;status:429x5" << "ok" << 1 << false << 0;
        // No usable upload id came back, so there is nothing to abort and nothing to record.
        QTest::newRow("start fails") << "start:403" << "403 read_only" << 0 << false << 0;
        QTest::newRow("start without upload_id") << "start:noid" << "500 bad_response" << 0 << false << 0;
        // From here the upload id is known, so a single upload that fails is aborted: it has no
        // parts to resume from.
        QTest::newRow("single without put_url") << "single:nourl" << "500 bad_response" << 1 << false << 0;
        QTest::newRow("single with file: put_url") << "single:fileurl" << "500 bad_response" << 1 << false << 0;
        // The refusal comes from the storage, and it is reported once under "upload_bytes".
        QTest::newRow("single PUT 404") << "single:put404" << "404 storage_rejected" << 1 << false << 1;
        QTest::newRow("single finish 409") << "single:finish409" << "409 parts_incomplete" << 1 << false << 0;
        // Parts already stored keep their worth after a 503, so the upload is left open and the
        // record stays for the next call.
        QTest::newRow("multipart part 503 after retries") << "multi:part503" << "503 storage_rejected" << 0 << true << 1;
        QTest::newRow("multipart file: part URLs") << "multi:fileurls" << "500 part_url_missing" << 0 << true << 1;
        // A 404 on signing or a 409 on finishing means the upload cannot be completed, so it is
        // aborted and the record removed.
        QTest::newRow("multipart sign 404") << "multi:sign404" << "404 upload_not_open" << 1 << false << 0;
        QTest::newRow("multipart finish 409") << "multi:finish409" << "409 parts_incomplete" << 1 << false << 0;
        // The request core recorded "upload_failed" under "finish_upload"; the per-code window then
        // drops the extra "upload_bytes" report of the same code.
        QTest::newRow("multipart finish 400 upload_failed") << "multi:finish400uf" << "400 upload_failed" << 0 << true << 0;
        QTest::newRow("resume committed, finish 409") << "record;committed;finish409" << "409 parts_incomplete" << 1 << false << 0;
        // The scripted reply has an empty body, so the code "http_503" is formed from the status.
        QTest::newRow("resume committed, finish 503") << "record;committed;finish503" << "503 http_503" << 0 << true << 0;
        // The server's numbers are checked before they size a read or a loop.
        QTest::newRow("start part size 0") << "multi:size0" << "500 bad_response" << 0 << false << 0;
        // Refused before the upload is recorded, so no record is left. The file has 3 MiB and
        // parts of 1 MiB, so 3 is the right count and 99 goes beyond its end.
        QTest::newRow("start part size negative") << "multi:sizeneg" << "500 bad_response" << 0 << false << 0;
        QTest::newRow("start part count beyond the file") << "multi:count99" << "500 bad_response" << 0 << false << 0;
        // Unlike the rows with a bad start reply, a record existed beforehand, and it survives the
        // refusal.
        QTest::newRow("status part count beyond the file") << "record;statuscount99" << "500 bad_response" << 0 << true << 0;
    }
    void failureTable()
    {
        QFETCH(QString, arrangement);
        QFETCH(QString, result);
        QFETCH(int, aborts);
        QFETCH(bool, recordAfter);
        QFETCH(int, reports);

        TempContainer container;
        UploadTestBackend backend(*m_stub);
        const QByteArray data = patternBytes(3 * MiB);
        const QString path = file("t.bin", data);
        const QString key = keyFor(data, "t.bin");
        const QString recordPath = container.file("uploads/" + key + ".json");
        // Some rows hand out this file's own URL as the place to send bytes to. Its content is
        // compared near the end to show that nothing was written there.
        const QString victim = m_dir.filePath("victim.txt");
        writeFile(victim, "keep me");
        // The default for rows that say nothing about the start reply. Steps are applied
        // afterwards and in order, so they can replace it.
        backend.startReply = multipartReply(MiB, 3);
        const QStringList steps = arrangement.split(';');
        for (const QString &step : steps) {
            if (step == "record")
                saveRecord(key, "up-old", MiB);
            else if (step.startsWith("status:")) {
                // For "status:503x5" this is "503x5": the first three characters give the status,
                // and the ending asks for five replies, enough to use up the retries.
                const QString s = step.mid(7);
                const int times = s.endsWith("x5") ? 5 : 1;
                const int status = s.left(3).toInt();
                for (int i = 0; i < times; ++i)
                    backend.script("upload_status", UploadTestBackend::error(status, status == 503 ? "busy" : "upload_not_open"));
            } else if (step == "statuscount99")
                backend.statusReply = QJsonObject{{"part_size_bytes", MiB}, {"part_count", 99}};
            else if (step == "committed")
                backend.statusReply = QJsonObject{{"committed", true}};
            else if (step == "finish409" || step == "multi:finish409" || step == "single:finish409")
                backend.script("finish_upload", UploadTestBackend::error(409, "parts_incomplete"));
            else if (step == "finish503")
                for (int i = 0; i < 5; ++i)
                    backend.script("finish_upload", StubResponse::json(503, QJsonObject{}));
            else if (step == "start:403")
                backend.script("start_upload", UploadTestBackend::error(403, "read_only"));
            else if (step == "start:noid")
                backend.script("start_upload", StubResponse::json(200, QJsonObject{{"upload_id", 17}, {"mode", "single"}}));
            else if (step == "multi:part503")
                for (int i = 0; i < 5; ++i)
                    backend.scriptPart(2, StubResponse::text(503, ""));
            else if (step == "multi:fileurls") {
                // The same URLs go into the start reply and the sign_parts reply, so asking for
                // new ones gives the upload nothing usable either.
                QJsonArray parts;
                for (int n = 1; n <= 3; ++n)
                    parts.append(QJsonObject{{"part_number", n}, {"url", QUrl::fromLocalFile(victim).toString()}});
                backend.startReply.insert("parts", parts);
                backend.script("sign_parts", StubResponse::json(200, QJsonObject{{"parts", parts}}));
            } else if (step == "multi:sign404")
                backend.script("sign_parts", UploadTestBackend::error(404, "upload_not_open"));
            else if (step == "multi:finish400uf")
                backend.script("finish_upload", UploadTestBackend::error(400, "upload_failed"));
            else if (step == "multi:size0")
                backend.startReply = multipartReply(0, 3);
            else if (step == "multi:sizeneg")
                backend.startReply = multipartReply(-5, 3);
            else if (step == "multi:count99")
                backend.startReply = multipartReply(MiB, 99);
            else if (step.startsWith("single:")) {
                // Set up first, because the steps below remove or change the put_url in it.
                backend.startReply = QJsonObject{{"mode", "single"}, {"put_url", backend.singleURL()}};
                if (step == "single:nourl")
                    backend.startReply.remove("put_url");
                if (step == "single:fileurl")
                    backend.startReply.insert("put_url", QUrl::fromLocalFile(victim).toString());
                if (step == "single:put404")
                    backend.script("single_put", StubResponse::text(404, ""));
            } else
                QFAIL(qPrintable("unknown step " + step));
        }

        auto out = run(path, "t.bin");
        QVERIFY(out->done);
        QCOMPARE(describe(out->error), result);
        QCOMPARE(backend.callsOf("abort_upload").size(), aborts);
        // The upload to abort is the recorded one where a record was planted, otherwise the one
        // just started. In the rows with a fresh start, the new upload must not be aborted.
        for (const auto &a : backend.callsOf("abort_upload"))
            QCOMPARE(a.value("upload_id").toString(),
                     arrangement.contains("status:") ? QStringLiteral("up-old")
                                                     : (arrangement.startsWith("record") ? QStringLiteral("up-old") : QStringLiteral("up-1")));
        QCOMPARE(QFile::exists(recordPath), recordAfter);
        QCOMPARE(uploadBytesReports(), reports);
        QFile v(victim);
        QVERIFY(v.open(QIODevice::ReadOnly));
        QCOMPARE(v.readAll(), QByteArray("keep me"));
        if (arrangement.contains("status:") && result == "ok") {
            // Aborted, record deleted, and the same call started afresh.
            QStringList actions = backend.actions();
            // Five retried status calls shrink to one, so the 404 and the 429 row can be compared
            // with the same three actions.
            while (actions.size() > 1 && actions[0] == "upload_status" && actions[1] == "upload_status")
                actions.removeFirst(); // the request core's retries
            QCOMPARE(actions.mid(0, 3), (QStringList{"upload_status", "abort_upload", "start_upload"}));
            QCOMPARE(backend.callsOf("upload_status")[0].value("upload_id").toString(), QStringLiteral("up-old"));
        }
        // A start that failed or came back with unusable numbers has to stop the upload before a
        // single byte is sent.
        if (arrangement == "start:noid" || arrangement == "start:403" || arrangement.startsWith("multi:size")
            || arrangement == "multi:count99")
            QCOMPARE(backend.partPuts.size() + backend.singleBodies.size(), 0);
    }

    // The file is hashed before the server is contacted, so one that cannot be read ends the
    // upload with no request at all.
    void missingFileFailsBeforeAnyCall()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        auto out = run(m_dir.filePath("absent.bin"), "absent.bin");
        QVERIFY(out->done);
        QCOMPARE(describe(out->error), QStringLiteral("file error"));
        QCOMPARE(m_stub->requestCount(), 0);
    }

    void committedUploadFinishesWithoutSendingBytes()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        const QByteArray data = patternBytes(2 * MiB);
        const QString path = file("c.bin", data);
        saveRecord(keyFor(data, "c.bin"), "up-old", MiB);
        // The server already has the whole content, so what remains is the finish call. It carries
        // no part list, although the upload was made in parts.
        backend.statusReply = QJsonObject{{"committed", true}, {"part_count", 2}};
        auto out = run(path, "c.bin");
        QCOMPARE(describe(out->error), QStringLiteral("ok"));
        QCOMPARE(backend.actions(), (QStringList{"upload_status", "finish_upload"}));
        const QJsonObject finish = backend.callsOf("finish_upload")[0];
        QCOMPARE(finish.value("upload_id").toString(), QStringLiteral("up-old"));
        QVERIFY(!finish.contains("parts"));
        QVERIFY(backend.partPuts.isEmpty());
        QVERIFY(!QFile::exists(container.file("uploads/" + keyFor(data, "c.bin") + ".json")));
    }

    void resumeSignsAndSendsOnlyTheMissingPart()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        const QByteArray data = patternBytes(40 * MiB);
        const QString path = file("r.bin", data);
        const QString key = keyFor(data, "r.bin");
        // 40 MiB in parts of 16 MiB gives three: 16, 16 and 8 MiB. The storage already holds the
        // first two.
        saveRecord(key, "up-old", 16 * MiB);
        backend.uploadId = "up-old";
        backend.statusReply = QJsonObject{{"part_size_bytes", 16 * MiB}, {"part_count", 3}};
        backend.held = {{1, "\"e1\""}, {2, "\"e2\""}};
        ReadLog log;
        log.install();
        auto progress = std::make_shared<RecordingProgress>();

        auto out = run(path, "r.bin", progress);
        QCOMPARE(describe(out->error), QStringLiteral("ok"));
        QCOMPARE(backend.actions(), (QStringList{"upload_status", "sign_parts", "finish_upload"}));
        QCOMPARE(backend.callsOf("sign_parts")[0].value("part_numbers").toArray(), QJsonArray{3});
        QCOMPARE(backend.partPuts, QList<int>{3});
        QVERIFY(backend.partBodies[0] == data.mid(32 * MiB));
        // Part 3 starts at 2 * 16 MiB = 33554432 and has the remaining 8 MiB = 8388608 bytes. The
        // single entry shows that the held parts are not read again for sending.
        QCOMPARE(log.reads, (QList<QPair<qint64, qint64>>{{33554432, 8388608}}));
        // Etags of held parts are passed on exactly as the server gave them, quotes included, next
        // to the one from the new PUT.
        const QJsonArray parts = backend.callsOf("finish_upload")[0].value("parts").toArray();
        QCOMPARE(parts, (QJsonArray{QJsonObject{{"part_number", 1}, {"etag", "\"e1\""}},
                                    QJsonObject{{"part_number", 2}, {"etag", "\"e2\""}},
                                    QJsonObject{{"part_number", 3}, {"etag", "\"etag-3\""}}}));
        // Hash chunks, then the two held parts, then part 3.
        const QList<qint64> adds = progress->addsSnapshot();
        // The first five steps belong to hashing, so a different hash chunk size would move this
        // index. Held parts count as sent, which is how the total is still reached.
        QCOMPARE(adds.mid(5), (QList<qint64>{16 * MiB, 16 * MiB, 8 * MiB}));
        QCOMPARE(progress->completedUnitCount(), progress->totalUnitCount());
        QVERIFY(!QFile::exists(container.file("uploads/" + key + ".json")));
    }

    void storageRejectionKeepsTheRecordAndTheNextCallResumes()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        const QByteArray data = patternBytes(3 * MiB);
        const QString path = file("s.bin", data);
        const QString recordPath = container.file("uploads/" + keyFor(data, "s.bin") + ".json");
        backend.startReply = multipartReply(MiB, 3);
        // Five refusals use up the retries for part 2, so the upload fails while the other parts
        // may get through.
        for (int i = 0; i < 5; ++i)
            backend.scriptPart(2, StubResponse::text(503, ""));

        auto first = run(path, "s.bin");
        QCOMPARE(describe(first->error), QStringLiteral("503 storage_rejected"));
        QVERIFY(QFile::exists(recordPath));
        const auto record = PendingUpload::fromJson([&] { QFile f(recordPath); f.open(QIODevice::ReadOnly); return f.readAll(); }());
        QVERIFY(record);
        QCOMPARE(record->uploadId, QStringLiteral("up-1"));
        QCOMPARE(record->partSize, MiB);
        QCOMPARE(record->filePath, path);
        QCOMPARE(record->size, data.size());
        QCOMPARE(record->sha256, hexOf(data));
        // A creation has no base version, although run() passed 0 for it.
        QVERIFY(!record->baseVersion);
        QVERIFY(!backend.held.contains(2));

        // Copied because the second run adds to backend.held, and the expected parts depend on
        // what was there before it.
        const QMap<int, QString> heldBefore = backend.held;
        // Cleared so that the checks below see the second run on its own.
        backend.calls.clear();
        backend.partPuts.clear();
        backend.statusReply = QJsonObject{{"part_size_bytes", MiB}, {"part_count", 3}};
        auto second = run(path, "s.bin");
        QCOMPARE(describe(second->error), QStringLiteral("ok"));
        QCOMPARE(backend.callsOf("start_upload").size(), 0);
        // Whether parts 1 and 3 were stored before part 2 gave up depends on timing, so the
        // expected list is worked out: with just part 1 held, it is 2 and 3.
        QList<int> missing;
        for (int n = 1; n <= 3; ++n)
            if (!heldBefore.contains(n))
                missing.append(n);
        // A part of the first run that was cancelled after its bytes went out may arrive only now.
        QList<int> sent = backend.partPuts;
        std::sort(sent.begin(), sent.end());
        sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
        QCOMPARE(sent, missing);
        QCOMPARE(partNumbersOf(backend.callsOf("finish_upload")[0]), (QList<int>{1, 2, 3}));
        QVERIFY(!QFile::exists(recordPath));
    }

    void resumeSkipsPartNumbersOutsideTheUpload()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        const QByteArray data = patternBytes(2 * MiB);
        const QString path = file("o.bin", data);
        saveRecord(keyFor(data, "o.bin"), "up-old", MiB);
        backend.uploadId = "up-old";
        // The upload has parts 1 and 2, so the entries for 0, -4 and 3 are skipped. Part 2 comes
        // with an etag that is not text, counts as not held and is sent again. Part 1 is listed
        // twice, and the later etag, "e1", wins.
        backend.statusReply = QJsonObject{
            {"part_size_bytes", 0}, // not positive: the record's part size holds
            {"part_count", 2},
            {"parts", QJsonArray{QJsonObject{{"part_number", 0}, {"etag", "z"}}, QJsonObject{{"part_number", -4}, {"etag", "z"}},
                                 QJsonObject{{"part_number", 3}, {"etag", "z"}}, QJsonObject{{"part_number", 2}, {"etag", 5}},
                                 QJsonObject{{"part_number", 1}, {"etag", "old"}}, QJsonObject{{"part_number", 1}, {"etag", "e1"}}}}};
        auto progress = std::make_shared<RecordingProgress>();
        auto out = run(path, "o.bin", progress);
        QCOMPARE(describe(out->error), QStringLiteral("ok"));
        QCOMPARE(backend.partPuts, QList<int>{2});
        const QJsonArray parts = backend.callsOf("finish_upload")[0].value("parts").toArray();
        QCOMPARE(parts, (QJsonArray{QJsonObject{{"part_number", 1}, {"etag", "e1"}},
                                    QJsonObject{{"part_number", 2}, {"etag", "\"etag-2\""}}}));
    }

    void atMostFourPartsInFlightAndOnlyPartSizedReads()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        // Ten full parts and a last one of 100 bytes, eleven together.
        const QByteArray data = patternBytes(10 * MiB + 100);
        const QString path = file("b.bin", data);
        backend.startReply = multipartReply(MiB, 11);
        backend.holdMs = 150; // lets parts overlap at the storage too, where more than four would show
        // Reads run on the compute pool: it must hold the four that wait for each other.
        const int poolThreads = QThreadPool::globalInstance()->maxThreadCount();
        QThreadPool::globalInstance()->setMaxThreadCount(std::max(poolThreads, 8));
        // A failing QCOMPARE returns from the test at once, so the pool size is put back by a
        // guard and not by a line at the end.
        const auto restorePool = qScopeGuard([poolThreads] { QThreadPool::globalInstance()->setMaxThreadCount(poolThreads); });
        ReadLog log;
        log.gate = 4;
        log.install();
        auto out = run(path, "b.bin");
        QCOMPARE(describe(out->error), QStringLiteral("ok"));
        // The gate brings four reads together, and a limit above four would have let the count go
        // higher, so the exact number is checked.
        QCOMPARE(log.mostAtOnce, 4);
        // How far transfers overlap at the storage depends on timing, so here just the upper limit
        // is checked.
        QVERIFY(backend.maxInFlight <= 4);
        QList<int> sent = backend.partPuts;
        std::sort(sent.begin(), sent.end());
        QCOMPARE(sent, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        // One read per part, of that part's range only: the file is never held whole.
        QCOMPARE(log.reads.size(), 11);
        // Parts run side by side and their reads arrive in no fixed order. Once sorted by offset,
        // read i starts at i * MiB.
        std::sort(log.reads.begin(), log.reads.end());
        for (int i = 0; i < 11; ++i)
            QCOMPARE(log.reads[i], (QPair<qint64, qint64>{i * MiB, i < 10 ? MiB : 100}));
        QCOMPARE(partNumbersOf(backend.callsOf("finish_upload")[0]), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    }

    // The part transfers themselves run together, not only the reads before them: four part
    // PUTs are in at the storage, none answered, on four connections at once, and a fifth part
    // waits for one of them.
    void fourPartTransfersAreOnTheWireAtOnce()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        const QByteArray data = patternBytes(5 * MiB);
        const QString path = file("wire.bin", data);
        backend.startReply = multipartReply(MiB, 5);
        // The replies are held back for ten minutes, far longer than the test runs, so no part
        // finishes and makes room for the fifth.
        for (int n = 1; n <= 5; ++n)
            backend.scriptPart(n, StubResponse::text(200, "").withHeader("ETag", "\"e\"").after(600000));
        const int before = m_stub->busyConnections(); // answers an earlier test left on their way
        CancellationSource stop;
        SyncAPI a = api();
        // The token has to be set before the upload starts, because upload() is handed this API
        // value.
        a.cancellation = stop.token();
        auto out = std::make_shared<Outcome<WriteResult>>();
        // Started without running it to its end, as run() would do, since this upload is meant to
        // hang until it is cancelled.
        auto driver = captureInto(upload(a, QUrl::fromLocalFile(path), std::nullopt, "wire.bin", std::nullopt, 0), out);
        // Lets the event loop work while it waits; the stub and the upload both need it to make
        // progress.
        QTRY_COMPARE_WITH_TIMEOUT(m_stub->busyConnections() - before, 4, 30000);
        QCOMPARE(backend.partPuts.size(), 4);
        for (const QByteArray &body : backend.partBodies)
            QCOMPARE(body.size(), MiB);
        // Without the cancel, the upload would wait for the held replies and outlive the test.
        stop.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 30000);
        QVERIFY(out->error);
        // Compares the peak and not the current number, so a fifth connection that was open for
        // just a moment would show as well.
        QCOMPARE(m_stub->mostBusyConnections() - before, 4);
    }

    void withoutAContainerNothingIsRecorded()
    {
        TempContainer container(TempContainer::absent);
        QVERIFY(!appGroupContainerURL());
        UploadTestBackend backend(*m_stub);
        const QByteArray data = patternBytes(2 * MiB);
        // The upload itself does not need a container: it starts, sends parts and reports the
        // storage's refusal as usual. What is lost is the ability to resume.
        backend.startReply = multipartReply(MiB, 2);
        backend.scriptPart(1, StubResponse::text(404, ""));
        auto out = run(file("n.bin", data), "n.bin");
        QCOMPARE(describe(out->error), QStringLiteral("404 storage_rejected"));
        QCOMPARE(backend.callsOf("upload_status").size(), 0);
        // Without a container there is no place for a record, so its URL is empty.
        QVERIFY(!pendingUploadURL(keyFor(data, "n.bin")));
    }

    void killedProcessResumesWithOnlyTheMissingParts()
    {
        TempContainer container;
        UploadTestBackend backend(*m_stub);
        const QByteArray data = patternBytes(8 * MiB);
        const QString path = file("big.bin", data);
        const QString recordPath = container.file("uploads/" + keyFor(data, "big.bin") + ".json");
        backend.startReply = multipartReply(MiB, 8);
        // Parts 1 and 2 are taken; the others hang until the process is gone.
        for (int n = 3; n <= 8; ++n)
            backend.scriptPart(n, StubResponse::text(503, "").after(600000));

        QProcessEnvironment env = container.environment();
        // The child gets the same container and the same file, so the record it writes is the one
        // this process looks up later.
        auto child = startChild("upload_until_killed", {m_stub->url().toString(), path}, env);
        // Waits until parts 1 and 2 are stored and at least two more are on their way, so the kill
        // lands in the middle of the transfer.
        QTRY_VERIFY_WITH_TIMEOUT(backend.held.size() == 2 && backend.partPuts.size() >= 4, 60000);
        // The record has to be on disk while the upload runs. kill() gives the child no chance to
        // write or tidy up anything.
        QVERIFY(QFile::exists(recordPath));
        child->kill();
        QVERIFY(child->waitForFinished(30000));
        QCOMPARE(child->exitStatus(), QProcess::CrashExit);
        QTest::qWait(300); // requests the child sent before it died still reach the stub
        QCOMPARE(backend.callsOf("finish_upload").size(), 0);

        // Kept aside to compare the etags of the killed run with those in the final call.
        const QMap<int, QString> held = backend.held;
        QCOMPARE(held.keys(), (QList<int>{1, 2}));
        // Removes the hanging replies for parts 3 to 8, which would otherwise hold up the second
        // run too.
        backend.partScript.clear();
        backend.calls.clear();
        backend.partPuts.clear();
        backend.statusReply = QJsonObject{{"part_size_bytes", MiB}, {"part_count", 8}};
        // Same content, name and organization lead to the same key, so this process picks up the
        // child's record.
        auto out = run(path, "big.bin");
        QCOMPARE(describe(out->error), QStringLiteral("ok"));
        QCOMPARE(backend.actions(), (QStringList{"upload_status", "sign_parts", "finish_upload"}));
        // The six parts not yet stored are signed in one call, in ascending order.
        QCOMPARE(backend.callsOf("sign_parts")[0].value("part_numbers").toArray(), (QJsonArray{3, 4, 5, 6, 7, 8}));
        QList<int> sent = backend.partPuts;
        std::sort(sent.begin(), sent.end());
        QCOMPARE(sent, (QList<int>{3, 4, 5, 6, 7, 8}));
        const QJsonArray parts = backend.callsOf("finish_upload")[0].value("parts").toArray();
        QCOMPARE(parts.size(), 8);
        // The etag comes from the part the dead process sent, so its bytes did not have to travel
        // again.
        QCOMPARE(parts[0].toObject().value("etag").toString(), held[1]);
        QCOMPARE(partNumbersOf(backend.callsOf("finish_upload")[0]), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8}));
        QVERIFY(!QFile::exists(recordPath));
    }
};

VT_TEST_MAIN(TestUpload)
#include "tst_upload.moc"
