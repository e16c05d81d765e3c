/*
 * Turns a group name into a private folder below a root chosen from the environment, making the
 * missing levels on the way. The environment is read anew on each call and nothing is cached, so
 * repeated calls find the existing folder and return the same path as long as the variables do not
 * change.
 */
#include "foundation/Container.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace vt {

namespace {

QString containerRoot()
{
    QString root = qEnvironmentVariable("VANTREL_CONTAINER_ROOT");
    if (!root.isEmpty())
        return root;
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset, otherwise the container would depend on the
    // working directory.
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/vantrel-tavisk");
}

// Makes every missing folder of `path` with mode 0700; true when `path` is a folder after.
bool makePrivateFolders(const QString &path)
{
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'));
    QString sofar;
    for (int i = 0; i < parts.size(); ++i) {
        // "/a/b" splits into "", "a", "b": the leading empty part stands for the root, which is
        // never created.
        if (i == 0 && parts[i].isEmpty()) {
            sofar = QStringLiteral("/");
            continue;
        }
        if (parts[i].isEmpty())
            continue;
        sofar = (sofar.isEmpty() || sofar.endsWith(QLatin1Char('/'))) ? sofar + parts[i]
                                                                        : sofar + QLatin1Char('/') + parts[i];
        const QByteArray native = QFile::encodeName(sofar);
        // The umask can take bits from mkdir's mode, so chmod sets it again, on new folders only.
        if (::mkdir(native.constData(), 0700) == 0) {
            ::chmod(native.constData(), 0700);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // EEXIST also comes back for a plain file, hence this last look at what the path is.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::optional<QString> containerForApplicationGroup(const QString &group)
{
    if (!qEnvironmentVariableIsEmpty("VANTREL_NO_CONTAINER"))
        return std::nullopt;
    if (group.isEmpty() || group == QLatin1String(".") || group == QLatin1String("..")
        || group.contains(QLatin1Char('/')) || group.contains(QChar(0)))
        return std::nullopt;
    const QString path = QDir::cleanPath(containerRoot()) + QLatin1Char('/') + group;
    if (!makePrivateFolders(path))
        return std::nullopt;
    return path;
}

} // namespace vt
