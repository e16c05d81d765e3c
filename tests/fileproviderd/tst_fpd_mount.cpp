// The folder of a domain, used by real programs while the host answers from a scripted drive.
#include "tests/support/FakeClock.h"
#include "tests/fileproviderd/FakeDrive.h"
#include "fileproviderd/FuseMount.h"
#include "fileprovider/Host.h"
#include "fileprovider/InProcessSystem.h"
#include "tests/support/TestMain.h"
#include "async/WorkerPool.h"

#include <QProcess>
#include <QSemaphore>
#include <QtConcurrent/QtConcurrentRun>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <linux/fuse.h>
#include <unistd.h>

using namespace vt::fp;
using namespace vt::fpd;
using namespace vt::fpd::test;

namespace {

// Starts at -1, so a program that did not start, crashed or was killed fails a check for 0 and
// also counts as failed where a test expects a non-zero code.
struct Run {
    int code = -1;
    QByteArray out, err;
};

// Runs a program to its end while this loop keeps answering the mount's requests.
Run run(const QStringList &command, const QByteArray &input = {})
{
    // The program's calls into the folder stay blocked until this thread's loop answers them. The
    // wait for its end therefore goes through QSignalSpy::wait, which runs the loop. Blocking in
    // waitForFinished instead would leave program and mount waiting for each other.
    QProcess p;
    p.start(command.first(), command.mid(1));
    // A program that cannot be started gives a default Run: code -1 and no output.
    if (!p.waitForStarted(5000))
        return {};
    if (!input.isEmpty())
        p.write(input);
    // Ends the program's standard input, so one that reads it sees the end of the data instead of
    // waiting for more.
    p.closeWriteChannel();
    QSignalSpy finished(&p, &QProcess::finished);
    // After 30 seconds the program is killed. Its exit status is then a crash, so the result below
    // carries -1 together with whatever it had printed.
    if (!finished.wait(30000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(), p.readAllStandardError()};
}

} // namespace

// Drives the folder from both ends. Programs started by run() act on paths under m_root, the mount
// hands their requests to the host, and the host's extension works on m_drive, where the tests
// check the outcome. The other way round, a test alters the drive's records, calls
// signalWorkingSet() and waits until the host knows the item before it looks at the folder. Saves
// travel behind the scenes, so their arrival is polled with QTRY macros.
class TstFpdMount : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Left alone by stopHost(), so the records, the counters and the failures still queued carry
    // over when a test restarts the host.
    std::shared_ptr<Drive> m_drive;
    std::shared_ptr<InProcessSystem> m_system;
    std::unique_ptr<Host> m_host;
    // Built on a raw pointer to m_host, so it has to be gone before the host is.
    std::unique_ptr<FuseMount> m_mount;
    std::unique_ptr<vt::test::FakeClock> m_clock; // for tests that hold saves back
    // Set by startHost() from the path the host reports. at() gives a usable path once that has
    // run.
    QString m_root;
    const QString m_domain = QStringLiteral("org-1");

    // Brings up system, host and mount in that order over the state kept in m_dir. init() calls it
    // for a fresh domain, and tests call it again after stopHost() to play a restart, when the
    // state directory and the drive already hold something.
    void startHost()
    {
        m_system = std::make_shared<InProcessSystem>(m_dir->path() + QStringLiteral("/state"));
        // A local copy, so the factory shares ownership of the drive and does not capture the test
        // object. Extensions made by it work on the same records.
        auto drive = m_drive;
        m_host = std::make_unique<Host>(m_system, [drive](const Domain &d) { return std::make_shared<DriveExtension>(d, drive); });
        m_host->setVisibleRoot(m_dir->path() + QStringLiteral("/mnt"));
        // After a restart the domain can already be known from the saved state; it is added just
        // when it is missing.
        if (!m_system->domain(m_domain)) {
            m_system->addDomain(Domain(m_domain, QStringLiteral("Org One")), [](OptionalError) {});
        }
        m_host->start();
        // Both conditions count: a host that has not begun is idle too, while an anchor shows that
        // the working set has been taken. Mounting after this lets the tests compare listings
        // without polling for the first content.
        QTRY_VERIFY(m_host->isIdle(m_domain) && m_host->syncAnchor(m_domain));
        m_root = *m_host->userVisiblePath(m_domain, ItemIdentifier::rootContainer());
        m_mount = std::make_unique<FuseMount>(m_host.get(), m_domain, m_root);
        QString why;
        QVERIFY2(m_mount->mount(&why), qPrintable(why));
    }
    // Takes things down in the reverse order of startHost(), users before what they use. The
    // temporary directory and the drive stay, which is what makes a following startHost() a
    // restart and not a new beginning.
    void stopHost()
    {
        m_mount.reset();
        m_host.reset();
        m_system.reset();
    }
    QString at(const QString &rel) const { return m_root + QLatin1Char('/') + rel; }
    // Records altered on the drive reach the host through this signal. It is not a wait: the tests
    // that call it go on to poll for an item or for bytes they expect.
    void signalWorkingSet()
    {
        m_system->managerSignalEnumerator(m_domain, ItemIdentifier::workingSet(), [](OptionalError) {});
    }

private slots:
    // A skip here skips the tests of the whole class, so a machine without FUSE reports them as
    // skipped and not as failed.
    void initTestCase()
    {
        if (!QFile::exists(QStringLiteral("/dev/fuse")))
            QSKIP("no /dev/fuse: FUSE is not available here");
        if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
            QSKIP("no fusermount3: FUSE is not available here");
    }

    // Runs before each test, which so gets its own directory, drive and host. The records go in
    // before startHost(), so the first sync already finds them and no signal is needed. An empty
    // parent places a record at the top of the folder; "f1" places it in Docs.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_drive = std::make_shared<Drive>();
        m_drive->tempDir = m_dir->path() + QStringLiteral("/server-tmp");
        QDir().mkpath(m_drive->tempDir);
        m_drive->put({QStringLiteral("f1"), QString(), QStringLiteral("Docs"), true, {}});
        m_drive->put({QStringLiteral("a1"), QString(), QStringLiteral("readme.txt"), false, QByteArray("hello from the server\n")});
        QByteArray binary;
        // The pattern repeats after 251 bytes, which does not divide a page: 4096 % 251 is 80.
        // Pages swapped or shifted on the way would thus differ from what is expected, where a
        // plain fill would hide it. For i = 36 the byte is 252 % 251 = 1.
        for (int i = 0; i < 300000; ++i)
            binary.append(char(i * 7 % 251));
        m_drive->put({QStringLiteral("b1"), QStringLiteral("f1"), QStringLiteral("data.bin"), false, binary});
        // The last value, true, marks this file as archived; archivedFileFailsToOpen() relies on
        // it.
        m_drive->put({QStringLiteral("z1"), QString(), QStringLiteral("old.psd"), false, QByteArray("frozen"), 1, true});
        startHost();
    }

    // Runs after a failed test as well. The clock goes last, once the host and mount that ran
    // under it are gone.
    void cleanup()
    {
        stopHost();
        m_clock.reset();
    }

    void listsAndReadsByteForByte()
    {
        const Run ls = run({QStringLiteral("ls"), QStringLiteral("-1"), m_root});
        QCOMPARE(ls.code, 0);
        QCOMPARE(ls.out, QByteArray("Docs\nold.psd\nreadme.txt\n"));
        // The size comes from the item's record, not from its contents: the fetch count checked
        // after the first cat is 1, which leaves no room for a fetch made by either listing.
        const Run sub = run({QStringLiteral("ls"), QStringLiteral("-l"), at(QStringLiteral("Docs"))});
        QVERIFY(sub.out.contains("300000"));
        QVERIFY(sub.out.contains("data.bin"));

        const Run cat = run({QStringLiteral("cat"), at(QStringLiteral("Docs/data.bin"))});
        QCOMPARE(cat.code, 0);
        QCOMPARE(cat.out, m_drive->find(QStringLiteral("b1"))->bytes);
        QCOMPARE(m_drive->fetches, 1);
        // Materialised: a second read fetches nothing.
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("Docs/data.bin"))}).out.size(), 300000);
        QCOMPARE(m_drive->fetches, 1);
        QVERIFY(m_host->materialisedPath(m_domain, ItemIdentifier(QStringLiteral("b1"))));
    }

    // The file is listed like the others, but opening it has to fail with a particular error. The
    // error is recognised by its text, as cat prints it.
    void archivedFileFailsToOpen()
    {
        const Run cat = run({QStringLiteral("cat"), at(QStringLiteral("old.psd"))});
        QVERIFY(cat.code != 0);
        QVERIFY2(cat.err.contains(strerror(EREMOTEIO)), cat.err.constData());
    }

    void newFileAndFolderReachTheServer()
    {
        QTemporaryDir src;
        QFile f(src.filePath(QStringLiteral("notes.md")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(100000, 'x'));
        f.close();
        // cp succeeds as soon as the folder has the file. The upload follows on its own, hence the
        // polling below.
        QCOMPARE(run({QStringLiteral("cp"), f.fileName(), at(QStringLiteral("Docs/notes.md"))}).code, 0);
        QTRY_VERIFY(m_drive->byName(QStringLiteral("notes.md")));
        QCOMPARE(m_drive->byName(QStringLiteral("notes.md"))->bytes, QByteArray(100000, 'x'));
        QCOMPARE(m_drive->byName(QStringLiteral("notes.md"))->parent, QStringLiteral("f1"));
        // The record appears on the drive before the host has noted that the change is done, so
        // the empty queue is waited for separately.
        QTRY_VERIFY(m_host->pendingChanges(m_domain).isEmpty());

        QCOMPARE(run({QStringLiteral("mkdir"), at(QStringLiteral("Docs/New"))}).code, 0);
        // The folder is made here at once and on the server behind the scenes.
        QTRY_VERIFY(m_drive->byName(QStringLiteral("New")) && m_drive->byName(QStringLiteral("New"))->folder);
        // The file reads back from the folder as saved.
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("Docs/notes.md"))}).out, QByteArray(100000, 'x'));
    }

    void editSendsNewContents()
    {
        // The redirection empties the existing file and writes it anew. The record keeps its id
        // "a1", which shows that the save went out as new contents of the same item and not as a
        // new file. The quotes around the path guard against spaces in it.
        QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf 'edited\\n' > '%1'").arg(at(QStringLiteral("readme.txt")))}).code, 0);
        QTRY_COMPARE(m_drive->find(QStringLiteral("a1"))->bytes, QByteArray("edited\n"));
        QCOMPARE(m_drive->find(QStringLiteral("a1"))->name, QStringLiteral("readme.txt"));
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("readme.txt"))}).out, QByteArray("edited\n"));
    }

    void renameMoveAndDeleteReachTheServer()
    {
        // One mv changes name and parent together, under the same id. The drive is checked without
        // polling, because a rename has been answered by the server when mv returns.
        QCOMPARE(run({QStringLiteral("mv"), at(QStringLiteral("readme.txt")), at(QStringLiteral("Docs/read-me.txt"))}).code, 0);
        auto moved = m_drive->find(QStringLiteral("a1"));
        QCOMPARE(moved->name, QStringLiteral("read-me.txt"));
        QCOMPARE(moved->parent, QStringLiteral("f1"));
        QCOMPARE(run({QStringLiteral("ls"), m_root}).out, QByteArray("Docs\nold.psd\n"));

        QCOMPARE(run({QStringLiteral("rm"), at(QStringLiteral("Docs/read-me.txt"))}).code, 0);
        QVERIFY(!m_drive->find(QStringLiteral("a1")));
        // A folder with something in it is not removed by rmdir; rm -r empties it first.
        const Run rmdir = run({QStringLiteral("rmdir"), at(QStringLiteral("Docs"))});
        // Docs still holds data.bin here, so the refusal is ENOTEMPTY and nothing is lost.
        QVERIFY(rmdir.code != 0);
        QVERIFY(rmdir.err.contains(strerror(ENOTEMPTY)));
        QCOMPARE(run({QStringLiteral("rm"), QStringLiteral("-r"), at(QStringLiteral("Docs"))}).code, 0);
        QVERIFY(!m_drive->find(QStringLiteral("f1")));
        QVERIFY(!m_drive->find(QStringLiteral("b1")));
    }

    // The two refusals show differently. A refused rename makes mv itself fail and the old name
    // stays. A refused delete lets rm succeed and the file vanish, until the next signal brings it
    // back from the server.
    void refusedRenameMovesBackAndRefusedDeleteReappears()
    {
        m_drive->refuseRename = true;
        const Run mv = run({QStringLiteral("mv"), at(QStringLiteral("readme.txt")), at(QStringLiteral("other.txt"))});
        QVERIFY(mv.code != 0);
        QCOMPARE(run({QStringLiteral("ls"), m_root}).out, QByteArray("Docs\nold.psd\nreadme.txt\n"));
        QCOMPARE(m_drive->find(QStringLiteral("a1"))->name, QStringLiteral("readme.txt"));

        m_drive->refuseDelete = true;
        QCOMPARE(run({QStringLiteral("rm"), at(QStringLiteral("readme.txt"))}).code, 0);
        QCOMPARE(run({QStringLiteral("ls"), m_root}).out, QByteArray("Docs\nold.psd\n"));
        signalWorkingSet();
        // The host knows the item again before the listing is sure to show it, so the two are
        // waited for one after the other.
        QTRY_VERIFY(m_host->itemFor(m_domain, ItemIdentifier(QStringLiteral("a1"))));
        QTRY_COMPARE(run({QStringLiteral("ls"), m_root}).out, QByteArray("Docs\nold.psd\nreadme.txt\n"));
    }

    void serverChangeShowsAfterSignal()
    {
        // Reads the file once, so that its old bytes are stored here and the later read has
        // something stale to replace.
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("readme.txt"))}).out, QByteArray("hello from the server\n"));
        {
            // The records are also used by the host's threads, so direct edits hold the drive's
            // mutex. The block ends the lock before the signal, since the host's calls into the
            // drive wait for it.
            QMutexLocker lock(&m_drive->mutex);
            auto &r = m_drive->records[QStringLiteral("a1")];
            r.name = QStringLiteral("renamed.txt");
            r.bytes = "new bytes\n";
            // The version goes up along with the bytes, which marks the stored copy as outdated;
            // changed() then records the id as one to report.
            ++r.version;
            m_drive->changed(r.id);
        }
        m_drive->put({QStringLiteral("n1"), QString(), QStringLiteral("fresh.txt"), false, QByteArray("fresh\n")});
        signalWorkingSet();
        // "n1" was added last and is new to the host, so its appearance shows that the signal has
        // been acted on.
        QTRY_VERIFY(m_host->itemFor(m_domain, ItemIdentifier(QStringLiteral("n1"))));
        QTRY_COMPARE(run({QStringLiteral("ls"), m_root}).out, QByteArray("Docs\nfresh.txt\nold.psd\nrenamed.txt\n"));
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("renamed.txt"))}).out, QByteArray("new bytes\n"));
    }

    // An expired anchor takes the working set whole again: what changed meanwhile shows at once,
    // though the kernel holds every name and no change page named them.
    void snapshotTakenAgainShowsAtOnce()
    {
        // Fills the kernel's store of names and attributes, so that the checks below would meet
        // stale entries if the mount did not clear them.
        QCOMPARE(run({QStringLiteral("ls"), QStringLiteral("-lR"), m_root}).code, 0);
        QCOMPARE(run({QStringLiteral("ls"), at(QStringLiteral("Docs"))}).out, QByteArray("data.bin\n"));
        {
            // A rename, an addition and a removal, made without calls to changed(). No list of
            // changes names them, so the host can learn of them just by taking the whole set
            // again, which expireAnchor makes it do.
            QMutexLocker lock(&m_drive->mutex);
            m_drive->records[QStringLiteral("a1")].name = QStringLiteral("renamed.txt");
            m_drive->records.insert(QStringLiteral("n2"), {QStringLiteral("n2"), QStringLiteral("f1"), QStringLiteral("new.txt"), false, QByteArray("new\n")});
            m_drive->records.remove(QStringLiteral("z1"));
            m_drive->expireAnchor = true;
        }
        signalWorkingSet();
        // Seeing "n2" is not enough, as the rest of the snapshot could still be under way. Once
        // the host is idle too, the listings are compared without retries: what they show then has
        // to be right at once.
        QTRY_VERIFY(m_host->itemFor(m_domain, ItemIdentifier(QStringLiteral("n2"))) && m_host->isIdle(m_domain));
        QCOMPARE(run({QStringLiteral("ls"), at(QStringLiteral("Docs"))}).out, QByteArray("data.bin\nnew.txt\n"));
        QCOMPARE(run({QStringLiteral("ls"), m_root}).out, QByteArray("Docs\nrenamed.txt\n"));
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("Docs/new.txt"))}).out, QByteArray("new\n"));
        // Asks by path, which goes through the names the kernel has kept and not through a fresh
        // listing.
        for (const QString &gone : {QStringLiteral("readme.txt"), QStringLiteral("old.psd")})
            QVERIFY2(run({QStringLiteral("stat"), at(gone)}).code != 0, qPrintable(gone));
    }

    // The kernel keeps names and attributes for minutes: each change, from the server or made
    // here, must reach it at once, whether a program asks by path (stat) or lists (ls -l).
    void changesShowAtOnceThoughTheKernelKeepsAttributes()
    {
        // Three dates far apart, so that an expected line tells which change it comes from: the
        // first state, the change on the server, or an upload.
        const qint64 before = 1500000000, after = 1600000000, written = 1700000000;
        {
            QMutexLocker lock(&m_drive->mutex);
            for (auto &r : m_drive->records) {
                r.modified = before;
                m_drive->changed(r.id);
            }
        }
        m_drive->put({QStringLiteral("g1"), QStringLiteral("f1"), QStringLiteral("gone.txt"), false, QByteArray("gone"), 1, false, {}, before});
        signalWorkingSet();
        QTRY_VERIFY(m_host->itemFor(m_domain, ItemIdentifier(QStringLiteral("g1"))));
        // "size mtime" of each path as stat(1) sees it, "-" when it is missing.
        auto stat = [this](const QString &rel) {
            const Run r = run({QStringLiteral("stat"), QStringLiteral("-c"), QStringLiteral("%s %Y"), at(rel)});
            return r.code == 0 ? r.out.trimmed() : QByteArray("-");
        };
        auto statAll = [&](const QStringList &paths) {
            QByteArrayList out;
            for (const QString &p : paths)
                out << p.toUtf8() + ' ' + stat(p);
            return out.join(", ");
        };
        // Includes names that do not exist yet, so that the kernel is also asked for misses before
        // those names appear.
        const QStringList paths{QStringLiteral("readme.txt"), QStringLiteral("renamed.txt"), QStringLiteral("Docs/data.bin"),
                                QStringLiteral("data.bin"), QStringLiteral("Docs/gone.txt"), QStringLiteral("fresh.txt")};
        // Looked at once: the kernel holds every entry and its attributes now.
        QCOMPARE(run({QStringLiteral("ls"), QStringLiteral("-lR"), m_root}).code, 0);
        // 22 is the length of "hello from the server" with its newline, and 4 that of "gone".
        QCOMPARE(statAll(paths), QByteArray("readme.txt 22 1500000000, renamed.txt -, Docs/data.bin 300000 1500000000, "
                                            "data.bin -, Docs/gone.txt 4 1500000000, fresh.txt -"));

        // On the server: new bytes under a new name, a move, a deletion and a new file.
        {
            // The changes are made under one hold of the mutex, so that a sync cannot meet half of
            // them.
            QMutexLocker lock(&m_drive->mutex);
            auto &readme = m_drive->records[QStringLiteral("a1")];
            readme.name = QStringLiteral("renamed.txt");
            readme.bytes = "new bytes\n";
            readme.modified = after;
            ++readme.version;
            m_drive->changed(readme.id);
            auto &data = m_drive->records[QStringLiteral("b1")];
            // Clearing the parent moves the file to the top. Neither its date nor its version is
            // touched, so data.bin has to turn up there with its old 1500000000.
            data.parent.clear();
            m_drive->changed(data.id);
            m_drive->records.remove(QStringLiteral("g1"));
            // Naming an id whose record has been removed is how a deletion is reported.
            m_drive->changed(QStringLiteral("g1"));
        }
        m_drive->put({QStringLiteral("n1"), QString(), QStringLiteral("fresh.txt"), false, QByteArray("fresh\n"), 1, false, {}, after});
        signalWorkingSet();
        QTRY_VERIFY(m_host->itemFor(m_domain, ItemIdentifier(QStringLiteral("n1"))));
        QTRY_COMPARE(statAll(paths), QByteArray("readme.txt -, renamed.txt 10 1600000000, Docs/data.bin -, "
                                                "data.bin 300000 1500000000, Docs/gone.txt -, fresh.txt 6 1600000000"));
        // The same facts through a listing. Times are printed as seconds, so they can be compared
        // with the constants above whatever the time zone.
        const Run ls = run({QStringLiteral("ls"), QStringLiteral("-l"), QStringLiteral("--time-style=+%s"), m_root});
        QVERIFY2(ls.out.contains(" 10 1600000000 renamed.txt\n") && ls.out.contains(" 300000 1500000000 data.bin\n")
                     && !ls.out.contains("readme.txt"),
                 ls.out.constData());

        // Here: a new file and new bytes for a server file; once sent, they carry the server's
        // date. Saves wait for a quiet moment that comes when this test moves the clock, so the
        // kernel holds their unsent attributes first.
        m_clock = std::make_unique<vt::test::FakeClock>();
        m_clock->install();
        m_host->setSendDelay(Host::burstQuiet, Host::burstLongest);
        // Uploads get this date on the drive, which tells the server's date from the local one
        // given at the time of writing.
        m_drive->writeStamp = written;
        QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf 'made here' > '%1' && printf 'longer bytes here' > '%2'")
                                                                      .arg(at(QStringLiteral("local.txt")), at(QStringLiteral("renamed.txt")))}).code, 0);
        for (const auto &[rel, size] : {std::pair{QStringLiteral("local.txt"), QByteArray("9")}, std::pair{QStringLiteral("renamed.txt"), QByteArray("17")}}) {
            // The sizes are already the new ones, 9 for "made here" and 17 for "longer bytes
            // here", while the date is still a local one. A missing file would give "-" as its
            // size and fail here.
            const QByteArrayList unsent = stat(rel).split(' ');
            QVERIFY2(unsent.value(0) == size && unsent.value(1) != QByteArray::number(written), unsent.join(' ').constData());
        }
        // Nothing has been sent so far, as the clock has not moved since the writes.
        QCOMPARE(m_drive->creates, 0);
        // Moves on by the longest time a save may be held back, so both saves fall due in one
        // step.
        m_clock->advance(Host::burstLongest);
        QTRY_VERIFY(m_host->pendingChanges(m_domain).isEmpty() && m_drive->find(QStringLiteral("a1"))->bytes == "longer bytes here");
        // The sizes stay as they were and the date alone changes, so this passes once the
        // attributes the kernel held from before the upload have been replaced.
        QTRY_COMPARE(statAll({QStringLiteral("local.txt"), QStringLiteral("renamed.txt")}),
                     QByteArray("local.txt 9 1700000000, renamed.txt 17 1700000000"));
    }

    // Renamed while it was being created: the rename follows the creation, and when the server
    // refuses it the file shows under the server's name again, though the kernel kept the other.
    void refusedMoveAfterCreationShowsTheServerName()
    {
        // Listed, and kept fresh while time stands still: the names below need no server.
        m_clock = std::make_unique<vt::test::FakeClock>();
        m_clock->install();
        QCOMPARE(run({QStringLiteral("ls"), m_root}).code, 0);
        // One queued failure: the first change sent after the creation, which is the rename, is
        // refused.
        m_drive->modifyFailures = {Error(ErrorCode::cannotSynchronize)};
        {
            // The creation waits for the drive meanwhile.
            QMutexLocker lock(&m_drive->mutex);
            // This thread holds the mutex while run() keeps its loop answering, so nothing the
            // loop does here may need the drive. The upload waits elsewhere, and the shell still
            // creates, renames and reads the file from what is stored locally.
            QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf made > '%1' && mv '%1' '%2' && cat '%2'")
                                                                          .arg(at(QStringLiteral("first.txt")), at(QStringLiteral("second.txt")))}).out,
                     QByteArray("made"));
        }
        QTRY_COMPARE(m_drive->modifies, 1);
        QTRY_VERIFY(m_host->pendingChanges(m_domain).isEmpty());
        // The creation went out under the first name. The fallback record makes a missing file
        // fail the comparison instead of reading an empty optional.
        QCOMPARE(m_drive->byName(QStringLiteral("first.txt")).value_or(Drive::Record()).bytes, QByteArray("made"));
        // cat is given both names and prints the contents of those it can open. A single "made"
        // means that one of them leads to the file; if both did, the output would be "mademade".
        QTRY_COMPARE(run({QStringLiteral("cat"), at(QStringLiteral("second.txt")), at(QStringLiteral("first.txt"))}).out, QByteArray("made"));
    }

    void excludedNameStaysLocal()
    {
        QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf local > '%1'").arg(at(QStringLiteral(".DS_Store")))}).code, 0);
        QTRY_VERIFY(!m_host->localEntries(m_domain).isEmpty());
        QVERIFY(!m_drive->byName(QStringLiteral(".DS_Store")));
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral(".DS_Store"))}).out, QByteArray("local"));
        // Still local after a restart, and never sent.
        const int creates = m_drive->creates;
        stopHost();
        startHost();
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral(".DS_Store"))}).out, QByteArray("local"));
        QCOMPARE(m_drive->creates, creates);
    }

    void restartKeepsReplicaAndSendsUnsentSave()
    {
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("readme.txt"))}).code, 0);
        QCOMPARE(m_drive->fetches, 1);
        // The server cannot be reached when the file is saved.
        m_drive->createFailures = {Error(ErrorCode::serverUnreachable)};
        QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf unsent > '%1'").arg(at(QStringLiteral("late.txt")))}).code, 0);
        QTRY_COMPARE(m_drive->creates, 1);
        QTRY_COMPARE(m_host->pendingChanges(m_domain).size(), 1);
        // Files still to be uploaded are the total less the completed ones. The unsent save has to
        // show there as 1.
        QCOMPARE(m_system->managerGlobalProgress(m_domain, ProgressKind::uploading)->fileTotalCount().value_or(0)
                     - m_system->managerGlobalProgress(m_domain, ProgressKind::uploading)->fileCompletedCount().value_or(0),
                 1);
        stopHost();
        // The host has stopped, so the file's later arrival can only come from the change it had
        // stored.
        QVERIFY(!m_drive->byName(QStringLiteral("late.txt")));

        startHost();
        QTRY_VERIFY(m_drive->byName(QStringLiteral("late.txt")));
        QCOMPARE(m_drive->byName(QStringLiteral("late.txt"))->bytes, QByteArray("unsent"));
        QTRY_VERIFY(m_host->pendingChanges(m_domain).isEmpty());
        // Materialised before the stop: read without a fetch.
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("readme.txt"))}).out, QByteArray("hello from the server\n"));
        QCOMPARE(m_drive->fetches, 1);
        QTRY_COMPARE(run({QStringLiteral("cat"), at(QStringLiteral("late.txt"))}).out, QByteArray("unsent"));
    }

    // A save stored to follow one that was being sent, whose earlier save is gone by the
    // next start (a crash between the two): it is sent on its own, and the folder shows it.
    void saveStoredBehindAnotherIsSentWhenThatOneIsGone()
    {
        // Brings the contents here first, so that the file is a materialised item like one being
        // edited.
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("readme.txt"))}).code, 0);
        const auto item = m_host->item(m_domain, ItemIdentifier(QStringLiteral("a1")));
        QVERIFY(item);
        // The staging path, and the database path below, are asked for while host and system still
        // exist; stopHost() destroys both.
        const QString staged = m_host->newStagingPath(m_domain);
        QFile f(staged);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("the newest save\n");
        f.close();
        const QString replica = m_system->domainStateDirectory(m_domain) + QStringLiteral("/replica.sqlite");
        stopHost();
        {
            // The store is opened once the host is gone and closed by the end of this block before
            // the next one starts, so the database has one user at a time.
            ReplicaStore store;
            QVERIFY(store.open(replica));
            PendingChange later;
            // The trailing "+" is the key of a save that follows another one for the same item. No
            // entry is stored under the plain key, which is the state after a crash between the
            // two.
            later.key = Host::itemKey(item->identifier) + QStringLiteral("+");
            later.kind = PendingChange::modifyContents;
            later.item = item->identifier;
            later.parent = item->parent;
            later.name = item->name;
            later.stagedPath = staged;
            // The save builds on the version the server still has, so it can be sent without a
            // conflict.
            later.baseVersion = item->version;
            QVERIFY(store.putPending(later));
        }
        startHost();
        // Polled while the upload may be writing the record, so the bytes are copied out under the
        // mutex.
        auto serverBytes = [this] {
            QMutexLocker lock(&m_drive->mutex);
            return m_drive->records.value(QStringLiteral("a1")).bytes;
        };
        QTRY_COMPARE(serverBytes(), QByteArray("the newest save\n"));
        QTRY_VERIFY(m_host->pendingChanges(m_domain).isEmpty());
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("readme.txt"))}).out, QByteArray("the newest save\n"));
    }

    void stagingCopyLeavesTheLoopFree()
    {
        // Both files are fetched beforehand. The append below then needs nothing but a local copy,
        // and the second read needs no server.
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("Docs/data.bin"))}).out.size(), 300000);
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("readme.txt"))}).code, 0);
        // Every copy worker held: a copy made on the loop would still finish.
        QThreadPool *pool = vt::threadPool(vt::Pool::compute);
        // Starts with no permits, so each blocker takes a pool thread and stays on it until the
        // release below.
        QSemaphore hold;
        QList<QFuture<void>> blockers;
        for (int i = 0; i < pool->maxThreadCount(); ++i)
            blockers.append(QtConcurrent::run(pool, [&hold] { hold.acquire(); }));
        // Tasks may still be queued after run() returns. The append starts once the whole pool is
        // known to be held.
        QTRY_COMPARE(pool->activeThreadCount(), pool->maxThreadCount());

        // Started by hand and not through run(), because it has to stay blocked while another
        // program is served.
        QProcess append;
        append.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf x >> '%1'").arg(at(QStringLiteral("Docs/data.bin")))});
        QVERIFY(append.waitForStarted());
        QTRY_VERIFY(m_mount->waitingCount() > 0);
        // The open waits on the copy while the loop answers everyone else.
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("readme.txt"))}).out, QByteArray("hello from the server\n"));
        QCOMPARE(append.state(), QProcess::Running);

        // One permit for each blocker; with 8 pool threads, 8 are released. The blockers refer to
        // the semaphore on this stack, so they are waited for before it can go out of scope.
        hold.release(int(blockers.size()));
        for (auto &f : blockers)
            f.waitForFinished();
        QSignalSpy finished(&append, &QProcess::finished);
        // The program may already have ended by now, in which case no further signal would come;
        // its state is therefore looked at first.
        QVERIFY(append.state() == QProcess::NotRunning || finished.wait(30000));
        QCOMPARE(append.exitCode(), 0);
        const QByteArray after = run({QStringLiteral("cat"), at(QStringLiteral("Docs/data.bin"))}).out;
        QCOMPARE(after.size(), 300001);
        // The drive may or may not have received the appended byte yet, so just the first 300000
        // bytes are compared with it.
        QCOMPARE(after.left(300000), m_drive->find(QStringLiteral("b1"))->bytes.left(300000));
        QCOMPARE(after.back(), 'x');
    }

    void forgottenInodesAreDropped()
    {
        QFile drop(QStringLiteral("/proc/sys/vm/drop_caches"));
        if (!drop.open(QIODevice::WriteOnly))
            QSKIP("cannot drop the kernel's caches here");
        drop.close();
        for (int i = 0; i < 40; ++i)
            m_drive->put({QStringLiteral("m%1").arg(i), QStringLiteral("f1"), QStringLiteral("many-%1.txt").arg(i), false, QByteArray("n") + QByteArray::number(i), 1, false, QString()});
        signalWorkingSet();
        // The last one added, so the ones before it are expected to be known as well.
        QTRY_VERIFY(m_host->itemFor(m_domain, ItemIdentifier(QStringLiteral("m39"))));
        // Lives only here: must survive the kernel forgetting it.
        QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf local > '%1'").arg(at(QStringLiteral(".DS_Store")))}).code, 0);
        QTRY_VERIFY(!m_host->localEntries(m_domain).isEmpty());

        const Run ls = run({QStringLiteral("ls"), QStringLiteral("-l"), at(QStringLiteral("Docs"))});
        QCOMPARE(ls.code, 0);
        QVERIFY(ls.out.contains("many-39.txt"));
        const qsizetype listed = m_mount->inodeCount();
        // A long listing asks for the attributes of the names it shows, so the mount now keeps an
        // inode for the 40 files and for the folders above them.
        QVERIFY(listed > 40);

        // Writing 2 asks the kernel to free cached names and inodes. Dirty ones cannot be freed,
        // so they are written out first.
        auto dropCaches = [] {
            ::sync();
            QFile f(QStringLiteral("/proc/sys/vm/drop_caches"));
            return f.open(QIODevice::WriteOnly) && f.write("2\n") == 2;
        };
        // The kernel decides what it frees and tells the mount about it later, so the request is
        // repeated until the count has gone down.
        QTRY_VERIFY(dropCaches() && m_mount->inodeCount() < listed);
        // Forgotten is not gone: the names still lead to the items before the kernel asks again.
        for (int i = 0; i < 40; ++i)
            QCOMPARE(m_mount->describe(QStringLiteral("Docs/many-%1.txt").arg(i)).value(QStringLiteral("name")).toString(), QStringLiteral("many-%1.txt").arg(i));

        // What was dropped comes back on the next look, under the same names and bytes.
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("Docs/many-7.txt"))}).out, QByteArray("n7"));
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral(".DS_Store"))}).out, QByteArray("local"));
        const Run again = run({QStringLiteral("ls"), at(QStringLiteral("Docs"))});
        // The 40 new files and data.bin make 41 lines. The excluded file lies at the top and is
        // not counted here.
        QCOMPARE(again.out.count('\n'), 41);
        QCOMPARE(m_mount->describe(QString()).value(QStringLiteral("folder")).toBool(), true);
    }

    // tar run as root sets each file's owner, mode and times. The folder drops set-id bits and
    // capabilities itself, so none of that makes the kernel fetch attributes, and a file written
    // in many pieces has its capabilities asked for once, not per write.
    void ownersAndWritesAskForNoAttributes()
    {
        // Saves held back: no upload changes what the kernel holds meanwhile.
        m_clock = std::make_unique<vt::test::FakeClock>();
        m_clock->install();
        m_host->setSendDelay(Host::burstQuiet, Host::burstLongest);
        QTemporaryDir src;
        QVERIFY(QDir().mkpath(src.filePath(QStringLiteral("tree"))));
        const int files = 20;
        for (int i = 0; i < files; ++i) {
            QFile f(src.filePath(QStringLiteral("tree/f%1.txt").arg(i)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // File number i is filled with one letter, so f7.txt is expected to hold 100 times
            // 'h'.
            f.write(QByteArray(100, char('a' + i)));
        }
        const QString tarball = src.filePath(QStringLiteral("tree.tar"));
        QCOMPARE(run({QStringLiteral("tar"), QStringLiteral("-cf"), tarball, QStringLiteral("-C"), src.path(), QStringLiteral("tree")}).code, 0);

        // The counter runs from the start of the mount, so the difference from this value is what
        // is judged.
        const quint64 attrs = m_mount->requests(FUSE_GETATTR);
        // Asks tar to set the owner stored in the archive, so the extraction includes the
        // ownership changes this test is about.
        const Run tar = run({QStringLiteral("tar"), QStringLiteral("-xf"), tarball, QStringLiteral("--same-owner"), QStringLiteral("-C"), at(QStringLiteral("Docs"))});
        QVERIFY2(tar.code == 0, tar.err.constData());
        // Each chown fetched them before (one per file).
        QVERIFY2(m_mount->requests(FUSE_GETATTR) - attrs < quint64(files / 2), QByteArray::number(m_mount->requests(FUSE_GETATTR) - attrs).constData());
        QCOMPARE(run({QStringLiteral("cat"), at(QStringLiteral("Docs/tree/f7.txt"))}).out, QByteArray(100, 'h'));

        const quint64 caps = m_mount->requests(FUSE_GETXATTR);
        // Writes 64 pieces of 1024 bytes, 65536 in total. One request per write would come to 64,
        // so a limit of 32 tells that from a single request with a few extra.
        const Run dd = run({QStringLiteral("dd"), QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + at(QStringLiteral("Docs/pieces.bin")),
                            QStringLiteral("bs=1024"), QStringLiteral("count=64")});
        QVERIFY2(dd.code == 0, dd.err.constData());
        QVERIFY2(m_mount->requests(FUSE_GETXATTR) - caps < 32, QByteArray::number(m_mount->requests(FUSE_GETXATTR) - caps).constData());
        QCOMPARE(run({QStringLiteral("stat"), QStringLiteral("-c"), QStringLiteral("%s"), at(QStringLiteral("Docs/pieces.bin"))}).out, QByteArray("65536\n"));
    }

    // What the kernel now leaves to the folder: no file here can hold set-id bits or capabilities.
    void setIdBitsAndCapabilitiesNeverStick()
    {
        const QString file = at(QStringLiteral("Docs/tool"));
        QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf x > '%1'").arg(file)}).code, 0);
        // chmod reports success each time, yet the mode stays the plain one, and the execute bits
        // of 6755 do not stick either. Each round appends one y, which gives the "xyyy" read at
        // the end.
        for (const char *mode : {"u+s", "g+s", "6755"}) {
            QCOMPARE(run({QStringLiteral("chmod"), QString::fromLatin1(mode), file}).code, 0);
            QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf y >> '%1' && stat -c %A '%1'").arg(file)}).out,
                     QByteArray("-rw-r--r--\n"));
        }
        // setcap often lies in a system directory that an ordinary user's PATH leaves out, so
        // those are searched next.
        QString setcap = QStandardPaths::findExecutable(QStringLiteral("setcap"));
        if (setcap.isEmpty())
            setcap = QStandardPaths::findExecutable(QStringLiteral("setcap"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (setcap.isEmpty())
            QSKIP("no setcap here");
        QVERIFY(run({setcap, QStringLiteral("cap_net_raw+ep"), file}).code != 0);
        QCOMPARE(run({QStringLiteral("cat"), file}).out, QByteArray("xyyy"));
    }

    void removingKeepsUnsentFiles()
    {
        m_drive->createFailures = {Error(ErrorCode::serverUnreachable)};
        QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf 'keep me' > '%1'").arg(at(QStringLiteral("Docs/keep.txt")))}).code, 0);
        QTRY_COMPARE(m_host->pendingChanges(m_domain).size(), 1);
        // The folder is unmounted before its domain is removed, so the mount does not outlive what
        // it serves.
        m_mount.reset();
        // Answered from the worker that copied the files.
        struct Answer {
            QMutex mutex;
            bool given = false;
            std::optional<QUrl> kept;
            OptionalError failure;
        };
        // Shared with the callback, which runs on another thread and may come after this function
        // has returned. The mutex guards the fields, and given is set last.
        auto answer = std::make_shared<Answer>();
        m_system->removeDomain(Domain(m_domain, QString()), RemoveDomainMode::preserveDirtyUserData,
                               [answer](std::optional<QUrl> url, OptionalError error) {
                                   QMutexLocker lock(&answer->mutex);
                                   answer->kept = url;
                                   answer->failure = error;
                                   answer->given = true;
                               });
        // Takes the lock anew for each look, so the callback can get in between.
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            QMutexLocker lock(&answer->mutex);
            return answer->given;
        }(), 30000);
        QVERIFY(!answer->failure);
        QVERIFY(answer->kept);
        // The file was saved in Docs but is looked for directly under the folder handed back.
        QFile f(answer->kept->toLocalFile() + QStringLiteral("/keep.txt"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
        // The answer can arrive before the host has let go of the domain, so its removal is waited
        // for on its own.
        QTRY_VERIFY_WITH_TIMEOUT(m_host->domainIdentifiers().isEmpty(), 30000);
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated code has to be included
// here, after the class.
VT_TEST_MAIN(TstFpdMount)
#include "tst_fpd_mount.moc"
