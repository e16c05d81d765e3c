// The "track" call and the sync-error flush against a scripted server, with a second process
// recording errors while the flush sends.
#include "tests/app/drive/DriveTestSupport.h"
#include "sync/EventUpload.h"
#include "tests/support/FakeClock.h"
#include "session/SessionStore.h"
#include "session/SharedConfig.h"
#include "tests/support/StubServer.h"
#include "sync/SyncErrorReporter.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

using namespace vt;
using namespace vt::test;

// Another process of either deliverable recording failures: "<count> <code prefix>".
VT_CHILD_ROLE(record)
{
    // A missing or non-numeric count reads as 0: nothing is recorded, yet the line below is still
    // printed.
    const int count = args.value(0).toInt();
    // The index makes each code distinct: "5 n" records n0 to n4, the codes the data rows expect
    // after the flush.
    for (int i = 0; i < count; ++i)
        SyncErrorReporter::recordBlocking(QStringLiteral("org-a"), args.value(1) + QString::number(i),
                                          QStringLiteral("list_folder"), 500);
    printf("recorded\n");
    // Output that does not go to a terminal is held in a buffer, and the parent reads this line
    // before it waits for the exit.
    fflush(stdout);
    return 0;
}

namespace {

using Queued = SyncErrorReporter::Queued;
using Answers = QHash<QString, int>; // first code of a batch -> status; -1 drops the connection

// `count` records of `org` with codes "<prefix>0", "<prefix>1", ...
QList<Queued> records(const QString &org, const QString &prefix, int count)
{
    QList<Queued> out;
    // Status and second follow the index, so a row can be told by its content: record 1 has 405
    // and 12:00:01. Seconds repeat after 60 records, but the codes stay unique.
    for (int i = 0; i < count; ++i)
        out.append(Queued{org, prefix + QString::number(i), QStringLiteral("get_item"), 404 + (i % 2),
                          QStringLiteral("2026-01-01T12:00:%1Z").arg(i % 60, 2, 10, QLatin1Char('0'))});
    return out;
}

// Keeps the order of the queue, so comparing with a list of codes also checks which records come
// first.
QStringList codes(const QList<Queued> &queue)
{
    return mapped(queue, [](const Queued &q) { return q.code; });
}

// "org:first..last (n)" of one call.
QString describeCall(const QJsonObject &body)
{
    // Shows only the two ends and the size of a batch, as in "org-a:e100..e119 (20)". A foreign
    // row in the middle would not show here; flushEdgeCases checks the rows one by one for that.
    const QJsonArray events = body.value("events").toArray();
    const auto code = [](const QJsonValue &e) { return e.toObject().value("details").toObject().value("code").toString(); };
    return QStringLiteral("%1:%2..%3 (%4)")
        .arg(body.value("organization_id").toString(), code(events.first()), code(events.last()))
        .arg(events.size());
}

} // namespace

// Has to stand at global scope, hence the full name. It lets QList<Queued> serve as a test data
// column.
Q_DECLARE_METATYPE(vt::SyncErrorReporter::Queued)

class TstEventUpload : public QObject {
    Q_OBJECT

    std::unique_ptr<StubServer> m_stub;
    FakeClock m_clock{QDateTime::currentDateTimeUtc()};
    FixedRandom m_random{0.5};

    // The session expires two hours ahead on the fake clock, not the real one. Tests call this
    // after making their TempContainer.
    void signIn() { saveTestSession(m_clock.now().addSecs(7200)); }
    // The expected lists name a batch once, even where its connection is dropped or it is answered
    // with 503.
    QStringList calls() const { return distinctCalls(*m_stub, describeCall); }

private slots:
    void initTestCase()
    {
        m_stub = std::make_unique<StubServer>();
        QVERIFY(useStubBackend(*m_stub, m_clock, m_random));
    }
    // The shared random source must not outlast m_random, which dies with this object.
    void cleanupTestCase() { RandomSource::setShared(nullptr); }
    // Runs before each test and each data row. The one server is shared by them all, so requests
    // left from an earlier row would be counted in the next.
    void init()
    {
        m_stub->clear();
        // The handler of flushEdgeCases holds references to that function's locals, so it must be
        // gone before another test sends anything.
        m_stub->setHandler({});
        m_clock.clearRequestedDelays();
    }

    void trackCallCarriesTheEnvelopeAndVersions()
    {
        TempContainer container;
        signIn();
        m_stub->enqueue(StubResponse::json(200, QJsonObject{{"stored", 1}}));
        SyncAPI api(QStringLiteral("org-a"), QStringLiteral("studio-pc"));
        const QJsonArray rows{QJsonObject{{"event", "setup_shown"}, {"occurred_at", "2026-01-01T12:00:00Z"}, {"details", QJsonObject()}}};
        auto out = runToEnd(api.postTrackEvents(rows), m_clock);
        QVERIFY(out->done);
        QVERIFY(!out->error);
        const RecordedRequest &r = m_stub->requests().first();
        QCOMPARE(r.path, QStringLiteral("/functions/v1/org-files-sync-v1"));
        QCOMPARE(r.header("authorization"), QByteArray("Bearer access-1"));
        const QJsonObject body = r.json().toObject();
        QCOMPARE(body.value("action").toString(), QStringLiteral("track"));
        QCOMPARE(body.value("organization_id").toString(), QStringLiteral("org-a"));
        // The rows go out as given, with nothing added to or taken from them.
        QCOMPARE(body.value("events").toArray(), rows);
        QCOMPARE(body.value("device_name").toString(), QStringLiteral("studio-pc"));
        QCOMPARE(body.value("app_version").toString(), appVersion());
        QCOMPARE(body.value("os_version").toString(), operatingSystemVersionString());
        // The comparison above would hold for whatever text the function returns; this ties it to
        // the running system.
        QVERIFY(operatingSystemVersionString().contains(QSysInfo::kernelVersion()));

        // A failed "track" is not itself queued as a sync error.
        m_stub->clear();
        m_stub->enqueue(StubResponse::json(403, QJsonObject{{"error", "forbidden"}}));
        out = runToEnd(api.postTrackEvents(rows), m_clock);
        QCOMPARE(out->errorAs<SyncAPIError>()->status(), 403);
        // If it were queued, a failing flush could feed the very queue it is emptying.
        QVERIFY(SyncErrorReporter::load().queue.isEmpty());
    }

    void flushSendsRowsOfTheQueue()
    {
        TempContainer container;
        signIn();
        SyncErrorReporter::State state;
        // An entry in the table of last recordings, there to show at the end that a flush empties
        // the queue and leaves the table alone.
        state.lastRecorded.insert(QStringLiteral("x0"), m_clock.nowReferenceSeconds());
        state.queue = records(QStringLiteral("org-a"), QStringLiteral("x"), 2);
        SyncErrorReporter::save(state);
        m_stub->setHandler([](const RecordedRequest &) { return std::optional(StubResponse::json(200, QJsonObject())); });
        auto out = runToEnd(SyncErrorReporter::flush(), m_clock);
        QVERIFY(out->done);
        QCOMPARE(calls().size(), 1);
        const QJsonObject body = m_stub->requests().first().json().toObject();
        QCOMPARE(body.value("device_name").toString(), SyncAPI::localDeviceName());
        // Row 1 is record x1: 404 + 1 % 2 gives 405, at second 01. The version and system are not
        // part of the queued record; they are added on sending.
        QCOMPARE(body.value("events").toArray().at(1).toObject(),
                 (QJsonObject{{"event", "sync_error"},
                              {"occurred_at", "2026-01-01T12:00:01Z"},
                              {"details", QJsonObject{{"code", "x1"}, {"action", "get_item"}, {"http_status", 405},
                                                      {"app_version", appVersion()}, {"os", operatingSystemVersionString()}}}}));
        const auto after = SyncErrorReporter::load();
        QVERIFY(after.queue.isEmpty());
        QCOMPARE(after.lastRecorded, state.lastRecorded);
    }

    void flushEdgeCases_data()
    {
        QTest::addColumn<QList<Queued>>("queue");
        QTest::addColumn<Answers>("answers");
        QTest::addColumn<int>("recordedMeanwhile");       // by another process during the first call
        QTest::addColumn<QStringList>("expectedCalls");
        QTest::addColumn<QStringList>("expectedQueue");

        const QString a = QStringLiteral("org-a"), b = QStringLiteral("org-b");
        // The end given to numbered() is exclusive, like the count of records(): 120 records are
        // e0 to e119.
        QTest::newRow("120 records: 50, 50 and 20")
            << records(a, "e", 120) << Answers{} << 0
            << QStringList{"org-a:e0..e49 (50)", "org-a:e50..e99 (50)", "org-a:e100..e119 (20)"} << QStringList{};
        // The dropped connection ends the sending for this organization, so e100 to e119 are never
        // tried. Left are the 70 records e50 to e119, then n0 to n4.
        QTest::newRow("a failing middle batch is put back before what came meanwhile")
            << records(a, "e", 120) << Answers{{"e50", -1}} << 5
            << QStringList{"org-a:e0..e49 (50)", "org-a:e50..e99 (50)"} << numbered("e", 50, 120) + numbered("n", 0, 5);
        // Unlike a dropped connection or a 503, a 400 puts nothing back, so the queue ends empty.
        QTest::newRow("a batch refused with 400 is dropped, the next still goes")
            << records(a, "e", 120) << Answers{{"e50", 400}} << 0
            << QStringList{"org-a:e0..e49 (50)", "org-a:e50..e99 (50)", "org-a:e100..e119 (20)"} << QStringList{};
        QList<Queued> mixed;
        // Interleaves the two as a0, a1, b0, a2, a3, b1 and so on, 90 records in all, so the flush
        // has to sort them by organization while keeping each one's order.
        for (int i = 0; i < 30; ++i)
            mixed << records(a, "a", 60).mid(2 * i, 2) << records(b, "b", 30).at(i);
        // Only the second batch of org-a fails. Its ten records return to the queue, while all 30
        // of org-b are sent.
        QTest::newRow("two organizations, each in its own calls; one failing does not stop the other")
            << mixed << Answers{{"a50", 503}} << 0
            << QStringList{"org-a:a0..a49 (50)", "org-a:a50..a59 (10)", "org-b:b0..b29 (30)"} << numbered("a", 50, 60);
        // 180 and 50 make 230, which is 30 over the limit. The oldest, e0 to e29, are lost,
        // leaving 150 old and 50 new.
        QTest::newRow("180 put back with 50 new: the newest 200 stay")
            << records(a, "e", 180) << Answers{{"e0", -1}} << 50
            << QStringList{"org-a:e0..e49 (50)"} << numbered("e", 30, 180) + numbered("n", 0, 50);
    }
    void flushEdgeCases()
    {
        QFETCH(QList<Queued>, queue);
        QFETCH(Answers, answers);
        QFETCH(int, recordedMeanwhile);
        QFETCH(QStringList, expectedCalls);
        QFETCH(QStringList, expectedQueue);

        TempContainer container;
        signIn();
        // The table starts empty, so an n0 found in it at the end can only come from the other
        // process.
        SyncErrorReporter::save(SyncErrorReporter::State{{}, queue});
        bool childRan = false;
        QString childFailure;
        m_stub->setHandler([&](const RecordedRequest &r) -> std::optional<StubResponse> {
            if (recordedMeanwhile && !childRan) {
                // The flush waits on this call: the lock must be free for the other process.
                childRan = true;
                // The container's environment points the child at the same files as this process.
                auto child = startChild(QStringLiteral("record"), {QString::number(recordedMeanwhile), QStringLiteral("n")},
                                        container.environment());
                // QVERIFY returns without a value, which this lambda cannot do, so the failure is
                // kept and compared after the flush.
                if (readChildLine(*child) != "recorded")
                    childFailure = QStringLiteral("the other process could not record");
                child->waitForFinished(30000);
            }
            const QJsonArray events = r.json().toObject().value("events").toArray();
            const QString first = events.first().toObject().value("details").toObject().value("code").toString();
            // The first code of a batch picks its answer, and a batch not listed gets 200. With
            // e50 -> 400, the batch from e0 is accepted and the one from e50 refused.
            const int status = answers.value(first, 200);
            if (status < 0)
                return StubResponse::dropped();
            return StubResponse::json(status, QJsonObject{{"error", status == 200 ? "" : "refused"}});
        });

        auto out = runToEnd(SyncErrorReporter::flush(), m_clock);
        QVERIFY(out->done);
        // Failed batches are no error of the flush itself; they show only in what is left in the
        // queue.
        QVERIFY(!out->error);
        QCOMPARE(childFailure, QString());
        QCOMPARE(calls(), expectedCalls);
        for (const auto &r : m_stub->requests()) {
            const QJsonObject body = r.json().toObject();
            for (const QJsonValue &e : body.value("events").toArray()) // each call names its rows' organization
                QCOMPARE(e.toObject().value("details").toObject().value("code").toString().at(0) == QLatin1Char('b'),
                         body.value("organization_id").toString() == QLatin1String("org-b"));
        }
        const auto after = SyncErrorReporter::load();
        QCOMPARE(codes(after.queue), expectedQueue);
        // Holds only if the flush puts its records back into the file as it now stands, not over
        // it with a state read before the call.
        if (recordedMeanwhile) // the table of the other process's recordings is kept
            QVERIFY(after.lastRecorded.contains(QStringLiteral("n0")));
    }

    void emptyQueueSendsNothingAndLeavesTheFile()
    {
        TempContainer container;
        signIn();
        SyncErrorReporter::State state;
        // Gives the file some content although the queue is empty, so there is something to
        // compare.
        state.lastRecorded.insert(QStringLiteral("old"), 1.0);
        SyncErrorReporter::save(state);
        const QString path = SyncErrorReporter::filePath(container.path());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray before = f.readAll();
        // An open QFile cannot be opened again, as is done below after the flush.
        f.close();
        const QDateTime modified = QFileInfo(path).lastModified();
        auto out = runToEnd(SyncErrorReporter::flush(), m_clock);
        QVERIFY(out->done);
        QCOMPARE(m_stub->requestCount(), 0);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        // Catches a rewrite with identical content. A new QFileInfo is used because an existing
        // one may answer from its cache.
        QCOMPARE(QFileInfo(path).lastModified(), modified);

        // Nothing queued at all, and no container: nothing sent, nothing made.
        QFile::remove(path);
        out = runToEnd(SyncErrorReporter::flush(), m_clock);
        QVERIFY(!QFile::exists(path));
        TempContainer none(TempContainer::absent);
        out = runToEnd(SyncErrorReporter::flush(), m_clock);
        QVERIFY(out->done);
        // Nothing clears the server in between, so this covers all three flushes of the test.
        QCOMPARE(m_stub->requestCount(), 0);
    }
};

VT_TEST_MAIN(TstEventUpload)
#include "tst_event_upload.moc"
