// Unpacking many small files into a domain's folder against local disk: 2,000 files of 1 KiB in
// 100 folders, by tar, as a user would. The extension answers in-process, so the figure is what
// the folder itself costs. Prints the figures and the ratio, the time the daemon takes to send
// and take the answers of one unpack's changes, and an unpack made while those are sent.
#include "bench/BenchSupport.h"
#include "bench/FuseBenchSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>

#include <linux/fuse.h>

using namespace vt::bench;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!QFile::exists(QStringLiteral("/dev/fuse"))) {
        std::printf("skipped: no /dev/fuse\n");
        return 0;
    }
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;
    QTemporaryDir dir;
    // The tree to unpack.
    const QString src = dir.filePath(QStringLiteral("src"));
    QByteArray kib(1024, Qt::Uninitialized);
    for (int i = 0; i < kib.size(); ++i)
        kib[i] = char('a' + i % 26);
    for (int d = 0; d < 100; ++d) {
        const QString folder = src + QStringLiteral("/tree/d%1").arg(d);
        QDir().mkpath(folder);
        for (int f = 0; f < 20; ++f) {
            QFile file(folder + QStringLiteral("/f%1.txt").arg(f));
            file.open(QIODevice::WriteOnly);
            file.write(kib);
        }
    }
    const QString tarball = dir.filePath(QStringLiteral("tree.tar"));
    timed({QStringLiteral("tar"), QStringLiteral("-cf"), tarball, QStringLiteral("-C"), src, QStringLiteral("tree")});

    BenchDomain bench(dir.path());
    QString why;
    if (!bench.mount(&why)) {
        std::printf("skipped: %s\n", qPrintable(why));
        return 0;
    }
    const QString &root = bench.root;

    auto counts = [&] {
        std::array<quint64, 64> all{};
        for (quint32 op = 0; op < all.size(); ++op)
            all[op] = bench.folder()->requests(op);
        return all;
    };
    auto pendingCount = [&] { return bench.host->pendingChanges(bench.id).size(); };
    const auto before = counts();
    QList<double> local, folder, drain;
    for (int run = 0; run < runs; ++run) {
        const QString localTarget = dir.filePath(QStringLiteral("local-%1").arg(run));
        const QString folderTarget = root + QStringLiteral("/run-%1").arg(run);
        QDir().mkpath(localTarget);
        int code = 0;
        local << timed({QStringLiteral("tar"), QStringLiteral("-xf"), tarball, QStringLiteral("-C"), localTarget}, &code);
        if (code != 0) {
            std::printf("failed: tar into local disk\n");
            return 1;
        }
        timed({QStringLiteral("mkdir"), folderTarget}, &code);
        folder << timed({QStringLiteral("tar"), QStringLiteral("-xf"), tarball, QStringLiteral("-C"), folderTarget}, &code);
        if (code != 0) {
            std::printf("failed: tar into the folder\n");
            return 1;
        }
        // Uploads run behind; the next run starts when they are done. What sending and taking
        // the answers costs the daemon shows here: the extension answers at once.
        QElapsedTimer sent;
        sent.start();
        waitUntil([&] { return pendingCount() == 0; });
        drain << double(sent.nsecsElapsed()) / 1e6;
    }
    const auto after = counts();
    const double l = median(local), f = median(folder);
    std::printf("unpack 2000 files of 1 KiB in 100 folders (median of %d): local %.1f ms, folder %.1f ms, folder/local ratio %.1f\n",
                runs, l, f, f / l);
    std::printf("its changes sent and answered after the unpack (median, %lld ms of quiet first): %.1f ms\n",
                qlonglong(vt::fp::Host::burstQuiet.count()), median(drain));

    // An unpack while the changes of the one before are being sent and answered: what the
    // uploads cost the next program on the folder.
    QList<double> busy;
    for (int run = 0; run < runs; ++run) {
        int code = 0;
        const QString first = root + QStringLiteral("/first-%1").arg(run), second = root + QStringLiteral("/second-%1").arg(run);
        timed({QStringLiteral("mkdir"), first, second}, &code);
        timed({QStringLiteral("tar"), QStringLiteral("-xf"), tarball, QStringLiteral("-C"), first}, &code);
        const qsizetype queued = pendingCount();
        waitUntil([&] { return pendingCount() < queued; });
        busy << timed({QStringLiteral("tar"), QStringLiteral("-xf"), tarball, QStringLiteral("-C"), second}, &code);
        if (code != 0) {
            std::printf("failed: tar into the folder while sending\n");
            return 1;
        }
        waitUntil([&] { return pendingCount() == 0; });
    }
    const double b = median(busy);
    std::printf("unpack while the previous unpack's changes are sent (median of %d): folder %.1f ms, against local %.1f ms: ratio %.1f\n",
                runs, b, l, b / l);

    // What a file costs the folder in kernel requests (its folder's share included).
    const double files = 2000.0 * runs;
    quint64 all = 0;
    for (quint32 op = 0; op < after.size(); ++op)
        all += after[op] - before[op];
    auto per = [&](quint32 op) { return double(after[op] - before[op]) / files; };
    std::printf("requests per file: %.2f (lookup %.2f, create %.2f, write %.2f, setattr %.2f, getxattr %.2f, getattr %.2f, release %.2f)\n",
                double(all) / files, per(FUSE_LOOKUP), per(FUSE_CREATE), per(FUSE_WRITE), per(FUSE_SETATTR), per(FUSE_GETXATTR),
                per(FUSE_GETATTR), per(FUSE_RELEASE));
    return 0;
}
