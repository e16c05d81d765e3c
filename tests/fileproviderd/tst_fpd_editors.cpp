// Saves of real programs that race other work keep every byte: a database written while its
// upload is on its way and the daemon restarts, vim's save of a file another device changed,
// and editor saves by rename while the server moves the temporary item's version.
#include "tests/fileproviderd/DriveHarness.h"
#include "tests/support/TestMain.h"

class TstFpdEditors : public DriveTestBase {
    Q_OBJECT

    void allSent() { QTRY_VERIFY2_WITH_TIMEOUT(pendingCount() == 0, ctl({QStringLiteral("state"), m_org}).out.constData(), 60000); }
    void idle() { QTRY_VERIFY2_WITH_TIMEOUT(domainLine().contains("\tidle\t"), domainLine().constData(), 30000); }
    // The answer of one sqlite3 run on `db`, trimmed.
    QByteArray sqlite(const QString &db, const QString &sql) const
    {
        const Run r = program({QStringLiteral("sqlite3"), db, sql});
        return r.code == 0 ? r.out.trimmed() : QByteArray("sqlite3 failed: ") + r.err;
    }
    // The server's change feed and folder listings do not answer this computer: what another
    // device does stays unknown here until they do again.
    void hideServerChanges()
    {
        for (const char *action : {"list_changes", "list_folder"})
            control(QStringLiteral("fault"), {{QStringLiteral("match"), QLatin1String(action)},
                                              {QStringLiteral("count"), -1},
                                              {QStringLiteral("drop"), true}});
    }
    // Another device changes the item: its bytes when given, else only its version.
    void changeElsewhere(const QString &id, const std::optional<QByteArray> &bytes = std::nullopt)
    {
        QJsonObject params{{QStringLiteral("item_id"), id}, {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}};
        if (bytes)
            params.insert(QStringLiteral("content_base64"), QString::fromLatin1(bytes->toBase64()));
        QVERIFY(!control(QStringLiteral("update_item"), params).value(QLatin1String("item")).toObject().isEmpty());
    }
    // The names of the live files at the top whose names start with `prefix`, with their bytes.
    QMap<QString, QByteArray> topFiles(const QString &prefix)
    {
        QMap<QString, QByteArray> out;
        for (const QJsonObject &o : liveChildren(QString()))
            if (o.value(QLatin1String("name")).toString().startsWith(prefix))
                out.insert(o.value(QLatin1String("name")).toString(),
                           serverBytes(o.value(QLatin1String("id")).toString()).value_or(QByteArray("unreadable")));
        return out;
    }
    static QString describe(const QMap<QString, QByteArray> &files)
    {
        QStringList lines;
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            lines << it.key() + QStringLiteral(": ") + QString::fromUtf8(it.value());
        return lines.join(QLatin1Char('\n'));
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

    // Twenty runs write one database while its first upload hangs; the daemon is stopped and
    // started again: every saved version is sent in order, and the newest is what stays.
    void databaseWrittenDuringAnUploadSurvivesARestart()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty())
            QSKIP("sqlite3 is not installed (scripts/install-deps installs it)");
        const QString db = at(QStringLiteral("Projects/ledger.db"));
        QTemporaryDir local;
        const QString controlDb = local.filePath(QStringLiteral("ledger.db"));
        auto writeRun = [&](int i) {
            const QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS t(n INTEGER, pad TEXT); BEGIN; "
                                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<%1) "
                                               "INSERT INTO t SELECT x, hex(randomblob(48)) FROM c; COMMIT;")
                                    .arg(100 + 37 * i);
            for (const QString &file : {db, controlDb}) {
                const Run r = program({QStringLiteral("sqlite3"), file, sql});
                QVERIFY2(r.code == 0, r.err.constData());
            }
        };
        // The first upload starts and gets no answer for as long as the test runs.
        requestCount(QStringLiteral("start_upload"), true);
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("start_upload")},
                                          {QStringLiteral("count"), -1},
                                          {QStringLiteral("delay_ms"), 600000}});
        CHECKED(writeRun(1));
        QTRY_VERIFY2_WITH_TIMEOUT(requestCount(QStringLiteral("start_upload")) >= 1, qPrintable(daemonLog()), 30000);
        for (int i = 2; i <= 20; ++i)
            CHECKED(writeRun(i));
        const QByteArray rows = sqlite(controlDb, QStringLiteral("SELECT count(*) FROM t"));
        QCOMPARE(sqlite(db, QStringLiteral("SELECT count(*) FROM t")), rows);

        CHECKED(stopDaemon()); // SIGTERM
        control(QStringLiteral("clear_faults"));
        CHECKED(startDaemon());
        CHECKED(waitForDomain());
        // The newest saved bytes show at once, before they reach the server.
        QCOMPARE(sqlite(db, QStringLiteral("SELECT count(*) FROM t")), rows);
        CHECKED(allSent());
        QCOMPARE(sqlite(db, QStringLiteral("SELECT count(*) FROM t")), rows);
        QCOMPARE(sqlite(db, QStringLiteral("PRAGMA integrity_check")), QByteArray("ok"));

        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        const auto bytes = serverBytes(idOf(projects, QStringLiteral("ledger.db")));
        QVERIFY(bytes);
        const QString fromServer = local.filePath(QStringLiteral("server.db"));
        CHECKED(writeLocal(fromServer, *bytes));
        QCOMPARE(sqlite(fromServer, QStringLiteral("SELECT count(*) FROM t")), rows);
        QCOMPARE(sqlite(fromServer, QStringLiteral("PRAGMA integrity_check")), QByteArray("ok"));
        const QJsonObject state = QJsonDocument::fromJson(ctl({QStringLiteral("state"), m_org}).out).object();
        QVERIFY(state.contains(QLatin1String("pending")));
        QCOMPARE(state.value(QLatin1String("pending")).toArray().size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }

    // Vim's default save renames the file to "name~", writes the new file and deletes
    // "name~". When another device changed the file meanwhile, its bytes stay on the server
    // beside this save.
    void vimSaveOverAnotherDevicesEditKeepsBoth()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("vim")).isEmpty())
            QSKIP("vim is not installed (scripts/install-deps installs it)");
        const QByteArray original = "line one\n";
        const QString id = makeServerFile(QString(), QStringLiteral("plain.txt"), original);
        QVERIFY(!id.isEmpty());
        CHECKED(signalWorkingSet());
        const QString file = at(QStringLiteral("plain.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), file}).out, original, 20000);

        CHECKED(hideServerChanges());
        const QByteArray theirs = "their line\n";
        CHECKED(changeElsewhere(id, theirs));
        // Vim's defaults (nobackup writebackup backupcopy=auto); the folder lives below /tmp
        // here, which vim would otherwise skip.
        const Run vim = program({QStringLiteral("vim"), QStringLiteral("-u"), QStringLiteral("NONE"), QStringLiteral("-N"),
                                 QStringLiteral("-es"), QStringLiteral("-c"), QStringLiteral("set backupskip="),
                                 QStringLiteral("-c"), QStringLiteral("$put ='my line'"), QStringLiteral("-c"), QStringLiteral("wq"), file});
        QVERIFY2(vim.code == 0, (vim.out + vim.err).constData());
        const QByteArray mine = "line one\nmy line\n";
        QCOMPARE(program({QStringLiteral("cat"), file}).out, mine);
        CHECKED(allSent());
        control(QStringLiteral("clear_faults"));
        CHECKED(signalWorkingSet());
        CHECKED(idle());

        QMap<QString, QByteArray> files;
        QTRY_VERIFY2_WITH_TIMEOUT((files = topFiles(QStringLiteral("plain"))).values().contains(mine), qPrintable(describe(files)), 30000);
        QVERIFY2(files.values().contains(theirs), qPrintable(describe(files)));
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }

    // Saves by rename (to "name~", a new file, the old one deleted), twenty times; the server
    // moves the version of the item that becomes the temporary one before the rename and
    // again before its deletion, without changing its bytes. One item with the last bytes stays, and no temporary item comes back.
    void saveByRenameWhileTheServerMovesTheVersion()
    {
        QVERIFY(!makeServerFile(QString(), QStringLiteral("draft.txt"), "save 0").isEmpty());
        CHECKED(signalWorkingSet());
        const QString file = at(QStringLiteral("draft.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), file}).out, QByteArray("save 0"), 20000);
        CHECKED(hideServerChanges());
        for (int i = 1; i <= 20; ++i) {
            const QString current = idOf(QString(), QStringLiteral("draft.txt"));
            QVERIFY2(!current.isEmpty(), qPrintable(describe(topFiles(QStringLiteral("draft")))));
            CHECKED(changeElsewhere(current));
            Run r = sh(QStringLiteral("cd %1 && mv draft.txt draft.txt~").arg(quoted(m_mount)));
            QVERIFY2(r.code == 0, r.err.constData());
            // Renamed on the server; its version moves on again before the deletion.
            const QString temporary = idOf(QString(), QStringLiteral("draft.txt~"));
            QCOMPARE(temporary, current);
            CHECKED(changeElsewhere(temporary));
            r = sh(QStringLiteral("cd %1 && printf 'save %2' > draft.txt && rm draft.txt~").arg(quoted(m_mount)).arg(i));
            QVERIFY2(r.code == 0, r.err.constData());
            CHECKED(allSent());
        }
        control(QStringLiteral("clear_faults"));
        for (int pass = 0; pass < 2; ++pass) {
            // The next working-set enumeration brings back what the server kept.
            CHECKED(signalWorkingSet());
            CHECKED(idle());
            const QMap<QString, QByteArray> files = topFiles(QStringLiteral("draft"));
            QCOMPARE(describe(files), QStringLiteral("draft.txt: save 20"));
            QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
        }
        QCOMPARE(program({QStringLiteral("cat"), file}).out, QByteArray("save 20"));
    }

    void deletionWaitingForASaveKeepsAnotherDevicesEdit_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("command"); // run in the folder
        QTest::newRow("deleted") << QStringLiteral("report") << QStringLiteral("rm report.txt");
        QTest::newRow("renamed over another file") << QStringLiteral("summary")
                                                   << QStringLiteral("mv summary.txt summary-final.txt");
    }
    // A file saved and then deleted (or renamed over another) while the save is still on its
    // way, after another device changed it: the save is kept, and the other device's bytes are
    // not deleted.
    void deletionWaitingForASaveKeepsAnotherDevicesEdit()
    {
        QFETCH(QString, name);
        QFETCH(QString, command);
        QVERIFY(!makeServerFile(QString(), name + QStringLiteral("-final.txt"), "final\n").isEmpty());
        const QByteArray original = "first\n";
        const QString id = makeServerFile(QString(), name + QStringLiteral(".txt"), original);
        QVERIFY(!id.isEmpty());
        CHECKED(signalWorkingSet());
        const QString file = at(name + QStringLiteral(".txt"));
        QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), file}).out, original, 20000);
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("start_upload")},
                                          {QStringLiteral("count"), 1},
                                          {QStringLiteral("delay_ms"), 2000}});
        requestCount(QStringLiteral("start_upload"), true);
        const QByteArray mine = "first\nmine\n";
        QVERIFY(sh(QStringLiteral("printf 'first\\nmine\\n' > %1").arg(quoted(file))).code == 0);
        QTRY_VERIFY2_WITH_TIMEOUT(requestCount(QStringLiteral("start_upload")) >= 1, qPrintable(daemonLog()), 30000);
        // The save is on its way when the other device's edit lands and the file goes here.
        CHECKED(hideServerChanges());
        const QByteArray theirs = "theirs\n";
        CHECKED(changeElsewhere(id, theirs));
        const Run r = sh(QStringLiteral("cd %1 && %2").arg(quoted(m_mount), command));
        QVERIFY2(r.code == 0, r.err.constData());
        CHECKED(allSent());
        control(QStringLiteral("clear_faults"));
        CHECKED(signalWorkingSet());
        CHECKED(idle());
        QMap<QString, QByteArray> files;
        QTRY_VERIFY2_WITH_TIMEOUT((files = topFiles(name)).values().contains(theirs), qPrintable(describe(files)), 30000);
        QVERIFY2(files.values().contains(mine), qPrintable(describe(files)));
        QTRY_COMPARE_WITH_TIMEOUT(folderTree(), serverTree(), 30000);
    }
};

VT_TEST_MAIN(TstFpdEditors)
#include "tst_fpd_editors.moc"
