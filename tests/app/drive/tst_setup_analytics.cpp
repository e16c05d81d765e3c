// Set-up analytics against a scripted server: what one event leaves behind (log line, stamp,
// queue, log file), the snooze and the stamps' ages, and the queue's upload and limits.
#include "tests/app/drive/DriveTestSupport.h"
#include "sync/EventUpload.h"
#include "tests/support/FakeClock.h"
#include "session/SessionStore.h"
#include "drive/SetupAnalytics.h"
#include "session/SharedConfig.h"
#include "tests/support/StubServer.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "drive/SystemLog.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"
#include "defaults/UserDefaults.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTextStream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vt;
using namespace vt::test;

namespace {

// The set-up files are written on a worker: what is read is what was written so far.
int fileMode(const QString &path)
{
    // Without this wait the worker could still be about to create the file or change its mode, and
    // the result would depend on timing.
    waitForSetupFileWrites();
    struct stat st{};
    // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. A file
    // that cannot be examined gives -1, which no mode can equal.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A missing file reads as empty, just like an empty one. Callers parse the result as JSON and get
// an empty array from either.
QByteArray readFile(const QString &path)
{
    waitForSetupFileWrites();
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A journal of our own: a datagram socket the logger is pointed at.
class JournalListener {
public:
    // Binds the socket before the logger is told of it, so that an event finds a listener at once.
    // The path has to be shorter than sun_path; the zeroed structure supplies the terminating
    // null. The listener must outlive the events it is meant to catch.
    explicit JournalListener(const QString &path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        std::memcpy(a.sun_path, p.constData(), size_t(p.size()));
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        SystemLogger::setJournalSocketForTesting(path);
    }
    // The logger is turned away first, so that no event is sent towards a descriptor that is about
    // to close.
    ~JournalListener()
    {
        SystemLogger::setJournalSocketForTesting({});
        ::close(m_fd);
    }
    // The fields of every entry that arrived so far.
    QList<QHash<QByteArray, QByteArray>> entries()
    {
        QList<QHash<QByteArray, QByteArray>> out;
        char buffer[65536];
        // One datagram is one journal entry. The call does not block: with nothing waiting recv()
        // returns -1 and the loop ends. Reading takes the entries out, so a second call returns
        // only what was logged since the first.
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0)
                break;
            QHash<QByteArray, QByteArray> fields;
            for (const QByteArray &line : QByteArray(buffer, int(n)).split('\n')) {
                // Split at the first equals sign, so a value may contain more of them. Lines
                // without a name in front of one are passed over, the empty piece after the last
                // newline among them.
                const qsizetype eq = line.indexOf('=');
                if (eq > 0)
                    fields.insert(line.left(eq), line.mid(eq + 1));
            }
            out.append(fields);
        }
        return out;
    }

private:
    QString m_path;
    int m_fd = -1;
};

// The newline at the end of the file leaves an empty last piece, which is dropped. A line that
// does not parse still counts, as an empty object, so a test on the size notices it.
QList<QJsonObject> jsonLines(const QString &path)
{
    QList<QJsonObject> out;
    const QByteArray all = readFile(path);
    for (const QByteArray &line : all.split('\n'))
        if (!line.isEmpty())
            out.append(QJsonDocument::fromJson(line).object());
    return out;
}

QStringList eventNames(const QList<SetupEventUploader::Queued> &queue)
{
    return mapped(queue, [](const SetupEventUploader::Queued &q) { return q.event; });
}

// "org: first..last (n)" of one call.
QString describeCall(const QJsonObject &body)
{
    // A call with fifty events from e0 to e49 becomes "org-a: e0..e49 (50)". Only the ends and the
    // count are shown, which is enough to see how a queue was cut into batches.
    const QJsonArray events = body.value("events").toArray();
    return QStringLiteral("%1: %2..%3 (%4)")
        .arg(body.value("organization_id").toString(), events.first().toObject().value("event").toString(),
             events.last().toObject().value("event").toString())
        .arg(events.size());
}

// One row for aBrokenQueueFileIsSurvived(): its name, the bytes put in the queue file, and the
// events that should be read back from them.
struct BrokenQueueFile {
    const char *name;
    QByteArray file;
    QStringList kept;
};

// Outside the test class: its text confuses the meta-object compiler.
std::vector<BrokenQueueFile> brokenQueueFiles()
{
    // A file that is no array yields nothing, even when it looks like one entry. Inside an array
    // each entry stands alone: three bad ones go and their neighbours stay. good2 survives because
    // its details only have to be text at this point; whether they parse matters when they are
    // sent. An entry with 20,000 characters of details is dropped.
    return {
        {"not json", QByteArray(R"({"event": [)"), {}},
        {"an object", QByteArray(R"({"event":"a","detailsJSON":"{}","occurredAt":"t"})"), {}},
        {"bad entries among good ones",
         QByteArray(R"([{"event":"good1","detailsJSON":"{}","occurredAt":"t"},)"
                    R"({"event":5,"detailsJSON":"{}","occurredAt":"t"},)"
                    R"({"event":"no details","occurredAt":"t"},)"
                    R"("text",)"
                    R"({"event":"good2","detailsJSON":"not json","occurredAt":"t","extra":1}])"),
         {"good1", "good2"}},
        {"an oversized entry",
         QByteArray(R"([{"event":"big","detailsJSON":")") + QByteArray(20000, 'x') + R"(","occurredAt":"t"}])", {}},
    };
}

} // namespace

// As the app: one event, a few turns of the loop, then the end of the process.
VT_CHILD_ROLE(trackThenQuit)
{
    // The defaults file and the journal path come from the parent and are set before track(), so
    // the child does not touch the user's own settings or the system journal.
    UserDefaults::setStandardForTesting(std::make_shared<UserDefaults>(args.value(0)));
    SystemLogger::setJournalSocketForTesting(args.value(1));
    track(QStringLiteral("setup_shown"), {{"signed_in", true}});
    // The queue entry is added on a later turn of the loop, so the child has to give it a few. It
    // does not wait for the disk, which is the point of the test.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    // The flush in Qt::endl sends the word to the parent at once, while the log write may still be
    // held up. Without it the parent could see the word only at the end of the process.
    QTextStream(stdout) << "tracked" << Qt::endl;
    return 0;
}

// The uploader is one shared object for the whole process, so init() has to give each test a new
// container, new defaults and a cleared uploader. Events enter through track() or enqueueMany(),
// leave through the delayed flush or a direct flush(), and are then looked for in the stub's
// requests, in the queue and in its file.
class TstSetupAnalytics : public QObject {
    Q_OBJECT

    std::unique_ptr<StubServer> m_stub;
    FakeClock m_clock{QDateTime::currentDateTimeUtc()};
    FixedRandom m_random{0.5};
    QTemporaryDir m_dir;
    std::unique_ptr<TempContainer> m_container;
    // Read through the function set in initTestCase() when the uploader asks, so a test can change
    // it at any time before a flush.
    UploadCandidates m_candidates;

    SetupEventUploader &uploader() { return SetupEventUploader::shared(); }

    // Waits for each entry to be taken in before adding the next, which fixes the order: prefix e
    // and count 3 give e0, e1 and e2. It goes past track(), so no log line or stamp is made.
    void enqueueMany(const QString &prefix, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto out = runToEnd(uploader().enqueue(prefix + QString::number(i), QStringLiteral("{\"n\":%1}").arg(i),
                                                   QStringLiteral("2026-01-01T12:00:00Z")),
                                m_clock);
            QVERIFY(out->done);
        }
    }
    QStringList calls() const { return distinctCalls(*m_stub, describeCall); }
    QString queuePath() const { return m_container->file(QStringLiteral("drive-setup-queue.json")); }

private slots:
    void initTestCase()
    {
        m_stub = std::make_unique<StubServer>();
        QVERIFY(useStubBackend(*m_stub, m_clock, m_random));
        uploader().setCandidateSource([this] { return m_candidates; });
    }
    void cleanupTestCase()
    {
        // The candidate function refers to this object, and the shared random source points to its
        // member, so both are withdrawn before the object is destroyed.
        uploader().setCandidateSource({});
        RandomSource::setShared(nullptr);
    }
    void init()
    {
        m_stub->clear();
        // Any request gets a success unless a test puts in its own handler, so an upload that a
        // test does not care about does not fail.
        m_stub->setHandler([](const RecordedRequest &) { return std::optional(StubResponse::json(200, QJsonObject())); });
        m_container = std::make_unique<TempContainer>();
        // Named after the test function, so one test's stamps do not reach another. The data rows
        // of one function share the file.
        UserDefaults::setStandardForTesting(
            std::make_shared<UserDefaults>(m_dir.filePath(QStringLiteral("defaults-%1.json").arg(QTest::currentTestFunction()))));
        // After the new container is in place, so that the next look at the queue reads from there
        // and nothing of the last test's queue remains in memory.
        uploader().resetForTesting();
        m_candidates = {{QStringLiteral("org-a")}, {}};
        // Thirty days, far longer than any test moves the clock. The session needs no refresh, so
        // a request count of 0 or 1 speaks of uploads alone.
        saveTestSession(m_clock.now().addSecs(30 * 86400));
    }
    void cleanup()
    {
        // Whatever a test left scheduled runs out before the next one starts afresh.
        m_clock.advance(Millis(10000));
        // The clock has just passed the 5 s flush delay, but an upload that started runs over a
        // real local connection and needs real time, hence the long limit.
        QTRY_VERIFY_WITH_TIMEOUT(!uploader().isFlushing(), 30000);
        // The worker has to finish before the container goes, or it could write into a directory
        // that is being removed.
        waitForSetupFileWrites();
        UserDefaults::setStandardForTesting(nullptr);
        m_container.reset();
    }

    void oneEventIsRecordedFourWays()
    {
        JournalListener journal(m_dir.filePath(QStringLiteral("journal.sock")));
        const QString logPath = m_container->file(QStringLiteral("drive-setup-events.jsonl"));
        const QString at = m_clock.now().toString(Qt::ISODate);
        track(QStringLiteral("setup_shown"), {{"signed_in", true}, {"org_chosen", false}});

        const auto entries = journal.entries();
        QCOMPARE(entries.size(), 1);
        // The keys come out in alphabetical order, as QJsonObject keeps them, and not as passed
        // in. The queue's detailsJSON below is the same text.
        QCOMPARE(entries[0].value("MESSAGE"), QByteArray(R"(setup_shown {"org_chosen":false,"signed_in":true})"));
        QCOMPARE(entries[0].value("VANTREL_SUBSYSTEM"), QByteArray("com.vantrel.tavisk.mac"));
        QCOMPARE(entries[0].value("VANTREL_CATEGORY"), QByteArray("drive-setup"));
        // 6 is the informational level of the syslog scale that the journal uses.
        QCOMPARE(entries[0].value("PRIORITY"), QByteArray("6"));

        // The stamp's key is the event name behind a fixed prefix. A later event of the same name
        // would replace it, and secondsSinceEvent() measures from it.
        QCOMPARE(UserDefaults::standard().date(QStringLiteral("driveSetup.setup_shown")), m_clock.now());

        // The log file is made by the first event, owner-only, one compact line each.
        QCOMPARE(fileMode(logPath), 0600);
        QCOMPARE(jsonLines(logPath),
                 (QList<QJsonObject>{{{"signed_in", true}, {"org_chosen", false}, {"event", "setup_shown"}, {"at", at},
                                      {"app_version", appVersion()}, {"macos", operatingSystemVersionString()}}}));
        // The time is in UTC and whole seconds, so the log line and the queue entry can be
        // compared with it as text.
        QVERIFY(at.endsWith(QLatin1Char('Z')) && !at.contains(QLatin1Char('.')));

        // The queue entry is added on a later turn.
        QVERIFY(!QFile::exists(queuePath()));
        FakeClock::settle();
        QCOMPARE(uploader().queue(), (QList<SetupEventUploader::Queued>{
                                         {"setup_shown", R"({"org_chosen":false,"signed_in":true})", at}}));
        QCOMPARE(fileMode(queuePath()), 0600);
        QCOMPARE(QJsonDocument::fromJson(readFile(queuePath())).array(),
                 (QJsonArray{QJsonObject{{"event", "setup_shown"},
                                         {"detailsJSON", R"({"org_chosen":false,"signed_in":true})"},
                                         {"occurredAt", at}}}));

        // Caller's keys named like the enriched ones: the log file line has the event's own, the
        // queue the caller's.
        m_clock.advance(Millis(1000));
        track(QStringLiteral("setup_snoozed"), {{"event", "mine"}, {"at", "whenever"}, {"step", 2}});
        FakeClock::settle();
        const auto lines = jsonLines(logPath);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[1].value("event").toString(), QStringLiteral("setup_snoozed"));
        QCOMPARE(lines[1].value("at").toString(), m_clock.now().toString(Qt::ISODate));
        QCOMPARE(lines[1].value("step").toInt(), 2);
        QCOMPARE(uploader().queue().last().detailsJSON, QStringLiteral(R"({"at":"whenever","event":"mine","step":2})"));
        // The first call to entries() emptied the socket, so this counts the second event alone.
        QCOMPARE(journal.entries().size(), 1);
    }

    // An event waits for no disk: with the log file a pipe nobody reads yet, where a write
    // cannot finish, the child still comes back from track(). What it asked to be written is
    // all there once the process has ended: the log line and the queue file.
    void writesHoldNothingUpAndAreNotLostAtTheEnd()
    {
        const QString logPath = m_container->file(QStringLiteral("drive-setup-events.jsonl"));
        // Made before the child starts, so the child finds a pipe where it expects its log.
        // Opening a pipe for writing blocks until somebody opens it for reading, and that holds
        // the worker for as long as the test wants.
        QVERIFY(::mkfifo(QFile::encodeName(logPath).constData(), 0600) == 0);
        auto child = startChild(QStringLiteral("trackThenQuit"),
                                {m_dir.filePath(QStringLiteral("child-defaults.json")), m_dir.filePath(QStringLiteral("no-journal.sock"))},
                                m_container->environment());
        // Read before the pipe is opened below. The word therefore shows that track() and three
        // turns of the loop were over while the log write could not yet have finished.
        QCOMPARE(readChildLine(*child), QByteArray("tracked"));

        // Reading the pipe lets the worker write the line, then the queue file.
        const int fd = ::open(QFile::encodeName(logPath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QByteArray line;
        QDeadlineTimer deadline(30000);
        // Until the worker has the pipe open read() returns 0, and while it is open but empty it
        // returns -1; both mean wait a little and try again. The loop ends at the newline or after
        // 30 s, so a line that never comes fails the test and does not hang it.
        while (!line.endsWith('\n') && !deadline.hasExpired()) {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0)
                line.append(buffer, int(n));
            else
                QTest::qWait(10);
        }
        ::close(fd);
        QCOMPARE(QJsonDocument::fromJson(line).object().value("event").toString(), QStringLiteral("setup_shown"));
        QVERIFY(child->waitForFinished(30000));
        QCOMPARE(child->exitCode(), 0);
        // waitForSetupFileWrites() inside readFile() knows only this process's worker. The child's
        // writes are covered by having waited for its exit first.
        const QJsonArray queued = QJsonDocument::fromJson(readFile(queuePath())).array();
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued.first().toObject().value("event").toString(), QStringLiteral("setup_shown"));
    }

    void anExistingLogIsAppendedToAndMadeOwnerOnly()
    {
        const QString logPath = m_container->file(QStringLiteral("drive-setup-events.jsonl"));
        QFile f(logPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"event\":\"earlier\"}\n");
        f.close();
        // Leaves the file readable by others, mode 0604, so the 0600 at the end has to come from
        // the append and not from how the file was made.
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        track(QStringLiteral("system_settings_opened"));
        const auto lines = jsonLines(logPath);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].value("event").toString(), QStringLiteral("earlier"));
        QCOMPARE(lines[1].value("event").toString(), QStringLiteral("system_settings_opened"));
        QCOMPARE(fileMode(logPath), 0600);
    }

    void withoutAContainerOnlyMemoryKeepsTheQueue()
    {
        // Takes the place of the container from init(), so neither the log nor the queue has a
        // file. The stamp is still written, because the defaults live in a file of their own
        // outside the container.
        TempContainer none(TempContainer::absent);
        QVERIFY(!setupEventsLogURL());
        track(QStringLiteral("finder_opened_from_setup"));
        FakeClock::settle();
        QCOMPARE(eventNames(uploader().queue()), QStringList{QStringLiteral("finder_opened_from_setup")});
        QVERIFY(UserDefaults::standard().date(QStringLiteral("driveSetup.finder_opened_from_setup")));
    }

    void snoozeAndEventAges()
    {
        // -1 stands for never, so that it cannot be confused with an event less than a second old,
        // which gives 0.
        QCOMPARE(secondsSinceEvent(QStringLiteral("setup_shown")), -1);
        track(QStringLiteral("setup_shown"));
        // 90.9 s gives 90: parts of a second are cut off, not rounded.
        m_clock.advance(Millis(90900));
        QCOMPARE(secondsSinceEvent(QStringLiteral("setup_shown")), 90);

        QVERIFY(!isSetupSnoozed());
        snoozeSetup(24);
        // One second short of the 24 hours. The next step lands exactly on the end, where the
        // snooze is already over.
        m_clock.advance(Millis(24 * 3600 * 1000 - 1000));
        QVERIFY(isSetupSnoozed());
        m_clock.advance(Millis(1000));
        QVERIFY(!isSetupSnoozed()); // until, not including

        // Another type in the store counts as none.
        UserDefaults::standard().setString(QStringLiteral("driveSetupSnoozedUntil"), QStringLiteral("2999-01-01T00:00:00Z"));
        QVERIFY(!isSetupSnoozed());
        UserDefaults::standard().setInteger(QStringLiteral("driveSetup.setup_shown"), 5);
        QCOMPARE(secondsSinceEvent(QStringLiteral("setup_shown")), -1);
    }

    void eventsWithinFiveSecondsGoInOneDelayedCall()
    {
        // The events fall at 0, 0.4 and so on up to 3.6 s, and the loop ends at 4 s. The first one
        // sets the flush for 5 s and the others do not move it, so one more second sends all ten.
        for (int i = 0; i < 10; ++i) {
            track(QStringLiteral("e%1").arg(i), {{"i", i}});
            FakeClock::settle();
            m_clock.advance(Millis(400));
        }
        QCOMPARE(m_stub->requestCount(), 0);
        QVERIFY(uploader().isFlushScheduled());
        m_clock.advance(Millis(1000)); // 5 s after the first
        QTRY_VERIFY_WITH_TIMEOUT(!uploader().isFlushing() && m_stub->requestCount() > 0, 30000);
        QCOMPARE(calls(), QStringList{QStringLiteral("org-a: e0..e9 (10)")});
        const QJsonObject body = m_stub->requests().first().json().toObject();
        // The queue keeps the details as text, but the call carries them parsed: the entry for e3
        // holds the object {"i": 3} and not a quoted string.
        QCOMPARE(body.value("events").toArray().at(3).toObject().value("details").toObject(), (QJsonObject{{"i", 3}}));
        QCOMPARE(body.value("device_name").toString(), SyncAPI::localDeviceName());
        QVERIFY(uploader().queue().isEmpty());
        QCOMPARE(QJsonDocument::fromJson(readFile(queuePath())).array(), QJsonArray());
    }

    void batchesAndFailures_data()
    {
        QTest::addColumn<QString>("failingBatch"); // the first event of the batch that is refused
        QTest::addColumn<int>("status");          // -1: the connection drops
        QTest::addColumn<QStringList>("expectedCalls");
        QTest::addColumn<QStringList>("expectedQueue");
        // 120 events in batches of at most 50 make 50, 50 and 20.
        const QStringList all{"org-a: e0..e49 (50)", "org-a: e50..e99 (50)", "org-a: e100..e119 (20)"};
        QTest::newRow("all sent") << QString() << 200 << all << QStringList{};
        // A refusal that would come again for the same batch takes it off the queue, and the next
        // batch follows. Keeping it would block everything behind it.
        QTest::newRow("400 counts as done") << "e50" << 400 << all << QStringList{};
        // The first batch was accepted and is gone, and the failed one stays with all that
        // follows: e50 to e119, 70 events. The end given to numbered() is not included.
        QTest::newRow("a transport failure stops the flush") << "e50" << -1 << all.mid(0, 2) << numbered("e", 50, 120);
        // The failure hits the first batch, so one call is made and all 120 events wait for
        // another flush.
        QTest::newRow("a server failure stops the flush") << "e0" << 503 << all.mid(0, 1) << numbered("e", 0, 120);
    }
    void batchesAndFailures()
    {
        QFETCH(QString, failingBatch);
        QFETCH(int, status);
        QFETCH(QStringList, expectedCalls);
        QFETCH(QStringList, expectedQueue);
        m_stub->setHandler([&](const RecordedRequest &r) {
            // A batch is recognized by its first event, so a row can fail the second batch and let
            // the first one through. An empty name matches none, and all are accepted.
            const QString first = r.json().toObject().value("events").toArray().first().toObject().value("event").toString();
            if (first != failingBatch)
                return std::optional(StubResponse::json(200, QJsonObject()));
            return std::optional(status < 0 ? StubResponse::dropped() : StubResponse::json(status, QJsonObject{{"error", "refused"}}));
        });
        enqueueMany(QStringLiteral("e"), 120);
        auto out = runToEnd(uploader().flush(), m_clock);
        QVERIFY(out->done);
        QCOMPARE(calls(), expectedCalls);
        QCOMPARE(eventNames(uploader().queue()), expectedQueue);
        QCOMPARE(QJsonDocument::fromJson(readFile(queuePath())).array().size(), expectedQueue.size());
        QVERIFY(!uploader().isFlushing());
    }

    void theQueueKeepsTheNewest500()
    {
        // With no organization to send to the queue can only grow, so the 501st event has to push
        // out e0.
        m_candidates = {};
        enqueueMany(QStringLiteral("e"), 501);
        m_clock.advance(Millis(6000)); // the delayed flush finds no organization
        QCOMPARE(m_stub->requestCount(), 0);
        const QJsonArray saved = QJsonDocument::fromJson(readFile(queuePath())).array();
        QCOMPARE(saved.size(), 500);
        QCOMPARE(saved.first().toObject().value("event").toString(), QStringLiteral("e1"));
        QCOMPARE(saved.last().toObject().value("event").toString(), QStringLiteral("e500"));

        // A new process reads the file back.
        uploader().resetForTesting();
        QCOMPARE(eventNames(uploader().queue()), numbered("e", 1, 501));
    }

    void eventsTrimmedDuringAnUploadStayTrimmedAndNothingUnsentIsLost()
    {
        // Fills the queue to its limit, so that each event added during the upload pushes out the
        // oldest one.
        enqueueMany(QStringLiteral("e"), 500);
        bool recorded = false;
        m_stub->setHandler([&](const RecordedRequest &r) {
            const QString first = r.json().toObject().value("events").toArray().first().toObject().value("event").toString();
            // The flag keeps the ten extra events from being added again if the same batch should
            // arrive a second time.
            if (first == QLatin1String("e0") && !recorded) {
                recorded = true;
                // Recorded while the first batch is on its way; each enqueue ends before it waits.
                for (int i = 0; i < 10; ++i)
                    uploader().enqueue(QStringLiteral("n%1").arg(i), QStringLiteral("{}"), QStringLiteral("2026-01-01T12:00:00Z"));
            }
            return std::optional(first == QLatin1String("e50") ? StubResponse::dropped() : StubResponse::json(200, QJsonObject()));
        });
        auto out = runToEnd(uploader().flush(), m_clock);
        QVERIFY(out->done);
        // By the time e0..e49 are accepted, the queue begins at e10. Taking fifty off the front
        // would lose e50..e59 unsent, so just the forty that are left of the batch may go. The
        // dropped batch at e50 then stops the flush with 450 old and 10 new events waiting.
        QVERIFY(recorded);
        // e0..e9 fell to the cap, e10..e49 were sent; everything unsent is still there.
        QCOMPARE(eventNames(uploader().queue()), numbered("e", 50, 500) + numbered("n", 0, 10));
    }

    void theUploadOrganization_data()
    {
        QTest::addColumn<QStringList>("connected");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("expected"); // empty: nothing is sent
        // An organization that is turned on comes before one that is merely listed. Of several the
        // smaller id is taken, which keeps the choice the same from one flush to the next.
        QTest::newRow("two turned on: the smaller id") << QStringList{"org-b", "org-a"} << QStringList{"org-c"} << "org-a";
        // The list's own order counts here: org-y is chosen although org-x is the smaller id.
        QTest::newRow("none turned on: the first listed") << QStringList{} << QStringList{"org-y", "org-x"} << "org-y";
        QTest::newRow("no organizations: the queue waits") << QStringList{} << QStringList{} << QString();
    }
    void theUploadOrganization()
    {
        QFETCH(QStringList, connected);
        QFETCH(QStringList, listed);
        QFETCH(QString, expected);
        // init() put org-a among the connected ones, and that would win in the rows that expect
        // another choice.
        m_candidates = {};
        for (const QString &id : connected)
            m_candidates.connected.insert(id);
        for (const QString &id : listed)
            m_candidates.organizations.append({id, id.toUpper()});
        enqueueMany(QStringLiteral("e"), 3);
        auto out = runToEnd(uploader().flush(), m_clock);
        QVERIFY(out->done);
        if (expected.isEmpty()) {
            QCOMPARE(m_stub->requestCount(), 0);
            // A flush without an organization is not a failure: it ends normally and leaves the
            // queue as it was.
            QCOMPARE(uploader().queue().size(), 3);
        } else {
            QCOMPARE(calls(), QStringList{expected + QStringLiteral(": e0..e2 (3)")});
            QVERIFY(uploader().queue().isEmpty());
        }
    }

    void aBrokenQueueFileIsSurvived_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("kept");
        for (const auto &[name, file, kept] : brokenQueueFiles())
            QTest::newRow(name) << file << kept;
    }
    void aBrokenQueueFileIsSurvived()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, kept);
        // Written past the uploader, before it has looked at the new container. The reset in
        // init() makes its next use read this file.
        QFile f(queuePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
        f.close();
        track(QStringLiteral("after"));
        FakeClock::settle();
        // The entries read from the file keep their place in front of the new event, which also
        // shows that a bad file does not stop recording.
        QCOMPARE(eventNames(uploader().queue()), kept + QStringList{QStringLiteral("after")});
        auto out = runToEnd(uploader().flush(), m_clock);
        QVERIFY(out->done);
        QCOMPARE(calls().size(), 1);
        const QJsonArray rows = m_stub->requests().first().json().toObject().value("events").toArray();
        QCOMPARE(rows.size(), kept.size() + 1);
        // good2 is the case in point: its text "not json" was kept in the queue, and here it must
        // not spoil the call for the others.
        for (const QJsonValue &row : rows) // details that do not parse go as an empty object
            QVERIFY(row.toObject().value("details").isObject());
        QVERIFY(uploader().queue().isEmpty());
    }
};

VT_TEST_MAIN(TstSetupAnalytics)
#include "tst_setup_analytics.moc"
