// What programs expect of a local file system, on the mounted folder: a file opened for writing
// and closed unchanged follows the server, files deleted while open stay usable through their
// handles, moves into folders the server does not have yet, links and special files, and the
// times programs set.
#include "tests/fileproviderd/DriveHarness.h"
#include "tests/support/TestMain.h"

#include <sys/stat.h>
#include <sys/xattr.h>

class TstFpdFilesystem : public DriveTestBase {
    Q_OBJECT

    QByteArray state() const { return ctl({QStringLiteral("state"), m_org}).out; }
    void allSent() { QTRY_VERIFY2_WITH_TIMEOUT(pendingCount() == 0, state().constData(), 60000); }
    QByteArray stateXattr(const QString &rel) const
    {
        char value[512] = {};
        const ssize_t got = ::getxattr(QFile::encodeName(at(rel)).constData(), "user.vantrel.state", value, sizeof value - 1);
        return got > 0 ? QByteArray(value, int(got)) : QByteArray("(none: ") + strerror(errno) + ')';
    }
    // The daemon is told the server is back, so nothing waits for its own back-off.
    void serverBack() { QCOMPARE(ctl({QStringLiteral("resolved"), m_org, QStringLiteral("-1004")}).code, 0); }
    void restartDaemon()
    {
        CHECKED(stopDaemon());
        CHECKED(startDaemon());
        CHECKED(waitForDomain());
    }
    Run python(const QString &script, const QStringList &args) const
    {
        return program(QStringList{QStringLiteral("python3"), QStringLiteral("-c"), script} + args);
    }
    bool changeElsewhere(const QString &id, const QByteArray &bytes)
    {
        return control(QStringLiteral("update_item"), {{QStringLiteral("item_id"), id},
                                                       {QStringLiteral("content_base64"), QString::fromLatin1(bytes.toBase64())},
                                                       {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
            .contains(QLatin1String("item"));
    }
    // A file of the server in Projects, shown in the folder; its identifier.
    QString serverFileInProjects(const QString &name, const QByteArray &bytes)
    {
        const QString id = makeServerFile(idOf(QString(), QStringLiteral("Projects")), name, bytes);
        signalWorkingSet();
        if (!QTest::qWaitFor([&] { return QFileInfo::exists(at(QStringLiteral("Projects/") + name)); }, 20000))
            return {};
        return id;
    }
    // Empty when the server holds each of `files` below `rootRel` with the bytes they have in `src`.
    QString serverHolds(const QString &rootRel, const QString &src, const QStringList &files)
    {
        for (const QString &file : files) {
            QFile f(src + QLatin1Char('/') + file);
            if (!f.open(QIODevice::ReadOnly) || serverBytes(idOfPath(rootRel + QLatin1Char('/') + file)) != f.readAll())
                return file + QStringLiteral(" is not on the server with its bytes");
        }
        return {};
    }
    // "name size modification-time" of every file below `root`, as stat(1) sees them.
    QByteArray fileTimes(const QString &root) const
    {
        const Run r = sh(QStringLiteral("cd %1 && find . -type f | sort | xargs -d '\\n' stat -c '%n %s %y'").arg(quoted(root)));
        return r.code == 0 ? r.out : "failed: " + r.err;
    }

private slots:
    void initTestCase() { startRun(); }
    void cleanupTestCase() { stopRun(); }
    void init() { startTest(); }
    void cleanup()
    {
        control(QStringLiteral("clear_faults"));
        stopTest();
    }

    void closedUnchangedFollowsTheServer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("script");
        QTest::newRow("touch") << QStringLiteral("touched.txt") << QStringLiteral("touch \"$1\"");
        QTest::newRow("opened for writing and closed")
            << QStringLiteral("opened.txt") << QStringLiteral("python3 -c 'import sys; open(sys.argv[1], \"r+b\").close()' \"$1\"");
    }
    // Opening a file for writing and closing it without a write changes nothing: it stays
    // synced and shows what another device saves next.
    void closedUnchangedFollowsTheServer()
    {
        QFETCH(QString, name);
        QFETCH(QString, script);
        const QString rel = QStringLiteral("Projects/") + name;
        const QString id = serverFileInProjects(name, "first version\n");
        QVERIFY(!id.isEmpty());
        QCOMPARE(program({QStringLiteral("cat"), at(rel)}).out, QByteArray("first version\n"));
        QCOMPARE(stateXattr(rel), QByteArray("synced"));

        const Run r = program({QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), at(rel)});
        QVERIFY2(r.code == 0, r.err.constData());
        QTRY_COMPARE_WITH_TIMEOUT(stateXattr(rel), QByteArray("synced"), 10000);
        QCOMPARE(pendingCount(), 0);

        QVERIFY(changeElsewhere(id, "second version, from elsewhere\n"));
        CHECKED(signalWorkingSet());
        QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), at(rel)}).out, QByteArray("second version, from elsewhere\n"), 30000);
        QCOMPARE(stateXattr(rel), QByteArray("synced"));
        QCOMPARE(serverBytes(id).value_or(QByteArray()), QByteArray("second version, from elsewhere\n"));
    }

    // A file deleted while open is gone from the folder, and its handles still work until
    // the last close: fstat, reads, writes, truncation.
    void deletedFilesStayUsableThroughTheirHandles()
    {
        const QByteArray readBytes = "read after it was deleted\n";
        const QByteArray writeBytes = "written after it was deleted\n";
        const QString readId = serverFileInProjects(QStringLiteral("open-for-reading.txt"), readBytes);
        const QString writeId = serverFileInProjects(QStringLiteral("open-for-writing.txt"), writeBytes);
        QVERIFY(!readId.isEmpty() && !writeId.isEmpty());
        const QString script = QStringLiteral(R"(
import os, sys, tempfile
d = sys.argv[1]
# A new file: written, deleted, then used by its handle.
p = os.path.join(d, 'scratch.bin')
fd = os.open(p, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
data = bytes(range(256)) * 400
os.write(fd, data)
os.unlink(p)
assert not os.path.exists(p), 'still listed'
assert os.fstat(fd).st_size == len(data), 'fstat'
assert os.pread(fd, len(data) + 10, 0) == data, 'read'
os.pwrite(fd, b'tail', len(data))
assert os.fstat(fd).st_size == len(data) + 4, 'fstat after a write'
assert os.pread(fd, 10, len(data)) == b'tail', 'read past the first size'
os.ftruncate(fd, 10)
assert os.fstat(fd).st_size == 10, 'fstat after ftruncate'
os.close(fd)
# Files of the server, open for reading and for writing.
r = open(os.path.join(d, 'open-for-reading.txt'), 'rb')
w = open(os.path.join(d, 'open-for-writing.txt'), 'r+b')
w.write(b'W')
w.flush()
os.unlink(r.name)
os.unlink(w.name)
assert os.fstat(r.fileno()).st_size == int(sys.argv[2]), 'fstat of a server file'
assert r.read() == sys.argv[3].encode(), 'read of a server file'
w.seek(0)
assert w.read() == b'W' + sys.argv[4].encode()[1:], 'read of a server file being written'
assert os.fstat(w.fileno()).st_size == int(sys.argv[5]), 'fstat of a server file being written'
r.close()
w.close()
# The standard library's anonymous temporary file.
with tempfile.TemporaryFile(dir=d) as t:
    t.write(b'scratch' * 1000)
    t.flush()
    os.fstat(t.fileno())
    t.seek(0)
    assert t.read() == b'scratch' * 1000, 'temporary file'
print(sorted(os.listdir(d)))
)");
        const Run r = python(script, {at(QStringLiteral("Projects")), QString::number(readBytes.size()), QString::fromUtf8(readBytes),
                                      QString::fromUtf8(writeBytes), QString::number(writeBytes.size())});
        QVERIFY2(r.code == 0, (r.out + r.err).constData());
        QVERIFY2(!r.out.contains("open-for") && !r.out.contains("scratch") && !r.out.contains("tmp"), r.out.constData());
        CHECKED(allSent());
        QTRY_VERIFY_WITH_TIMEOUT(serverItem(readId).value(QLatin1String("status")).toString() != QLatin1String("live"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(serverItem(writeId).value(QLatin1String("status")).toString() != QLatin1String("live"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }

    // Moving into a folder made a moment before, which the server does not have yet, works
    // at once: what moves shows there at once, and reaches the server in its place.
    void movesIntoAFolderTheServerHasNotYet()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty())
            QSKIP("git is not installed");
        const QString git = QStringLiteral("git -c user.name=Tester -c user.email=tester@example.invalid -c init.defaultBranch=main ");
        const QString repoRel = QStringLiteral("Projects/moving");
        const QString repo = at(repoRel);
        Run r = sh(QStringLiteral("set -e; mkdir %1; cd %1; %2 init -q; printf 'read me\\n' > README.md; mkdir src; "
                                  "printf 'code\\n' > src/main.c; printf 'notes\\n' > notes.txt; %2 add .; %2 commit -qm first")
                       .arg(quoted(repo), git));
        QVERIFY2(r.code == 0, (r.out + r.err).constData());
        CHECKED(allSent());
        const QString repoId = idOfPath(repoRel);
        QVERIFY(!idOf(repoId, QStringLiteral("README.md")).isEmpty());

        // The server makes no folders for now, and the next file's creation takes a while.
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("create_folder")},
                                          {QStringLiteral("count"), -1}, {QStringLiteral("drop"), true}});
        r = sh(QStringLiteral("set -e; cd %1; mkdir docs; %2 mv README.md docs/; %2 status --porcelain").arg(quoted(repo), git));
        QVERIFY2(r.code == 0, (r.out + r.err).constData());
        QVERIFY2(r.out.contains("docs/README.md"), r.out.constData());
        r = python(QStringLiteral("import os, sys\n"
                                  "os.chdir(sys.argv[1])\n"
                                  "os.mkdir('new')\n"
                                  "os.rename('src', 'new/src')\n"
                                  "os.rename('notes.txt', 'new/notes.txt')\n"
                                  "print(sorted(os.listdir('.')), sorted(os.listdir('new')), os.listdir('new/src'))\n"),
                   {repo});
        QVERIFY2(r.code == 0, (r.out + r.err).constData());
        QCOMPARE(r.out.trimmed(), QByteArray("['.git', 'docs', 'new'] ['notes.txt', 'src'] ['main.c']"));

        // A file whose creation is on its way, moved into the new folder: shown there, also
        // once the server has made it where it was.
        control(QStringLiteral("requests"), {{QStringLiteral("clear"), true}});
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("start_upload")},
                                          {QStringLiteral("count"), 1}, {QStringLiteral("delay_ms"), 3000}});
        CHECKED(writeLocal(repo + QStringLiteral("/fresh.txt"), "fresh\n"));
        QTRY_VERIFY_WITH_TIMEOUT(requestCount(QStringLiteral("start_upload")) > 0, 30000);
        QCOMPARE(program({QStringLiteral("mv"), repo + QStringLiteral("/fresh.txt"), repo + QStringLiteral("/new/")}).code, 0);
        auto listing = [&] {
            return program({QStringLiteral("ls"), repo}).out + "| " + program({QStringLiteral("ls"), repo + QStringLiteral("/new")}).out;
        };
        auto sorted = [](QByteArray listed) {
            QByteArrayList parts = listed.split('|');
            for (QByteArray &part : parts) {
                QByteArrayList lines = part.trimmed().split('\n');
                std::sort(lines.begin(), lines.end());
                part = lines.join('\n');
            }
            return parts.join(" | ");
        };
        QCOMPARE(sorted(listing()), QByteArray("docs\nnew | fresh.txt\nnotes.txt\nsrc"));
        QTRY_VERIFY_WITH_TIMEOUT(!idOf(repoId, QStringLiteral("fresh.txt")).isEmpty(), 30000);
        QCOMPARE(sorted(listing()), QByteArray("docs\nnew | fresh.txt\nnotes.txt\nsrc"));
        QCOMPARE(program({QStringLiteral("cat"), repo + QStringLiteral("/new/fresh.txt")}).out, QByteArray("fresh\n"));
        // The moves wait across a restart, and show where they go meanwhile.
        CHECKED(restartDaemon());
        QCOMPARE(sorted(listing()), QByteArray("docs\nnew | fresh.txt\nnotes.txt\nsrc"));
        QCOMPARE(program({QStringLiteral("ls"), repo + QStringLiteral("/docs"), repo + QStringLiteral("/new/src")}).out,
                 QByteArray(qPrintable(repo + QStringLiteral("/docs:\nREADME.md\n\n") + repo + QStringLiteral("/new/src:\nmain.c\n"))));

        // Once the server makes folders, everything lands where it was moved.
        control(QStringLiteral("clear_faults"));
        CHECKED(serverBack());
        CHECKED(allSent());
        const QString docs = idOf(repoId, QStringLiteral("docs"));
        const QString made = idOf(repoId, QStringLiteral("new"));
        QVERIFY(!docs.isEmpty() && !made.isEmpty());
        QCOMPARE(serverBytes(idOf(docs, QStringLiteral("README.md"))).value_or(QByteArray()), QByteArray("read me\n"));
        QCOMPARE(serverBytes(idOf(made, QStringLiteral("notes.txt"))).value_or(QByteArray()), QByteArray("notes\n"));
        QCOMPARE(serverBytes(idOf(made, QStringLiteral("fresh.txt"))).value_or(QByteArray()), QByteArray("fresh\n"));
        QCOMPARE(serverBytes(idOf(idOf(made, QStringLiteral("src")), QStringLiteral("main.c"))).value_or(QByteArray()), QByteArray("code\n"));
        for (const char *gone : {"README.md", "notes.txt", "src", "fresh.txt"})
            QVERIFY2(idOf(repoId, QString::fromLatin1(gone)).isEmpty(), gone);
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
        r = sh(QStringLiteral("cd %1 && %2 status --porcelain").arg(quoted(repo), git));
        QVERIFY2(r.code == 0 && r.out.contains("docs/README.md"), (r.out + r.err).constData());
    }

    void linksAndSpecialFilesAreRefused_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("made");
        QTest::newRow("symbolic link") << QStringLiteral("ln -s Brief.txt symlink") << QStringLiteral("symlink");
        QTest::newRow("hard link") << QStringLiteral("ln Brief.txt hardlink") << QStringLiteral("hardlink");
        QTest::newRow("named pipe") << QStringLiteral("mkfifo fifo") << QStringLiteral("fifo");
        QTest::newRow("socket") << QStringLiteral("python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"sock\")'")
                                << QStringLiteral("sock");
    }
    // The folder holds files and folders only: anything else is refused as not permitted.
    void linksAndSpecialFilesAreRefused()
    {
        QFETCH(QString, command);
        QFETCH(QString, made);
        const Run r = sh(QStringLiteral("cd %1 && %2").arg(quoted(at(QStringLiteral("Projects"))), command));
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(strerror(EPERM)), r.err.constData());
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(at(QStringLiteral("Projects/") + made)).constData(), &st), -1);
        QCOMPARE(errno, ENOENT);
    }

    // Times set by cp -a, touch and rsync are kept here (the server keeps its own dates) until
    // the bytes change on the server, also across a restart; rsync finds nothing to send again.
    void timesProgramsSetAreKept()
    {
        QTemporaryDir work;
        const QString src = work.filePath(QStringLiteral("src"));
        QVERIFY(QDir().mkpath(src + QStringLiteral("/sub")));
        const QStringList files{QStringLiteral("a.txt"), QStringLiteral("sub/b.txt"), QStringLiteral("sub/c.bin")};
        for (int i = 0; i < files.size(); ++i) {
            CHECKED(writeLocal(src + QLatin1Char('/') + files[i], files[i].toUtf8().repeated(10 + i * 100)));
            const QString when = QStringLiteral("2001-02-0%1 04:05:06.%2").arg(i + 1).arg(123456789 - i * 1111);
            QCOMPARE(program({QStringLiteral("touch"), QStringLiteral("-d"), when, src + QLatin1Char('/') + files[i]}).code, 0);
        }
        const QByteArray times = fileTimes(src);
        QVERIFY2(times.count('\n') == 3 && times.contains("2001-02-03 04:05:06.123454567"), times.constData());

        // cp -a: kept at once, once uploaded, and after a restart.
        const QString copied = at(QStringLiteral("Projects/copied"));
        Run r = program({QStringLiteral("cp"), QStringLiteral("-a"), src, copied});
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(fileTimes(copied), times);
        CHECKED(allSent());
        QCOMPARE(fileTimes(copied), times);

        // touch -d on a synced file; another device's new bytes bring the server's date back.
        const QString id = serverFileInProjects(QStringLiteral("dated.txt"), "dated\n");
        QVERIFY(!id.isEmpty());
        const QString dated = at(QStringLiteral("Projects/dated.txt"));
        QCOMPARE(program({QStringLiteral("touch"), QStringLiteral("-d"), QStringLiteral("1999-12-31 23:59:58.5"), dated}).code, 0);
        auto mtimeOf = [this](const QString &path) { return program({QStringLiteral("stat"), QStringLiteral("-c"), QStringLiteral("%y"), path}).out.trimmed(); };
        QVERIFY2(mtimeOf(dated).startsWith("1999-12-31 23:59:58.500000000"), mtimeOf(dated).constData());
        QTRY_COMPARE_WITH_TIMEOUT(stateXattr(QStringLiteral("Projects/dated.txt")), QByteArray("synced"), 10000);

        CHECKED(restartDaemon());
        QCOMPARE(fileTimes(copied), times);
        QVERIFY2(mtimeOf(dated).startsWith("1999-12-31 23:59:58.500000000"), mtimeOf(dated).constData());
        QVERIFY(changeElsewhere(id, "dated, changed elsewhere\n"));
        CHECKED(signalWorkingSet());
        QTRY_VERIFY_WITH_TIMEOUT(!mtimeOf(dated).startsWith("1999"), 30000);

        // rsync: the second run of an unchanged tree sends nothing; a changed file is sent once.
        const QString synced = at(QStringLiteral("Projects/synced"));
        auto rsync = [&] {
            const Run run = program({QStringLiteral("rsync"), QStringLiteral("-a"), QStringLiteral("--stats"), src + QLatin1Char('/'), synced + QLatin1Char('/')});
            const int at = run.out.indexOf("Number of regular files transferred: ");
            return run.code != 0 || at < 0 ? -1 : run.out.mid(at + 37).split('\n').value(0).replace(",", "").toInt();
        };
        QCOMPARE(rsync(), 3);
        // Nothing of the first run is still on its way.
        QTRY_COMPARE_WITH_TIMEOUT(serverHolds(QStringLiteral("Projects/synced"), src, files), QString(), 60000);
        CHECKED(allSent());
        QCOMPARE(fileTimes(synced), times);
        control(QStringLiteral("requests"), {{QStringLiteral("clear"), true}});
        QCOMPARE(rsync(), 0);
        QCOMPARE(pendingCount(), 0);
        QCOMPARE(requestCount(QStringLiteral("start_upload")), 0);

        CHECKED(writeLocal(src + QStringLiteral("/sub/b.txt"), "changed at the source\n"));
        QCOMPARE(program({QStringLiteral("touch"), QStringLiteral("-d"), QStringLiteral("2002-03-04 05:06:07.75"), src + QStringLiteral("/sub/b.txt")}).code, 0);
        QCOMPARE(rsync(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(serverHolds(QStringLiteral("Projects/synced"), src, files), QString(), 60000);
        CHECKED(allSent());
        QCOMPARE(fileTimes(synced), fileTimes(src));
        QCOMPARE(rsync(), 0);
        QCOMPARE(pendingCount(), 0);
    }
};

VT_TEST_MAIN(TstFpdFilesystem)
#include "tst_fpd_filesystem.moc"
