/*
 * Replaces a file's contents in one step: the bytes go to a new temporary file in the target's own
 * directory, are flushed with fsync, and a rename then puts that file over the target. A step that
 * fails after the creation unlinks the temporary file and reports through fail(), so the target
 * keeps its old contents.
 */
#include "async/AtomicFile.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {

namespace {

// Builds its text from errno, so callers save errno before their cleanup calls and restore it
// before coming here.
bool fail(QString *error, const QString &what)
{
    if (error)
        *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace

bool writeFileAtomically(const QString &path, const QByteArray &data, mode_t mode, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp;
    int fd = -1;
    // O_EXCL refuses a name that is taken, and only that error leads to another random name; the
    // rest end the call at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = target + ".tmp-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST)
            return fail(error, QStringLiteral("create temporary file"));
    }
    if (fd < 0)
        return fail(error, QStringLiteral("create temporary file"));
    // The umask may have narrowed the mode; set it exactly before any byte is written.
    if (::fchmod(fd, mode) != 0) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temp.constData());
        errno = saved;
        return fail(error, QStringLiteral("set permissions"));
    }
    const char *p = data.constData();
    qint64 left = data.size();
    // write() may take less than asked: of 10000 bytes with 4096 taken, p moves on by 4096 and
    // 5904 are left.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int saved = errno;
            ::close(fd);
            ::unlink(temp.constData());
            errno = saved;
            return fail(error, QStringLiteral("write"));
        }
        p += n;
        left -= n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temp.constData());
        errno = saved;
        return fail(error, QStringLiteral("flush"));
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int saved = errno;
        ::unlink(temp.constData());
        errno = saved;
        return fail(error, QStringLiteral("rename"));
    }
    return true;
}

} // namespace vt
