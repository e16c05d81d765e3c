// The daemon as a user runs it, with the extension plug-in against the development backend in
// another process: its memory with 1,000, 20,000 and 100,000 items in the organization, and
// `ls -l` of a folder of 10,000 items against the same folder on local disk. Each figure is
// printed against its goal. Items are seeded through the backend's control endpoint before the
// daemon starts, so each figure is the daemon holding that many items after its first sync.
// `bench_daemon bigFolder` instead measures `ls -f` of a folder of 20,000 items in a drive of
// 101,000 against a folder of 10,000 in a small drive, with the daemon's memory meanwhile.
#include "tests/fileproviderd/DriveHarness.h"
#include "bench/BenchSupport.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

namespace {

// A process's resident memory and its peak, in MiB, from /proc.
struct Memory {
    double rss = -1, peak = -1;
};

Memory memoryOf(qint64 pid)
{
    const QString process = QString::number(pid);
    const qint64 rss = vt::bench::residentKiB("VmRSS:", process), peak = vt::bench::residentKiB("VmHWM:", process);
    return {rss < 0 ? -1 : rss / 1024.0, peak < 0 ? -1 : peak / 1024.0};
}

} // namespace

class BenchDaemon : public DriveTestBase {
    Q_OBJECT

    QString m_scale, m_more; // folders: "Scale" ends with 10,000 files, "More" with the rest
    int m_scaleCount = 0;
    int m_live = 0; // live items in the organization
    QMap<int, Memory> m_memory;

    void seed(const QString &parent, int count)
    {
        if (count <= 0)
            return;
        CHECKED(seedServerItems(parent, count));
        m_live += count;
        if (parent == m_scale)
            m_scaleCount += count;
    }
    int replicaItems() const
    {
        const QByteArray line = domainLine();
        const int at = line.indexOf("\titems ");
        return at < 0 ? -1 : line.mid(at + 7).split('\t').value(0).toInt();
    }
    // Seeds up to `total` live items, starts a daemon on them and waits for its first sync.
    void holdItems(int total, int inScale)
    {
        CHECKED(seed(m_scale, inScale - m_scaleCount));
        CHECKED(seed(m_more, total - m_live));
        stopDaemon();
        m_home = std::make_unique<QTemporaryDir>();
        CHECKED(startDaemon());
        QElapsedTimer synced;
        synced.start();
        QCOMPARE(ctl({QStringLiteral("add"), m_org, QStringLiteral("Northwind Studio")}).code, 0);
        CHECKED(waitForDomain());
        // The replica holds the items and the root besides.
        QTRY_VERIFY2_WITH_TIMEOUT(replicaItems() >= total && domainLine().contains("\tidle\t"), domainLine().constData(), 1800000);
        const double syncS = double(synced.elapsed()) / 1000;
        const Memory m = memoryOf(m_daemon->processId());
        m_memory.insert(total, m);
        std::printf("daemon with %d items: %.1f MiB resident, peak %.1f MiB (%.2f KiB an item), first sync %.1f s\n", total,
                    m.rss, m.peak, m.rss * 1024 / total, syncS);
        std::fflush(stdout);
    }

private slots:
    void initTestCase()
    {
        CHECKED(startRun());
        m_programTimeoutMs = 600000;
        m_scale = makeServerFolder(QStringLiteral("Scale"));
        m_more = makeServerFolder(QStringLiteral("More"));
        QVERIFY(!m_scale.isEmpty() && !m_more.isEmpty());
        m_live = int(liveItems().size());
    }
    void cleanupTestCase() { stopRun(); }

    void itemsThousand() { holdItems(1000, 500); }

    void itemsTwentyThousandAndLongListing()
    {
        CHECKED(holdItems(20000, 10000));
        const QString through = at(QStringLiteral("Scale"));
        const QString local = m_run.path() + QStringLiteral("/local-scale");
        QVERIFY(QDir().mkpath(local));
        for (int i = 0; i < m_scaleCount; ++i) {
            QFile f(local + QStringLiteral("/f%1.txt").arg(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        auto lsLong = [this](const QString &dir) {
            QElapsedTimer t;
            t.start();
            const Run r = program({QStringLiteral("ls"), QStringLiteral("-l"), dir});
            const double ms = double(t.nsecsElapsed()) / 1e6;
            return r.code == 0 && r.out.count('\n') == m_scaleCount + 1 ? ms : -1.0;
        };
        // The first listing asks the server for the folder.
        const double first = lsLong(through);
        QVERIFY(first > 0);
        lsLong(local);
        QList<double> folderMs, localMs;
        for (int run = 0; run < 7; ++run) {
            localMs << lsLong(local);
            folderMs << lsLong(through);
        }
        QVERIFY(!folderMs.contains(-1.0) && !localMs.contains(-1.0));
        const double f = vt::bench::median(folderMs), l = vt::bench::median(localMs);
        std::printf("ls -l of %d items (median of 7): local %.1f ms, folder %.1f ms (first, listing from the server, %.1f ms); "
                    "folder/local %.2f, goal <= 2\n",
                    m_scaleCount, l, f, first, f / l);
        const Memory after = memoryOf(m_daemon->processId());
        std::printf("daemon after listing %d items: %.1f MiB resident\n", m_scaleCount, after.rss);
        std::fflush(stdout);
    }

    void itemsHundredThousand()
    {
        CHECKED(holdItems(100000, 10000));
        const Memory small = m_memory.value(1000), large = m_memory.value(100000);
        QVERIFY(small.rss > 0 && large.rss > 0);
        std::printf("daemon memory 1,000 -> 100,000 items: %.1f -> %.1f MiB resident, %.2fx, goal <= 1.5x (%s)\n", small.rss,
                    large.rss, large.rss / small.rss, large.rss <= 1.5 * small.rss ? "met" : "not met");
        std::fflush(stdout);
    }

    // `ls -f` (no stat of its own: the kernel's directory reads and what they bring) of a folder
    // of 20,000 in a drive of 101,000 items, against 10,000 in a drive of 11,000, each
    // listed once from the server and then again from what the daemon holds; the daemon's peak
    // while the big folder is listed, against its resident memory before.
    void bigFolder()
    {
        const QString small = makeServerFolder(QStringLiteral("Small")), big = makeServerFolder(QStringLiteral("Big"));
        const QString rest = makeServerFolder(QStringLiteral("Rest"));
        QVERIFY(!small.isEmpty() && !big.isEmpty() && !rest.isEmpty());
        auto lsF = [this](const QString &dir, int count) {
            QElapsedTimer t;
            t.start();
            const Run r = program({QStringLiteral("ls"), QStringLiteral("-f"), dir});
            const double ms = double(t.nsecsElapsed()) / 1e6;
            // "." and ".." besides the items.
            return r.code == 0 && r.out.count('\n') == count + 2 ? ms : -1.0;
        };
        struct Listing {
            double first = -1, again = -1;
        };
        auto listTimes = [&](const QString &dir, int count, int runs) {
            Listing l;
            l.first = lsF(dir, count);
            QList<double> again;
            for (int run = 0; run < runs; ++run)
                again << lsF(dir, count);
            l.again = again.contains(-1.0) ? -1 : vt::bench::median(again);
            return l;
        };
        auto restart = [&](int total) {
            stopDaemon();
            m_home = std::make_unique<QTemporaryDir>();
            CHECKED(startDaemon());
            QCOMPARE(ctl({QStringLiteral("add"), m_org, QStringLiteral("Northwind Studio")}).code, 0);
            CHECKED(waitForDomain());
            QTRY_VERIFY2_WITH_TIMEOUT(replicaItems() >= total && domainLine().contains("\tidle\t"), domainLine().constData(), 1800000);
        };
        const int runs = 9;

        CHECKED(seed(rest, 1000 - m_live));
        CHECKED(restart(m_live));
        const Memory thousand = memoryOf(m_daemon->processId());
        CHECKED(seed(small, 10000));
        CHECKED(restart(m_live));
        const Listing smallList = listTimes(at(QStringLiteral("Small")), 10000, runs);
        QVERIFY(smallList.first > 0 && smallList.again > 0);

        CHECKED(seed(big, 20000));
        CHECKED(seed(rest, 101000 - m_live));
        CHECKED(restart(m_live));
        const Memory idle = memoryOf(m_daemon->processId());
        // The peak from here on only (Linux resets it on "5").
        {
            QFile f(QStringLiteral("/proc/%1/clear_refs").arg(m_daemon->processId()));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("5") == 1);
        }
        const Listing bigList = listTimes(at(QStringLiteral("Big")), 20000, runs);
        QVERIFY(bigList.first > 0 && bigList.again > 0);
        const Memory listing = memoryOf(m_daemon->processId());

        const QString local = m_run.path() + QStringLiteral("/local-big");
        QVERIFY(QDir().mkpath(local));
        for (int i = 0; i < 20000; ++i) {
            QFile f(local + QStringLiteral("/f%1.txt").arg(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const Listing localList = listTimes(local, 20000, runs);

        const double goal = smallList.again * 2;
        std::printf("ls -f again (median of %d): 10,000 items of 11,000: %.1f ms (first %.1f ms); "
                    "20,000 of 101,000: %.1f ms (first %.1f ms), goal %.1f ms (%s); local disk %.1f ms\n",
                    runs, smallList.again, smallList.first, bigList.again, bigList.first, goal,
                    bigList.again <= goal * 1.1 ? "met" : "not met", localList.again);
        std::printf("daemon while listing 20,000 of 101,000: peak %.1f MiB against %.1f MiB resident before, +%.1f MiB, goal +32 (%s); "
                    "%.1f MiB resident after\n",
                    listing.peak, idle.rss, listing.peak - idle.rss, listing.peak - idle.rss <= 32 ? "met" : "not met", listing.rss);
        std::printf("daemon resident after its first sync, 101,000 items against 1,000: %.1f against %.1f MiB, %.2fx, goal 1.5x (%s)\n",
                    idle.rss, thousand.rss, idle.rss / thousand.rss, idle.rss <= 1.5 * thousand.rss ? "met" : "not met");
        std::fflush(stdout);
    }

    void cleanup() { stopTest(); }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Seeding and the first sync of 100,000 items take longer than a test may.
    qputenv("QTEST_FUNCTION_TIMEOUT", "3600000");
    BenchDaemon bench;
    return QTest::qExec(&bench, argc, argv);
}

#include "bench_daemon.moc"
