// Reading a materialised 1 GiB file through a domain's folder against reading it from local
// disk, the daemon's memory across cold reads of 256 MiB and 1 GiB, and listing a folder of
// 10,000 items. Then the real daemon with the plug-in against the development backend: a cold
// read of 256 MiB through the folder against curl fetching the same signed URL. Prints the
// figures and the ratios.
#ifdef VT_DAEMON
#include "tests/fileproviderd/DriveHarness.h"
#endif
#include "bench/BenchSupport.h"
#include "bench/FuseBenchSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

using namespace vt::bench;
using namespace vt::fp;

namespace {

constexpr int warmRuns = 5;

// The seconds dd reports for copying `path` to /dev/null, run while this loop answers the mount.
double ddSeconds(const QString &path)
{
    QProcess p;
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    p.start(QStringLiteral("dd"), {QStringLiteral("if=") + path, QStringLiteral("of=/dev/null"), QStringLiteral("bs=1M")});
    loop.exec();
    // "... bytes (...) copied, 0.107163 s, 10.0 GB/s"
    const QByteArray report = p.readAllStandardError();
    const qsizetype at = report.lastIndexOf("copied, ");
    return at < 0 ? -1 : report.mid(at + 8).split(' ').value(0).toDouble();
}

} // namespace

#ifdef VT_DAEMON
// A cold read through the daemon's folder (the open downloads the file) against curl on the
// signed URL the backend hands out for it, in turns, each read on a daemon started afresh.
class ColdRead : public DriveTestBase {
    Q_OBJECT

    static constexpr qint64 coldMiB = 256;
    static constexpr int pairs = 5;

private slots:
    void initTestCase()
    {
        CHECKED(startRun());
        m_programTimeoutMs = 600000;
    }
    void cleanupTestCase() { stopRun(); }
    void cleanup() { stopTest(); }

    void coldReadAgainstCurl()
    {
        CHECKED(startTest());
        // Uploaded through the folder once; every later daemon starts without its bytes.
        const QString source = m_run.path() + QStringLiteral("/cold.bin");
        QVERIFY(makeFile(source, coldMiB << 20));
        QCOMPARE(program({QStringLiteral("cp"), source, at(QStringLiteral("cold.bin"))}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(pendingCount() == 0 && !idOf(QString(), QStringLiteral("cold.bin")).isEmpty(), 600000);
        const QString id = idOf(QString(), QStringLiteral("cold.bin"));
        QCOMPARE(serverItem(id).value(QLatin1String("size_bytes")).toDouble(), double(coldMiB << 20));
        const QString expected = QString::fromLatin1(sha256Of(source));

        QList<double> curlMs, curlFileMs, folderMs, openMs, growth;
        for (int i = 0; i < pairs + 1; ++i) {
            const auto link = syncCall(QStringLiteral("download_url"), {{QStringLiteral("item_id"), id}});
            QVERIFY(link && link->status == 200);
            const QString url =
                m_api.resolved(QUrl(QJsonDocument::fromJson(link->body).object().value(QLatin1String("url")).toString())).toString();
            QElapsedTimer t;
            t.start();
            const Run fetched = program({QStringLiteral("curl"), QStringLiteral("-sSf"), QStringLiteral("--cacert"), m_ca,
                                         QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                         QStringLiteral("%{size_download}"), url});
            const double c = double(t.nsecsElapsed()) / 1e6;
            QCOMPARE(fetched.code, 0);
            QCOMPARE(fetched.out.toLongLong(), coldMiB << 20);
            // The same with the bytes kept in a file, as the daemon keeps them.
            const QString kept = m_run.path() + QStringLiteral("/curl.bin");
            t.restart();
            const Run stored = program({QStringLiteral("curl"), QStringLiteral("-sSf"), QStringLiteral("--cacert"), m_ca,
                                        QStringLiteral("-o"), kept, url});
            const double cf = double(t.nsecsElapsed()) / 1e6;
            QCOMPARE(stored.code, 0);
            QFile::remove(kept);
            CHECKED(startTest());
            const QString through = at(QStringLiteral("cold.bin"));
            // VT_BENCH_PERF=<file>: the daemon's profile over the last read (perf record -g).
            std::unique_ptr<QProcess> perf;
            const QString perfOut = qEnvironmentVariable("VT_BENCH_PERF");
            if (!perfOut.isEmpty() && i == pairs) {
                perf = std::make_unique<QProcess>();
                perf->start(QStringLiteral("perf"), {QStringLiteral("record"), QStringLiteral("-g"), QStringLiteral("-o"), perfOut,
                                                     QStringLiteral("-p"), QString::number(m_daemon->processId())});
                QVERIFY(perf->waitForStarted());
                QTest::qWait(500);
            }
            const QString daemonPid = QString::number(m_daemon->processId());
            const qint64 anonBefore = residentKiB("RssAnon:", daemonPid);
            // The open waits for the download as far as the daemon makes it wait; the rest is the read.
            const Run split = program({QStringLiteral("sh"), QStringLiteral("-c"),
                                       QStringLiteral("a=$(date +%s%N); exec 3<\"$1\" || exit 1; b=$(date +%s%N); "
                                                      "dd bs=1M of=/dev/null <&3 2>/dev/null || exit 1; c=$(date +%s%N); echo $a $b $c"),
                                       QStringLiteral("sh"), through});
            QVERIFY2(split.code == 0, split.err.constData());
            const QList<QByteArray> stamps = split.out.trimmed().split(' ');
            QCOMPARE(stamps.size(), 3);
            const double f = double(stamps[2].toLongLong() - stamps[0].toLongLong()) / 1e6;
            const double opened = double(stamps[1].toLongLong() - stamps[0].toLongLong()) / 1e6;
            growth << double(residentKiB("RssAnon:", daemonPid) - anonBefore) / 1024;
            if (perf) {
                perf->terminate();
                perf->waitForFinished();
            }
            if (i == 0) {
                // The bytes read are the file's; the first round settles the caches and is not counted.
                QCOMPARE(QString::fromLatin1(sha256Of(through)), expected);
                continue;
            }
            curlMs << c;
            curlFileMs << cf;
            folderMs << f;
            openMs << opened;
        }
        const double mib = double(coldMiB);
        const double c = median(curlMs), f = median(folderMs);
        std::printf("cold read of %lld MiB through the folder (median of %d, a daemon started afresh for each): %.0f ms "
                    "(%.0f MiB/s), of which the open took %.0f ms; curl on the same signed URL to /dev/null %.0f ms (%.0f MiB/s); "
                    "folder/curl throughput %.2fx, goal >= 1x (%s); curl to a file %.0f ms (%.0f MiB/s), folder/that %.2fx\n",
                    (long long)coldMiB, pairs, f, mib / f * 1000, median(openMs), c, mib / c * 1000, c / f, c / f >= 1 ? "met" : "not met",
                    median(curlFileMs), mib / median(curlFileMs) * 1000, median(curlFileMs) / f);
        std::printf("daemon anonymous memory grew %.1f MiB over a cold read (median; the most %.1f MiB)\n", median(growth),
                    *std::max_element(growth.cbegin(), growth.cend()));
        std::fflush(stdout);
    }

private:
    static QByteArray sha256Of(const QString &path)
    {
        QFile file(path);
        QCryptographicHash h(QCryptographicHash::Sha256);
        if (!file.open(QIODevice::ReadOnly) || !h.addData(&file))
            return {};
        return h.result().toHex();
    }
};
#endif

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!QFile::exists(QStringLiteral("/dev/fuse"))) {
        std::printf("skipped: no /dev/fuse\n");
        return 0;
    }
#ifdef VT_DAEMON
    // "cold" runs only the read against curl.
    if (argc > 1 && QByteArray(argv[1]) == "cold") {
        qputenv("QTEST_FUNCTION_TIMEOUT", "3600000");
        ColdRead cold;
        return QTest::qExec(&cold, 1, argv);
    }
#endif
    const qint64 size = argc > 1 ? QByteArray(argv[1]).toLongLong() << 20 : qint64(1) << 30;
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("big.bin"));
    if (!makeFile(big, size))
        return 1;
    BenchDomain bench(dir.path());
    bench.drive->put({QStringLiteral("big"), QString(), QStringLiteral("big.bin"), false, {}, 1, false, big});
    bench.drive->put({QStringLiteral("many"), QString(), QStringLiteral("Many"), true, {}});
    for (int i = 0; i < 10000; ++i)
        bench.drive->put({QStringLiteral("m%1").arg(i), QStringLiteral("many"), QStringLiteral("file-%1.txt").arg(i), false, QByteArray("x")});
    // Files no read has fetched yet.
    for (const qint64 coldMiB : {qint64(256), qint64(1024)}) {
        const QString name = QStringLiteral("cold-%1.bin").arg(coldMiB);
        if (!makeFile(dir.filePath(name), coldMiB << 20))
            return 1;
        bench.drive->put({name, QString(), name, false, {}, 1, false, dir.filePath(name)});
    }
    QString why;
    if (!bench.mount(&why)) {
        std::printf("skipped: %s\n", qPrintable(why));
        return 0;
    }
    const QString &root = bench.root;
    const QString through = root + QStringLiteral("/big.bin");
    timed({QStringLiteral("cat"), through}); // materialises it (one fetch)
    const QString local = *bench.host->materialisedPath(bench.id, ItemIdentifier(QStringLiteral("big")));

    // Warm runs: both read from the page cache, so the figures compare the paths, not the disk.
    // The figure is what the program itself reports for its reads (dd's own time), local and
    // folder runs alternating, the median of each; beside it, the read requests the mount
    // answered during a folder run (this process's own byte count would include dd's reads).
    const double mib = double(size) / (1 << 20);
    QList<double> localRuns, folderRuns;
    QList<double> servedReads;
    // Each change the host reports for the file drops the kernel's copy of its contents.
    int changesReported = 0;
    QObject::connect(bench.host.get(), &Host::itemsChanged, bench.host.get(),
                     [&](const QString &, const QList<ItemIdentifier> &updated, const QList<ItemIdentifier> &) {
                         changesReported += int(updated.count(ItemIdentifier(QStringLiteral("big"))));
                     });
    for (int i = 0; i < 2 * warmRuns + 2; ++i) {
        const bool folder = i % 2;
        const quint64 before = bench.folder()->readRequests();
        const double seconds = ddSeconds(folder ? through : local);
        if (i < 2)
            continue; // one of each to settle
        (folder ? folderRuns : localRuns) << seconds * 1000;
        if (folder)
            servedReads << double(bench.folder()->readRequests() - before);
    }
    // The same bytes from tmpfs, which (without huge pages) caches them in single pages, as the
    // kernel caches a folder's files: a cached read with no daemon in the way.
    QList<double> pageRuns;
    const QString inMemory = QStringLiteral("/dev/shm/vt-bench-fuse-%1.bin").arg(QCoreApplication::applicationPid());
    if (QFile::copy(local, inMemory)) {
        for (int i = 0; i < warmRuns + 1; ++i)
            pageRuns << ddSeconds(inMemory) * 1000;
        pageRuns.removeFirst();
        QFile::remove(inMemory);
    }
    const double localMs = median(localRuns), fuseMs = median(folderRuns);
    std::printf("read %.0f MiB materialised, as dd reports it (median of %d): local %.0f ms (%.0f MiB/s), folder %.0f ms (%.0f MiB/s), "
                "folder/local time ratio %.2f; the daemon answered %.0f read requests per folder run (median), the host reported "
                "%d changes of the file meanwhile; from /dev/shm %.0f ms (%.0f MiB/s)\n",
                mib, warmRuns, localMs, mib / localMs * 1000, fuseMs, mib / fuseMs * 1000, fuseMs / localMs, median(servedReads),
                changesReported, median(pageRuns), mib / median(pageRuns) * 1000);

    // Cold reads: the first read of a file fetches it. What the daemon holds after, against
    // before, should stay within a fixed buffer whatever the size of the file.
    for (const qint64 coldMiB : {qint64(256), qint64(1024)}) {
        const QString name = QStringLiteral("cold-%1.bin").arg(coldMiB);
        // Anonymous memory is what the daemon holds; mapped file pages are the kernel's to drop.
        const qint64 anonBefore = residentKiB("RssAnon:"), rssBefore = residentKiB("VmRSS:");
        const quint64 readsBefore = bench.folder()->readRequests();
        int code = 0;
        const double ms = timed({QStringLiteral("cat"), root + QLatin1Char('/') + name}, &code);
        const qint64 anonAfter = residentKiB("RssAnon:"), rssAfter = residentKiB("VmRSS:");
        std::printf("cold read of %lld MiB: %s in %.0f ms (%llu read requests); daemon anonymous memory %lld -> %lld MiB (grew %lld MiB; "
                    "goal: bounded by a fixed buffer, the same for 256 MiB and 1 GiB); resident with mapped files %lld -> %lld MiB\n",
                    (long long)coldMiB, code == 0 ? "read" : "FAILED", ms, (unsigned long long)(bench.folder()->readRequests() - readsBefore),
                    (long long)(anonBefore >> 10), (long long)(anonAfter >> 10),
                    (long long)((anonAfter - anonBefore) >> 10), (long long)(rssBefore >> 10), (long long)(rssAfter >> 10));
    }

    QByteArray listed;
    const double firstList = timed({QStringLiteral("ls"), QStringLiteral("-f"), root + QStringLiteral("/Many")}, nullptr, &listed);
    const int entries = listed.count('\n') - 2;
    const double cachedList = timed({QStringLiteral("ls"), QStringLiteral("-f"), root + QStringLiteral("/Many")});
    const double statList = timed({QStringLiteral("ls"), QStringLiteral("-l"), root + QStringLiteral("/Many")});
    const QString localDir = dir.filePath(QStringLiteral("localmany"));
    QDir().mkpath(localDir);
    for (int i = 0; i < 10000; ++i) {
        QFile f(localDir + QStringLiteral("/file-%1.txt").arg(i));
        f.open(QIODevice::WriteOnly);
    }
    const double localList = timed({QStringLiteral("ls"), QStringLiteral("-l"), localDir});
    std::printf("list %d items: first (enumerates) %.1f ms, again %.1f ms, ls -l %.1f ms; local ls -l %.1f ms, ratio %.2f\n",
                entries, firstList, cachedList, statList, localList, statList / localList);
    std::fflush(stdout);

#ifdef VT_DAEMON
    qputenv("QTEST_FUNCTION_TIMEOUT", "3600000");
    ColdRead cold;
    return QTest::qExec(&cold, 1, argv);
#else
    return 0;
#endif
}

#include "bench_fuse.moc"
