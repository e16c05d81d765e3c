/*
 * Carries wake-ups without content between processes through the file system. Each observer binds
 * a datagram socket in a folder named after the notification, and a post sends an empty datagram
 * to every socket entry it finds there. The observer's event loop then drains its socket and emits
 * one signal. A post is not kept for observers that come later, and several posts may arrive as
 * one.
 */
#include "notify/NotifyCenter.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vt {

namespace {

bool validName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// The folder's own descriptor keeps socket addresses short whatever the folder's path:
// "/proc/self/fd/<dirfd>/<entry>" stays far below the 108 bytes of sun_path.
bool makeAddress(int dirfd, const char *entry, sockaddr_un &addr, socklen_t &len)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirfd, entry);
    if (n <= 0 || size_t(n) >= sizeof addr.sun_path)
        return false;
    // The length counts the closing NUL: descriptor 12 and "ab.sock" make 24 characters, so 25
    // bytes follow the family field. The address works only while dirfd stays open.
    len = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(n) + 1);
    return true;
}

int openFolder(const QString &rendezvous, const QString &name, bool create)
{
    const QString dir = rendezvous + QLatin1Char('/') + name;
    const QByteArray base = QFile::encodeName(rendezvous);
    const QByteArray native = QFile::encodeName(dir);
    // The mkdir results are ignored because the open below decides. Posting passes false, so a
    // missing folder still shows as ENOENT there.
    if (create) {
        ::mkdir(base.constData(), 0700);
        ::mkdir(native.constData(), 0700);
    }
    return ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

bool postNotification(const QString &rendezvous, const QString &name)
{
    if (!validName(name) || rendezvous.isEmpty())
        return false;
    const int dirfd = openFolder(rendezvous, name, false);
    if (dirfd < 0)
        return errno == ENOENT; // nobody observes yet: delivered to all zero observers
    // closedir also closes the descriptor given to fdopendir, so the scan gets a duplicate and
    // dirfd remains usable for the addresses and unlinkat.
    const int scan = ::dup(dirfd);
    DIR *dir = scan >= 0 ? ::fdopendir(scan) : nullptr;
    if (!dir) {
        if (scan >= 0)
            ::close(scan);
        ::close(dirfd);
        return false;
    }
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    while (sock >= 0) {
        const dirent *e = ::readdir(dir);
        if (!e)
            break;
        const size_t len = std::strlen(e->d_name);
        if (len < 6 || std::strcmp(e->d_name + len - 5, ".sock") != 0)
            continue;
        sockaddr_un addr;
        socklen_t alen;
        if (!makeAddress(dirfd, e->d_name, addr, alen))
            continue;
        // Only errors that show no socket is listening remove the entry; after others it stays for
        // the next post.
        if (::sendto(sock, "", 0, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), alen) < 0
            && (errno == ECONNREFUSED || errno == ENOTSOCK)) {
            ::unlinkat(dirfd, e->d_name, 0); // its observer is gone
        }
        // EAGAIN: a wake-up is already queued there, which is all a post means.
    }
    if (sock >= 0)
        ::close(sock);
    ::closedir(dir);
    ::close(dirfd);
    return sock >= 0;
}

NotificationObserver::NotificationObserver(const QString &rendezvous, const QString &name, QObject *parent)
    : QObject(parent)
{
    if (!validName(name) || rendezvous.isEmpty())
        return;
    const int dirfd = openFolder(rendezvous, name, true);
    if (dirfd < 0)
        return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::close(dirfd);
        return;
    }
    // Only a name already taken is worth another random one; other bind errors end the attempts.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QByteArray entry = QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".sock";
        sockaddr_un addr;
        socklen_t alen;
        if (!makeAddress(dirfd, entry.constData(), addr, alen))
            break;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), alen) == 0) {
            m_fd = fd;
            // The real path is kept for removal, as the /proc form ends with dirfd.
            m_socketPath = rendezvous + QLatin1Char('/') + name + QLatin1Char('/') + QString::fromLatin1(entry);
            break;
        }
        if (errno != EADDRINUSE)
            break;
    }
    ::close(dirfd);
    if (m_fd < 0) {
        ::close(fd);
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NotificationObserver::drain);
}

NotificationObserver::~NotificationObserver()
{
    // The notifier goes before the descriptor it watches is closed. Closing a bound socket leaves
    // its file behind, so that is removed as well.
    if (m_fd >= 0) {
        delete m_notifier;
        ::close(m_fd);
        QFile::remove(m_socketPath);
    }
}

void NotificationObserver::drain()
{
    char buf[16];
    bool any = false;
    // An empty datagram reads as 0, so 0 counts as a wake-up and only -1, an emptied queue, ends
    // the loop. Three queued posts give one signal.
    while (::recv(m_fd, buf, sizeof buf, 0) >= 0)
        any = true;
    if (any)
        emit notified();
}

} // namespace vt
