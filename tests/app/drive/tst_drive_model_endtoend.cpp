// The drive model in this process against real processes: the development backend and the
// file-provider daemon with the real extension plug-in, on a bus of their own. The model signs
// in, turns a drive on and off, follows realtime changes, pauses, counts transfers, goes
// offline and back, and signs out, each step checked on the mounted folder and the server.
#include "tests/fileproviderd/DriveModelHarness.h"
#include "session/SharedConfig.h"
#include "tests/support/TestMain.h"
#include "sync/Whoami.h"

using Health = DriveModel::Health;

class TstDriveModelEndToEnd : public DriveModelTestBase {
    Q_OBJECT

    QStringList m_nudged;
    QElapsedTimer m_lastNudge;

    QJsonObject createOnServer(const QString &name, const QString &deviceId, const QByteArray &content = "hello")
    {
        return control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org},
                                                       {QStringLiteral("name"), name},
                                                       {QStringLiteral("device_id"), deviceId},
                                                       {QStringLiteral("content_base64"), QString::fromLatin1(content.toBase64())}})
            .value(QLatin1String("item"))
            .toObject();
    }
    std::optional<QDateTime> lastBroadcast()
    {
        const auto it = model().nudges().sockets.find(m_org);
        return it == model().nudges().sockets.end() ? std::nullopt : it->second->lastBroadcast();
    }
    // The backend as it was started, again on the same ports and data.
    void restartBackend()
    {
        QStringList args = m_backend->arguments();
        args[args.indexOf(QStringLiteral("--port")) + 1] = QString::number(m_api.port());
        args[args.indexOf(QStringLiteral("--web-port")) + 1] = QString::number(m_web.port());
        const QString program = m_backend->program();
        const QProcessEnvironment env = m_backend->processEnvironment();
        m_backend = std::make_unique<QProcess>();
        m_backend->setProcessEnvironment(env);
        m_backend->setStandardOutputFile(m_run.path() + QStringLiteral("/backend.log"), QIODevice::Append);
        m_backend->setStandardErrorFile(m_run.path() + QStringLiteral("/backend.log"), QIODevice::Append);
        const QString urlFile = args[args.indexOf(QStringLiteral("--url-file")) + 1];
        QFile::remove(urlFile);
        m_backend->start(program, args);
        QVERIFY(m_backend->waitForStarted(10000));
        // Each start makes a new control key.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(urlFile), 30000);
        QFile f(urlFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject info = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(QUrl(info.value(QLatin1String("api_base_url")).toString()), m_api);
        m_controlKey = info.value(QLatin1String("control_key")).toString().toUtf8();
    }
    void stopBackend()
    {
        m_backend->terminate();
        if (!m_backend->waitForFinished(20000)) {
            m_backend->kill();
            m_backend->waitForFinished();
        }
    }

private slots:
    void initTestCase()
    {
        // The model signs in itself.
        CHECKED(startModelRun(DaemonBus::own, true));
        model().listenToRealtime();
        // Every nudge the realtime sockets send, and when the last one went.
        const auto nudge = model().nudges().onChange;
        model().nudges().onChange = [this, nudge](const QString &organizationId) {
            m_nudged << organizationId;
            m_lastNudge.start();
            nudge(organizationId);
        };
    }
    void cleanupTestCase() { stopModelRun(); }

    void wholeDrive()
    {
        // A wrong password: the server's message, and nobody signed in.
        runTask(model().signIn(demoEmail, QStringLiteral("not-the-password")));
        QCOMPARE(model().status(), QStringLiteral("Invalid login credentials"));
        QVERIFY(!model().busy());
        QVERIFY(!model().session());

        CHECKED(signInDemo());
        QVERIFY(!model().busy());
        QCOMPARE(model().status(), QString());
        QVERIFY(std::any_of(model().organizations().cbegin(), model().organizations().cend(),
                            [this](const Organization &o) { return o.id == m_org && o.name == orgName; }));
        QCOMPARE(model().statusText(), QStringLiteral("No organization turned on"));

        // Turned on: the domain, its folder under ~/Vantrel and the seeded tree.
        runTask(model().setOrganization(m_org, orgName, true));
        QCOMPARE(model().status(), orgName + QStringLiteral(" is now in the Finder sidebar under Locations."));
        QVERIFY(model().connected().contains(m_org));
        CHECKED(waitForDomain());
        QCOMPARE(folderTree(), serverTree());
        QCOMPARE(model().health().value(m_org, Health::offline), Health::ok);
        QCOMPARE(model().statusText(), QStringLiteral("Drive is on"));

        // A change made with this machine's device id is heard but nudges nothing. Decided by
        // order: with no nudge in the last 5 s a nudge goes out on the loop's next turn after
        // its broadcast is handled, so once those turns ran none may have gone; the change by
        // another device that follows then nudges, once.
        QTRY_VERIFY_WITH_TIMEOUT(model().nudges().isLive(), 30000);
        QVERIFY(!model().isPolling());
        if (m_lastNudge.isValid()) // none is held back or sent at once after the window
            QTRY_VERIFY_WITH_TIMEOUT(m_lastNudge.elapsed() > RealtimeNudges::nudgeInterval.count() + 200, 20000);
        m_nudged.clear();
        const auto before = lastBroadcast();
        QVERIFY(!createOnServer(QStringLiteral("from-here.txt"), deviceID()).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(lastBroadcast() && lastBroadcast() != before, 20000);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(m_nudged, QStringList());
        // A change by another device shows through the realtime nudge alone, with the first.
        QVERIFY(!createOnServer(QStringLiteral("from-elsewhere.txt"), QStringLiteral("OTHER-DEVICE")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(at(QStringLiteral("from-elsewhere.txt"))), 20000);
        QVERIFY(QFile::exists(at(QStringLiteral("from-here.txt"))));
        QCOMPARE(m_nudged, QStringList{m_org});

        // Pause stops the sockets; resume resolves errors and refreshes, which lists what
        // changed meanwhile.
        model().toggleSyncPaused();
        QVERIFY(model().nudges().sockets.empty());
        QCOMPARE(model().statusText(), QStringLiteral("Syncing paused"));
        QVERIFY(!createOnServer(QStringLiteral("while-paused.txt"), QStringLiteral("OTHER-DEVICE")).isEmpty());
        model().toggleSyncPaused();
        QVERIFY(model().isPolling());
        QCOMPARE(model().nudges().sockets.size(), std::size_t(1));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(at(QStringLiteral("while-paused.txt"))), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(model().nudges().isLive(), 30000);

        // The counts follow a large copy into the folder, held back at the storage.
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("storage_put")},
                                          {QStringLiteral("count"), -1},
                                          {QStringLiteral("delay_ms"), 3000}});
        const QString big = m_home->filePath(QStringLiteral("big.bin"));
        CHECKED(writeLocal(big, randomBytes(24 * 1024 * 1024)));
        QCOMPARE(program({QStringLiteral("cp"), big, at(QStringLiteral("big.bin"))}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(model().menuStatusLine() == QStringLiteral("Uploading 1 file") + QChar(0x2026), 30000);
        control(QStringLiteral("clear_faults"));
        QTRY_VERIFY_WITH_TIMEOUT(model().uploadingFiles() == 0, 120000);
        QTRY_VERIFY_WITH_TIMEOUT(!serverChild(QString(), QStringLiteral("big.bin")).isEmpty(), 30000);

        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("storage_get")},
                                          {QStringLiteral("count"), 1},
                                          {QStringLiteral("delay_ms"), 4000}});
        QVERIFY(!createOnServer(QStringLiteral("fetch-me.bin"), QStringLiteral("OTHER-DEVICE"), randomBytes(2 * 1024 * 1024)).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(at(QStringLiteral("fetch-me.bin"))), 20000);
        QProcess reader;
        reader.start(QStringLiteral("cat"), {at(QStringLiteral("fetch-me.bin"))});
        reader.setStandardOutputFile(QProcess::nullDevice());
        QTRY_VERIFY_WITH_TIMEOUT(model().downloadingFiles() == 1, 30000);
        QVERIFY(reader.waitForFinished(60000));
        QTRY_VERIFY_WITH_TIMEOUT(model().downloadingFiles() == 0, 30000);

        // The daemon started again while a download runs: the new daemon has nothing under way,
        // and the app's counts are the new daemon's without any change of its to announce.
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("storage_get")},
                                          {QStringLiteral("count"), 1},
                                          {QStringLiteral("delay_ms"), 15000}});
        QVERIFY(!createOnServer(QStringLiteral("cut-short.bin"), QStringLiteral("OTHER-DEVICE"), randomBytes(1024 * 1024)).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(at(QStringLiteral("cut-short.bin"))), 20000);
        QProcess cutShort;
        cutShort.setStandardOutputFile(QProcess::nullDevice());
        cutShort.start(QStringLiteral("cat"), {at(QStringLiteral("cut-short.bin"))});
        QTRY_VERIFY_WITH_TIMEOUT(model().downloadingFiles() == 1, 30000);
        // Killed, as by a crash: it tells nobody that the download ended.
        m_daemon->kill();
        QVERIFY(m_daemon->waitForFinished(20000));
        CHECKED(stopDaemon());
        QVERIFY(cutShort.waitForFinished(60000));
        CHECKED(startDaemon());
        CHECKED(waitForDomain());
        QTRY_VERIFY_WITH_TIMEOUT(model().downloadingFiles() == 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(unsentUploads(fp::Domain(m_org, orgName)) == 0, 30000);
        control(QStringLiteral("clear_faults"));

        // Turned off with an unsent file: asked first, then the file is kept.
        failUploads();
        CHECKED(writeLocal(at(QStringLiteral("unsent.txt")), "not yet on the server"));
        QTRY_VERIFY_WITH_TIMEOUT(unsentUploads(fp::Domain(m_org, orgName)) >= 1, 30000);
        runTask(model().setOrganization(m_org, orgName, false));
        QVERIFY(model().pendingRemoval());
        QVERIFY(model().pendingRemoval()->unsentFiles >= 1);
        QVERIFY(model().connected().contains(m_org));
        runTask(model().confirmPendingRemoval());
        control(QStringLiteral("clear_faults"));
        QCOMPARE(model().status(),
                 orgName + QStringLiteral(" removed from Finder. Files that had not finished uploading were kept on this Mac (see below)."));
        QVERIFY(!model().connected().contains(m_org));
        QCOMPARE(model().preservedFolders().size(), 1);
        QDirIterator kept(model().preservedFolders().first().toLocalFile(), QDir::Files, QDirIterator::Subdirectories);
        QStringList names;
        while (kept.hasNext())
            names << QFileInfo(kept.next()).fileName();
        QVERIFY2(names.contains(QStringLiteral("unsent.txt")), qPrintable(names.join(QLatin1Char(','))));

        // Offline and back, without a restart.
        runTask(model().setOrganization(m_org, orgName, true));
        CHECKED(waitForDomain());
        CHECKED(stopBackend());
        // As ten minutes later: the membership answers are no longer fresh.
        WhoamiCache::shared().clearForTesting();
        runTask(model().refreshHealth());
        QCOMPARE(model().health().value(m_org), Health::offline);
        QCOMPARE(model().statusText(), QStringLiteral("Offline \u2014 syncs when Vantrel is reachable"));
        CHECKED(restartBackend());
        QVERIFY(!createOnServer(QStringLiteral("after-outage.txt"), QStringLiteral("OTHER-DEVICE")).isEmpty());
        runTask(model().refreshAll());
        QCOMPARE(model().health().value(m_org), Health::ok);
        QCOMPARE(model().statusText(), QStringLiteral("Drive is on"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(at(QStringLiteral("after-outage.txt"))), 30000);
        CHECKED(writeLocal(at(QStringLiteral("written-after.txt")), "sent once the server is back"));
        QTRY_VERIFY_WITH_TIMEOUT(!serverChild(QString(), QStringLiteral("written-after.txt")).isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(unsentUploads(fp::Domain(m_org, orgName)) == 0, 30000);

        // Sign-out removes every domain and the session file.
        runTask(model().signOut());
        QVERIFY2(!model().pendingRemoval(), domainLine().constData());
        QVERIFY(!model().session());
        QVERIFY(model().connected().isEmpty());
        QVERIFY(!QFile::exists(m_container->file(QStringLiteral("session.json"))));
        QTRY_VERIFY_WITH_TIMEOUT(!domainLine().startsWith(m_org.toUtf8()), 20000);
        QCOMPARE(model().statusText(), QStringLiteral("Sign in to turn on the drive"));
    }
};

VT_TEST_MAIN(TstDriveModelEndToEnd)
#include "tst_drive_model_endtoend.moc"
