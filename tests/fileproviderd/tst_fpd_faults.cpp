// The folder stays usable when the server is down or slow, programs waiting on it can be
// killed, and work that failed for the server or the sign-in goes out again by itself.
#include "tests/fileproviderd/DriveHarness.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSaveFile>

class TstFpdFaults : public DriveTestBase {
    Q_OBJECT

    // Less than the extension takes to give up on a server that refuses connections (its
    // back-offs alone add up to 15 s), far more than an answer from the replica needs.
    static constexpr int answerFromReplicaMs = 10000;

    Run timed(const QStringList &command, qint64 *elapsedMs) const
    {
        QElapsedTimer clock;
        clock.start();
        Run r = program(command);
        *elapsedMs = clock.elapsed();
        return r;
    }
    QByteArray state() const { return ctl({QStringLiteral("state"), m_org}).out; }
    // Pending changes that were tried and failed.
    int failedCount() const
    {
        int n = 0;
        for (const QJsonValue &v : QJsonDocument::fromJson(state()).object().value(QLatin1String("pending")).toArray())
            n += !v.toObject().value(QLatin1String("lastError")).toString().isEmpty();
        return n;
    }
    // Forgets when folders were listed, so that every listing counts as stale.
    void makeListingsStale() { QCOMPARE(ctl({QStringLiteral("reimport"), m_org}).code, 0); }
    void allSent(int timeoutMs) { QTRY_VERIFY2_WITH_TIMEOUT(pendingCount() == 0, state().constData(), timeoutMs); }
    QString sessionFile() const { return m_container->file(QStringLiteral("session.json")); }

    QByteArray m_session;

private slots:
    void initTestCase()
    {
        startRun();
        QFile f(sessionFile());
        QVERIFY(f.open(QIODevice::ReadOnly));
        m_session = f.readAll();
    }
    void cleanupTestCase() { stopRun(); }
    void init() { startTest(); }
    void cleanup()
    {
        // What a test took away comes back for the next.
        if (m_backend && m_backend->state() == QProcess::NotRunning)
            startBackend();
        if (!QFile::exists(sessionFile())) {
            QSaveFile f(sessionFile());
            if (f.open(QIODevice::WriteOnly) && f.write(m_session) == m_session.size())
                f.commit();
        }
        control(QStringLiteral("clear_faults"));
        m_programTimeoutMs = 60000;
        stopTest();
    }

    void serverDownAnswersFromTheReplica()
    {
        const QByteArray brief = "Project brief: a calm, fast website for the studio.\n";
        QCOMPARE(program({QStringLiteral("cat"), at(QStringLiteral("Projects/Brief.txt"))}).out, brief);
        const QByteArray listing = program({QStringLiteral("ls"), at(QStringLiteral("Projects"))}).out;
        QVERIFY(listing.contains("Brief.txt") && listing.contains("Website"));
        QVERIFY(program({QStringLiteral("ls"), at(QStringLiteral("Invoices"))}).out.contains("2026-11.csv"));

        CHECKED(stopBackend());
        CHECKED(makeListingsStale());
        // Folders listed before and a file read before answer from the replica at once.
        qint64 ms = 0;
        Run r = timed({QStringLiteral("ls"), at(QStringLiteral("Projects"))}, &ms);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, listing);
        QVERIFY2(ms < answerFromReplicaMs, qPrintable(QStringLiteral("ls took %1 ms").arg(ms)));
        r = timed({QStringLiteral("cat"), at(QStringLiteral("Projects/Brief.txt"))}, &ms);
        QCOMPARE(r.out, brief);
        QVERIFY2(ms < answerFromReplicaMs, qPrintable(QStringLiteral("cat took %1 ms").arg(ms)));
        r = timed({QStringLiteral("stat"), QStringLiteral("-c"), QStringLiteral("%s"), at(QStringLiteral("Invoices/2026-11.csv"))}, &ms);
        QCOMPARE(r.code, 0);
        QVERIFY2(ms < answerFromReplicaMs, qPrintable(QStringLiteral("stat took %1 ms").arg(ms)));

        // A file never read needs the server: the read fails with a clear error, within the
        // request time-out.
        m_programTimeoutMs = 120000;
        r = timed({QStringLiteral("cat"), at(QStringLiteral("Invoices/2026-11.csv"))}, &ms);
        QVERIFY2(r.code > 0, qPrintable(QStringLiteral("cat ended with %1 after %2 ms").arg(r.code).arg(ms)));
        QVERIFY2(r.err.contains(std::strerror(EHOSTUNREACH)), r.err.constData());
        QVERIFY2(ms < 60000 + 5000, qPrintable(QStringLiteral("cat took %1 ms").arg(ms)));
    }

    void slowListingsAnswerFromTheReplica()
    {
        const QByteArray listing = program({QStringLiteral("ls"), at(QStringLiteral("Projects"))}).out;
        QVERIFY(listing.contains("Brief.txt"));
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("list_folder")}, {QStringLiteral("count"), -1},
                                          {QStringLiteral("delay_ms"), 20000}});
        CHECKED(makeListingsStale());
        QTRY_VERIFY_WITH_TIMEOUT(domainLine().contains("\tidle\t"), 60000);
        // Made after the working set was taken: only a listing brings it.
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org}, {QStringLiteral("parent_id"), projects},
                                                {QStringLiteral("name"), QStringLiteral("Later.txt")},
                                                {QStringLiteral("content_base64"), QString::fromLatin1(QByteArray("later").toBase64())},
                                                {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}});
        qint64 ms = 0;
        const Run r = timed({QStringLiteral("ls"), at(QStringLiteral("Projects"))}, &ms);
        QCOMPARE(r.code, 0);
        // The stale listing, long before the server's answer.
        QVERIFY2(ms < answerFromReplicaMs, qPrintable(QStringLiteral("ls took %1 ms").arg(ms)));
        QVERIFY(r.out.contains("Brief.txt") && r.out.contains("Website"));
        // The listing went on behind: what the server holds shows once it answers.
        QTRY_VERIFY_WITH_TIMEOUT(program({QStringLiteral("ls"), at(QStringLiteral("Projects"))}).out.contains("Later.txt"), 90000);
        QCOMPARE(program({QStringLiteral("cat"), at(QStringLiteral("Projects/Later.txt"))}).out, QByteArray("later"));
    }

    void killedReaderExitsAtOnce()
    {
        QVERIFY(program({QStringLiteral("ls"), at(QStringLiteral("Projects/Website"))}).out.contains("logo.svg"));
        // The server takes its time over the download link: the open waits for it.
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("download_url")}, {QStringLiteral("count"), -1},
                                          {QStringLiteral("delay_ms"), 300000}});
        requestCount(QStringLiteral("download_url"), true);
        QProcess reader;
        reader.setProcessEnvironment(clientEnvironment());
        reader.start(QStringLiteral("cat"), {at(QStringLiteral("Projects/Website/logo.svg"))});
        QVERIFY(reader.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(requestCount(QStringLiteral("download_url")) >= 1, 30000);
        QVERIFY(reader.state() == QProcess::Running);
        reader.kill();
        // Long before the server could answer.
        QVERIFY2(reader.waitForFinished(30000), "the killed reader still waits on its open");
        QCOMPARE(reader.exitStatus(), QProcess::CrashExit);
        // The folder still works, and the file opens once the server answers again.
        control(QStringLiteral("clear_faults"));
        QTRY_VERIFY_WITH_TIMEOUT(program({QStringLiteral("cat"), at(QStringLiteral("Projects/Website/logo.svg"))}).out.startsWith("<svg"), 120000);
    }

    // A file another device made, once the folder shows it at its size.
    void serverOnlyFile(const QString &name, const QByteArray &bytes)
    {
        QVERIFY(!makeServerFile(QString(), name, bytes).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(at(name)).size(), qint64(bytes.size()), 60000);
    }
    // Holds the next download after `bytes` of its body, until "release_held" (or cuts it there).
    void holdDownload(qint64 bytes, bool cut)
    {
        requestCount(QStringLiteral("storage_get"), true);
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("storage_get")},
                                          {QStringLiteral("hold_after"), bytes},
                                          {QStringLiteral("cut"), cut}});
    }

    // Reads follow the download: the first bytes come while the server still holds the rest,
    // a second reader shares the one download, and both read exactly the server's bytes.
    void coldReadFollowsTheDownload()
    {
        const QByteArray bytes = randomBytes(8 << 20);
        CHECKED(serverOnlyFile(QStringLiteral("stream.bin"), bytes));
        CHECKED(holdDownload(6 << 20, false));
        const QString copy = m_run.path() + QStringLiteral("/stream-copy.bin");
        QProcess whole;
        whole.setProcessEnvironment(clientEnvironment());
        whole.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cat \"$1\" > \"$2\""), QStringLiteral("sh"),
                                           at(QStringLiteral("stream.bin")), copy});
        QVERIFY(whole.waitForStarted(10000));
        const Run head = program({QStringLiteral("dd"), QStringLiteral("if=") + at(QStringLiteral("stream.bin")),
                                  QStringLiteral("bs=256K"), QStringLiteral("count=1"), QStringLiteral("status=none")});
        QVERIFY2(head.code == 0, head.err.constData());
        QCOMPARE(head.out, bytes.left(256 << 10));
        // The server still holds the rest: the whole read waits on it.
        QCOMPARE(whole.state(), QProcess::Running);
        QCOMPARE(requestCount(QStringLiteral("storage_get")), 1);
        control(QStringLiteral("release_held"));
        // It may have ended already, while the release was asked for.
        QVERIFY(whole.state() == QProcess::NotRunning || whole.waitForFinished(120000));
        QCOMPARE(whole.exitStatus(), QProcess::NormalExit);
        QCOMPARE(whole.exitCode(), 0);
        QFile f(copy);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == bytes);
        QVERIFY(program({QStringLiteral("cat"), at(QStringLiteral("stream.bin"))}).out == bytes);
        QCOMPARE(requestCount(QStringLiteral("storage_get")), 1);
    }

    // A download cut off on the way: the reader reads the bytes that came and then fails, never
    // zeros or an early end; the next open fetches again and reads the whole file.
    void cutDownloadFailsTheReaderAndTheNextOpenFetchesAgain()
    {
        const QByteArray bytes = randomBytes(8 << 20);
        CHECKED(serverOnlyFile(QStringLiteral("cut.bin"), bytes));
        CHECKED(holdDownload(6 << 20, true));
        const QString copy = m_run.path() + QStringLiteral("/cut-copy.bin");
        const Run r = program({QStringLiteral("dd"), QStringLiteral("if=") + at(QStringLiteral("cut.bin")), QStringLiteral("of=") + copy,
                               QStringLiteral("bs=1M"), QStringLiteral("status=none")});
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains("Input/output error"), r.err.constData());
        QFile f(copy);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray got = f.readAll();
        // The open came before the cut, and what was read is the server's.
        QVERIFY2(got.size() > 0 && got.size() < bytes.size(), QByteArray::number(got.size()).constData());
        QVERIFY(got == bytes.left(got.size()));
        QVERIFY(program({QStringLiteral("cat"), at(QStringLiteral("cut.bin"))}).out == bytes);
        QCOMPARE(requestCount(QStringLiteral("storage_get")), 2);
    }

    // An answer that is not the contents is never read as them: the open fails as it always did.
    void errorAnswerIsNeverRead()
    {
        const QByteArray bytes = randomBytes(1 << 20);
        CHECKED(serverOnlyFile(QStringLiteral("refused.bin"), bytes));
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("storage_get")}, {QStringLiteral("status"), 500}});
        const Run r = program({QStringLiteral("cat"), at(QStringLiteral("refused.bin"))});
        QVERIFY(r.code != 0);
        QVERIFY(r.out.isEmpty());
        QVERIFY(program({QStringLiteral("cat"), at(QStringLiteral("refused.bin"))}).out == bytes);
    }

    void offlineSavesGoOutWhenTheServerIsBack()
    {
        QVERIFY(program({QStringLiteral("ls"), at(QStringLiteral("Projects"))}).out.contains("Brief.txt"));
        CHECKED(stopBackend());
        const QString dir = at(QStringLiteral("Projects"));
        for (int i = 1; i <= 5; ++i)
            CHECKED(writeLocal(dir + QStringLiteral("/offline-%1.txt").arg(i), QByteArray("saved offline ") + QByteArray::number(i)));
        // Tried and failed: each waits with the reason.
        QTRY_VERIFY2_WITH_TIMEOUT(failedCount() == 5, state().constData(), 90000);
        CHECKED(startBackend());
        // No resolution signal: the daemon's own retry sends them.
        CHECKED(allSent(60000));
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        for (int i = 1; i <= 5; ++i) {
            const QString id = idOf(projects, QStringLiteral("offline-%1.txt").arg(i));
            QVERIFY2(!id.isEmpty(), qPrintable(serverTree().join(QLatin1Char('\n'))));
            QCOMPARE(serverBytes(id).value_or(QByteArray()), QByteArray("saved offline ") + QByteArray::number(i));
        }
        QCOMPARE(folderTree(), serverTree());
    }

    void newSessionRetriesWorkRefusedForSignIn()
    {
        QVERIFY(program({QStringLiteral("ls"), at(QStringLiteral("Projects"))}).out.contains("Brief.txt"));
        // Signed out: the save cannot be sent.
        QVERIFY(QFile::remove(sessionFile()));
        CHECKED(writeLocal(at(QStringLiteral("Projects/while-signed-out.txt")), "kept"));
        QTRY_VERIFY2_WITH_TIMEOUT(failedCount() == 1, state().constData(), 60000);
        // A new session is saved, as the app or the extension does: the save goes without a signal.
        QSaveFile f(sessionFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(m_session), m_session.size());
        QVERIFY(f.commit());
        CHECKED(allSent(30000));
        const QString id = idOf(idOf(QString(), QStringLiteral("Projects")), QStringLiteral("while-signed-out.txt"));
        QCOMPARE(serverBytes(id).value_or(QByteArray()), QByteArray("kept"));
    }

    // With no app running, nobody but the extension knows when an expired session may be
    // renewed: saves refused meanwhile go out by themselves once it may.
    void savesRefusedForAnExpiredSessionGoOutOnceItCanBeRenewed()
    {
        QVERIFY(program({QStringLiteral("ls"), at(QStringLiteral("Projects"))}).out.contains("Brief.txt"));
        // A session whose token the server no longer takes.
        control(QStringLiteral("set_config"), {{QStringLiteral("access_token_seconds"), 1}});
        auto restore = qScopeGuard([this] { control(QStringLiteral("set_config"), {{QStringLiteral("access_token_seconds"), 3600}}); });
        std::optional<StoredSession> fresh;
        auto signIn = [this, &fresh]() -> QCoro::Task<void> {
            try {
                auto signing = SessionStore::shared().signIn(demoEmail, m_password);
                StoredSession s = co_await std::move(signing);
                fresh = std::move(s);
            } catch (...) {
            }
        };
        runTask(signIn());
        QVERIFY(fresh);
        restore.dismiss();
        control(QStringLiteral("set_config"), {{QStringLiteral("access_token_seconds"), 3600}});
        const QString runToken = m_accessToken;
        m_accessToken = fresh->accessToken;
        QTRY_VERIFY_WITH_TIMEOUT(syncCall(QStringLiteral("whoami"), {}).value_or(HttpResponse()).status == 401, 30000);
        m_accessToken = runToken;
        // By its own clock it expired 90 s ago: the extension renews it 30 s from now.
        StoredSession expired = *fresh;
        expired.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-90);
        SessionStore::shared().saveSession(expired);
        const QDateTime renewable = expired.expiresAt.addSecs(120);

        const QString dir = at(QStringLiteral("Projects"));
        const QByteArray first = randomBytes(40000), second = randomBytes(70000);
        CHECKED(writeLocal(dir + QStringLiteral("/late-1.bin"), first));
        CHECKED(writeLocal(dir + QStringLiteral("/late-2.bin"), second));
        // Refused for the sign-in: each waits with the reason.
        QTRY_VERIFY2_WITH_TIMEOUT(failedCount() == 2, state().constData(), 25000);
        QVERIFY2(QDateTime::currentDateTimeUtc() < renewable, "the saves were tried only after the session could be renewed");
        // Both out within 30 s of the moment it may be renewed, with nothing done here.
        CHECKED(allSent(int(QDateTime::currentDateTimeUtc().msecsTo(renewable)) + 30000));
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        QCOMPARE(serverBytes(idOf(projects, QStringLiteral("late-1.bin"))).value_or(QByteArray()), first);
        QCOMPARE(serverBytes(idOf(projects, QStringLiteral("late-2.bin"))).value_or(QByteArray()), second);
    }
};

VT_TEST_MAIN(TstFpdFaults)
#include "tst_fpd_faults.moc"
