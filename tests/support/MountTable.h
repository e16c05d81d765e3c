#pragma once

#include <QFile>
#include <QString>

namespace vt::test {

// The mount's identifier in this process's mount table, or -1 when `path` is not mounted.
inline int mountId(const QString &path)
{
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray target = QFile::encodeName(path).replace(" ", "\\040");
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == target)
            return fields[0].toInt();
    }
    return -1;
}

} // namespace vt::test
