/*
 * Exercises SyncErrorReporter from its code clean-up to its stored JSON file, checking both the
 * raw bytes and what load() makes of them. Tests that touch the file build a TempContainer first,
 * since record() and load() take no path and work on the container in force. Time comes from one
 * fake clock that the tests share and move forward, so the 600 second window can be hit to the
 * second. The last test adds two child processes running the recordMany role, to show that
 * concurrent writers keep one another's entries.
 */
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "sync/SyncErrorReporter.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// An absent file and an empty one both give empty bytes, so a test that cares about the difference
// has to ask QFile::exists().
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QVERIFY returns from this helper alone: on failure the test is marked as failed, but its caller
// runs on. The bytes reach the disk when f is destroyed on return, before the caller loads them.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Keeps the queue's own order, oldest first, so comparisons also check that new entries are
// appended.
QStringList queuedCodes()
{
    QStringList out;
    for (const auto &q : SyncErrorReporter::load().queue)
        out.append(q.code);
    return out;
}

} // namespace

// Records `count` distinct codes "<prefix>_<n>" into the container it is pointed at.
VT_CHILD_ROLE(recordMany)
{
    // The codes differ by index, so the window per code drops none of them. A missing argument
    // reads as an empty prefix or a count of 0, and with 0 the child records nothing and still
    // exits with 0.
    const QString prefix = args.value(0);
    const int count = args.value(1).toInt();
    for (int i = 0; i < count; ++i)
        SyncErrorReporter::recordBlocking("org-c", prefix + QStringLiteral("_%1").arg(i), "list_items", 503);
    return 0;
}

class TestSyncErrors : public QObject {
    Q_OBJECT

    FakeClock m_clock;

    // Drives the asynchronous call to its end, so the file can be read straight afterwards. It
    // also demands an end without an error, which covers the callers that expect nothing to be
    // written.
    void record(const QString &code, const QString &org = "org-1", const QString &action = "get_item", int status = 500)
    {
        auto out = runToEnd(SyncErrorReporter::record(org, code, action, status), m_clock);
        QVERIFY(out->done);
        QVERIFY(!out->error);
    }

private slots:
    void initTestCase() { m_clock.install(); }

    void sanitising()
    {
        // Letters and digits outside ASCII survive, while spaces, punctuation and the surrogate
        // pair of an emoji go. For the cut at 60: 59 hyphens and "abc" are first cut after the
        // "a", then the hyphens are dropped, which leaves "a".
        const QString seventy(70, QLatin1Char('a'));
        const std::vector<std::pair<QString, QString>> cases = {
            {"http_500", "http_500"},
            {"bad code: x1!", "badcodex1"},
            {seventy, seventy.left(60)},
            // The cut counts characters before anything is dropped.
            {QString(59, QLatin1Char('-')) + "abc", "a"},
            {"--!!", ""},
            {"", ""},
            {QStringLiteral("na\u00efve_\u00e9t\u00e9"), QStringLiteral("na\u00efve_\u00e9t\u00e9")},
            {QStringLiteral("x\U0001F600y"), "xy"},
            {QStringLiteral("\u0661\u0662"), QStringLiteral("\u0661\u0662")},
        };
        for (const auto &[in, out] : cases)
            QVERIFY2(SyncErrorReporter::sanitizeCode(in) == out, qPrintable(in + " -> " + SyncErrorReporter::sanitizeCode(in)));
    }

    // Qt Test runs the slots in declaration order and no test sets the clock back, so this one
    // must stay ahead of those that advance it: occurredAt is compared with a fixed time.
    void recordWritesTheFileFormat()
    {
        TempContainer container;
        record("bad code!", "org-1", "upload_status", 0);
        const QByteArray raw = readAll(SyncErrorReporter::filePath(container.path()));
        const QJsonObject root = QJsonDocument::fromJson(raw).object();
        QCOMPARE(root.keys(), (QStringList{"lastRecorded", "queue"}));
        // The date is stored under the cleaned code and as a number of seconds, unlike the text
        // date in the queue entry.
        QCOMPARE(root.value("lastRecorded").toObject(),
                 (QJsonObject{{"badcode", m_clock.nowReferenceSeconds()}}));
        const QJsonArray queue = root.value("queue").toArray();
        QCOMPARE(queue.size(), 1);
        const QJsonObject entry = queue.at(0).toObject();
        QCOMPARE(entry, (QJsonObject{{"organizationId", "org-1"},
                                     {"code", "badcode"},
                                     {"action", "upload_status"},
                                     {"httpStatus", 0},
                                     {"occurredAt", "2026-01-01T12:00:00Z"}}));
        // Looked up in the raw bytes because parsing would hide the difference between 0 and 0.0,
        // and would accept line breaks too.
        QVERIFY(raw.contains("\"httpStatus\":0"));
        QVERIFY(!raw.contains('\n'));
    }

    void nothingLeftAfterSanitisingTouchesNothing()
    {
        TempContainer container;
        record("--!!");
        QVERIFY(!QFile::exists(SyncErrorReporter::filePath(container.path())));
    }

    void oneRecordPerCodePer600Seconds()
    {
        TempContainer container;
        const QString file = SyncErrorReporter::filePath(container.path());
        record("busy");
        const QByteArray afterFirst = readAll(file);

        // One second short of the window. Equal bytes show that a dropped record does not renew
        // the stored date either; if it did, the record at 600 seconds would be dropped as well.
        m_clock.advance(599s);
        record("busy");
        record("busy", "org-2");          // the window is per code only
        record("busy", "org-1", "delete");
        QCOMPARE(readAll(file), afterFirst);

        record("http_500"); // another code in the same second
        record("not_found");
        QCOMPARE(queuedCodes(), (QStringList{"busy", "http_500", "not_found"}));

        // Now exactly 600 seconds after the first "busy", which is enough to record it again.
        m_clock.advance(1s);
        record("busy");
        QCOMPARE(queuedCodes(), (QStringList{"busy", "http_500", "not_found", "busy"}));
        // "busy" was recorded 600 s ago at the write: its old date is gone, the others stay.
        const auto state = SyncErrorReporter::load();
        QCOMPARE(state.lastRecorded.keys(), (QStringList{"busy", "http_500", "not_found"}));
        QCOMPARE(state.lastRecorded.value("busy"), m_clock.nowReferenceSeconds());

        // "http_500" and "not_found" are now 1 + 599 = 600 seconds old and go with this write.
        // "busy" was renewed 599 seconds ago and stays.
        m_clock.advance(599s);
        record("other");
        QCOMPARE(SyncErrorReporter::load().lastRecorded.keys(), (QStringList{"busy", "other"}));
    }

    void pruneDropsWhatIs600SecondsOld()
    {
        // With now at 2000.5, "edge" is exactly 600 seconds old and is dropped, while "fresh" is
        // 500.5 seconds old. A date in the future has a negative age and is kept.
        const QMap<QString, double> map{{"old", 1000}, {"edge", 1400.5}, {"fresh", 1500}, {"future", 5000}};
        QCOMPARE(SyncErrorReporter::pruneLastRecorded(map, 2000.5).keys(), (QStringList{"fresh", "future"}));
    }

    void queueIsCappedAt200()
    {
        TempContainer container;
        SyncErrorReporter::State full;
        // Fills the queue to its limit through save(). The next record is number 201 and pushes
        // out the oldest, c0, so c1 comes first.
        for (int i = 0; i < 200; ++i)
            full.queue.append({"org-1", QStringLiteral("c%1").arg(i), "get_item", 500, "2026-01-01T00:00:00Z"});
        SyncErrorReporter::save(full);
        record("newest");
        const auto queue = SyncErrorReporter::load().queue;
        QCOMPARE(queue.size(), 200);
        QCOMPARE(queue.first().code, QStringLiteral("c1"));
        QCOMPARE(queue.last().code, QStringLiteral("newest"));
    }

    void unreadableFilesCountAsEmpty()
    {
        TempContainer container;
        const QString file = SyncErrorReporter::filePath(container.path());
        // One bad value voids the whole state, not just its own entry: a key that is absent, a
        // date that is text, or an httpStatus that is absent, fractional or negative.
        const std::vector<QByteArray> broken = {
            "not json",
            R"({"queue":[]})",
            R"({"lastRecorded":{}})",
            R"({"lastRecorded":{"a":"x"},"queue":[]})",
            R"({"lastRecorded":{},"queue":[{"organizationId":"o","code":"c","action":"a","occurredAt":"t"}]})",
            R"({"lastRecorded":{},"queue":[{"organizationId":"o","code":"c","action":"a","httpStatus":1.5,"occurredAt":"t"}]})",
            R"({"lastRecorded":{},"queue":[{"organizationId":"o","code":"c","action":"a","httpStatus":-1,"occurredAt":"t"}]})",
        };
        for (const QByteArray &bytes : broken) {
            writeRaw(file, bytes);
            const auto state = SyncErrorReporter::load();
            QVERIFY2(state.queue.isEmpty() && state.lastRecorded.isEmpty(), bytes);
        }
        // The counterpart of the rows above with a proper httpStatus, showing that they were
        // refused for that value and not for their general shape.
        writeRaw(file, R"({"lastRecorded":{"x":1},"queue":[{"organizationId":"o","code":"c","action":"a","httpStatus":404,"occurredAt":"t"}]})");
        QCOMPARE(SyncErrorReporter::load().queue.size(), 1);

        // Recording over unreadable content starts from an empty state and replaces the file.
        writeRaw(file, "garbage");
        record("busy");
        const auto state = SyncErrorReporter::load();
        QCOMPARE(state.queue.size(), 1);
        QCOMPARE(state.lastRecorded.keys(), QStringList{"busy"});
    }

    void withoutContainerNothingHappens()
    {
        TempContainer container(TempContainer::absent);
        record("busy");
        QVERIFY(SyncErrorReporter::load().queue.isEmpty());
    }

    // Three processes read, change and rewrite one file, so an update made without regard to the
    // others would lower the final count. The total is 2 * 60 + 20 = 140; above 90 per child it
    // would pass the cap of 200 and entries would be dropped by design.
    void twoProcessesRecordingAtOnceLoseNothing()
    {
        TempContainer container;
        container.path();
        const int each = 60;
        auto a = startChild("recordMany", {"a", QString::number(each)}, container.environment());
        auto b = startChild("recordMany", {"b", QString::number(each)}, container.environment());
        // This process records too, through the worker pool.
        for (int i = 0; i < 20; ++i)
            record(QStringLiteral("p_%1").arg(i));
        for (QProcess *child : {a.get(), b.get()}) {
            // waitForFinished() is false for a child that already ended while we recorded.
            QVERIFY(child->state() == QProcess::NotRunning || child->waitForFinished(30000));
            QCOMPARE(child->exitStatus(), QProcess::NormalExit);
            QCOMPARE(child->exitCode(), 0);
        }

        const auto state = SyncErrorReporter::load();
        QCOMPARE(state.queue.size(), 2 * each + 20);
        // The order in which the processes get their turn is not fixed, so codes are looked up in
        // a set. With 140 entries and 140 distinct codes found, there is no room for duplicates.
        QSet<QString> codes;
        for (const auto &q : state.queue)
            codes.insert(q.code);
        for (int i = 0; i < each; ++i) {
            QVERIFY(codes.contains(QStringLiteral("a_%1").arg(i)));
            QVERIFY(codes.contains(QStringLiteral("b_%1").arg(i)));
        }
        for (int i = 0; i < 20; ++i)
            QVERIFY(codes.contains(QStringLiteral("p_%1").arg(i)));
    }
};

VT_TEST_MAIN(TestSyncErrors)
#include "tst_sync_errors.moc"
