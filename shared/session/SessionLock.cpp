/*
 * Runs work under an exclusive flock on a file in the shared container, so that processes using
 * this lock take turns.
 */
#include "session/SessionLock.h"

#include "session/SharedConfig.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vt {

int openSessionLockFile(const QString &container)
{
    const QByteArray path = QFile::encodeName(container + QStringLiteral("/session.lock"));
    int fd;
    do {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Must not be nested: the inner call opens the file anew and would wait forever for the outer
// lock.
void withSessionLockBlocking(const std::function<void()> &work)
{
    const auto container = appGroupContainerURL();
    const int fd = container ? openSessionLockFile(*container) : -1;
    if (fd < 0) {
        work();
        return;
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Unlocks and closes also when the work throws.
    struct Release {
        int fd;
        ~Release()
        {
            ::flock(fd, LOCK_UN);
            ::close(fd);
        }
    } release{fd};
    work();
}

} // namespace vt
