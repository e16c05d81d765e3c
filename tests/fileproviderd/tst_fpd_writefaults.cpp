// Writes on the mounted folder stay right under faults: answers lost after the server did the
// work, a full disk under the daemon's data folder, programs appending to one file at once, and
// names from the server that no path here can hold.
#include "tests/fileproviderd/DriveHarness.h"
#include "tests/support/TestMain.h"

#include <QRegularExpression>

#include <sys/mount.h>
#include <sys/statvfs.h>

// Each test drives a running daemon from outside: shell programs work in the mounted folder,
// control requests steer the test server, and ctl reads the daemon's own report. Results are
// judged by comparing the folder with what the server holds, mostly through polling checks because
// syncing happens in the background. init() starts a fresh setup before each test; the full-disk
// tests replace it through startOnSmallDisk(). cleanup() relies on m_smallDisk to know whether
// there is a mount to undo.
class TstFpdWriteFaults : public DriveTestBase {
    Q_OBJECT

    QString m_smallDisk; // a tmpfs under the daemon's data, when mounted

    // A failed check returns only from this helper, so callers wrap the call in CHECKED. The
    // failure message is the daemon's state output.
    void allSent() { QTRY_VERIFY2_WITH_TIMEOUT(pendingCount() == 0, ctl({QStringLiteral("state"), m_org}).out.constData(), 90000); }
    // Sorted, so that two lists can be compared whole. Duplicate names are kept, which is what
    // lets a doubled item show up as a difference.
    QStringList liveNames(const QString &parentId)
    {
        QStringList out;
        for (const QJsonObject &o : liveChildren(parentId))
            out << o.value(QLatin1String("name")).toString();
        out.sort();
        return out;
    }
    // `how` is taken by value, so adding the match key leaves the caller's object alone.
    void fault(const QString &match, QJsonObject how)
    {
        how.insert(QStringLiteral("match"), match);
        control(QStringLiteral("fault"), how);
    }
    // Free space in bytes: f_bavail counts blocks open to ordinary users, in units of f_frsize. A
    // failed statvfs gives -1.
    qint64 freeBytes(const QString &path)
    {
        struct statvfs st {};
        return ::statvfs(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.f_bavail) * qint64(st.f_frsize) : -1;
    }

    // The daemon again, with its data folder on a tmpfs of `mib` MiB.
    void startOnSmallDisk(int mib)
    {
        // init() has already started a daemon on an ordinary folder. It is stopped first, because
        // the tmpfs must be in place before a daemon opens its data there.
        CHECKED(stopTest());
        m_home = std::make_unique<QTemporaryDir>();
        m_mount.clear();
        const QString data = m_home->path() + QStringLiteral("/.local/share");
        // The mount point has to exist before mount() is called.
        QVERIFY(QDir().mkpath(data));
        const QByteArray options = "size=" + QByteArray::number(mib) + "m,mode=0700";
        // Mounting needs privileges that an ordinary user lacks, so a refusal skips the test
        // instead of failing it.
        if (::mount("tmpfs", QFile::encodeName(data).constData(), "tmpfs", 0, options.constData()) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1").arg(QString::fromLocal8Bit(strerror(errno)))));
        // Set only once the mount has succeeded, and before the daemon starts, so that cleanup()
        // also unmounts when a later step here fails.
        m_smallDisk = data;
        CHECKED(startDaemon());
        // The home is new, so the organization is added here before waiting for its domain.
        QCOMPARE(ctl({QStringLiteral("add"), m_org, QStringLiteral("Northwind Studio")}).code, 0);
        CHECKED(waitForDomain());
    }

private slots:
    void initTestCase() { startRun(); }
    void cleanupTestCase() { stopRun(); }
    void init() { startTest(); }
    void cleanup()
    {
        // The order matters: the log is read while the home still exists, the daemon stops before
        // its disk goes, and the tmpfs is detached before m_home is reset, since deleting the
        // temporary folder cannot remove an active mount point. MNT_DETACH lets the unmount
        // succeed even if something still holds a file there.
        control(QStringLiteral("clear_faults"));
        if (QTest::currentTestFailed() && m_home)
            qWarning("daemon log:\n%s", qPrintable(daemonLog()));
        stopDaemon();
        if (!m_smallDisk.isEmpty()) {
            ::umount2(QFile::encodeName(m_smallDisk).constData(), MNT_DETACH);
            m_smallDisk.clear();
        }
        m_home.reset();
    }

    // Each row names the server action whose answer is lost. An upload has two such steps, start
    // and finish, and each gets its own row.
    void lostAnswerLeavesOneItem_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("mkdir") << QStringLiteral("create_folder");
        QTest::newRow("new file, started") << QStringLiteral("start_upload");
        QTest::newRow("new file, finished") << QStringLiteral("finish_upload");
        QTest::newRow("rename") << QStringLiteral("rename_move");
    }
    void lostAnswerLeavesOneItem()
    {
        QFETCH(QString, action);
        const QString invoices = idOf(QString(), QStringLiteral("Invoices"));
        const QStringList before = liveNames(invoices);
        // The rename row moves this file, so it must be there beforehand.
        QVERIFY(before.contains(QStringLiteral("2026-11.csv")));
        // The server does the work once, and its answer never arrives.
        fault(action, {{QStringLiteral("count"), 1}, {QStringLiteral("after_commit"), true}});
        QString made = QStringLiteral("made once");
        Run r;
        if (action == QLatin1String("create_folder")) {
            r = program({QStringLiteral("mkdir"), at(QStringLiteral("Invoices/made once"))});
        } else if (action.endsWith(QLatin1String("_upload"))) {
            // The action is part of the name, for example "made once by start_upload.txt", so the
            // two upload rows use different files.
            made = QStringLiteral("made once by %1.txt").arg(action);
            r = sh(QStringLiteral("printf 'sent once' > %1").arg(quoted(at(QStringLiteral("Invoices/") + made))));
        } else {
            made = QStringLiteral("renamed once.csv");
            r = program({QStringLiteral("mv"), at(QStringLiteral("Invoices/2026-11.csv")), at(QStringLiteral("Invoices/renamed once.csv"))});
        }
        // The program itself must succeed: the lost answer is the daemon's to deal with, not the
        // caller's.
        QVERIFY2(r.code == 0, r.err.constData());
        CHECKED(allSent());
        // A creation adds one name to the earlier list; a rename also takes one away. Comparing
        // the whole list means that a request repeated into a second item fails the test, whatever
        // name that item got.
        QStringList expected = before;
        if (action == QLatin1String("rename_move"))
            expected.removeOne(QStringLiteral("2026-11.csv"));
        expected << made;
        expected.sort();
        QTRY_COMPARE_WITH_TIMEOUT(liveNames(invoices), expected, 30000);
        QVERIFY2(!ctl({QStringLiteral("state"), m_org}).out.contains("refused"), ctl({QStringLiteral("state"), m_org}).out.constData());
        // Only the upload rows have contents to compare.
        if (action.endsWith(QLatin1String("_upload")))
            QCOMPARE(serverBytes(idOf(invoices, made)).value_or(QByteArray()), QByteArray("sent once"));
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }

    void fullDiskGivesSpaceBack()
    {
        CHECKED(startOnSmallDisk(20));
        const QString free = m_smallDisk;
        // Measured with the daemon already running, so its own starting files are not counted as
        // space to be given back.
        const qint64 empty = freeBytes(free);
        QVERIFY(empty > 15 * 1024 * 1024);

        // A write larger than the disk fails as on any full disk; its bytes go with the file.
        Run r = sh(QStringLiteral("dd if=/dev/zero of=%1 bs=1M count=50 2>&1").arg(quoted(at(QStringLiteral("Projects/big.bin")))));
        // 50 MiB cannot fit on a 20 MiB disk. The script sends dd's error output to stdout, which
        // is why the next check searches r.out for the system's text.
        QVERIFY(r.code != 0);
        QVERIFY2(r.out.contains(strerror(ENOSPC)), r.out.constData());
        QVERIFY(program({QStringLiteral("rm"), at(QStringLiteral("Projects/big.bin"))}).code == 0);
        // Polled, as the space may come back some time after rm returns. The 2 MiB of slack allows
        // for the daemon's own files: with 19 MiB free at the start, more than 17 MiB must be free
        // again.
        QTRY_VERIFY2_WITH_TIMEOUT(freeBytes(free) > empty - 2 * 1024 * 1024, qPrintable(QString::number(freeBytes(free))), 30000);

        // The same over a file the server has: the edit fails, and its staged bytes go with it.
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        QVERIFY(!makeServerFile(projects, QStringLiteral("old.txt"), "old\n").isEmpty());
        CHECKED(signalWorkingSet());
        // Reading the file first makes sure that it has reached the folder, so that dd overwrites
        // the server's file and does not create a new one.
        QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), at(QStringLiteral("Projects/old.txt"))}).out, QByteArray("old\n"), 20000);
        r = sh(QStringLiteral("dd if=/dev/zero of=%1 bs=1M count=50 2>&1").arg(quoted(at(QStringLiteral("Projects/old.txt")))));
        QVERIFY(r.code != 0);
        QVERIFY(program({QStringLiteral("rm"), at(QStringLiteral("Projects/old.txt"))}).code == 0);
        QTRY_VERIFY2_WITH_TIMEOUT(freeBytes(free) > empty - 2 * 1024 * 1024, qPrintable(QString::number(freeBytes(free))), 30000);

        // Then new files sync as before.
        const QByteArray bytes = randomBytes(4 * 1024 * 1024);
        QTemporaryDir src;
        // The source lies outside the small disk, so only the copy uses up its space.
        CHECKED(writeLocal(src.filePath(QStringLiteral("after.bin")), bytes));
        r = program({QStringLiteral("cp"), src.filePath(QStringLiteral("after.bin")), at(QStringLiteral("Projects/after.bin"))});
        QVERIFY2(r.code == 0, r.err.constData());
        CHECKED(allSent());
        QCOMPARE(serverBytes(idOf(projects, QStringLiteral("after.bin"))).value_or(QByteArray()), bytes);
        // An empty id means that the server no longer has the file: the removal was sent although
        // the edit before it failed.
        QVERIFY(idOf(projects, QStringLiteral("old.txt")).isEmpty());
        QCOMPARE(folderTree(), serverTree());
    }

    void fullDiskReplicaWritesWaitAndAreReported()
    {
        CHECKED(startOnSmallDisk(8));
        // Everything but a sliver is taken by something else.
        const QString filler = m_smallDisk + QStringLiteral("/filler");
        // dd runs until the disk is full and so ends in an error, which the trailing `true` hides.
        // The check on free space below decides whether the filling worked.
        sh(QStringLiteral("dd if=/dev/zero of=%1 bs=64k 2>/dev/null; true").arg(quoted(filler)));
        QVERIFY(freeBytes(m_smallDisk) < 64 * 1024);

        // Many items change on the server: the replica cannot store them now.
        const QString invoices = idOf(QString(), QStringLiteral("Invoices"));
        // The 200 x's make every record large: the longest name is 219 bytes, still within a path
        // component, and together the names alone take over 40,000 bytes.
        for (int i = 0; i < 200; ++i)
            QVERIFY(!control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org},
                                                             {QStringLiteral("parent_id"), invoices},
                                                             {QStringLiteral("kind"), QStringLiteral("folder")},
                                                             {QStringLiteral("name"), QStringLiteral("from elsewhere %1 %2").arg(i).arg(QString(200, QLatin1Char('x')))},
                                                             {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                         .value(QLatin1String("item")).toObject().isEmpty());
        CHECKED(signalWorkingSet());
        // The folder shows them all the same, and the daemon says what waits.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(at(QStringLiteral("Invoices/from elsewhere 199 ") + QString(200, QLatin1Char('x')))).isDir(), 30000);
        // The tabs make this match a whole field and not part of some other word.
        QTRY_VERIFY2_WITH_TIMEOUT(domainLine().contains("\tidle\t"), domainLine().constData(), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(ctl({QStringLiteral("list")}).out.contains("replica"), ctl({QStringLiteral("list")}).out.constData(), 30000);
        QVERIFY(ctl({QStringLiteral("state"), m_org}).out.contains("replica"));

        // Once there is room again the waiting writes are stored, and the report goes.
        QVERIFY(QFile::remove(filler));
        // Nothing new is changed on the server here, so the daemon has to retry the waiting writes
        // by itself.
        QTRY_VERIFY2_WITH_TIMEOUT(!ctl({QStringLiteral("list")}).out.contains("replica"), ctl({QStringLiteral("list")}).out.constData(), 60000);
        // What was stored comes back after a restart even while the change feed is down.
        CHECKED(stopDaemon());
        // Both listing calls are made to fail. If list_folder still worked, the daemon could fetch
        // the items again and hide that they were never stored.
        for (const char *listing : {"list_changes", "list_folder"})
            fault(QString::fromLatin1(listing), {{QStringLiteral("count"), -1}, {QStringLiteral("status"), 400}});
        CHECKED(startDaemon());
        Run url;
        // The result is assigned inside the condition, so `url` keeps the output of the try that
        // succeeded.
        QTRY_VERIFY_WITH_TIMEOUT((url = ctl({QStringLiteral("url"), m_org})).code == 0, 20000);
        m_mount = QString::fromLocal8Bit(url.out.trimmed());
        // The url can be known before the folder is mounted, and listing it too early would read a
        // plain directory.
        QTRY_VERIFY_WITH_TIMEOUT(mountId(m_mount) >= 0, 20000);
        const QDir invoicesDir(at(QStringLiteral("Invoices")));
        // One folder for each pass of the creating loop; a single lost write makes the count fall
        // short.
        QCOMPARE(invoicesDir.entryList({QStringLiteral("from elsewhere *")}, QDir::Dirs).size(), 200);
    }

    void appendingProgramsShareTheFile_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<bool>("heldOpen");
        QTest::newRow("new file, opened per line") << false << false;
        QTest::newRow("server file, opened per line") << true << false;
        QTest::newRow("new file, held open") << false << true;
    }
    void appendingProgramsShareTheFile()
    {
        QFETCH(bool, onServer);
        QFETCH(bool, heldOpen);
        // The row's name becomes the file name with commas replaced, as in "log new file- opened
        // per line.txt".
        const QString name = QStringLiteral("log %1.txt").arg(QTest::currentDataTag()).replace(QLatin1Char(','), QLatin1Char('-'));
        const QString file = at(QStringLiteral("Projects/") + name);
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        QByteArray start;
        if (onServer) {
            // `start` stays empty for a new file, so the same check serves both cases.
            start = "made elsewhere\n";
            QVERIFY(!makeServerFile(projects, name, start).isEmpty());
            CHECKED(signalWorkingSet());
            QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), file}).out, start, 20000);
        }
        // Two programs appending (O_APPEND) a line at a time, never quiet long enough for the
        // file to wait for them: it is sent while they write.
        const QString script = heldOpen
            ? QStringLiteral("exec 3>>%2 || exit 1; i=0; while [ $i -lt 1000 ]; do echo \"%1 $i 0123456789abcdef\" >&3 || exit 1; "
                             "i=$((i+1)); [ $((i % 10)) -ne 0 ] || sleep 0.05; done")
            : QStringLiteral("i=0; while [ $i -lt 1000 ]; do echo \"%1 $i 0123456789abcdef\" >> %2 || exit 1; "
                             "i=$((i+1)); [ $((i % 10)) -ne 0 ] || sleep 0.05; done");
        // The held-open script opens the file once as descriptor 3, the other opens it for every
        // line. Both pause 0.05 s after every tenth line, so 1000 lines take at least 5 seconds.
        QList<QProcess *> writers;
        // Both writers are started before either is waited for, so that their appends overlap.
        for (const char *who : {"A", "B"}) {
            auto *p = new QProcess(this);
            p->setProcessEnvironment(clientEnvironment());
            // The two-argument arg() fills both places in one pass, so a percent sign in the path
            // is not taken for a placeholder. The `i % 10` in the script is left alone because a
            // space follows the sign.
            p->start(QStringLiteral("sh"), {QStringLiteral("-c"), script.arg(QLatin1String(who), quoted(file))});
            writers << p;
        }
        for (QProcess *p : writers) {
            QVERIFY(p->waitForFinished(300000));
            QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, p->readAllStandardError().constData());
            // If a check above returns early, the remaining processes are still freed through
            // their parent.
            delete p;
        }
        // Returns an empty string when the contents are right, otherwise the first problem found.
        auto check = [&](const QByteArray &bytes) -> QString {
            if (!bytes.startsWith(start))
                return QStringLiteral("the old contents are gone");
            // Text that ends in a newline splits into a last empty piece. That piece proves the
            // final line is complete, and the loop below leaves it out.
            const QList<QByteArray> lines = bytes.mid(start.size()).split('\n');
            if (!lines.last().isEmpty())
                return QStringLiteral("no line end");
            static const QRegularExpression shape(QStringLiteral("^([AB]) ([0-9]+) 0123456789abcdef$"));
            // The next number due from A and from B. The writers may interleave in any way, but
            // each one's own lines must count up without gaps or repeats.
            int next[2] = {0, 0};
            for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
                const auto m = shape.match(QString::fromLatin1(lines[i]));
                if (!m.hasMatch())
                    return QStringLiteral("torn line %1: %2").arg(i).arg(QString::fromLatin1(lines[i].toHex()));
                // The comparison picks the counter, 0 for A and 1 for B. After "B 6" the line "B
                // 7" is accepted and moves B's counter to 8; a second "B 7" or a jump to "B 8" is
                // reported.
                int &expected = next[m.captured(1) == QLatin1String("B")];
                if (m.captured(2).toInt() != expected)
                    return QStringLiteral("line %1 out of order: %2").arg(i).arg(QString::fromLatin1(lines[i]));
                ++expected;
            }
            // Lines missing from the end leave no gap behind them, so the totals are checked too.
            if (next[0] != 1000 || next[1] != 1000)
                return QStringLiteral("%1 and %2 lines").arg(next[0]).arg(next[1]);
            return {};
        };
        const QByteArray local = program({QStringLiteral("cat"), file}).out;
        QCOMPARE(check(local), QString());
        CHECKED(allSent());
        QVERIFY2(check(serverBytes(idOf(projects, name)).value_or(QByteArray())).isEmpty(),
                 qPrintable(check(serverBytes(idOf(projects, name)).value_or(QByteArray())) + QLatin1Char('\n') + liveNames(projects).join(QLatin1Char('\n'))));
        // check() accepts any interleaving, so the server's copy must also equal the local one
        // byte for byte.
        QCOMPARE(serverBytes(idOf(projects, name)).value_or(QByteArray()), local);
        // Written only here: no conflict with itself.
        for (const QString &n : liveNames(projects))
            QVERIFY2(!n.contains(QLatin1String("conflict")), qPrintable(n));
        QCOMPARE(folderTree(), serverTree());
    }

    void overlongServerNameIsHidden()
    {
        // The server takes names longer than a path component here (renamed on another device).
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        const QString longName = QString(100, QChar(0x3042)) + QStringLiteral(" report.txt"); // 111 characters, 311 bytes
        // 255 bytes is the limit for one path component on Linux. It counts bytes, and each of the
        // 100 repeated characters takes three in UTF-8.
        QVERIFY(longName.toUtf8().size() > 255);
        // The item starts under a short name and is seen in the folder first, so the later rename
        // has to take away an entry that was already shown.
        const QString id = control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org},
                                                                   {QStringLiteral("parent_id"), projects},
                                                                   {QStringLiteral("name"), QStringLiteral("short.txt")},
                                                                   {QStringLiteral("content_base64"), QString::fromLatin1(QByteArray("long").toBase64())},
                                                                   {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                               .value(QLatin1String("item")).toObject().value(QLatin1String("id")).toString();
        QVERIFY(!id.isEmpty());
        CHECKED(signalWorkingSet());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(at(QStringLiteral("Projects/short.txt"))), 20000);
        QVERIFY(!control(QStringLiteral("update_item"), {{QStringLiteral("item_id"), id}, {QStringLiteral("name"), longName},
                                                         {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                     .value(QLatin1String("item")).toObject().isEmpty());
        CHECKED(signalWorkingSet());
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(at(QStringLiteral("Projects/short.txt"))), 20000);
        // Not listed, by ls or a walk, and nothing else in the folder changes.
        const Run ls = program({QStringLiteral("ls"), QStringLiteral("-A"), at(QStringLiteral("Projects"))});
        QCOMPARE(ls.code, 0);
        QStringList others = liveNames(projects);
        // Exactly one removal shows that the server does hold the long name, and leaves the names
        // that ls should print.
        QVERIFY(others.removeAll(longName) == 1);
        QCOMPARE(QString::fromUtf8(ls.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), others);
        QStringList server = serverTree();
        // The 4 is the file's size, the length of "long".
        QVERIFY(server.removeAll(QStringLiteral("f 4 Projects/") + longName) == 1);
        QCOMPARE(folderTree(), server);
        // Renamed to a name that fits, it shows again.
        QVERIFY(!control(QStringLiteral("update_item"), {{QStringLiteral("item_id"), id}, {QStringLiteral("name"), QStringLiteral("fits.txt")},
                                                         {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                     .value(QLatin1String("item")).toObject().isEmpty());
        CHECKED(signalWorkingSet());
        // Reading the bytes shows that the item came back with its contents, not just its name.
        QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), at(QStringLiteral("Projects/fits.txt"))}).out, QByteArray("long"), 20000);
    }
};

// The Q_OBJECT class is defined in this .cpp file, so its moc output has to be included here,
// after the class.
VT_TEST_MAIN(TstFpdWriteFaults)
#include "tst_fpd_writefaults.moc"
