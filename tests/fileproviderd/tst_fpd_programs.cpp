// Ordinary programs on the mounted folder keep every edit: saves by rename, edits while the
// server cannot be reached, changes elsewhere during an edit, git, names the server refuses,
// an archive unpacked while uploads fail and the daemon restarts.
#include "tests/fileproviderd/DriveHarness.h"
#include "tests/support/TestMain.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

class TstFpdPrograms : public DriveTestBase {
    Q_OBJECT

    QJsonObject replica(const QString &rel)
    {
        const Run r = ctl({QStringLiteral("replica"), at(rel)});
        return QJsonDocument::fromJson(r.out).object();
    }
    void allSent() { QTRY_VERIFY2_WITH_TIMEOUT(pendingCount() == 0, ctl({QStringLiteral("state"), m_org}).out.constData(), 60000); }

private slots:
    void initTestCase() { startRun(); }
    void cleanupTestCase() { stopRun(); }
    void init() { startTest(); }
    void cleanup()
    {
        control(QStringLiteral("clear_faults"));
        control(QStringLiteral("set_role"), {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                             {QStringLiteral("organization_id"), m_org},
                                             {QStringLiteral("role"), QStringLiteral("owner")}});
        stopTest();
    }

    void saveByRenameKeepsOneItem()
    {
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        const int before = liveChildren(projects).size();
        // An editor's save, twenty times: write a temporary file, rename it over the document.
        // Odd saves use a temporary name that is never synced, even ones an ordinary name.
        const QString dir = at(QStringLiteral("Projects"));
        const Run r = sh(QStringLiteral("cd %1 && printf 'first' > notes.txt && i=1; while [ $i -le 20 ]; do "
                                        "if [ $((i % 2)) -eq 1 ]; then t=notes.txt.tmp; else t=.notes.txt.new; fi; "
                                        "printf 'save %s' $i > $t && mv -f $t notes.txt || exit 1; i=$((i+1)); done; cat notes.txt")
                             .arg(quoted(dir)));
        QVERIFY2(r.code == 0, (r.err + ctl({QStringLiteral("state"), m_org}).out + program({QStringLiteral("ls"), QStringLiteral("-lai"), dir}).out + ctl({QStringLiteral("replica"), dir + QStringLiteral("/notes.txt")}).out + ctl({QStringLiteral("replica"), dir + QStringLiteral("/notes.txt")}).err + serverTree().join(QLatin1Char('\n')).toUtf8()).constData());
        QCOMPARE(r.out, QByteArray("save 20"));
        CHECKED(allSent());
        QTRY_COMPARE_WITH_TIMEOUT(serverBytes(idOf(projects, QStringLiteral("notes.txt"))).value_or(QByteArray()), QByteArray("save 20"), 30000);
        // One new item, no temporary files left on the server.
        auto names = [&] {
            QStringList out;
            for (const QJsonObject &o : liveChildren(projects))
                out << o.value(QLatin1String("name")).toString();
            return out.join(QLatin1String(", "));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(liveChildren(projects).size() == before + 1, qPrintable(names()), 30000);
        QCOMPARE(program({QStringLiteral("ls"), QStringLiteral("-A"), dir}).out.split('\n').count("notes.txt"), 1);
        QCOMPARE(folderTree(), serverTree());
    }

    void editsWhileServerDownSurviveInOrder()
    {
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        const QString brief = idOf(projects, QStringLiteral("Brief.txt"));
        const QByteArray original = serverBytes(brief).value_or(QByteArray());
        QVERIFY(!original.isEmpty());
        // Uploads cannot reach the server.
        CHECKED(failUploads());
        const QString file = at(QStringLiteral("Projects/Brief.txt"));
        QVERIFY(sh(QStringLiteral("printf 'first edit\\n' > %1").arg(quoted(file))).code == 0);
        QTRY_VERIFY_WITH_TIMEOUT(replica(QStringLiteral("Projects/Brief.txt")).value(QLatin1String("pending")).toArray().size() >= 1, 30000);
        // The folder shows the newest local bytes, and the next edit builds on them.
        QCOMPARE(program({QStringLiteral("cat"), file}).out, QByteArray("first edit\n"));
        QVERIFY(sh(QStringLiteral("printf 'second edit\\n' >> %1").arg(quoted(file))).code == 0);
        QCOMPARE(program({QStringLiteral("cat"), file}).out, QByteArray("first edit\nsecond edit\n"));
        QCOMPARE(serverBytes(brief).value_or(QByteArray()), original);
        control(QStringLiteral("clear_faults"));
        QCOMPARE(ctl({QStringLiteral("resolved"), m_org, QStringLiteral("-1004")}).code, 0);
        CHECKED(allSent());
        QCOMPARE(serverBytes(brief).value_or(QByteArray()), QByteArray("first edit\nsecond edit\n"));
        QCOMPARE(idOf(projects, QStringLiteral("Brief.txt")), brief);
        QCOMPARE(program({QStringLiteral("cat"), file}).out, QByteArray("first edit\nsecond edit\n"));
    }

    void changeElsewhereDuringAnEditKeepsBoth()
    {
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        const QString brief = idOf(projects, QStringLiteral("Brief.txt"));
        const QString file = at(QStringLiteral("Projects/Brief.txt"));
        QVERIFY(!program({QStringLiteral("cat"), file}).out.isEmpty());
        const QByteArray metadataBefore = QJsonDocument(replica(QStringLiteral("Projects/Brief.txt")).value(QLatin1String("item")).toObject()).toJson();

        // This process edits the file; meanwhile another device changes it.
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_TRUNC);
        QVERIFY(fd >= 0);
        const QByteArray mine = "my edit\n";
        QCOMPARE(::write(fd, mine.constData(), size_t(mine.size())), ssize_t(mine.size()));
        const QByteArray theirs = "their edit\n";
        QVERIFY(!control(QStringLiteral("update_item"), {{QStringLiteral("item_id"), brief},
                                                         {QStringLiteral("content_base64"), QString::fromLatin1(theirs.toBase64())},
                                                         {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                     .value(QLatin1String("item")).toObject().isEmpty());
        CHECKED(signalWorkingSet());
        QTRY_VERIFY_WITH_TIMEOUT(QJsonDocument(replica(QStringLiteral("Projects/Brief.txt")).value(QLatin1String("item")).toObject()).toJson() != metadataBefore, 20000);
        QCOMPARE(::close(fd), 0);
        CHECKED(allSent());
        // Their version stays the document; mine is kept beside it.
        QCOMPARE(serverBytes(brief).value_or(QByteArray()), theirs);
        QString copy;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            for (const QJsonObject &o : liveChildren(projects))
                if (o.value(QLatin1String("name")).toString().startsWith(QLatin1String("Brief (conflict copy")))
                    copy = o.value(QLatin1String("name")).toString();
            return !copy.isEmpty();
        }()), 30000);
        QCOMPARE(serverBytes(idOf(projects, copy)).value_or(QByteArray()), mine);
        QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), file}).out, theirs, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), at(QStringLiteral("Projects/") + copy)}).out, mine, 20000);
    }

    void foldersAndNames()
    {
        // A folder whose contents were never listed here is not empty when the server says so.
        const QString fresh = makeServerFolder(QStringLiteral("Fresh"));
        QVERIFY(!fresh.isEmpty());
        // Named like a package, and still a file.
        QVERIFY(!makeServerFile(QString(), QStringLiteral("Talk.key"), "slides").isEmpty());
        CHECKED(signalWorkingSet());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(at(QStringLiteral("Fresh"))).isDir(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(at(QStringLiteral("Talk.key"))).isFile(), 20000);
        QCOMPARE(program({QStringLiteral("cat"), at(QStringLiteral("Talk.key"))}).out, QByteArray("slides"));
        QVERIFY(!makeServerFile(fresh, QStringLiteral("inside.txt"), "x").isEmpty());
        Run r = program({QStringLiteral("rmdir"), at(QStringLiteral("Fresh"))});
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(strerror(ENOTEMPTY)), r.err.constData());
        QCOMPARE(serverItem(fresh).value(QLatin1String("status")).toString(), QStringLiteral("live"));

        // A name longer than the folder holds.
        r = program({QStringLiteral("touch"), at(QString(256, QLatin1Char('n')))});
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(strerror(ENAMETOOLONG)), r.err.constData());
        QVERIFY(program({QStringLiteral("touch"), at(QString(255, QLatin1Char('n')))}).code == 0);

        // A name the server refuses stays here, says why, and goes once renamed to one it takes.
        QVERIFY(sh(QStringLiteral("printf kept > %1").arg(quoted(at(QStringLiteral("a:b.txt"))))).code == 0);
        QTRY_VERIFY_WITH_TIMEOUT(replica(QStringLiteral("a:b.txt")).value(QLatin1String("pending")).toObject().value(QLatin1String("refused")).toBool(), 30000);
        QVERIFY(!replica(QStringLiteral("a:b.txt")).value(QLatin1String("pending")).toObject().value(QLatin1String("lastError")).toString().isEmpty());
        char state[512] = {};
        const ssize_t got = ::getxattr(QFile::encodeName(at(QStringLiteral("a:b.txt"))).constData(), "user.vantrel.state", state, sizeof state - 1);
        QVERIFY2(got > 0 && QByteArray(state).startsWith("refused: "), state);
        QCOMPARE(program({QStringLiteral("cat"), at(QStringLiteral("a:b.txt"))}).out, QByteArray("kept"));
        QVERIFY(program({QStringLiteral("mv"), at(QStringLiteral("a:b.txt")), at(QStringLiteral("a-b.txt"))}).code == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!idOf(QString(), QStringLiteral("a-b.txt")).isEmpty(), 30000);
        QCOMPARE(serverBytes(idOf(QString(), QStringLiteral("a-b.txt"))).value_or(QByteArray()), QByteArray("kept"));
        CHECKED(allSent());
        QCOMPARE(folderTree(), serverTree());
    }

    void viewerCannotAdd()
    {
        control(QStringLiteral("set_role"), {{QStringLiteral("email"), QStringLiteral("demo@vantrel.test")},
                                             {QStringLiteral("organization_id"), m_org},
                                             {QStringLiteral("role"), QStringLiteral("viewer")}});
        // A fresh replica reads the viewer's rights.
        CHECKED(stopTest());
        CHECKED(startTest());
        for (const char *path : {"Projects/new folder", "new folder"}) {
            const Run r = program({QStringLiteral("mkdir"), at(QString::fromLatin1(path))});
            QVERIFY2(r.code != 0, path);
            QVERIFY2(r.err.contains(strerror(EACCES)), r.err.constData());
        }
        const Run r = sh(QStringLiteral("printf x > %1").arg(quoted(at(QStringLiteral("Projects/new.txt")))));
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(strerror(EACCES)), r.err.constData());
    }

    void restartAfterLostCreationAnswerLeavesOneItem()
    {
        const QString invoices = idOf(QString(), QStringLiteral("Invoices"));
        // The server makes the file, and its answer never arrives.
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("finish_upload")},
                                          {QStringLiteral("count"), -1},
                                          {QStringLiteral("after_commit"), true}});
        QVERIFY(sh(QStringLiteral("printf 'made once' > %1").arg(quoted(at(QStringLiteral("Invoices/once.txt"))))).code == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!idOf(invoices, QStringLiteral("once.txt")).isEmpty(), 30000);
        CHECKED(stopDaemon());
        control(QStringLiteral("clear_faults"));
        CHECKED(startDaemon());
        CHECKED(waitForDomain());
        CHECKED(allSent());
        int named = 0;
        for (const QJsonObject &o : liveChildren(invoices))
            named += o.value(QLatin1String("name")).toString().startsWith(QLatin1String("once"));
        QCOMPARE(named, 1);
        QCOMPARE(program({QStringLiteral("cat"), at(QStringLiteral("Invoices/once.txt"))}).out, QByteArray("made once"));
        QCOMPARE(folderTree(), serverTree());
    }

    void fsyncedBytesOfAnOpenFileSurviveTheDaemonDying_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("sync");
        QTest::newRow("new file, fsync") << QStringLiteral("journal.log") << QStringLiteral("wb") << QStringLiteral("fsync");
        QTest::newRow("new file, fdatasync") << QStringLiteral("data.db") << QStringLiteral("wb") << QStringLiteral("fdatasync");
        QTest::newRow("server file rewritten, fsync") << QStringLiteral("ledger.txt") << QStringLiteral("r+b") << QStringLiteral("fsync");
    }
    // A program syncs a file it keeps open, and the daemon dies before the close: what the
    // sync reported safe is in the folder after the restart and reaches the server.
    void fsyncedBytesOfAnOpenFileSurviveTheDaemonDying()
    {
        QFETCH(QString, name);
        QFETCH(QString, mode);
        QFETCH(QString, sync);
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        const QString rel = QStringLiteral("Projects/") + name;
        if (mode == QLatin1String("r+b")) {
            QVERIFY(!makeServerFile(projects, name, "old").isEmpty());
            CHECKED(signalWorkingSet());
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(at(rel)), 20000);
        }
        const QByteArray bytes = "synced while open: " + name.toUtf8().repeated(200);
        QProcess writer;
        writer.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import os, sys\n"
                                     "f = open(sys.argv[1], sys.argv[2])\n"
                                     "f.write(sys.argv[3].encode())\n"
                                     "f.flush()\n"
                                     "os.%1(f.fileno())\n"
                                     "print('synced', flush=True)\n"
                                     "sys.stdin.read()\n").arg(sync),
                      at(rel), mode, QString::fromUtf8(bytes)});
        QVERIFY(writer.waitForStarted(10000));
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += writer.readAllStandardOutput()).contains("synced") || writer.state() == QProcess::NotRunning, 30000);
        QVERIFY2(writer.state() == QProcess::Running, writer.readAllStandardError().constData());

        // Dies with the file still open: no close reaches it.
        m_daemon->kill();
        QVERIFY(m_daemon->waitForFinished(20000));
        writer.kill();
        QVERIFY(writer.waitForFinished(20000));
        CHECKED(stopDaemon());
        CHECKED(startDaemon());
        CHECKED(waitForDomain());

        QCOMPARE(program({QStringLiteral("cat"), at(rel)}).out, bytes);
        CHECKED(allSent());
        QCOMPARE(serverBytes(idOf(projects, name)), std::optional<QByteArray>(bytes));
        int named = 0;
        for (const QJsonObject &o : liveChildren(projects))
            named += o.value(QLatin1String("name")).toString() == name;
        QCOMPARE(named, 1);
    }

    // Names and attributes the kernel keeps for minutes still change at once, whether the
    // change comes from another device or is made here and sent.
    void changesShowAtOnceThoughTheKernelKeepsThem()
    {
        const QString folder = makeServerFolder(QStringLiteral("Listed"));
        const QString renamed = makeServerFile(folder, QStringLiteral("plan.txt"), "first plan");
        const QString rewritten = makeServerFile(folder, QStringLiteral("budget.csv"), "a,b\n");
        const QString deleted = makeServerFile(folder, QStringLiteral("old.txt"), "old");
        QVERIFY(!folder.isEmpty() && !renamed.isEmpty() && !rewritten.isEmpty() && !deleted.isEmpty());
        CHECKED(signalWorkingSet());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(at(QStringLiteral("Listed/old.txt"))), 20000);
        // "size mtime" as stat(1) sees each path, "-" for one that is missing; and as the server has it.
        auto stat = [this](const QStringList &rels) {
            QByteArrayList out;
            for (const QString &rel : rels) {
                const Run r = program({QStringLiteral("stat"), QStringLiteral("-c"), QStringLiteral("%s %Y"), at(rel)});
                out << rel.toUtf8() + ' ' + (r.code == 0 ? r.out.trimmed() : QByteArray("-"));
            }
            return out.join(", ");
        };
        auto onServer = [this](const QString &rel, const QString &id) {
            if (id.isEmpty())
                return rel.toUtf8() + " -";
            const QJsonObject o = serverItem(id);
            const QDateTime at = QDateTime::fromString(o.value(QLatin1String("updated_at")).toString(), Qt::ISODateWithMs);
            return rel.toUtf8() + ' ' + QByteArray::number(o.value(QLatin1String("size_bytes")).toInteger()) + ' '
                + QByteArray::number(at.toSecsSinceEpoch());
        };
        const QStringList paths{QStringLiteral("Listed/plan.txt"), QStringLiteral("Listed/plan v2.txt"), QStringLiteral("Listed/budget.csv"),
                                QStringLiteral("Listed/old.txt"), QStringLiteral("Listed/new.txt")};
        auto expected = [&](const QStringList &ids) {
            QByteArrayList out;
            for (int i = 0; i < paths.size(); ++i)
                out << onServer(paths[i], ids[i]);
            return out.join(", ");
        };
        QCOMPARE(program({QStringLiteral("ls"), QStringLiteral("-lR"), m_mount}).code, 0);
        QCOMPARE(stat(paths), expected({renamed, QString(), rewritten, deleted, QString()}));

        // Another device renames one file, rewrites one, deletes one and adds one.
        auto update = [this](QJsonObject params) {
            params.insert(QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE"));
            return control(QStringLiteral("update_item"), params).contains(QLatin1String("item"));
        };
        QVERIFY(update({{QStringLiteral("item_id"), renamed}, {QStringLiteral("name"), QStringLiteral("plan v2.txt")}}));
        QVERIFY(update({{QStringLiteral("item_id"), rewritten},
                        {QStringLiteral("content_base64"), QString::fromLatin1(QByteArray("a,b,c\n1,2,3\n").toBase64())}}));
        QVERIFY(update({{QStringLiteral("item_id"), deleted}, {QStringLiteral("status"), QStringLiteral("deleted")}}));
        const QString added = makeServerFile(folder, QStringLiteral("new.txt"), "new");
        QVERIFY(!added.isEmpty());
        // As the app does when the server says something changed.
        CHECKED(signalWorkingSet());
        QTRY_COMPARE_WITH_TIMEOUT(stat(paths), expected({QString(), renamed, rewritten, QString(), added}), 30000);
        const Run ls = program({QStringLiteral("ls"), QStringLiteral("-l"), at(QStringLiteral("Listed"))});
        QVERIFY2(ls.out.contains(" 12 ") && ls.out.contains("plan v2.txt\n") && !ls.out.contains("old.txt\n"), ls.out.constData());

        // Written here: the size at once, and the server's date once it took the bytes.
        QCOMPARE(sh(QStringLiteral("printf 'a,b,c,d\\n' > %1").arg(quoted(at(paths[2])))).code, 0);
        QCOMPARE(stat({paths[2]}).split(' ').value(1), QByteArray("8"));
        CHECKED(allSent());
        QTRY_COMPARE_WITH_TIMEOUT(serverItem(rewritten).value(QLatin1String("size_bytes")).toInteger(), 8, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(stat({paths[2]}), onServer(paths[2], rewritten), 30000);
    }

    // A file read again comes from the kernel's copy, with no request to the daemon; any change
    // (from another device, saved here, saved by rename, or to the bytes the daemon serves before
    // it could tell the kernel) reads its new bytes at the next open.
    void warmReadsComeFromTheKernelUntilTheFileChanges()
    {
        const QString folder = makeServerFolder(QStringLiteral("Cached"));
        const QString id = makeServerFile(folder, QStringLiteral("report.txt"), "first version");
        QVERIFY(!folder.isEmpty() && !id.isEmpty());
        CHECKED(signalWorkingSet());
        const QString rel = QStringLiteral("Cached/report.txt");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(at(rel)), 20000);
        auto cat = [this, &rel] { return program({QStringLiteral("cat"), at(rel)}).out; };
        auto reads = [this, &rel] { return replica(rel).value(QLatin1String("reads")).toInteger(-1); };
        // Each state is read twice: the first open may fetch, the second is the kernel's alone.
        // A change-feed pass still under way may drop the kernel's copy once more after a change,
        // so the warm read gets a few tries; a daemon that serves every open never passes.
        auto readTwice = [&](const QByteArray &bytes) {
            QCOMPARE(cat(), bytes);
            bool warm = false;
            for (int attempt = 0; attempt < 5 && !warm; ++attempt) {
                const qint64 before = reads();
                QVERIFY(before > 0);
                QCOMPARE(program({QStringLiteral("dd"), QStringLiteral("if=") + at(rel), QStringLiteral("of=/dev/null")}).code, 0);
                QCOMPARE(cat(), bytes);
                warm = reads() == before;
            }
            QVERIFY2(warm, "every open of an unchanged file was served by the daemon");
        };
        CHECKED(readTwice("first version"));

        // Another device's new bytes, once the daemon knows of them.
        QVERIFY(control(QStringLiteral("update_item"), {{QStringLiteral("item_id"), id},
                                                        {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")},
                                                        {QStringLiteral("content_base64"), QString::fromLatin1(QByteArray("second, from elsewhere").toBase64())}})
                    .contains(QLatin1String("item")));
        CHECKED(signalWorkingSet());
        QTRY_COMPARE_WITH_TIMEOUT(cat(), QByteArray("second, from elsewhere"), 30000);
        CHECKED(readTwice("second, from elsewhere"));

        // The served file rewritten in place (same size) with no invalidation sent: the next open
        // still drops the kernel's copy.
        const QString materialised = replica(rel).value(QLatin1String("materialised")).toString();
        QVERIFY(!materialised.isEmpty());
        writeLocal(materialised, "THIRD, from elsewhere!");
        CHECKED(readTwice("THIRD, from elsewhere!"));

        // Saved here by another program, then by writing a new file and renaming it over. The
        // saves are held back meanwhile: once one is accepted the file is served from elsewhere,
        // and the next open rightly fetches again, whenever the upload happens to end.
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("start_upload")},
                                          {QStringLiteral("count"), -1}, {QStringLiteral("drop"), true}});
        QCOMPARE(sh(QStringLiteral("printf 'saved here' > %1").arg(quoted(at(rel)))).code, 0);
        CHECKED(readTwice("saved here"));
        QCOMPARE(sh(QStringLiteral("cd %1 && printf 'saved by rename' > .report.new && mv -f .report.new report.txt")
                        .arg(quoted(at(QStringLiteral("Cached")))))
                     .code,
                 0);
        CHECKED(readTwice("saved by rename"));
        QVERIFY(pendingCount() > 0);
        control(QStringLiteral("clear_faults"));
        CHECKED(allSent());
        QTRY_COMPARE_WITH_TIMEOUT(serverBytes(id).value_or(QByteArray()), QByteArray("saved by rename"), 30000);
        CHECKED(readTwice("saved by rename"));
    }

    void unpackedArchiveReachesServerAfterRestart()
    {
        // Many folders of small files, each with its own bytes.
        QTemporaryDir work;
        const QString src = work.filePath(QStringLiteral("src"));
        QHash<QString, QByteArray> files;
        for (int d = 0; d < 8; ++d) {
            QVERIFY(QDir().mkpath(src + QStringLiteral("/tree/d%1/inner").arg(d)));
            for (int f = 0; f < 12; ++f) {
                const QString rel = f % 4 == 3 ? QStringLiteral("tree/d%1/inner/f%2.txt").arg(d).arg(f) : QStringLiteral("tree/d%1/f%2.txt").arg(d).arg(f);
                const QByteArray bytes = QStringLiteral("folder %1 file %2\n").arg(d).arg(f).toUtf8().repeated(1 + (d * 12 + f) % 40);
                CHECKED(writeLocal(src + QLatin1Char('/') + rel, bytes));
                files.insert(rel, bytes);
            }
        }
        const QString tarball = work.filePath(QStringLiteral("tree.tar"));
        QCOMPARE(program({QStringLiteral("tar"), QStringLiteral("-cf"), tarball, QStringLiteral("-C"), src, QStringLiteral("tree")}).code, 0);

        // Unpacked while no upload reaches the server; then, in the same burst, names change.
        CHECKED(failUploads());
        const QString target = at(QStringLiteral("Projects/unpacked"));
        const Run r = sh(QStringLiteral("set -e; mkdir %1; tar -xf %2 -C %1; cd %1/tree; mv d0/f0.txt d0/moved.txt; "
                                        "mv d1/inner/f3.txt d2/f3-from-d1.txt; printf 'again' > d3/f1.txt; rm d4/f2.txt")
                             .arg(quoted(target), quoted(tarball)));
        QVERIFY2(r.code == 0, (r.err + daemonLog().toLocal8Bit()).constData());
        files.insert(QStringLiteral("tree/d0/moved.txt"), files.take(QStringLiteral("tree/d0/f0.txt")));
        files.insert(QStringLiteral("tree/d2/f3-from-d1.txt"), files.take(QStringLiteral("tree/d1/inner/f3.txt")));
        files.insert(QStringLiteral("tree/d3/f1.txt"), "again");
        files.remove(QStringLiteral("tree/d4/f2.txt"));
        auto folderMatches = [&] {
            for (auto it = files.cbegin(); it != files.cend(); ++it) {
                QFile f(target + QLatin1Char('/') + it.key());
                if (!f.open(QIODevice::ReadOnly))
                    return it.key() + QStringLiteral(" cannot be read");
                if (f.readAll() != it.value())
                    return it.key() + QStringLiteral(" has other bytes");
            }
            const Run find = program({QStringLiteral("find"), target + QStringLiteral("/tree"), QStringLiteral("-type"), QStringLiteral("f")});
            const qsizetype found = find.out.count('\n');
            return found == files.size() ? QString() : QStringLiteral("%1 files, %2 expected").arg(found).arg(files.size());
        };
        QCOMPARE(folderMatches(), QString());
        QVERIFY(pendingCount() >= files.size());

        // The daemon dies before any of it reached the server; then the server takes uploads again.
        m_daemon->kill();
        QVERIFY(m_daemon->waitForFinished(20000));
        CHECKED(stopDaemon());
        control(QStringLiteral("clear_faults"));
        CHECKED(startDaemon());
        CHECKED(waitForDomain());
        QCOMPARE(ctl({QStringLiteral("resolved"), m_org, QStringLiteral("-1004")}).code, 0);
        CHECKED(allSent());
        QCOMPARE(folderMatches(), QString());
        // On the server byte for byte, each file once, nothing else.
        const QString unpacked = idOf(idOf(QString(), QStringLiteral("Projects")), QStringLiteral("unpacked"));
        const QString tree = idOf(unpacked, QStringLiteral("tree"));
        QVERIFY(!tree.isEmpty());
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QString parent = tree;
            const QStringList parts = it.key().split(QLatin1Char('/')).mid(1);
            for (const QString &folder : parts.mid(0, parts.size() - 1))
                parent = idOf(parent, folder);
            QCOMPARE(serverBytes(idOf(parent, parts.last())).value_or(QByteArray("missing: ") + it.key().toUtf8()), it.value());
        }
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }

    void gitWorksInTheFolder()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty())
            QSKIP("git is not installed");
        const QString repo = at(QStringLiteral("Projects/repo"));
        QTemporaryDir elsewhere;
        const QString clone = elsewhere.filePath(QStringLiteral("clone"));
        const QString git = QStringLiteral("git -c user.name=Tester -c user.email=tester@example.invalid -c init.defaultBranch=main ");
        const Run r = sh(QStringLiteral("set -e; mkdir %1; cd %1; %2 init -q; printf 'hello\\n' > README; mkdir src; "
                                        "i=0; while [ $i -lt 30 ]; do printf 'line %s\\n' $i > src/f$i.txt; i=$((i+1)); done; "
                                        "%2 add .; %2 commit -qm first; printf 'more\\n' >> README; %2 commit -qam second; "
                                        "%2 gc -q; %2 fsck --no-progress; %2 clone -q %1 %3")
                             .arg(quoted(repo), git, quoted(clone)));
        QVERIFY2(r.code == 0, (r.out + r.err).constData());
        const Run log = program({QStringLiteral("git"), QStringLiteral("-C"), clone, QStringLiteral("log"), QStringLiteral("--format=%s")});
        QCOMPARE(log.out, QByteArray("second\nfirst\n"));
        QFile readme(clone + QStringLiteral("/README"));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        QCOMPARE(readme.readAll(), QByteArray("hello\nmore\n"));
        QVERIFY(QFile::exists(clone + QStringLiteral("/src/f29.txt")));
        CHECKED(allSent());
        // What the server holds is what the folder shows: no stray lock or temporary files.
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }
};

VT_TEST_MAIN(TstFpdPrograms)
#include "tst_fpd_programs.moc"
