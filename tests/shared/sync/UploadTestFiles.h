/*
 * Builds repeatable test data, writes it to disk and records progress reports for the hash and
 * upload tests. The recorder keeps absolute settings and increments in separate logs behind one
 * mutex, so a test can tell which way the progress was reported.
 */
#pragma once

#include "sync/UploadProgress.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QString>

namespace vt::test {

// Deterministic bytes whose every 4 KiB block differs, so a part read at the wrong offset shows.
inline QByteArray patternBytes(qint64 size)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < size; ++i) {
        if ((i & 3) == 0) {
            // One xorshift step yields four bytes, taken from the low byte up: i = 0 to 3 use
            // shifts of 0, 8, 16 and 24, and i = 4 steps again.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
        }
        out[i] = char((x >> ((i & 3) * 8)) & 0xff);
    }
    return out;
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // A short write counts as a failure too.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Logs every change, from any thread.
class RecordingProgress : public UploadProgress {
public:
    qint64 totalUnitCount() const override { QMutexLocker l(&m); return total; }
    void setTotalUnitCount(qint64 t) override { QMutexLocker l(&m); total = t; }
    qint64 completedUnitCount() const override { QMutexLocker l(&m); return completed; }
    void setCompletedUnitCount(qint64 c) override
    {
        QMutexLocker l(&m);
        completed = c;
        sets.append(c);
    }
    void addCompletedUnitCount(qint64 d) override
    {
        QMutexLocker l(&m);
        completed += d;
        adds.append(d);
    }
    QList<qint64> setsSnapshot() const { QMutexLocker l(&m); return sets; }
    QList<qint64> addsSnapshot() const { QMutexLocker l(&m); return adds; }

private:
    mutable QMutex m;
    qint64 total = 0;
    qint64 completed = 0;
    QList<qint64> sets;
    QList<qint64> adds;
};

} // namespace vt::test
