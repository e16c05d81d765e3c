// The drive at scale, as a user runs it: the daemon with the extension plug-in against the
// development backend, each a process of its own. One line per figure, each beside its reference
// measured in the same run, and the goal:
//   ls-f-20k        `ls -f` of a folder of 20,000 items in a drive of 101,000, against 10,000 in a
//                   small drive (per item) and local disk
//   ls-peak         the daemon's peak memory during that listing, against its idle memory before
//   first-sync-101k `ctl add` until the replica holds every item of a drive of 101,000, idle
//   cold-read-256m  the first read of a 256 MiB file through the folder, against curl fetching
//                   the same signed URL
//   tar-2000        `tar x` of 2,000 files of 1 KiB in 100 folders, against local disk
//   mem-101k        the daemon's memory after the first sync at 101,000 items, against 1,000
// The organization grows in phases: 1,000 items (memory, cold reads), then a folder of 10,000
// (the small listing, then unpacking), then a folder of 20,000 and the rest up to 101,000. Every phase starts a daemon with a home of its own, so nothing is cached before it.
//
//   bench_scale                VT_BENCH_RUNS sets the runs of the short figures (default 7)
#include "tests/fileproviderd/DriveHarness.h"
#include "bench/BenchSupport.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

constexpr int smallDriveItems = 1000, bigDriveItems = 101000;
constexpr int smallFolderItems = 10000, bigFolderItems = 20000;
constexpr qint64 coldBytes = qint64(256) << 20;
constexpr int coldRuns = 5;
constexpr int peakSlackMiB = 32;

double mib(qint64 kib) { return kib < 0 ? -1 : kib / 1024.0; }

double rssMiB(qint64 pid) { return mib(vt::bench::residentKiB("VmRSS:", QString::number(pid))); }

QString state(bool met) { return met ? QStringLiteral("met") : QStringLiteral("not met"); }

// "min-max" of the runs, to tell a steady figure from a disturbed one.
QByteArray spread(const QList<double> &runs)
{
    const auto [lo, hi] = std::minmax_element(runs.begin(), runs.end());
    return runs.isEmpty() ? QByteArray("-") : QByteArray::number(*lo, 'f', 1) + '-' + QByteArray::number(*hi, 'f', 1);
}

// The highest resident set of a process while it is watched: VmHWM after resetting it through
// clear_refs where this kernel allows that, else the highest VmRSS sampled every millisecond.
// Both are taken; `byHwm` says which the figure is.
class PeakWatch {
public:
    explicit PeakWatch(qint64 pid)
        : m_pid(QString::number(pid))
    {
        // Writing "5" resets the peak to the present resident set (Linux 4.0 and later).
        QFile f(QStringLiteral("/proc/%1/clear_refs").arg(m_pid));
        const bool written = f.open(QIODevice::WriteOnly) && f.write("5") == 1;
        f.close();
        const qint64 hwm = vt::bench::residentKiB("VmHWM:", m_pid), rss = vt::bench::residentKiB("VmRSS:", m_pid);
        // Just after a reset the peak is the present set, give or take what moved meanwhile.
        byHwm = written && hwm >= 0 && hwm <= rss + 1024;
        m_sampled = rss;
        m_sampler = std::thread([this] {
            while (!m_stop.load()) {
                m_sampled = std::max(m_sampled.load(), vt::bench::residentKiB("VmRSS:", m_pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~PeakWatch() { stop(); }
    // The peak in MiB since this watch began.
    double stop()
    {
        if (m_sampler.joinable()) {
            m_stop = true;
            m_sampler.join();
            m_hwm = vt::bench::residentKiB("VmHWM:", m_pid);
        }
        return mib(byHwm ? m_hwm : m_sampled.load());
    }
    double sampled() const { return mib(m_sampled.load()); }

    bool byHwm = false;

private:
    QString m_pid;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sampled{-1};
    qint64 m_hwm = -1;
    std::thread m_sampler;
};

} // namespace

class BenchScale : public DriveTestBase {
    Q_OBJECT

    QString m_more, m_small, m_big; // server folders: "More" takes the items no figure lists
    int m_live = 0;
    int m_runs = 7;

    // The figures, -1 until measured.
    double m_mem1k = -1, m_sync1k = -1, m_mem101k = -1, m_sync101k = -1;
    int m_listItemsPages = -1;
    double m_backendPagesS = -1;
    double m_smallFirstMs = -1, m_smallMs = -1, m_bigFirstMs = -1, m_bigMs = -1, m_localMs = -1;
    double m_idleMiB = -1, m_peakFirstMiB = -1, m_peakFirstSampledMiB = -1, m_peakRepeatMiB = -1, m_beforeRepeatMiB = -1;
    QString m_peakHow;
    double m_coldMs = -1, m_curlMs = -1, m_curlFileMs = -1;
    double m_tarMs = -1, m_tarLocalMs = -1;
    QList<int> m_pendingAtTarEnd;

    void seed(const QString &parent, int count)
    {
        if (count <= 0)
            return;
        CHECKED(seedServerItems(parent, count));
        m_live += count;
    }
    int replicaItems() const
    {
        const QByteArray line = domainLine();
        const int at = line.indexOf("\titems ");
        return at < 0 ? -1 : line.mid(at + 7).split('\t').value(0).toInt();
    }
    // A daemon with a new home on the organization as it is; waits for its first sync to hold
    // every live item. Its seconds from `ctl add` in `syncS`.
    void freshDaemon(double *syncS = nullptr)
    {
        stopDaemon();
        m_home = std::make_unique<QTemporaryDir>();
        CHECKED(startDaemon());
        QElapsedTimer synced;
        synced.start();
        QCOMPARE(ctl({QStringLiteral("add"), m_org, orgName}).code, 0);
        CHECKED(waitForDomain());
        QTRY_VERIFY2_WITH_TIMEOUT(replicaItems() >= m_live && domainLine().contains("\tidle\t"), domainLine().constData(), 1800000);
        if (syncS)
            *syncS = double(synced.elapsed()) / 1000;
    }
    // Wall time of a program in ms, or -1 when it failed; its output in `out`.
    double timedProgram(const QStringList &command, QByteArray *out = nullptr, QByteArray *err = nullptr)
    {
        QElapsedTimer t;
        t.start();
        const Run r = program(command);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (r.code != 0)
            qWarning("%s failed: %s", qPrintable(command.join(QLatin1Char(' '))), r.err.constData());
        if (out)
            *out = r.out;
        if (err)
            *err = r.err;
        return r.code == 0 ? ms : -1;
    }
    // `ls -f` of a folder of `count` entries; -1 unless it listed every one (and "." and "..").
    double lsF(const QString &dir, int count)
    {
        QByteArray out;
        const double ms = timedProgram({QStringLiteral("ls"), QStringLiteral("-f"), dir}, &out);
        if (ms >= 0 && out.count('\n') != count + 2) {
            qWarning("ls -f %s listed %lld entries, not %d", qPrintable(dir), (long long)out.count('\n'), count + 2);
            return -1;
        }
        return ms;
    }
    void makeLocalFiles(const QString &dir, int count)
    {
        QVERIFY(QDir().mkpath(dir));
        for (int i = 0; i < count; ++i) {
            QFile f(dir + QStringLiteral("/f%1.txt").arg(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
    }

private slots:
    void initTestCase()
    {
        m_runs = std::max(3, qEnvironmentVariableIntValue("VT_BENCH_RUNS") > 0 ? qEnvironmentVariableIntValue("VT_BENCH_RUNS") : 7);
        CHECKED(startRun());
        m_programTimeoutMs = 600000;
        m_more = makeServerFolder(QStringLiteral("More"));
        m_small = makeServerFolder(QStringLiteral("Small"));
        m_big = makeServerFolder(QStringLiteral("Big"));
        QVERIFY(!m_more.isEmpty() && !m_small.isEmpty() && !m_big.isEmpty());
        m_live = int(liveItems().size());
    }

    // 1,000 items: the daemon's memory after its first sync.
    void smallDrive()
    {
        CHECKED(seed(m_more, smallDriveItems - m_live));
        CHECKED(freshDaemon(&m_sync1k));
        m_mem1k = rssMiB(m_daemon->processId());
        std::printf("phase 1,000 items: first sync %.2f s, daemon %.1f MiB resident\n", m_sync1k, m_mem1k);
        std::fflush(stdout);
    }

    // A file only the server holds, read through the folder by a daemon that never saw its
    // contents, against curl fetching the link the plug-in is given. Runs alternate.
    void coldRead()
    {
        // Put on the server through the folder (and uploaded) by the daemon of the phase before.
        const QString source = m_run.path() + QStringLiteral("/cold.bin");
        QVERIFY(vt::bench::makeFile(source, coldBytes));
        QVERIFY(timedProgram({QStringLiteral("cp"), source, at(QStringLiteral("cold.bin"))}) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(pendingCount() == 0, 600000);
        const QString id = idOf(QString(), QStringLiteral("cold.bin"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(serverChild(QString(), QStringLiteral("cold.bin")).value(QLatin1String("size_bytes")).toInteger(), coldBytes);
        ++m_live;
        QFile::remove(source);

        QList<double> ours, theirs, intoFile;
        const QString fetched = m_run.path() + QStringLiteral("/fetched.bin");
        for (int run = 0; run < coldRuns; ++run) {
            // curl first: both then read a blob the server has in its page cache.
            const auto link = syncCall(QStringLiteral("download_url"), {{QStringLiteral("item_id"), id}});
            QVERIFY(link && link->status == 200);
            const QString url = m_api.resolved(QUrl(QJsonDocument::fromJson(link->body).object().value(QLatin1String("url")).toString())).toString();
            QByteArray got;
            const double curlMs = timedProgram({QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--cacert"),
                                                m_ca, QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                                QStringLiteral("%{size_download}"), url},
                                               &got);
            QVERIFY(curlMs > 0);
            QCOMPARE(got.trimmed().toLongLong(), coldBytes);
            theirs << curlMs;
            // Beside it, curl keeping the bytes in a file on the disk the daemon keeps them on.
            const double fileMs = timedProgram({QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--cacert"),
                                                m_ca, QStringLiteral("-o"), fetched, url});
            QVERIFY(fileMs > 0);
            QCOMPARE(QFileInfo(fetched).size(), coldBytes);
            QFile::remove(fetched);
            intoFile << fileMs;

            CHECKED(freshDaemon());
            QByteArray report;
            const double ddMs = timedProgram({QStringLiteral("dd"), QStringLiteral("if=") + at(QStringLiteral("cold.bin")),
                                              QStringLiteral("of=/dev/null"), QStringLiteral("bs=1M")},
                                             nullptr, &report);
            QVERIFY(ddMs > 0);
            // "268435456 bytes (268 MB, 256 MiB) copied, ..."
            const qsizetype line = report.lastIndexOf('\n', report.size() - 2);
            QCOMPARE(report.mid(line + 1).split(' ').value(0).toLongLong(), coldBytes);
            ours << ddMs;
        }
        m_coldMs = vt::bench::median(ours);
        m_curlMs = vt::bench::median(theirs);
        m_curlFileMs = vt::bench::median(intoFile);
        std::printf("phase cold reads (median of %d): folder %.0f ms (%s), curl to /dev/null %.0f ms (%s), curl to a file %.0f ms (%s)\n",
                    coldRuns, m_coldMs, spread(ours).constData(), m_curlMs, spread(theirs).constData(), m_curlFileMs,
                    spread(intoFile).constData());
        std::fflush(stdout);
    }

    // A folder of 10,000 in a drive of a little over that: the per-item reference.
    void smallFolderListing()
    {
        CHECKED(seed(m_small, smallFolderItems));
        CHECKED(freshDaemon());
        const QString dir = at(QStringLiteral("Small"));
        m_smallFirstMs = lsF(dir, smallFolderItems);
        QVERIFY(m_smallFirstMs > 0);
        QList<double> again;
        for (int run = 0; run < m_runs; ++run)
            again << lsF(dir, smallFolderItems);
        QVERIFY(!again.contains(-1.0));
        m_smallMs = vt::bench::median(again);
        std::printf("phase ls -f of %d in a drive of %d (median of %d): %.1f ms (%s; first %.1f ms)\n", smallFolderItems, m_live, m_runs,
                    m_smallMs, spread(again).constData(), m_smallFirstMs);
        std::fflush(stdout);
    }

    // tar into the folder against tar into local disk, runs alternating; each folder run starts
    // when the uploads of the one before are done.
    void unpackSmallFiles()
    {
        // A daemon of its own: the listing before would have warmed its caches.
        CHECKED(freshDaemon());
        const QString src = m_run.path() + QStringLiteral("/tree-src");
        QByteArray kib(1024, Qt::Uninitialized);
        for (int i = 0; i < kib.size(); ++i)
            kib[i] = char('a' + i % 26);
        for (int d = 0; d < 100; ++d) {
            const QString folder = src + QStringLiteral("/tree/d%1").arg(d);
            QVERIFY(QDir().mkpath(folder));
            for (int f = 0; f < 20; ++f)
                CHECKED(writeLocal(folder + QStringLiteral("/f%1.txt").arg(f), kib));
        }
        const QString tarball = m_run.path() + QStringLiteral("/tree.tar");
        QVERIFY(timedProgram({QStringLiteral("tar"), QStringLiteral("-cf"), tarball, QStringLiteral("-C"), src, QStringLiteral("tree")}) >= 0);

        QList<double> local, folder;
        const int runs = std::min(m_runs, 5);
        for (int run = 0; run < runs; ++run) {
            const QString localTarget = m_run.path() + QStringLiteral("/tar-local-%1").arg(run);
            QVERIFY(QDir().mkpath(localTarget));
            local << timedProgram({QStringLiteral("tar"), QStringLiteral("-xf"), tarball, QStringLiteral("-C"), localTarget});
            const QString folderTarget = at(QStringLiteral("tar-%1").arg(run));
            QVERIFY(QDir().mkdir(folderTarget));
            folder << timedProgram({QStringLiteral("tar"), QStringLiteral("-xf"), tarball, QStringLiteral("-C"), folderTarget});
            m_pendingAtTarEnd << pendingCount();
            QVERIFY(!local.contains(-1.0) && !folder.contains(-1.0));
            QTRY_VERIFY_WITH_TIMEOUT(pendingCount() == 0, 600000);
        }
        m_tarMs = vt::bench::median(folder);
        m_tarLocalMs = vt::bench::median(local);
        // The unpacked trees are on the server now: 101 items a run.
        m_live = int(liveItems().size());
        std::printf("phase unpack (median of %d): folder %.1f ms (%s), local %.1f ms (%s); uploads pending when tar ended:", runs, m_tarMs,
                    spread(folder).constData(), m_tarLocalMs, spread(local).constData());
        for (int n : std::as_const(m_pendingAtTarEnd))
            std::printf(" %d", n);
        std::printf("\n");
        std::fflush(stdout);
    }

    // The drive of 101,000: its first sync, its memory, and its folder of 20,000 listed.
    void bigDrive()
    {
        CHECKED(seed(m_big, bigFolderItems));
        CHECKED(seed(m_more, bigDriveItems - m_live));
        QCOMPARE(m_live, bigDriveItems);
        requestCount(QStringLiteral("list_items"), true);
        CHECKED(freshDaemon(&m_sync101k));
        m_mem101k = rssMiB(m_daemon->processId());
        m_listItemsPages = requestCount(QStringLiteral("list_items"));
        // The same pages asked of the backend one after another from here: what the server alone takes.
        {
            QElapsedTimer t;
            t.start();
            QJsonValue after;
            int items = 0;
            do {
                QJsonObject params{{QStringLiteral("limit"), 1000}};
                if (after.isString())
                    params.insert(QStringLiteral("after"), after);
                const auto page = syncCall(QStringLiteral("list_items"), params);
                QVERIFY(page && page->status == 200);
                const QJsonObject o = QJsonDocument::fromJson(page->body).object();
                items += int(o.value(QLatin1String("items")).toArray().size());
                after = o.value(QLatin1String("next"));
            } while (after.isString());
            QCOMPARE(items, m_live);
            m_backendPagesS = double(t.nsecsElapsed()) / 1e9;
        }
        std::printf("phase %d items: first sync %.2f s in %d list_items pages (the backend alone, asked from here: %.2f s), daemon %.1f "
                    "MiB resident\n",
                    m_live, m_sync101k, m_listItemsPages, m_backendPagesS, m_mem101k);
        std::fflush(stdout);

        const QString local = m_run.path() + QStringLiteral("/local-big");
        CHECKED(makeLocalFiles(local, bigFolderItems));
        const QString dir = at(QStringLiteral("Big"));
        const qint64 pid = m_daemon->processId();
        m_idleMiB = rssMiB(pid);
        {
            PeakWatch peak(pid);
            m_bigFirstMs = lsF(dir, bigFolderItems);
            m_peakFirstMiB = peak.stop();
            m_peakFirstSampledMiB = peak.sampled();
            m_peakHow = peak.byHwm ? QStringLiteral("VmHWM reset by clear_refs") : QStringLiteral("VmRSS sampled every 1 ms");
        }
        QVERIFY(m_bigFirstMs > 0);
        lsF(local, bigFolderItems);
        QList<double> again, localRuns;
        m_beforeRepeatMiB = rssMiB(pid);
        {
            PeakWatch peak(pid);
            for (int run = 0; run < m_runs; ++run) {
                localRuns << lsF(local, bigFolderItems);
                again << lsF(dir, bigFolderItems);
            }
            m_peakRepeatMiB = peak.stop();
        }
        QVERIFY(!again.contains(-1.0) && !localRuns.contains(-1.0));
        m_bigMs = vt::bench::median(again);
        m_localMs = vt::bench::median(localRuns);
        std::printf("phase ls -f of %d in a drive of %d (median of %d): %.1f ms (%s; first %.1f ms), local %.1f ms (%s); daemon %.1f MiB "
                    "idle before, peak %.1f MiB in the first listing, %.1f MiB resident after it\n",
                    bigFolderItems, m_live, m_runs, m_bigMs, spread(again).constData(), m_bigFirstMs, m_localMs, spread(localRuns).constData(),
                    m_idleMiB, m_peakFirstMiB, m_beforeRepeatMiB);
        std::fflush(stdout);
    }

    void cleanupTestCase()
    {
        stopRun();
        const QString none = QStringLiteral("not measured");
        std::printf("\n");
        // Per item the big folder should cost what the small one does: twice the items, twice the time.
        if (m_bigMs > 0 && m_smallMs > 0) {
            const double goal = m_smallMs * bigFolderItems / smallFolderItems;
            std::printf("row ls-f-20k: ours %.1f ms (first %.1f ms), reference %.1f ms/10k small drive (first %.1f ms) -> per-item ratio %.2f "
                        "(first %.2f), local %.1f ms; goal ~%.0f ms (%s)\n",
                        m_bigMs, m_bigFirstMs, m_smallMs, m_smallFirstMs, m_bigMs / goal, m_bigFirstMs / (m_smallFirstMs * 2), m_localMs,
                        goal, qPrintable(state(m_bigMs <= goal)));
        } else {
            std::printf("row ls-f-20k: %s\n", qPrintable(none));
        }
        if (m_peakFirstMiB > 0 && m_idleMiB > 0)
            std::printf("row ls-peak: ours %.1f MiB peak (first listing, %.1f MiB by sampling; %.1f MiB over the repeats from %.1f MiB "
                        "resident), reference %.1f MiB idle -> the higher peak +%.1f MiB; goal idle + %d MiB (%s); peak by %s\n",
                        m_peakFirstMiB, m_peakFirstSampledMiB, m_peakRepeatMiB, m_beforeRepeatMiB, m_idleMiB, std::max(m_peakFirstMiB, m_peakRepeatMiB) - m_idleMiB, peakSlackMiB,
                        qPrintable(state(std::max(m_peakFirstMiB, m_peakRepeatMiB) <= m_idleMiB + peakSlackMiB)), qPrintable(m_peakHow));
        else
            std::printf("row ls-peak: %s\n", qPrintable(none));
        if (m_sync101k > 0)
            std::printf("row first-sync-101k: ours %.2f s, reference %.2f s at 1,000 items -> ratio %.1f; %d list_items pages (%.0f items a "
                        "page; the backend alone serves them in %.2f s); goal 5 s (%s)\n",
                        m_sync101k, m_sync1k, m_sync101k / m_sync1k, m_listItemsPages,
                        m_listItemsPages > 0 ? double(bigDriveItems) / m_listItemsPages : -1.0, m_backendPagesS, qPrintable(state(m_sync101k <= 5)));
        else
            std::printf("row first-sync-101k: %s\n", qPrintable(none));
        if (m_coldMs > 0 && m_curlMs > 0) {
            const double ours = 256 / (m_coldMs / 1000), theirs = 256 / (m_curlMs / 1000);
            std::printf("row cold-read-256m: ours %.0f MiB/s (%.0f ms), reference curl %.0f MiB/s (%.0f ms) -> ratio %.2f; goal >= 1 (%s); "
                        "curl into a file %.0f MiB/s (ratio %.2f)\n",
                        ours, m_coldMs, theirs, m_curlMs, ours / theirs, qPrintable(state(ours >= theirs)), 256 / (m_curlFileMs / 1000),
                        m_curlFileMs / m_coldMs);
        } else {
            std::printf("row cold-read-256m: %s\n", qPrintable(none));
        }
        if (m_tarMs > 0 && m_tarLocalMs > 0) {
            QStringList pending;
            for (int n : std::as_const(m_pendingAtTarEnd))
                pending << QString::number(n);
            std::printf("row tar-2000: ours %.1f ms, reference local %.1f ms -> ratio %.1f; goal <= 5 (%s); uploads pending when tar "
                        "ended: %s\n",
                        m_tarMs, m_tarLocalMs, m_tarMs / m_tarLocalMs, qPrintable(state(m_tarMs <= 5 * m_tarLocalMs)),
                        qPrintable(pending.join(QLatin1Char(' '))));
        } else {
            std::printf("row tar-2000: %s\n", qPrintable(none));
        }
        if (m_mem101k > 0 && m_mem1k > 0)
            std::printf("row mem-101k: ours %.1f MiB at 101,000 items, reference %.1f MiB at 1,000 -> ratio %.2f; goal <= 1.5 (%s)\n", m_mem101k,
                        m_mem1k, m_mem101k / m_mem1k, qPrintable(state(m_mem101k <= 1.5 * m_mem1k)));
        else
            std::printf("row mem-101k: %s\n", qPrintable(none));
        std::fflush(stdout);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Seeding and the first sync of 101,000 items take longer than a test may.
    qputenv("QTEST_FUNCTION_TIMEOUT", "3600000");
    BenchScale bench;
    return QTest::qExec(&bench, argc, argv);
}

#include "bench_scale.moc"
