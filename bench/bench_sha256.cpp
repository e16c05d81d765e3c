// SHA-256 of a 1 GiB file: the upload's file hash against `openssl dgst -sha256`.
#include "bench/BenchSupport.h"
#include "sync/Sha256.h"

#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

using namespace vt;
using namespace vt::bench;

// Times `sha256Hex` on a local file against the openssl command, three runs each, and keeps the
// fastest run of either side. The last digest of each is then compared, and the exit code is 0
// only when openssl's output contains ours, so a fast but wrong hash fails the benchmark.
// VT_BENCH_MIB sets another file size.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 size = qEnvironmentVariableIntValue("VT_BENCH_MIB") > 0 ? qint64(qEnvironmentVariableIntValue("VT_BENCH_MIB")) << 20
                                                                         : qint64(1) << 30;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.bin"));
    if (!makeFile(path, size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    const double mib = double(size) / (1 << 20);

    // Warm the page cache once so both runs read from memory alike.
    timeCommand(QStringLiteral("cat"), {path, QStringLiteral("/dev/null")});

    // Starts above every real time, so the first run replaces it through std::min.
    double ours = 1e99;
    QString digest;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer t;
        t.start();
        digest = await(sha256Hex(QUrl::fromLocalFile(path)));
        ours = std::min(ours, t.nsecsElapsed() / 1e9);
    }
    double theirs = 1e99;
    QByteArray out;
    for (int run = 0; run < 3; ++run) {
        const double s = timeCommand(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), path}, &out);
        if (s < 0)
            return 1;
        theirs = std::min(theirs, s);
    }
    // openssl prints the file name along with the hex digest, so its output is searched and not
    // compared whole.
    const bool same = out.contains(digest.toLatin1());
    std::printf("sha256 of %.0f MiB (best of 3)\n", mib);
    std::printf("  sha256Hex(fileURL):   %.3f s  %.0f MiB/s\n", ours, mib / ours);
    std::printf("  openssl dgst -sha256: %.3f s  %.0f MiB/s\n", theirs, mib / theirs);
    std::printf("  ratio (ours / openssl time): %.2f\n", ours / theirs);
    std::printf("  digests %s\n", same ? "match" : "DIFFER");
    return same ? 0 : 1;
}
