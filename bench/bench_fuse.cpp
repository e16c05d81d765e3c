// Reading a materialised 1 GiB file through a domain's folder against reading it from local
// disk, and listing a folder of 10,000 items. Prints the figures and the ratios.
#include "FuseBenchSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

using namespace vt::bench;
using namespace vt::fp;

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
    {
        QFile f(big);
        f.open(QIODevice::WriteOnly);
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < chunk.size(); ++i)
            chunk[i] = char(i * 31);
        for (qint64 written = 0; written < size; written += chunk.size())
            f.write(chunk);
    }
    BenchDomain bench(dir.path());
    bench.drive->put({QStringLiteral("big"), QString(), QStringLiteral("big.bin"), false, {}, 1, false, big});
    bench.drive->put({QStringLiteral("many"), QString(), QStringLiteral("Many"), true, {}});
    for (int i = 0; i < 10000; ++i)
        bench.drive->put({QStringLiteral("m%1").arg(i), QStringLiteral("many"), QStringLiteral("file-%1.txt").arg(i), false, QByteArray("x")});
    QString why;
    if (!bench.mount(&why)) {
        std::printf("skipped: %s\n", qPrintable(why));
        return 0;
    }
    const QString &root = bench.root;
    const QString through = root + QStringLiteral("/big.bin");
    timed({QStringLiteral("cat"), through}); // materialises it (one fetch)
    const QString local = *bench.host->materialisedPath(bench.id, ItemIdentifier(QStringLiteral("big")));

    const double mib = double(size) / (1 << 20);
    // Warm runs: both read from the page cache, so the figures compare the paths, not the disk.
    timed({QStringLiteral("dd"), QStringLiteral("if=") + local, QStringLiteral("of=/dev/null"), QStringLiteral("bs=1M")});
    const double localMs = timed({QStringLiteral("dd"), QStringLiteral("if=") + local, QStringLiteral("of=/dev/null"), QStringLiteral("bs=1M")});
    timed({QStringLiteral("dd"), QStringLiteral("if=") + through, QStringLiteral("of=/dev/null"), QStringLiteral("bs=1M")});
    const double fuseMs = timed({QStringLiteral("dd"), QStringLiteral("if=") + through, QStringLiteral("of=/dev/null"), QStringLiteral("bs=1M")});
    std::printf("read %.0f MiB materialised: local %.0f ms (%.0f MiB/s), folder %.0f ms (%.0f MiB/s), folder/local time ratio %.2f\n",
                mib, localMs, mib / localMs * 1000, fuseMs, mib / fuseMs * 1000, fuseMs / localMs);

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
