#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QString>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

namespace vt::bench {

// A file of `size` bytes of varied content, written in 8 MiB blocks.
inline bool makeFile(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(8 << 20, Qt::Uninitialized);
    quint64 x = 88172645463325252ull;
    for (qint64 done = 0; done < size;) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (qsizetype i = 0; i < block.size() / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        const qint64 n = std::min<qint64>(block.size(), size - done);
        if (f.write(block.constData(), n) != n)
            return false;
        done += n;
    }
    return f.flush();
}

// Runs the task on this thread's loop to its end; rethrows its failure.
template<typename T>
T await(QCoro::Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // A loop that sleeps until an event comes: processEvents() with a time limit returns at
    // once when nothing is pending, and calling it in a loop spins a core beside the work.
    QEventLoop loop;
    auto drive = [&]() -> QCoro::Task<void> {
        try {
            T v = co_await std::move(task);
            value = std::move(v);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = drive();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// Seconds a command takes; its stdout in `output`. Negative when it could not run or failed.
inline double timeCommand(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForStarted(10000) || !p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return -1;
    }
    const double s = t.nsecsElapsed() / 1e9;
    if (output)
        *output = p.readAllStandardOutput();
    return s;
}

// A memory figure of this process in KiB ("VmHWM:", "VmRSS:", "RssAnon:"), or -1.
inline qint64 residentKiB(const char *field, const QString &process = QStringLiteral("self"))
{
    QFile f(QStringLiteral("/proc/%1/status").arg(process));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The process's peak resident set in KiB (VmHWM), or -1.
inline qint64 peakResidentKiB() { return residentKiB("VmHWM:"); }

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values[values.size() / 2];
}

// Resets the peak so that a later reading covers only what follows (Linux 4.0 and later).
inline void resetPeakResident()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

} // namespace vt::bench
