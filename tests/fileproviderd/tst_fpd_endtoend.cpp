// The daemon with the real extension plug-in against the development backend, both as real
// processes on loopback, and real programs on the mounted folder.
#include "tests/fileproviderd/DriveHarness.h"
#include "tests/support/TestMain.h"

// Runs each scenario from one side and checks it from the other: real programs act on the mounted
// folder while the server is asked by item id, or a control call changes the server while the
// folder is watched. Changes cross between the two in the background, so a check that depends on a
// crossing polls with a time-out, and pendingCount() reaching 0 marks that the daemon has nothing
// left to send. Ids are looked up level by level with idOf(), and are kept because they outlast
// renames and moves. Folder and server are compared as whole trees where a test has changed both.
class TstFpdEndToEnd : public DriveTestBase {
    Q_OBJECT

private slots:
    // Qt Test calls these four slots by name: the first two once around the whole run, the other
    // two around each test. cleanup() also runs after a failed check, which matters because
    // QVERIFY and QCOMPARE leave the test by returning early.
    void initTestCase() { startRun(); }
    void cleanupTestCase() { stopRun(); }
    void init() { startTest(); }
    void cleanup() { stopTest(); }

    void organizationTreeLists()
    {
        const Run ls = program({QStringLiteral("ls"), QStringLiteral("-1"), m_mount});
        QCOMPARE(ls.code, 0);
        // Splitting at newlines makes contains() compare whole lines, so the name with a space is
        // one entry and a longer name holding "Projects" would not count. Other entries at the top
        // are allowed here.
        for (const char *name : {"Archive 2019.zip", "Invoices", "Projects"})
            QVERIFY2(ls.out.split('\n').contains(name), ls.out.constData());
        const Run sub = program({QStringLiteral("ls"), QStringLiteral("-1"), at(QStringLiteral("Projects"))});
        QCOMPARE(sub.out, QByteArray("Brief.txt\nWebsite\n"));
        // Every folder and file, with the sizes the server has.
        const QStringList server = serverTree();
        // Shows that the server's list reaches nested folders and is not empty; two empty lists
        // would pass the comparison that follows.
        QVERIFY(server.contains(QStringLiteral("d Projects/Website")));
        QCOMPARE(folderTree(), server);
    }

    void filesReadBackByteForByte()
    {
        // A larger file than one read of the kernel, made on the server.
        const QByteArray big = randomBytes(3 * 1024 * 1024 + 17);
        // An empty parent stands for the top level of the organization.
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        // The contents travel as base64 text inside the request. At 3145745 bytes the file is no
        // multiple of a 4096-byte page, so its end falls inside a page and a size rounded up or
        // down would show. A refused request gives no item and fails here, not later as a
        // time-out.
        QVERIFY(!control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org},
                                                         {QStringLiteral("parent_id"), projects},
                                                         {QStringLiteral("name"), QStringLiteral("big.bin")},
                                                         {QStringLiteral("content_base64"), QString::fromLatin1(big.toBase64())}})
                     .value(QLatin1String("item")).toObject().isEmpty());
        CHECKED(signalWorkingSet());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(at(QStringLiteral("Projects/big.bin"))), 20000);

        // Each path carries the id of its direct parent, since idOf() finds a name within one
        // folder and does not walk a path.
        const struct {
            const char *path;
            QString parent;
        } files[] = {{"Projects/Brief.txt", projects},
                     {"Projects/Website/logo.svg", idOf(projects, QStringLiteral("Website"))},
                     {"Invoices/2026-11.csv", idOf(QString(), QStringLiteral("Invoices"))},
                     {"Projects/big.bin", projects}};
        for (const auto &f : files) {
            // The last part of the path: "Projects/Website/logo.svg" gives "logo.svg".
            const QString name = QString::fromLatin1(f.path).section(QLatin1Char('/'), -1);
            const auto server = serverBytes(idOf(f.parent, name));
            // Without this, a missing answer would be dereferenced below, and an empty one would
            // match a cat that printed nothing.
            QVERIFY2(server && !server->isEmpty(), f.path);
            const Run cat = program({QStringLiteral("cat"), at(QString::fromLatin1(f.path))});
            QVERIFY2(cat.code == 0, cat.err.constData());
            QVERIFY2(cat.out == *server, f.path);
        }
        // The loop only shows that folder and server agree. This ties the server's copy to the
        // bytes that were sent, and hashes keep a failure message short.
        QCOMPARE(QCryptographicHash::hash(*serverBytes(idOf(projects, QStringLiteral("big.bin"))), QCryptographicHash::Sha256),
                 QCryptographicHash::hash(big, QCryptographicHash::Sha256));
    }

    // One file and one folder are followed by id through their whole life, so each step needs the
    // state the step before it left.
    void writesReachTheServer()
    {
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        const QString invoices = idOf(QString(), QStringLiteral("Invoices"));
        QTemporaryDir src;
        const QByteArray bytes = randomBytes(700 * 1024);
        // The source lies outside the mount, so cp is the only program here that writes into the
        // folder.
        CHECKED(writeLocal(src.filePath(QStringLiteral("report.pdf")), bytes));

        // cp: a new file.
        Run r = program({QStringLiteral("cp"), src.filePath(QStringLiteral("report.pdf")), at(QStringLiteral("Projects/report.pdf"))});
        QVERIFY2(r.code == 0, r.err.constData());
        // cp succeeds once the folder has taken the file; the upload follows later, so the server
        // has to be polled.
        QTRY_VERIFY_WITH_TIMEOUT(!idOf(projects, QStringLiteral("report.pdf")).isEmpty(), 30000);
        const QString file = idOf(projects, QStringLiteral("report.pdf"));
        // Not polled: as soon as the item is visible it must have its full contents. A missing
        // answer becomes an empty array and fails the comparison.
        QCOMPARE(serverBytes(file).value_or(QByteArray()), bytes);
        // The first save has to be finished before the next one, so that the overwrite is sent as
        // a change of its own.
        QTRY_COMPARE_WITH_TIMEOUT(pendingCount(), 0, 30000);

        // cp over it: new contents of the same item.
        const QByteArray edited = randomBytes(300 * 1024 + 5);
        // Shorter than the first version, 307205 bytes against 716800, so a tail left over from
        // the old contents would show.
        CHECKED(writeLocal(src.filePath(QStringLiteral("report-2.pdf")), edited));
        r = program({QStringLiteral("cp"), src.filePath(QStringLiteral("report-2.pdf")), at(QStringLiteral("Projects/report.pdf"))});
        QVERIFY2(r.code == 0, r.err.constData());
        QTRY_COMPARE_WITH_TIMEOUT(serverBytes(file).value_or(QByteArray()), edited, 30000);
        // The same name must still lead to the same id; a delete followed by a new upload would
        // have made another item.
        QCOMPARE(idOf(projects, QStringLiteral("report.pdf")), file);
        QTRY_COMPARE_WITH_TIMEOUT(pendingCount(), 0, 30000);

        // mkdir: a new folder.
        r = program({QStringLiteral("mkdir"), at(QStringLiteral("Invoices/2027"))});
        QVERIFY2(r.code == 0, r.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(!idOf(invoices, QStringLiteral("2027")).isEmpty(), 30000);
        const QString folder = idOf(invoices, QStringLiteral("2027"));
        QCOMPARE(serverItem(folder).value(QLatin1String("kind")).toString(), QStringLiteral("folder"));

        // mv: rename and move in one, then a rename in place.
        r = program({QStringLiteral("mv"), at(QStringLiteral("Projects/report.pdf")), at(QStringLiteral("Invoices/2027/january.pdf"))});
        QVERIFY2(r.code == 0, r.err.constData());
        QTRY_COMPARE_WITH_TIMEOUT(serverItem(file).value(QLatin1String("name")).toString(), QStringLiteral("january.pdf"), 30000);
        // Only the name was waited for. The new parent must be there at the same moment, so the
        // rename and the move have to arrive as one change.
        QCOMPARE(serverItem(file).value(QLatin1String("parent_id")).toString(), folder);
        QCOMPARE(serverItem(file).value(QLatin1String("status")).toString(), QStringLiteral("live"));
        r = program({QStringLiteral("mv"), at(QStringLiteral("Invoices/2027")), at(QStringLiteral("Invoices/2027-q1"))});
        QVERIFY2(r.code == 0, r.err.constData());
        QTRY_COMPARE_WITH_TIMEOUT(serverItem(folder).value(QLatin1String("name")).toString(), QStringLiteral("2027-q1"), 30000);
        // The file was not touched by the folder's rename, yet must be readable under the new path
        // with the edited contents.
        QCOMPARE(program({QStringLiteral("cat"), at(QStringLiteral("Invoices/2027-q1/january.pdf"))}).out, edited);

        // rm and rmdir: deletions. A folder with something in it stays.
        r = program({QStringLiteral("rmdir"), at(QStringLiteral("Invoices/2027-q1"))});
        QVERIFY(r.code != 0);
        // The program prints the system's text for the error code, so this checks which error the
        // mount returned, not just that it failed.
        QVERIFY2(r.err.contains(strerror(ENOTEMPTY)), r.err.constData());
        QCOMPARE(serverItem(folder).value(QLatin1String("status")).toString(), QStringLiteral("live"));
        r = program({QStringLiteral("rm"), at(QStringLiteral("Invoices/2027-q1/january.pdf"))});
        QVERIFY2(r.code == 0, r.err.constData());
        // A deleted item is still looked up by its id; what changes is its status.
        QTRY_VERIFY_WITH_TIMEOUT(serverItem(file).value(QLatin1String("status")).toString() != QLatin1String("live"), 30000);
        r = program({QStringLiteral("rmdir"), at(QStringLiteral("Invoices/2027-q1"))});
        QVERIFY2(r.code == 0, r.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(serverItem(folder).value(QLatin1String("status")).toString() != QLatin1String("live"), 30000);
        QVERIFY(!QFile::exists(at(QStringLiteral("Invoices/2027-q1"))));
        QCOMPARE(folderTree(), serverTree());
    }

    void serverChangeShowsAfterSignal()
    {
        // Taken before anything changes and compared at the end, so that a remount in between
        // would be noticed.
        const int mounted = mountId(m_mount);
        const QString invoices = idOf(QString(), QStringLiteral("Invoices"));
        // Looked up before the rename, because idOf() would no longer find the item under this
        // name and parent afterwards.
        const QString csv = idOf(invoices, QStringLiteral("2026-11.csv"));
        QVERIFY(QFile::exists(at(QStringLiteral("Invoices/2026-11.csv"))));
        // A file read here, then given new contents on the server.
        const QString brief = idOf(idOf(QString(), QStringLiteral("Projects")), QStringLiteral("Brief.txt"));
        // Reading it first puts the old contents on this side, so the later check shows that they
        // are replaced. The "?" keeps a missing server answer from matching empty output.
        QCOMPARE(program({QStringLiteral("cat"), at(QStringLiteral("Projects/Brief.txt"))}).out, serverBytes(brief).value_or("?"));
        const QByteArray revised = "Project brief, revised on the server.\n";
        QVERIFY(!control(QStringLiteral("update_item"), {{QStringLiteral("item_id"), brief},
                                                         {QStringLiteral("content_base64"), QString::fromLatin1(revised.toBase64())},
                                                         {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                     .value(QLatin1String("item")).toObject().isEmpty());
        // Renamed and moved to the top, and a new folder, by someone else.
        QVERIFY(!control(QStringLiteral("update_item"), {{QStringLiteral("item_id"), csv},
                                                         {QStringLiteral("name"), QStringLiteral("November.csv")},
                                                         {QStringLiteral("to_root"), true},
                                                         {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                     .value(QLatin1String("item")).toObject().isEmpty());
        QVERIFY(!control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org},
                                                         {QStringLiteral("kind"), QStringLiteral("folder")},
                                                         {QStringLiteral("name"), QStringLiteral("Clients")},
                                                         {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
                     .value(QLatin1String("item")).toObject().isEmpty());
        // Clears the count after the edits and before the signal, so that only requests made from
        // here on are counted.
        requestCount(QStringLiteral("list_changes"), true);
        CHECKED(signalWorkingSet());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(at(QStringLiteral("Clients"))).isDir(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(at(QStringLiteral("November.csv"))), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(at(QStringLiteral("Invoices/2026-11.csv"))), 20000);
        // It came through the change feed the signal asked for.
        QVERIFY(requestCount(QStringLiteral("list_changes")) >= 1);
        // Each poll runs cat afresh, as the new contents may arrive later than the new names.
        QTRY_COMPARE_WITH_TIMEOUT(program({QStringLiteral("cat"), at(QStringLiteral("Projects/Brief.txt"))}).out, revised, 20000);
        QCOMPARE(folderTree(), serverTree());
        // The same mount throughout.
        QCOMPARE(mountId(m_mount), mounted);
        QCOMPARE(m_daemon->state(), QProcess::Running);
    }

    void archivedFileFailsToOpen()
    {
        // Requests left by earlier opens would satisfy the search below, so they go before the
        // file is opened.
        QDir(m_container->file(QStringLiteral("app-requests"))).removeRecursively();
        QVERIFY(QFile::exists(at(QStringLiteral("Archive 2019.zip"))));
        const Run cat = program({QStringLiteral("cat"), at(QStringLiteral("Archive 2019.zip"))});
        QVERIFY(cat.code != 0);
        QVERIFY2(cat.err.contains(strerror(EREMOTEIO)), cat.err.constData());
        QVERIFY(cat.out.isEmpty());

        // The extension told the app why.
        std::optional<AppRequest::Request> found;
        // Every poll reads the directory again, so a file that cannot be opened or parsed yet is
        // skipped and gets another chance. The extra parentheses keep the macro from splitting the
        // lambda at its commas.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            const QDir dir(m_container->file(QStringLiteral("app-requests")));
            for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files)) {
                QFile f(dir.filePath(name));
                if (!f.open(QIODevice::ReadOnly))
                    continue;
                const auto request = AppRequest::Request::fromJson(f.readAll());
                if (request && request->kind == AppRequest::Kind::archivedOpen)
                    found = request;
            }
            return found.has_value();
        }()), 10000);
        QCOMPARE(AppRequest::kindName(found->kind), QStringLiteral("archivedOpen"));
        QCOMPARE(found->name.value_or(QString()), QStringLiteral("Archive 2019.zip"));
        QCOMPARE(found->tier.value_or(QString()), QStringLiteral("frozen"));
    }

    void restartKeepsReplicaAndSendsUnsentSave()
    {
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        requestCount(QStringLiteral("storage_get"), true);
        const QByteArray brief = program({QStringLiteral("cat"), at(QStringLiteral("Projects/Brief.txt"))}).out;
        // The daemon's own download (the log is cleared before this test's checks download).
        QVERIFY(requestCount(QStringLiteral("storage_get")) >= 1);
        QCOMPARE(brief, serverBytes(idOf(projects, QStringLiteral("Brief.txt"))).value_or(QByteArray()));

        // Saved while the server cannot take it, then the daemon stops.
        CHECKED(failUploads());
        const QByteArray saved = randomBytes(64 * 1024);
        QTemporaryDir src;
        CHECKED(writeLocal(src.filePath(QStringLiteral("draft.txt")), saved));
        const Run cp = program({QStringLiteral("cp"), src.filePath(QStringLiteral("draft.txt")), at(QStringLiteral("Projects/draft.txt"))});
        QVERIFY2(cp.code == 0, cp.err.constData());
        QTRY_COMPARE_WITH_TIMEOUT(pendingCount(), 1, 30000);
        CHECKED(stopDaemon());
        // Proves that the save had not slipped through, so its later arrival must be the work of
        // the restarted daemon.
        QVERIFY(idOf(projects, QStringLiteral("draft.txt")).isEmpty());
        // Cleared only after the daemon has stopped; otherwise the old process could still send
        // the save.
        control(QStringLiteral("clear_faults"));

        // Must come before the start, since the requests of interest are made while the domain
        // comes up.
        requestCount(QStringLiteral("list_items"), true);
        CHECKED(startDaemon());
        CHECKED(waitForDomain());
        // The working set carries on from the stored anchor: no new snapshot.
        QCOMPARE(requestCount(QStringLiteral("list_items")), 0);
        QVERIFY(requestCount(QStringLiteral("list_changes")) >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(!idOf(projects, QStringLiteral("draft.txt")).isEmpty(), 30000);
        QCOMPARE(serverBytes(idOf(projects, QStringLiteral("draft.txt"))).value_or(QByteArray()), saved);
        QTRY_COMPARE_WITH_TIMEOUT(pendingCount(), 0, 30000);

        // Materialised before the stop: read again without a download.
        requestCount(QStringLiteral("storage_get"), true);
        QCOMPARE(program({QStringLiteral("cat"), at(QStringLiteral("Projects/Brief.txt"))}).out, brief);
        QCOMPARE(requestCount(QStringLiteral("download_url")), 0);
        QCOMPARE(requestCount(QStringLiteral("storage_get")), 0);
    }

    void removingKeepsUnsentFiles()
    {
        CHECKED(failUploads());
        const QByteArray unsent = randomBytes(10 * 1024);
        QTemporaryDir src;
        CHECKED(writeLocal(src.filePath(QStringLiteral("keep.bin")), unsent));
        const Run cp = program({QStringLiteral("cp"), src.filePath(QStringLiteral("keep.bin")), at(QStringLiteral("Invoices/keep.bin"))});
        QVERIFY2(cp.code == 0, cp.err.constData());
        // The removal must find exactly this one change waiting, or there would be nothing to
        // keep.
        QTRY_COMPARE_WITH_TIMEOUT(pendingCount(), 1, 30000);

        // Uploads still fail during the removal, so the file cannot be sent at the last moment.
        // The faults are cleared before the result is checked, as a failed check would return and
        // skip that.
        const Run removed = ctl({QStringLiteral("remove"), m_org});
        control(QStringLiteral("clear_faults"));
        QVERIFY2(removed.code == 0, removed.err.constData());
        QVERIFY2(removed.out.startsWith("unsent files kept in "), removed.out.constData());
        const QString kept = QString::fromLocal8Bit(removed.out.trimmed().mid(int(qstrlen("unsent files kept in "))));
        QStringList found;
        // The printed place may be a file URL or a plain path. A path such as "/tmp/x" has no
        // scheme, is not a local-file URL and is used as it stands. The search goes into
        // subfolders, so the layout inside does not matter.
        QDirIterator it(QUrl(kept).isLocalFile() ? QUrl(kept).toLocalFile() : kept, {QStringLiteral("keep.bin")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        // Exactly one copy, which also makes found[0] below valid.
        QCOMPARE(found.size(), 1);
        QFile f(found[0]);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), unsent);
        // The domain and its folder are gone; nothing reached the server.
        QVERIFY(domainLine().isEmpty());
        // -1 means that nothing is mounted there any more; the unmount may finish after the
        // command has returned, hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(mountId(m_mount), -1, 20000);
        QVERIFY(idOf(idOf(QString(), QStringLiteral("Invoices")), QStringLiteral("keep.bin")).isEmpty());
    }
};

VT_TEST_MAIN(TstFpdEndToEnd)
#include "tst_fpd_endtoend.moc"
