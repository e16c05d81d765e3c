// Reading a materialised 1 GiB file through a domain's folder against reading it from local
// disk, the daemon's memory across cold reads of 256 MiB and 1 GiB, and listing a folder of
// 10,000 items. Prints the figures and the ratios.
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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!QFile::exists(QStringLiteral("/dev/fuse"))) {
        std::printf("skipped: no /dev/fuse\n");
        return 0;
    }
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
        int code = 0;
        const double ms = timed({QStringLiteral("cat"), root + QLatin1Char('/') + name}, &code);
        const qint64 anonAfter = residentKiB("RssAnon:"), rssAfter = residentKiB("VmRSS:");
        std::printf("cold read of %lld MiB: %s in %.0f ms; daemon anonymous memory %lld -> %lld MiB (grew %lld MiB; goal: bounded by "
                    "a fixed buffer, the same for 256 MiB and 1 GiB); resident with mapped files %lld -> %lld MiB\n",
                    (long long)coldMiB, code == 0 ? "read" : "FAILED", ms, (long long)(anonBefore >> 10), (long long)(anonAfter >> 10),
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
    return 0;
}
