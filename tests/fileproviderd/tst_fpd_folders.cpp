// Folders made in the mounted folder are there at once and reach the server later, with what
// was put inside them: while the server is down or will not make folders, across a restart
// before the server has them, renamed or removed before it knows them, and when it refuses one.
#include "tests/fileproviderd/DriveHarness.h"
#include "tests/support/TestMain.h"

#include <QDirIterator>

#include <sys/xattr.h>

class TstFpdFolders : public DriveTestBase {
    Q_OBJECT

    QByteArray state() const { return ctl({QStringLiteral("state"), m_org}).out; }
    QJsonObject replica(const QString &rel)
    {
        return QJsonDocument::fromJson(ctl({QStringLiteral("replica"), at(rel)}).out).object();
    }
    void allSent(int timeoutMs = 60000) { QTRY_VERIFY2_WITH_TIMEOUT(pendingCount() == 0, state().constData(), timeoutMs); }
    QByteArray stateXattr(const QString &rel)
    {
        char value[512] = {};
        const ssize_t got = ::getxattr(QFile::encodeName(at(rel)).constData(), "user.vantrel.state", value, sizeof value - 1);
        return got > 0 ? QByteArray(value, int(got)) : QByteArray();
    }
    void failFolderCreation(const QJsonObject &how)
    {
        QJsonObject fault = how;
        fault.insert(QStringLiteral("match"), QStringLiteral("create_folder"));
        fault.insert(QStringLiteral("count"), -1);
        control(QStringLiteral("fault"), fault);
    }
    // Names of the empty files the daemon keeps ready for new files, in its staging folders.
    QStringList spareFiles() const
    {
        QStringList names;
        QDirIterator it(m_home->path() + QStringLiteral("/.local/share"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (const QString name = QFileInfo(it.next()).fileName(); name.startsWith(QLatin1String("spare-")))
                names << name;
        return names;
    }
    // The daemon is told the server is back, so nothing waits for its own back-off.
    void serverBack() { QCOMPARE(ctl({QStringLiteral("resolved"), m_org, QStringLiteral("-1004")}).code, 0); }
    void restartDaemon()
    {
        m_daemon->kill();
        QVERIFY(m_daemon->waitForFinished(20000));
        CHECKED(stopDaemon());
        CHECKED(startDaemon());
        CHECKED(waitForDomain());
    }
    // A tarball of nested folders of small files, each with its own bytes, by path below "tree".
    QHash<QString, QByteArray> makeTree(const QString &src, const QString &tarball)
    {
        QHash<QString, QByteArray> files;
        for (int d = 0; d < 5; ++d) {
            for (const QString &folder : {QStringLiteral("d%1").arg(d), QStringLiteral("d%1/a/b").arg(d)}) {
                QDir().mkpath(src + QStringLiteral("/tree/") + folder);
                for (int f = 0; f < 4; ++f) {
                    const QString rel = QStringLiteral("tree/%1/f%2.txt").arg(folder).arg(f);
                    const QByteArray bytes = rel.toUtf8().repeated(1 + (d * 7 + f) % 30);
                    writeLocal(src + QLatin1Char('/') + rel, bytes);
                    files.insert(rel, bytes);
                }
            }
        }
        QDir().mkpath(src + QStringLiteral("/tree/empty/inside"));
        program({QStringLiteral("tar"), QStringLiteral("-cf"), tarball, QStringLiteral("-C"), src, QStringLiteral("tree")});
        return files;
    }
    // Empty when every file below `root` in the folder holds its bytes and nothing else is there.
    QString folderHolds(const QString &root, const QHash<QString, QByteArray> &files)
    {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QFile f(root + QLatin1Char('/') + it.key());
            if (!f.open(QIODevice::ReadOnly))
                return it.key() + QStringLiteral(" cannot be read");
            if (f.readAll() != it.value())
                return it.key() + QStringLiteral(" has other bytes");
        }
        const Run find = program({QStringLiteral("find"), root, QStringLiteral("-type"), QStringLiteral("f")});
        const qsizetype found = find.out.count('\n');
        return found == files.size() ? QString() : QStringLiteral("%1 files, %2 expected").arg(found).arg(files.size());
    }
    // Empty when the server holds every file below its folder `rootId` byte for byte.
    QString serverHolds(const QString &rootId, const QHash<QString, QByteArray> &files)
    {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QString parent = rootId;
            const QStringList parts = it.key().split(QLatin1Char('/'));
            for (const QString &folder : parts.mid(0, parts.size() - 1))
                parent = idOf(parent, folder);
            if (serverBytes(idOf(parent, parts.last())) != it.value())
                return it.key() + QStringLiteral(" is not on the server with its bytes");
        }
        return {};
    }

private slots:
    void initTestCase() { startRun(); }
    void cleanupTestCase() { stopRun(); }
    void init() { startTest(); }
    void cleanup()
    {
        if (m_backend && m_backend->state() == QProcess::NotRunning)
            startBackend();
        control(QStringLiteral("clear_faults"));
        stopTest();
    }

    void archiveUnpackedWhileFoldersCannotBeMade_data()
    {
        QTest::addColumn<bool>("stopServer");
        QTest::newRow("server stopped") << true;
        QTest::newRow("folder creations unanswered") << false;
    }
    // tar makes every folder and file at once; once the server makes folders again, all of it
    // is there byte for byte, with the renames and removals made before it knew the folders.
    void archiveUnpackedWhileFoldersCannotBeMade()
    {
        QFETCH(bool, stopServer);
        QTemporaryDir work;
        const QString tarball = work.filePath(QStringLiteral("tree.tar"));
        QHash<QString, QByteArray> files = makeTree(work.filePath(QStringLiteral("src")), tarball);
        QVERIFY(QFileInfo(tarball).size() > 0);
        const QString name = QStringLiteral("unpacked-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString target = QStringLiteral("Projects/") + name;
        QVERIFY(program({QStringLiteral("ls"), at(QStringLiteral("Projects"))}).code == 0);
        if (stopServer)
            CHECKED(stopBackend());
        else
            failFolderCreation({{QStringLiteral("drop"), true}});

        const Run r = sh(QStringLiteral("set -e; mkdir %1; tar -xf %2 -C %1; cd %1/tree; mv d0 d0-renamed; mv d1/a/b/f0.txt d3/a/from-d1.txt; "
                                        "mv d1/f1.txt ..; rm -r d2; mkdir -p new/deeper; printf 'late' > new/deeper/late.txt; "
                                        "mv new/deeper d4/a/deeper")
                             .arg(quoted(at(target)), quoted(tarball)));
        QVERIFY2(r.code == 0, (r.err + daemonLog().toLocal8Bit()).constData());
        QHash<QString, QByteArray> expected;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QString rel = it.key();
            if (rel.startsWith(QLatin1String("tree/d2/")))
                continue;
            rel.replace(QLatin1String("tree/d0/"), QLatin1String("tree/d0-renamed/"));
            rel.replace(QLatin1String("tree/d1/a/b/f0.txt"), QLatin1String("tree/d3/a/from-d1.txt"));
            rel.replace(QLatin1String("tree/d1/f1.txt"), QLatin1String("f1.txt"));
            expected.insert(rel, it.value());
        }
        expected.insert(QStringLiteral("tree/d4/a/deeper/late.txt"), "late");
        QCOMPARE(folderHolds(at(target), expected), QString());
        QVERIFY(QFileInfo(at(target + QStringLiteral("/tree/empty/inside"))).isDir());
        QVERIFY(pendingCount() > expected.size());

        if (stopServer)
            CHECKED(startBackend());
        else
            control(QStringLiteral("clear_faults"));
        serverBack();
        CHECKED(allSent());
        QCOMPARE(folderHolds(at(target), expected), QString());
        const QString root = idOf(idOf(QString(), QStringLiteral("Projects")), name);
        QVERIFY(!root.isEmpty());
        QCOMPARE(serverHolds(root, expected), QString());
        // Nothing else: the removed folder, the old names and the moved folder's first place never
        // reached the server.
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }

    void restartBeforeTheServerHasTheFolder_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("creation never reached the server") << QStringLiteral("drop");
        QTest::newRow("the server made it, its answer was lost") << QStringLiteral("after_commit");
    }
    // The daemon dies between a folder's creation here and on the server: after the restart the
    // folders show with their files' bytes, and once sent the server has each folder once.
    void restartBeforeTheServerHasTheFolder()
    {
        QFETCH(QString, how);
        const QString name = how == QLatin1String("drop") ? QStringLiteral("Kept across restart") : QStringLiteral("Made once");
        failFolderCreation({{how, true}});
        const QString base = QStringLiteral("Projects/") + name;
        QVERIFY(sh(QStringLiteral("set -e; mkdir -p %1/inner/deepest; printf one > %1/one.txt").arg(quoted(at(base)))).code == 0);
        // Once the daemon keeps empty files ready (two made: at least one is handed out), the
        // next file is made from one of them.
        QTRY_VERIFY_WITH_TIMEOUT(spareFiles().size() >= 2, 30000);
        const QStringList sparesBefore = spareFiles();
        QVERIFY(sh(QStringLiteral("printf two > %1/inner/deepest/two.txt").arg(quoted(at(base)))).code == 0);
        const QString twoStaged = replica(base + QStringLiteral("/inner/deepest/two.txt")).value(QLatin1String("pending")).toObject().value(QLatin1String("staged")).toString();
        QVERIFY2(sparesBefore.contains(QFileInfo(twoStaged).fileName()), qPrintable(twoStaged));
        const QHash<QString, QByteArray> files{{QStringLiteral("one.txt"), "one"}, {QStringLiteral("inner/deepest/two.txt"), "two"}};
        // Tried at least once before the daemon dies.
        QTRY_VERIFY2_WITH_TIMEOUT(requestCount(QStringLiteral("create_folder")) > 0, state().constData(), 30000);

        CHECKED(restartDaemon());
        QCOMPARE(folderHolds(at(base), files), QString());
        QVERIFY(QFileInfo(at(base + QStringLiteral("/inner/deepest"))).isDir());
        QVERIFY2(stateXattr(base + QStringLiteral("/inner")).startsWith("pending"), stateXattr(base + QStringLiteral("/inner")).constData());
        // A new file after the restart: the spare files the dead daemon left go, but not the one
        // two.txt's bytes are in (its folder is not on the server, so they are nowhere else).
        QVERIFY(sh(QStringLiteral("printf three > %1/three.txt").arg(quoted(at(base)))).code == 0);
        QHash<QString, QByteArray> all = files;
        all.insert(QStringLiteral("three.txt"), "three");
        auto leftOver = [&] {
            QStringList left;
            for (const QString &name : spareFiles())
                if (sparesBefore.contains(name))
                    left << name;
            return left.size();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(leftOver() <= 1, qPrintable(QString::number(leftOver())), 30000);
        QCOMPARE(folderHolds(at(base), all), QString());

        control(QStringLiteral("clear_faults"));
        serverBack();
        CHECKED(allSent());
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        int named = 0;
        for (const QJsonObject &o : liveChildren(projects))
            named += o.value(QLatin1String("name")).toString() == name;
        QCOMPARE(named, 1);
        QCOMPARE(serverHolds(idOf(projects, name), all), QString());
        QCOMPARE(folderHolds(at(base), all), QString());
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }

    // A folder the server will not make keeps what was saved in it, readable, and says why;
    // renamed after the server takes folders again, it goes with everything inside.
    void refusedFolderKeepsItsFiles()
    {
        failFolderCreation({{QStringLiteral("status"), 400}, {QStringLiteral("error"), QStringLiteral("invalid_name")}});
        const QString base = QStringLiteral("Projects/Refused folder");
        QVERIFY(sh(QStringLiteral("set -e; mkdir -p %1/sub; printf 'first file' > %1/a.txt; printf 'second file' > %1/sub/b.txt")
                       .arg(quoted(at(base))))
                    .code == 0);
        QTRY_VERIFY2_WITH_TIMEOUT(stateXattr(base).startsWith("refused: "), (stateXattr(base) + state()).constData(), 60000);
        const QHash<QString, QByteArray> files{{QStringLiteral("a.txt"), "first file"}, {QStringLiteral("sub/b.txt"), "second file"}};
        QCOMPARE(folderHolds(at(base), files), QString());
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        QVERIFY(idOf(projects, QStringLiteral("Refused folder")).isEmpty());

        // Still there, still refused, after a restart.
        CHECKED(restartDaemon());
        QCOMPARE(folderHolds(at(base), files), QString());
        QVERIFY2(stateXattr(base).startsWith("refused: "), stateXattr(base).constData());

        control(QStringLiteral("clear_faults"));
        const QString renamed = QStringLiteral("Projects/Accepted folder");
        QVERIFY(program({QStringLiteral("mv"), at(base), at(renamed)}).code == 0);
        CHECKED(allSent());
        QCOMPARE(serverHolds(idOf(projects, QStringLiteral("Accepted folder")), files), QString());
        QCOMPARE(folderHolds(at(renamed), files), QString());
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }

    // A folder whose name is never synced stays here with everything made inside it.
    void ignoredFolderStaysHereWithItsFiles()
    {
        const QString base = QStringLiteral("Projects/cache.tmp");
        QVERIFY(sh(QStringLiteral("set -e; mkdir -p %1/sub; printf kept > %1/sub/kept.txt").arg(quoted(at(base)))).code == 0);
        QTRY_VERIFY2_WITH_TIMEOUT(stateXattr(base) == "local" && stateXattr(base + QStringLiteral("/sub/kept.txt")) == "local",
                                  (stateXattr(base + QStringLiteral("/sub/kept.txt")) + state()).constData(), 60000);
        CHECKED(allSent());
        CHECKED(restartDaemon());
        const QHash<QString, QByteArray> files{{QStringLiteral("sub/kept.txt"), "kept"}};
        QCOMPARE(folderHolds(at(base), files), QString());
        QVERIFY(idOf(idOf(QString(), QStringLiteral("Projects")), QStringLiteral("cache.tmp")).isEmpty());
    }

    // Whether an item stays here is decided by its current name: one kept here for its name
    // syncs, with everything inside, once renamed to a name that may sync; what inside has a
    // name of the list stays here still.
    void localItemRenamedToAnOrdinaryNameSyncs_data()
    {
        QTest::addColumn<QString>("made");      // a shell script run in Projects
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("synced"); // files below `to` (or `to` itself) that sync, by path
        QTest::addColumn<QStringList>("kept");   // files below `to` that stay here
        QTest::newRow("file") << QStringLiteral("printf 'draft one' > draft.tmp") << QStringLiteral("draft.tmp")
                              << QStringLiteral("draft.txt") << QStringList{QString()} << QStringList();
        QTest::newRow("office lock file") << QStringLiteral("printf 'owner' > '~$budget.xlsx'") << QStringLiteral("~$budget.xlsx")
                                          << QStringLiteral("budget-owner.txt") << QStringList{QString()} << QStringList();
        QTest::newRow("folder with everything inside")
            << QStringLiteral("mkdir -p cache.tmp/sub/deeper && printf a > cache.tmp/a.txt && printf bee > cache.tmp/sub/b.txt"
                              " && printf sea > cache.tmp/sub/deeper/c.txt && printf lock > 'cache.tmp/sub/~$b.txt'")
            << QStringLiteral("cache.tmp") << QStringLiteral("cache")
            << QStringList{QStringLiteral("a.txt"), QStringLiteral("sub/b.txt"), QStringLiteral("sub/deeper/c.txt")}
            << QStringList{QStringLiteral("sub/~$b.txt")};
    }

    void localItemRenamedToAnOrdinaryNameSyncs()
    {
        QFETCH(QString, made);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QStringList, synced);
        QFETCH(QStringList, kept);
        const QString dir = at(QStringLiteral("Projects"));
        QCOMPARE(sh(QStringLiteral("set -e; cd %1; %2").arg(quoted(dir), made)).code, 0);
        QTRY_VERIFY2_WITH_TIMEOUT(stateXattr(QStringLiteral("Projects/") + from) == "local", state().constData(), 60000);
        CHECKED(allSent());
        // Everything's bytes, read before the rename.
        QHash<QString, QByteArray> bytes;
        for (const QString &rel : synced + kept) {
            QFile f(dir + QLatin1Char('/') + from + (rel.isEmpty() ? QString() : QLatin1Char('/') + rel));
            QVERIFY(f.open(QIODevice::ReadOnly));
            bytes.insert(rel, f.readAll());
        }
        QCOMPARE(program({QStringLiteral("mv"), dir + QLatin1Char('/') + from, dir + QLatin1Char('/') + to}).code, 0);
        CHECKED(allSent());
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        for (const QString &rel : synced) {
            const QString path = QStringLiteral("Projects/") + to + (rel.isEmpty() ? QString() : QLatin1Char('/') + rel);
            QTRY_VERIFY2_WITH_TIMEOUT(!idOfPath(path).isEmpty(), qPrintable(path + QLatin1Char('\n') + serverTree().join(QLatin1Char('\n'))), 60000);
            QCOMPARE(serverBytes(idOfPath(path)).value_or(QByteArray()), bytes.value(rel));
            QTRY_COMPARE_WITH_TIMEOUT(stateXattr(path), QByteArray("synced"), 30000);
        }
        for (const QString &rel : kept) {
            const QString path = QStringLiteral("Projects/") + to + QLatin1Char('/') + rel;
            QVERIFY2(idOfPath(path).isEmpty(), qPrintable(path));
            QCOMPARE(stateXattr(path), QByteArray("local"));
            QFile f(at(path));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), bytes.value(rel));
        }
        QVERIFY(idOf(projects, from).isEmpty());
        // And so after a restart.
        CHECKED(restartDaemon());
        for (const QString &rel : synced + kept) {
            QFile f(at(QStringLiteral("Projects/") + to + (rel.isEmpty() ? QString() : QLatin1Char('/') + rel)));
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(rel));
            QCOMPARE(f.readAll(), bytes.value(rel));
        }
    }

    // The other way: an item of the server renamed to a name that never syncs stays here under
    // it, with everything inside and its bytes, and leaves the server.
    void serverItemRenamedToAnIgnoredNameStaysHere_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("to");
        QTest::newRow("file never opened, to *.tmp") << false << false << QStringLiteral("report.txt.tmp");
        QTest::newRow("file opened, to ~$") << false << true << QStringLiteral("~$report.txt");
        QTest::newRow("folder with everything inside, to *.tmp") << true << false << QStringLiteral("old-drafts.tmp");
    }

    void serverItemRenamedToAnIgnoredNameStaysHere()
    {
        QFETCH(bool, folder);
        QFETCH(bool, opened);
        QFETCH(QString, to);
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        const QString tag = QString::fromLatin1(randomBytes(4).toHex());
        const QString name = folder ? QStringLiteral("drafts-%1").arg(tag) : QStringLiteral("report-%1.txt").arg(tag);
        // By path below the item ("" for a file itself), with its bytes.
        QHash<QString, QByteArray> files;
        QString id;
        if (folder) {
            id = control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org},
                                                         {QStringLiteral("kind"), QStringLiteral("folder")},
                                                         {QStringLiteral("parent_id"), projects},
                                                         {QStringLiteral("name"), name},
                                                         {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                     .value(QLatin1String("item")).toObject().value(QLatin1String("id")).toString();
            const QString sub = control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org},
                                                                        {QStringLiteral("kind"), QStringLiteral("folder")},
                                                                        {QStringLiteral("parent_id"), id},
                                                                        {QStringLiteral("name"), QStringLiteral("sub")},
                                                                        {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                                    .value(QLatin1String("item")).toObject().value(QLatin1String("id")).toString();
            QVERIFY(!id.isEmpty() && !sub.isEmpty());
            files.insert(QStringLiteral("a.txt"), randomBytes(20000));
            files.insert(QStringLiteral("sub/b.txt"), randomBytes(30000));
            QVERIFY(!makeServerFile(id, QStringLiteral("a.txt"), files.value(QStringLiteral("a.txt"))).isEmpty());
            QVERIFY(!makeServerFile(sub, QStringLiteral("b.txt"), files.value(QStringLiteral("sub/b.txt"))).isEmpty());
        } else {
            files.insert(QString(), randomBytes(30000));
            id = makeServerFile(projects, name, files.value(QString()));
        }
        QVERIFY(!id.isEmpty());
        CHECKED(signalWorkingSet());
        const QString from = QStringLiteral("Projects/") + name;
        auto path = [](const QString &base, const QString &rel) { return rel.isEmpty() ? base : base + QLatin1Char('/') + rel; };
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(at(from)), 30000);
        if (opened)
            for (auto it = files.cbegin(); it != files.cend(); ++it)
                QCOMPARE(program({QStringLiteral("cat"), at(path(from, it.key()))}).out, it.value());
        QCOMPARE(program({QStringLiteral("mv"), at(from), at(QStringLiteral("Projects/") + to)}).code, 0);
        const QString rel = QStringLiteral("Projects/") + to;
        auto kept = [&] {
            QCOMPARE(stateXattr(rel), QByteArray("local"));
            QVERIFY(!QFileInfo::exists(at(from)));
            for (auto it = files.cbegin(); it != files.cend(); ++it) {
                QCOMPARE(stateXattr(path(rel, it.key())), QByteArray("local"));
                QCOMPARE(program({QStringLiteral("cat"), at(path(rel, it.key()))}).out, it.value());
            }
        };
        CHECKED(kept());
        CHECKED(allSent());
        QTRY_VERIFY_WITH_TIMEOUT(serverItem(id).value(QLatin1String("status")).toString() != QLatin1String("live"), 30000);
        QVERIFY(idOf(projects, to).isEmpty());
        CHECKED(restartDaemon());
        CHECKED(kept());
    }

    // A folder holding a file kept here already is not taken off the server: the rename is
    // refused as busy, and everything stays as it was.
    void serverFolderHoldingLocalFilesIsNotMadeLocal()
    {
        const QString base = QStringLiteral("Projects/shared-%1").arg(QString::fromLatin1(randomBytes(4).toHex()));
        QCOMPARE(sh(QStringLiteral("set -e; mkdir %1; printf doc > %1/doc.txt; printf lock > %1/'~$doc.txt'").arg(quoted(at(base)))).code, 0);
        CHECKED(allSent());
        QTRY_COMPARE_WITH_TIMEOUT(stateXattr(base), QByteArray("synced"), 30000);
        QCOMPARE(stateXattr(base + QStringLiteral("/~$doc.txt")), QByteArray("local"));
        const Run mv = program({QStringLiteral("mv"), at(base), at(base + QStringLiteral(".tmp"))});
        QVERIFY(mv.code != 0);
        QVERIFY2(mv.err.contains("busy"), mv.err.constData());
        QCOMPARE(stateXattr(base), QByteArray("synced"));
        QCOMPARE(program({QStringLiteral("cat"), at(base + QStringLiteral("/~$doc.txt"))}).out, QByteArray("lock"));
        QCOMPARE(serverBytes(idOfPath(base + QStringLiteral("/doc.txt"))).value_or(QByteArray()), QByteArray("doc"));
    }
};

VT_TEST_MAIN(TstFpdFolders)
#include "tst_fpd_folders.moc"
