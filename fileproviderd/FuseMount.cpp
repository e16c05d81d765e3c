#define FUSE_USE_VERSION 35
#include "FuseMount.h"

#include "Clock.h"
#include "InProcessSystem.h"
#include "WorkerPool.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QUuid>

#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace vt::fpd {

using namespace vt::fp;

int errnoFor(const Error &error)
{
    if (error.domain() == QLatin1String(fileProviderErrorDomain)) {
        switch (ErrorCode(error.code())) {
        case ErrorCode::notAuthenticated: return EACCES;
        case ErrorCode::filenameCollision: return EEXIST;
        case ErrorCode::syncAnchorExpired: return EAGAIN;
        case ErrorCode::serverUnreachable: return EHOSTUNREACH;
        case ErrorCode::noSuchItem: return ENOENT;
        // The server refused (an archived file, a missing right): a remote error, not ours.
        case ErrorCode::cannotSynchronize:
            // Refused for want of a right: what a program knows as permission denied.
            if (error.underlyingStatus() == 401 || error.underlyingStatus() == 403)
                return EACCES;
            return EREMOTEIO;
        case ErrorCode::excludedFromSync: return EPERM;
        case ErrorCode::domainNotFound: return ENODEV;
        }
        return EIO;
    }
    if (error.domain() == QLatin1String(cocoaErrorDomain) && error.code() == int(CocoaErrorCode::featureUnsupported))
        return ENOTSUP;
    return EIO;
}

enum NodeKind { serverKind, unsentKind, localKind };

struct FuseMount::Node {
    quint64 ino = 0;
    quint64 parent = 0;
    QString name;
    int kind = serverKind;
    ItemIdentifier id;   // server items
    QString key;         // unsent and local-only entries
    bool dir = false;
    QString path;        // unsent: the staged bytes; local-only: the file
    QString staged;      // a server item's new bytes being written
    QString sentPath;    // unsent: the bytes last handed to the host
    std::optional<ItemVersion> base; // the item's version when the staged edit began
    int writers = 0;
    int opens = 0;
    // Its open handles: a file deleted while open is used through them until the last close.
    std::vector<Handle *> handles;
    quint64 commits = 0; // bumped whenever new bytes are handed on
    quint64 lookups = 0; // references the kernel holds
    quint64 reads = 0;   // read requests the kernel sent for its contents
    // The file whose bytes the kernel may hold for this node: device, inode, size, change time.
    std::array<qint64, 5> cached{};
    bool dirty = false;
    bool gone = false;
    qint64 mtime = 0;
};

struct FuseMount::Handle {
    int fd = -1;
    quint64 ino = 0;
    bool write = false;
};

struct FuseMount::DirHandle {
    struct Entry {
        QByteArray name;
        quint64 ino;
        bool dir;
        ItemIdentifier id; // server items: their node comes back if forgotten meanwhile
    };
    std::vector<Entry> entries;
};

// Files a new file can take at once. Making a file can cost more than the rest of its request
// (the file system looks long for a free inode where many were deleted lately), and unpacking
// an archive makes one per file.
struct FuseMount::SpareFiles {
    static constexpr size_t low = 64, batch = 256;
    static constexpr const char *prefix = "spare-";
    std::mutex mutex;
    std::deque<QString> ready;
    bool filling = false;
    bool closed = false;
    // Spare files an earlier mount left (it ended without unmounting) go before new ones are
    // made, all but those a saved change holds (by name: each is unique).
    bool sweep = false;
    QSet<QString> keep;
};

struct FuseMount::Notice {
    quint64 ino = 0;
    quint64 parent = 0;
    QByteArray name;
};

namespace {

FuseMount *self(fuse_req_t req) { return static_cast<FuseMount *>(fuse_req_userdata(req)); }

void ll_lookup(fuse_req_t r, fuse_ino_t p, const char *n) { self(r)->opLookup(r, p, n); }
void ll_getattr(fuse_req_t r, fuse_ino_t i, fuse_file_info *) { self(r)->opGetattr(r, i); }
void ll_setattr(fuse_req_t r, fuse_ino_t i, struct stat *a, int s, fuse_file_info *fi) { self(r)->opSetattr(r, i, a, s, fi); }
void ll_opendir(fuse_req_t r, fuse_ino_t i, fuse_file_info *fi) { self(r)->opOpendir(r, i, fi); }
void ll_readdir(fuse_req_t r, fuse_ino_t i, size_t s, off_t o, fuse_file_info *fi) { self(r)->opReaddir(r, i, s, o, fi); }
void ll_readdirplus(fuse_req_t r, fuse_ino_t i, size_t s, off_t o, fuse_file_info *fi) { self(r)->opReaddirplus(r, i, s, o, fi); }
void ll_releasedir(fuse_req_t r, fuse_ino_t i, fuse_file_info *fi) { self(r)->opReleasedir(r, i, fi); }
void ll_open(fuse_req_t r, fuse_ino_t i, fuse_file_info *fi) { self(r)->opOpen(r, i, fi); }
void ll_create(fuse_req_t r, fuse_ino_t p, const char *n, mode_t m, fuse_file_info *fi) { self(r)->opCreate(r, p, n, m, fi); }
void ll_read(fuse_req_t r, fuse_ino_t i, size_t s, off_t o, fuse_file_info *fi) { self(r)->opRead(r, i, s, o, fi); }
void ll_write(fuse_req_t r, fuse_ino_t i, const char *b, size_t s, off_t o, fuse_file_info *fi) { self(r)->opWrite(r, i, b, s, o, fi); }
// Set while the answer to the kernel's first request is on its way (this thread only).
thread_local bool answeringInit = false;

void ll_init(void *, fuse_conn_info *conn)
{
    // No file here can hold set-id bits or capabilities (modes are fixed, attributes cannot be
    // set), so the kernel may leave dropping them to us. libfuse 3.14 takes the wish but never
    // passes it on, and the kernel then fetches a file's attributes before each chown:
    // writeToKernel passes it on.
    if (conn->capable & FUSE_CAP_HANDLE_KILLPRIV)
        conn->want |= FUSE_CAP_HANDLE_KILLPRIV;
    answeringInit = true;
    // Every read of a folder brings its entries' attributes, not only the first one (the
    // kernel's own choice): ls -l and file managers read all names before they look at any.
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
    }
}
void ll_fsync(fuse_req_t r, fuse_ino_t i, int d, fuse_file_info *fi) { self(r)->opFsync(r, i, d, fi); }
void ll_release(fuse_req_t r, fuse_ino_t i, fuse_file_info *fi) { self(r)->opRelease(r, i, fi); }
void ll_mkdir(fuse_req_t r, fuse_ino_t p, const char *n, mode_t m) { self(r)->opMkdir(r, p, n, m); }
void ll_unlink(fuse_req_t r, fuse_ino_t p, const char *n) { self(r)->opUnlink(r, p, n, false); }
void ll_rmdir(fuse_req_t r, fuse_ino_t p, const char *n) { self(r)->opUnlink(r, p, n, true); }
void ll_rename(fuse_req_t r, fuse_ino_t p, const char *n, fuse_ino_t np, const char *nn, unsigned f) { self(r)->opRename(r, p, n, np, nn, f); }
void ll_statfs(fuse_req_t r, fuse_ino_t i) { self(r)->opStatfs(r, i); }
// The folder holds files and folders only: links, pipes, sockets and devices are refused the
// way a file system that cannot hold them refuses them.
void ll_symlink(fuse_req_t r, const char *, fuse_ino_t, const char *) { fuse_reply_err(r, EPERM); }
void ll_link(fuse_req_t r, fuse_ino_t, fuse_ino_t, const char *) { fuse_reply_err(r, EPERM); }
void ll_mknod(fuse_req_t r, fuse_ino_t, const char *, mode_t, dev_t) { fuse_reply_err(r, EPERM); }
void ll_getxattr(fuse_req_t r, fuse_ino_t i, const char *n, size_t s) { self(r)->opGetxattr(r, i, n, s); }
void ll_listxattr(fuse_req_t r, fuse_ino_t i, size_t s) { self(r)->opListxattr(r, i, s); }
void ll_setxattr(fuse_req_t r, fuse_ino_t i, const char *n, const char *, size_t, int) { self(r)->opSetxattr(r, i, n); }
void ll_removexattr(fuse_req_t r, fuse_ino_t i, const char *n) { self(r)->opRemovexattr(r, i, n); }
void ll_interrupted(fuse_req_t r, void *token)
{
    // Called inside libfuse's handling of the interrupt, with the request locked: answered
    // from the loop instead.
    auto *mount = self(r);
    const auto t = quint64(reinterpret_cast<uintptr_t>(token));
    QMetaObject::invokeMethod(mount, [mount, t] { mount->interrupt(t); }, Qt::QueuedConnection);
}
void ll_forget(fuse_req_t r, fuse_ino_t i, uint64_t n)
{
    self(r)->forget(i, n);
    fuse_reply_none(r);
}
void ll_forget_multi(fuse_req_t r, size_t count, fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; ++i)
        self(r)->forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(r);
}

// What the session sends the kernel. The answer to its first request also takes on the dropping
// of set-id bits and capabilities, in both of the protocol's forms: the newer one also spares
// each further write of a file its capability check.
ssize_t writeToKernel(int fd, struct iovec *iov, int count, void *)
{
    if (!std::exchange(answeringInit, false) || count < 2 || iov[1].iov_len < offsetof(fuse_init_out, flags) + sizeof(uint32_t))
        return ::writev(fd, iov, count);
    std::vector<char> init(static_cast<const char *>(iov[1].iov_base), static_cast<const char *>(iov[1].iov_base) + iov[1].iov_len);
    uint32_t flags = 0;
    std::memcpy(&flags, init.data() + offsetof(fuse_init_out, flags), sizeof flags);
    flags |= FUSE_HANDLE_KILLPRIV | FUSE_HANDLE_KILLPRIV_V2;
    std::memcpy(init.data() + offsetof(fuse_init_out, flags), &flags, sizeof flags);
    std::vector<struct iovec> parts(iov, iov + count);
    parts[1] = {init.data(), init.size()};
    return ::writev(fd, parts.data(), count);
}

ssize_t readFromKernel(int fd, void *buf, size_t size, void *) { return ::read(fd, buf, size); }

const fuse_lowlevel_ops &operations()
{
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.lookup = ll_lookup;
        o.getattr = ll_getattr;
        o.setattr = ll_setattr;
        o.opendir = ll_opendir;
        o.readdir = ll_readdir;
        o.readdirplus = ll_readdirplus;
        o.releasedir = ll_releasedir;
        o.open = ll_open;
        o.create = ll_create;
        o.read = ll_read;
        o.write = ll_write;
        // No flush: a save is handed on when the file is released, so a close need not wait
        // for a round trip (the kernel stops sending flushes after the first goes unanswered).
        o.init = ll_init;
        o.fsync = ll_fsync;
        o.release = ll_release;
        o.mkdir = ll_mkdir;
        o.unlink = ll_unlink;
        o.rmdir = ll_rmdir;
        o.rename = ll_rename;
        o.symlink = ll_symlink;
        o.link = ll_link;
        o.mknod = ll_mknod;
        o.statfs = ll_statfs;
        o.getxattr = ll_getxattr;
        o.listxattr = ll_listxattr;
        o.setxattr = ll_setxattr;
        o.removexattr = ll_removexattr;
        o.forget = ll_forget;
        o.forget_multi = ll_forget_multi;
        return o;
    }();
    return ops;
}

// A name a program may create here: one path component the folder can hold. 0 or an errno.
int nameError(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
        return EINVAL;
    if (name.toUtf8().size() > 255)
        return ENAMETOOLONG;
    return 0;
}

bool validName(const QString &name) { return nameError(name) == 0; }

bool isFolder(const PlainItem &item) { return item.type && item.type->conformsToDirectory(); }

} // namespace

FuseMount::FuseMount(Host *host, QString domainId, QString mountPoint, QObject *parent)
    : QObject(parent), m_host(host), m_domainId(std::move(domainId)), m_mountPoint(std::move(mountPoint))
{
    auto root = std::make_shared<Node>();
    root->ino = FUSE_ROOT_ID;
    root->parent = FUSE_ROOT_ID;
    root->id = ItemIdentifier::rootContainer();
    root->dir = true;
    m_nodes.insert(root->ino, root);
    m_byId.insert(root->id, root->ino);
    connect(host, &Host::itemsChanged, this, &FuseMount::onItemsChanged);
    connect(host, &Host::pendingChanged, this, &FuseMount::onPendingChanged);
    connect(host, &Host::pendingAccepted, this, &FuseMount::onPendingAccepted);
    loadLocalNodes();
    m_spares = std::make_shared<SpareFiles>();
    if (host && host->domainIdentifiers().contains(m_domainId)) {
        m_spares->sweep = true;
        for (const auto &change : host->pendingChanges(m_domainId))
            m_spares->keep.insert(QFileInfo(change.stagedPath).fileName());
    }
}

FuseMount::~FuseMount()
{
    unmount();
    dropSpareFiles();
}

QString FuseMount::takeSpareFile()
{
    QString taken;
    bool fill = false;
    {
        std::lock_guard lock(m_spares->mutex);
        if (!m_spares->ready.empty()) {
            taken = m_spares->ready.front();
            m_spares->ready.pop_front();
        }
        fill = !m_spares->filling && !m_spares->closed && m_spares->ready.size() < SpareFiles::low;
        if (fill)
            m_spares->filling = true;
    }
    if (fill && m_host) {
        const QString dir = QFileInfo(m_host->newStagingPath(m_domainId)).path() + QLatin1Char('/') + QLatin1String(SpareFiles::prefix);
        threadPool(Pool::compute)->start([spares = m_spares, dir] {
            bool sweep = false;
            QSet<QString> keep;
            {
                std::lock_guard lock(spares->mutex);
                sweep = std::exchange(spares->sweep, false);
                keep = std::exchange(spares->keep, {});
            }
            if (sweep) {
                const QDir staging = QFileInfo(dir).dir();
                for (const QString &name : staging.entryList({QFileInfo(dir).fileName() + QLatin1Char('*')}, QDir::Files))
                    if (!keep.contains(name))
                        QFile::remove(staging.filePath(name));
            }
            // Each is ready as soon as it is made.
            for (size_t i = 0; i < SpareFiles::batch; ++i) {
                const QString path = dir + QUuid::createUuid().toString(QUuid::WithoutBraces);
                const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd >= 0)
                    ::close(fd);
                std::lock_guard lock(spares->mutex);
                if (fd < 0 || spares->closed) {
                    if (fd >= 0)
                        QFile::remove(path);
                    break;
                }
                spares->ready.push_back(path);
            }
            std::lock_guard lock(spares->mutex);
            spares->filling = false;
        });
    }
    return taken;
}

void FuseMount::dropSpareFiles()
{
    std::lock_guard lock(m_spares->mutex);
    m_spares->closed = true;
    for (const QString &path : m_spares->ready)
        QFile::remove(path);
    m_spares->ready.clear();
}

bool FuseMount::mount(QString *error)
{
    if (m_session)
        return true;
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QByteArray mp = QFile::encodeName(m_mountPoint);
    struct stat st {};
    if (::stat(mp.constData(), &st) != 0 && errno == ENOTCONN) {
        // A mount left by a daemon that died.
        if (::umount2(mp.constData(), MNT_DETACH) != 0)
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_mountPoint});
    }
    if (!QDir().mkpath(m_mountPoint))
        return fail(QStringLiteral("cannot create %1").arg(m_mountPoint));
    const QByteArray fsname = "fsname=vantrel-" + QFile::encodeName(InProcessSystem::fileNameForIdentifier(m_domainId)).left(64);
    const QByteArray opts = "default_permissions,subtype=vantrel," + fsname;
    char arg0[] = "vantrel-fileproviderd";
    char arg1[] = "-o";
    QByteArray optsCopy = opts;
    char *argv[] = {arg0, arg1, optsCopy.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    m_session = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), this);
    if (!m_session)
        return fail(QStringLiteral("cannot start a FUSE session"));
    if (fuse_session_mount(m_session, mp.constData()) != 0) {
        fuse_session_destroy(m_session);
        m_session = nullptr;
        return fail(QStringLiteral("cannot mount %1").arg(m_mountPoint));
    }
    const int fd = fuse_session_fd(m_session);
    static const fuse_custom_io io{writeToKernel, readFromKernel, nullptr, nullptr};
    if (fuse_session_custom_io(m_session, &io, fd) != 0) {
        fuse_session_unmount(m_session);
        fuse_session_destroy(m_session);
        m_session = nullptr;
        return fail(QStringLiteral("cannot start a FUSE session"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_buf = new fuse_buf{};
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &FuseMount::onReadable);
    m_noticeStop = false;
    m_noticeThread = std::thread([this] { notifier(); });
    return true;
}

void FuseMount::unmount()
{
    if (!m_session)
        return;
    {
        std::lock_guard lock(m_noticeMutex);
        m_noticeStop = true;
        m_notices.clear();
    }
    m_noticeCv.notify_all();
    if (m_noticeThread.joinable())
        m_noticeThread.join();
    m_notifier.reset();
    for (void *req : std::as_const(m_waiting))
        fuse_reply_err(static_cast<fuse_req_t>(req), EIO);
    m_waiting.clear();
    fuse_session_unmount(m_session);
    fuse_session_destroy(m_session);
    m_session = nullptr;
    auto *buf = static_cast<fuse_buf *>(m_buf);
    if (buf) {
        free(buf->mem);
        delete buf;
    }
    m_buf = nullptr;
}

void FuseMount::onReadable()
{
    auto *buf = static_cast<fuse_buf *>(m_buf);
    // A program working through many files sends its next request a few microseconds after
    // each answer. Polling for it a moment saves this thread a sleep and a wake-up in the loop
    // for each request, which costs more than the request itself on a virtual machine.
    QElapsedTimer sinceLast;
    sinceLast.start();
    // What the requests write to the replica is stored once, at the end.
    const auto batch = m_host ? m_host->batchWrites(m_domainId) : nullptr;
    // A bounded batch per turn keeps the loop fair to the host's answers.
    for (int i = 0; i < batchRequests && m_session;) {
        const int res = fuse_session_receive_buf(m_session, buf);
        if (res == -EINTR)
            continue;
        if (res == -EAGAIN) {
            if (sinceLast.nsecsElapsed() < busyPollNs)
                continue;
            return;
        }
        if (res <= 0 || fuse_session_exited(m_session)) {
            // Unmounted from outside.
            m_notifier->setEnabled(false);
            return;
        }
        if (!(buf->flags & FUSE_BUF_IS_FD) && buf->size >= sizeof(fuse_in_header))
            if (const quint32 opcode = static_cast<const fuse_in_header *>(buf->mem)->opcode; opcode < m_requests.size())
                ++m_requests[opcode];
        fuse_session_process_buf(m_session, buf);
        ++i;
        sinceLast.restart();
    }
}

quint64 FuseMount::track(void *req)
{
    const quint64 token = m_nextToken++;
    m_waiting.insert(token, req);
    // A program killed while it waits (even with SIGKILL) stays until its request is answered.
    fuse_req_interrupt_func(static_cast<fuse_req_t>(req), ll_interrupted, reinterpret_cast<void *>(uintptr_t(token)));
    return token;
}

void FuseMount::interrupt(quint64 token)
{
    // The work goes on (a listing, a fetch, a change on its way); only the answer is dropped.
    if (auto req = static_cast<fuse_req_t>(take(token)))
        fuse_reply_err(req, EINTR);
}

void *FuseMount::take(quint64 token) { return m_waiting.take(token); }

// ---- nodes ---------------------------------------------------------------------------------

FuseMount::Node *FuseMount::node(quint64 ino)
{
    auto it = m_nodes.find(ino);
    return it == m_nodes.end() || (*it)->gone ? nullptr : it->get();
}

const FuseMount::Node *FuseMount::node(quint64 ino) const
{
    auto it = m_nodes.find(ino);
    return it == m_nodes.end() || (*it)->gone ? nullptr : it->get();
}

FuseMount::Node *FuseMount::serverNode(const ItemIdentifier &id)
{
    if (auto ino = m_byId.value(id))
        if (auto *n = node(ino))
            return n;
    const auto item = m_host ? m_host->itemFor(m_domainId, id) : std::nullopt;
    if (!item)
        return nullptr;
    Node &n = insertNode(knownParentInode(item->parent), item->name, serverKind);
    n.id = id;
    n.dir = isFolder(*item);
    m_byId.insert(id, n.ino);
    ++m_generation;
    return &n;
}

FuseMount::Node *FuseMount::keyedNode(const QString &key)
{
    Node *n = node(m_byKey.value(key));
    return n && n->key == key ? n : nullptr;
}

void FuseMount::setKey(Node &n, const QString &key)
{
    if (!n.key.isEmpty() && m_byKey.value(n.key) == n.ino)
        m_byKey.remove(n.key);
    n.key = key;
    if (!key.isEmpty())
        m_byKey.insert(key, n.ino);
}

QList<FuseMount::Node *> FuseMount::keyedChildren(quint64 dir)
{
    QList<Node *> result;
    for (auto it = m_byKey.cbegin(); it != m_byKey.cend(); ++it) {
        Node *n = keyedNode(it.key());
        if (n && n->kind != serverKind && n->parent == dir && n->ino != dir)
            result.append(n);
    }
    return result;
}

FuseMount::Node &FuseMount::insertNode(quint64 parent, const QString &name, int kind)
{
    auto n = std::make_shared<Node>();
    n->ino = m_nextIno++;
    n->parent = parent;
    n->name = name;
    n->kind = kind;
    m_nodes.insert(n->ino, n);
    return *n;
}

quint64 FuseMount::knownParentInode(const ItemIdentifier &parent)
{
    if (parent == ItemIdentifier::rootContainer())
        return FUSE_ROOT_ID;
    if (const QString key = Host::localFolderKey(parent); !key.isEmpty()) {
        const Node *folder = keyedNode(key);
        return folder && folder->dir ? folder->ino : 0;
    }
    return m_byId.value(parent);
}

quint64 FuseMount::parentInode(const ItemIdentifier &parent)
{
    if (parent == ItemIdentifier::rootContainer())
        return FUSE_ROOT_ID;
    Node *p = serverNode(parent);
    return p ? p->ino : 0;
}

ItemIdentifier FuseMount::serverIdOf(const Node &dir) const { return dir.kind == serverKind ? dir.id : ItemIdentifier(); }

ItemIdentifier FuseMount::parentIdOf(const Node &dir) const
{
    if (dir.kind == serverKind)
        return dir.id;
    return dir.kind == unsentKind && dir.dir ? Host::localFolderId(dir.key) : ItemIdentifier();
}

QList<FuseMount::Node *> FuseMount::childrenOf(Node &dir)
{
    QList<Node *> result;
    // A folder the server does not have yet holds the server items moved into it meanwhile.
    if (const ItemIdentifier folder = parentIdOf(dir); dir.dir && !folder.isEmpty() && m_host) {
        for (const auto &item : m_host->children(m_domainId, folder)) {
            if (!validName(item.name))
                continue; // a name no path can reach
            Node *n = serverNode(item.identifier);
            if (!n)
                continue;
            n->parent = dir.ino;
            if (!n->dirty)
                n->name = item.name;
            result.append(n);
        }
    }
    result.append(keyedChildren(dir.ino));
    return result;
}

FuseMount::Node *FuseMount::child(Node &dir, const QString &name)
{
    auto &index = m_names[dir.ino];
    if (index.generation != m_generation) {
        index.names.clear();
        for (Node *n : childrenOf(dir))
            index.names.insert(n->name, n->ino);
        index.generation = m_generation;
    }
    const auto at = index.names.constFind(name);
    // Names are current until anything changes: a name they lack is not there (each new file
    // asks for one).
    if (at == index.names.cend())
        return nullptr;
    Node *n = node(*at);
    // A stale entry (renamed or gone since) falls back to a full look.
    if (n && n->name == name && n->parent == dir.ino)
        return n;
    for (Node *c : childrenOf(dir))
        if (c->name == name)
            return c;
    return nullptr;
}

void FuseMount::loadLocalNodes()
{
    if (!m_host)
        return;
    // Local-only entries, parents before children (they were stored in that order).
    QHash<QString, quint64> byKey;
    for (const auto &entry : m_host->localEntries(m_domainId)) {
        quint64 parent = byKey.value(entry.parentKey);
        if (!parent)
            parent = parentInode(ItemIdentifier(entry.parentKey));
        if (!parent)
            continue;
        Node &n = insertNode(parent, entry.name, localKind);
        setKey(n, entry.key);
        n.dir = entry.isFolder;
        n.path = entry.path;
        byKey.insert(entry.key, n.ino);
    }
    onPendingChanged(m_domainId);
}

void FuseMount::onPendingChanged(const QString &domainId)
{
    if (domainId != m_domainId || !m_host)
        return;
    ++m_generation;
    QHash<QString, Node *> byKey;
    for (auto it = m_byKey.begin(); it != m_byKey.end();) {
        if (Node *n = keyedNode(it.key())) {
            byKey.insert(it.key(), n);
            ++it;
        } else {
            it = m_byKey.erase(it); // renamed or gone since
        }
    }
    // Saved files and folders not yet accepted show, files with their saved bytes.
    QSet<QString> pendingKeys;
    QList<PendingChange> missing;
    // A save that waits behind the one being sent holds the newest bytes.
    QHash<QString, QString> newer;
    const QList<PendingChange> changes = m_host->pendingChanges(m_domainId);
    for (const auto &change : changes)
        if (change.key.endsWith(QLatin1Char('+')))
            newer.insert(change.key.chopped(1), change.stagedPath);
    for (auto change : changes) {
        if (change.kind != PendingChange::create || change.key.endsWith(QLatin1Char('+')))
            continue;
        pendingKeys.insert(change.key);
        change.stagedPath = newer.value(change.key, change.stagedPath);
        if (Node *n = byKey.value(change.key); n && n->kind == localKind) {
            // Kept here for its name until renamed to one that syncs.
            n->kind = unsentKind;
            n->path = change.stagedPath;
            n->sentPath = change.stagedPath;
        }
        if (!change.discarded && !byKey.contains(change.key))
            missing.append(change);
    }
    // A folder not on the server yet may come after what was moved into it: as many rounds
    // as there are levels.
    for (bool added = true; added && !missing.isEmpty();) {
        added = false;
        for (auto it = missing.begin(); it != missing.end();) {
            const QString folderKey = Host::localFolderKey(it->parent);
            Node *folder = folderKey.isEmpty() ? nullptr : byKey.value(folderKey);
            const quint64 parent = folderKey.isEmpty() ? parentInode(it->parent) : folder && folder->dir ? folder->ino : 0;
            if (!parent) {
                ++it;
                continue;
            }
            Node &n = insertNode(parent, it->name, unsentKind);
            setKey(n, it->key);
            n.dir = it->folder;
            n.path = it->stagedPath;
            n.sentPath = it->stagedPath;
            n.mtime = Clock::shared().now().toSecsSinceEpoch();
            byKey.insert(it->key, &n);
            notifyInode(parent);
            it = missing.erase(it);
            added = true;
        }
    }
    // Unsent files whose change went without an answer that named an item.
    QList<LocalEntry> local;
    bool localRead = false;
    for (Node *n : std::as_const(byKey)) {
        if (n->kind != unsentKind || pendingKeys.contains(n->key) || n->writers || m_host->isSending(m_domainId, n->key))
            continue;
        if (!n->sentPath.isEmpty() && n->path != n->sentPath && QFileInfo::exists(n->path))
            continue; // newer bytes not handed on yet
        if (!localRead) {
            local = m_host->localEntries(m_domainId);
            localRead = true;
        }
        bool isLocal = false;
        for (const auto &entry : std::as_const(local))
            if (entry.key == n->key) {
                n->kind = localKind;
                n->path = entry.path;
                isLocal = true;
            }
        if (!isLocal && (!n->sentPath.isEmpty() || n->dir)) {
            n->gone = true;
            notifyEntry(n->parent, n->name);
        }
    }
}

void FuseMount::onPendingAccepted(const QString &domainId, const QString &key, const ItemIdentifier &id)
{
    if (domainId != m_domainId || !m_host)
        return;
    if (Node *n = keyedNode(key)) {
        ++m_generation;
        // The file is the new item now; bytes written since stay staged for it.
        const bool newer = n->kind == unsentKind && n->path != n->sentPath && QFileInfo::exists(n->path);
        if (n->kind == unsentKind && newer && n->writers) {
            n->staged = n->path;
            n->base = m_host->itemFor(m_domainId, id).value_or(PlainItem()).version;
        }
        n->kind = serverKind;
        n->id = id;
        setKey(*n, QString());
        n->path.clear();
        n->sentPath.clear();
        m_byId.insert(id, n->ino);
        notifyInode(n->ino);
    }
}

void FuseMount::removeNode(Node &n)
{
    ++m_generation;
    n.gone = true;
    if (n.kind == serverKind)
        m_byId.remove(n.id);
}

FuseMount::Node &FuseMount::newLocalNode(Node &parent, const QString &name, bool dir, int kind)
{
    Node &n = insertNode(parent.ino, name, kind);
    // Only its folder's names change: rebuilding every folder's names for each new file made
    // unpacking an archive quadratic.
    if (auto names = m_names.find(parent.ino); names != m_names.end() && names->generation == m_generation)
        names->names.insert(name, n.ino);
    setKey(n, QUuid::createUuid().toString(QUuid::WithoutBraces));
    n.dir = dir;
    // A new folder is empty: its names need no look over every unsent entry.
    if (dir)
        m_names.insert(n.ino, NameIndex{m_generation, {}});
    n.mtime = Clock::shared().now().toSecsSinceEpoch();
    return n;
}

QString FuseMount::readablePath(const Node &n) const
{
    if (!n.staged.isEmpty())
        return n.staged;
    if (n.kind != serverKind)
        return n.path;
    // Saved here and not on the server yet: those are the file's bytes.
    if (auto unsent = m_host ? m_host->unsentContents(m_domainId, n.id) : std::nullopt; unsent && QFileInfo::exists(unsent->path))
        return unsent->path;
    const auto path = m_host ? m_host->materialisedPath(m_domainId, n.id) : std::nullopt;
    return path.value_or(QString());
}

bool FuseMount::fillAttr(const Node &n, void *out) const
{
    auto *st = static_cast<struct stat *>(out);
    *st = {};
    static const uid_t uid = ::getuid();
    static const gid_t gid = ::getgid();
    st->st_ino = n.ino;
    st->st_uid = uid;
    st->st_gid = gid;
    bool writable = true;
    qint64 size = 0;
    struct timespec mtime {n.mtime, 0};
    // The file whose size shows, and the one whose time shows.
    QString local, timeFrom;
    if (n.kind == serverKind && n.ino != FUSE_ROOT_ID) {
        const auto item = m_host ? m_host->itemFor(m_domainId, n.id) : std::nullopt;
        const auto unsent = m_host && !n.dir ? m_host->unsentContents(m_domainId, n.id) : std::nullopt;
        if (!item && !unsent && n.staged.isEmpty())
            return false;
        if (item) {
            writable = item->caps.testFlag(ItemCapability::allowsWriting);
            size = item->size.value_or(0);
            if (item->modified)
                mtime.tv_sec = item->modified->toSecsSinceEpoch();
            else if (item->created)
                mtime.tv_sec = item->created->toSecsSinceEpoch();
            if (const auto kept = n.dir ? std::nullopt : m_host->keptModificationTime(m_domainId, *item))
                mtime = {*kept / 1000000000, *kept % 1000000000};
        }
        const QString unsentPath = unsent ? unsent->path : QString();
        local = !n.staged.isEmpty() ? n.staged : unsentPath;
        // A copy staged for an edit has the time of the bytes it copied until it is written.
        timeFrom = !n.staged.isEmpty() && !n.dirty ? unsentPath : local;
    } else if (!n.dir) {
        local = timeFrom = n.path;
    }
    // One stat: this runs for nearly every request.
    if (struct stat at {}; !local.isEmpty() && ::stat(QFile::encodeName(local).constData(), &at) == 0) {
        size = at.st_size;
        if (timeFrom == local)
            mtime = at.st_mtim;
    }
    if (struct stat at {}; !timeFrom.isEmpty() && timeFrom != local && ::stat(QFile::encodeName(timeFrom).constData(), &at) == 0)
        mtime = at.st_mtim;
    if (n.dir) {
        st->st_mode = S_IFDIR | (writable ? 0755 : 0555);
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | (writable ? 0644 : 0444);
        st->st_nlink = 1;
        st->st_size = size;
        st->st_blocks = (size + 511) / 512;
    }
    st->st_blksize = 65536;
    st->st_mtim = st->st_ctim = st->st_atim = mtime;
    return true;
}

void FuseMount::replyEntry(void *req, Node &n)
{
    fuse_entry_param e{};
    if (!fillAttr(n, &e.attr))
        return void(fuse_reply_err(static_cast<fuse_req_t>(req), ENOENT));
    e.ino = n.ino;
    e.attr_timeout = attrTimeout;
    e.entry_timeout = attrTimeout;
    if (fuse_reply_entry(static_cast<fuse_req_t>(req), &e) == 0)
        ++n.lookups;
}

void FuseMount::withListing(Node &dir, std::function<void()> then, bool staleWillDo)
{
    if (dir.kind != serverKind || !m_host || m_host->isListingFresh(m_domainId, dir.id))
        return then();
    // A failed listing leaves what the replica holds: the folder still works offline.
    if (!staleWillDo || !m_host->wasListed(m_domainId, dir.id))
        return m_host->listFolder(m_domainId, dir.id, [then](QList<PlainItem>, OptionalError) { then(); });
    // Listed before: a stale listing is still an answer, so a server that is down or slow
    // never holds the folder up. A fresh listing that comes quickly is preferred; what comes
    // later reaches the kernel as invalidations.
    struct Waiting {
        std::function<void()> then;
        std::unique_ptr<TimerHandle> grace;
        void answer()
        {
            if (auto f = std::exchange(then, nullptr))
                f();
        }
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->then = std::move(then);
    m_host->listFolder(m_domainId, dir.id, [waiting](QList<PlainItem>, OptionalError) { waiting->answer(); });
    if (!waiting->then)
        return;
    if (m_host->isServerUnreachable(m_domainId))
        return waiting->answer();
    // Owned by the listing's handler, so it goes when the listing ends.
    waiting->grace = Clock::shared().singleShot(Millis(staleListingGraceMs), [weak = std::weak_ptr<Waiting>(waiting)] {
        if (auto w = weak.lock())
            w->answer();
    });
}

// ---- operations ----------------------------------------------------------------------------

void FuseMount::opLookup(void *r, quint64 parent, const char *name)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *dir = node(parent);
    if (!dir || !dir->dir)
        return void(fuse_reply_err(req, ENOENT));
    const QString n = QString::fromUtf8(name);
    if (const int bad = nameError(n))
        return void(fuse_reply_err(req, bad == ENAMETOOLONG ? ENAMETOOLONG : ENOENT));
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    withListing(*dir, [guard, this, token, parent, n] {
        if (!guard)
            return;
        auto req = static_cast<fuse_req_t>(take(token));
        if (!req)
            return;
        Node *dir = node(parent);
        Node *found = dir ? child(*dir, n) : nullptr;
        if (!found)
            return void(fuse_reply_err(req, ENOENT));
        replyEntry(req, *found);
    });
}

void FuseMount::opGetattr(void *r, quint64 ino)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *n = node(ino);
    struct stat st {};
    if (n ? !fillAttr(*n, &st) : !deletedAttr(ino, &st))
        return void(fuse_reply_err(req, ENOENT));
    fuse_reply_attr(req, &st, attrTimeout);
}

FuseMount::Handle *FuseMount::deletedHandle(quint64 ino, bool write) const
{
    auto it = m_nodes.find(ino);
    if (it == m_nodes.end() || !(*it)->gone)
        return nullptr;
    for (Handle *h : (*it)->handles)
        if (h->write || !write)
            return h;
    return nullptr;
}

bool FuseMount::deletedAttr(quint64 ino, void *out) const
{
    // Deleted while open: what its handles read and write, as the file system holding them has it.
    const Handle *h = deletedHandle(ino, false);
    struct stat at {};
    if (!h || ::fstat(h->fd, &at) != 0)
        return false;
    auto *st = static_cast<struct stat *>(out);
    *st = {};
    st->st_ino = ino;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 0;
    st->st_size = at.st_size;
    st->st_blocks = (at.st_size + 511) / 512;
    st->st_blksize = 65536;
    st->st_mtim = st->st_ctim = st->st_atim = at.st_mtim;
    return true;
}

void FuseMount::opSetattr(void *r, quint64 ino, const void *attr, int toSet, void *fi)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *n = node(ino);
    if (!n) {
        // Deleted while open: its handles still change it (ftruncate).
        Handle *h = fi ? reinterpret_cast<Handle *>(static_cast<fuse_file_info *>(fi)->fh) : deletedHandle(ino, true);
        if (!deletedHandle(ino, false) || !h)
            return void(fuse_reply_err(req, ENOENT));
        if ((toSet & FUSE_SET_ATTR_SIZE) && ::ftruncate(h->fd, static_cast<const struct stat *>(attr)->st_size) != 0)
            return void(fuse_reply_err(req, errno));
        struct stat st {};
        if (!deletedAttr(ino, &st))
            return void(fuse_reply_err(req, ENOENT));
        return void(fuse_reply_attr(req, &st, attrTimeout));
    }
    // The modification time a program sets is kept here (cp -a, touch, rsync); the server keeps
    // its own dates. Modes and owners are not the item's to keep, nor a folder's times.
    std::optional<struct timespec> mtime;
    if ((toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) && !n->dir)
        mtime = toSet & FUSE_SET_ATTR_MTIME_NOW ? timespec{0, UTIME_NOW} : static_cast<const struct stat *>(attr)->st_mtim;
    if (!(toSet & FUSE_SET_ATTR_SIZE) || n->dir) {
        if (mtime)
            if (const int error = keepTime(*n, *mtime))
                return void(fuse_reply_err(req, error));
        struct stat st {};
        fillAttr(*n, &st);
        return void(fuse_reply_attr(req, &st, attrTimeout));
    }
    const off_t size = static_cast<const struct stat *>(attr)->st_size;
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    stage(*n, size > 0, [guard, this, token, ino, size, mtime](int error) {
        if (!guard)
            return;
        auto req = static_cast<fuse_req_t>(take(token));
        if (!req)
            return;
        Node *n = node(ino);
        if (!n)
            return void(fuse_reply_err(req, ENOENT));
        if (error)
            return void(fuse_reply_err(req, error));
        const QString path = n->kind == serverKind ? n->staged : n->path;
        if (::truncate(QFile::encodeName(path).constData(), size) != 0)
            return void(fuse_reply_err(req, errno));
        n->dirty = true;
        if (mtime)
            if (const int error = keepTime(*n, *mtime))
                return void(fuse_reply_err(req, error));
        if (!n->writers)
            commit(*n);
        struct stat st {};
        fillAttr(*n, &st);
        fuse_reply_attr(req, &st, attrTimeout);
    });
}

QString FuseMount::bytesHeldHere(const Node &n) const
{
    if (n.dir)
        return {};
    if (n.kind != serverKind)
        return n.path;
    if (!n.staged.isEmpty() && n.dirty)
        return n.staged;
    const auto unsent = m_host ? m_host->unsentContents(m_domainId, n.id) : std::nullopt;
    return unsent ? unsent->path : QString();
}

int FuseMount::keepTime(Node &n, const struct timespec &mtime)
{
    if (!m_host)
        return 0;
    if (const QString local = bytesHeldHere(n); !local.isEmpty()) {
        // Bytes not on the server yet: their file keeps the time, and hands it to the item
        // their upload makes. A local-only file is simply a file here.
        const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
        const QByteArray path = QFile::encodeName(local);
        struct stat st {};
        if (::utimensat(AT_FDCWD, path.constData(), times, 0) != 0 || ::stat(path.constData(), &st) != 0)
            return errno;
        if (n.kind != localKind)
            m_host->keepStagedModificationTime(m_domainId, local, qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        return 0;
    }
    if (n.kind != serverKind)
        return 0;
    const qint64 ns = mtime.tv_nsec == UTIME_NOW ? Clock::shared().now().toMSecsSinceEpoch() * 1000000
                                                 : qint64(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
    m_host->keepModificationTime(m_domainId, n.id, ns);
    return 0;
}

std::optional<qint64> FuseMount::keptTimeOf(const Node &n) const
{
    if (!m_host || n.kind == localKind)
        return std::nullopt;
    if (const QString local = bytesHeldHere(n); !local.isEmpty())
        return m_host->keptStagedModificationTime(m_domainId, local);
    const auto item = n.kind == serverKind ? m_host->itemFor(m_domainId, n.id) : std::nullopt;
    return item ? m_host->keptModificationTime(m_domainId, *item) : std::nullopt;
}

void FuseMount::opOpendir(void *r, quint64 ino, void *f)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *dir = node(ino);
    if (!dir)
        return void(fuse_reply_err(req, ENOENT));
    if (!dir->dir)
        return void(fuse_reply_err(req, ENOTDIR));
    auto *fi = static_cast<fuse_file_info *>(f);
    fuse_file_info copy = *fi;
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    withListing(*dir, [guard, this, token, ino, copy]() mutable {
        if (!guard)
            return;
        auto req = static_cast<fuse_req_t>(take(token));
        if (!req)
            return;
        Node *dir = node(ino);
        if (!dir)
            return void(fuse_reply_err(req, ENOENT));
        auto *h = new DirHandle;
        h->entries.push_back({".", dir->ino, true, {}});
        h->entries.push_back({"..", dir->parent, true, {}});
        for (Node *n : childrenOf(*dir))
            h->entries.push_back({n->name.toUtf8(), n->ino, n->dir, serverIdOf(*n)});
        copy.fh = reinterpret_cast<uint64_t>(h);
        if (fuse_reply_open(req, &copy) != 0)
            delete h;
    });
}

void FuseMount::opReaddir(void *r, quint64, size_t size, off_t off, void *f)
{
    auto req = static_cast<fuse_req_t>(r);
    auto *h = reinterpret_cast<DirHandle *>(static_cast<fuse_file_info *>(f)->fh);
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    size_t used = 0;
    for (size_t i = size_t(off); i < h->entries.size(); ++i) {
        const auto &e = h->entries[i];
        struct stat st {};
        st.st_ino = e.ino;
        st.st_mode = e.dir ? S_IFDIR : S_IFREG;
        const size_t need = fuse_add_direntry(req, out.data() + used, size - used, e.name.constData(), &st, off_t(i + 1));
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, out.constData(), used);
}

void FuseMount::opReaddirplus(void *r, quint64 ino, size_t size, off_t off, void *f)
{
    auto req = static_cast<fuse_req_t>(r);
    auto *h = reinterpret_cast<DirHandle *>(static_cast<fuse_file_info *>(f)->fh);
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    size_t used = 0;
    // Each entry given counts as a lookup the kernel holds, "." and ".." excepted.
    std::vector<quint64> looked;
    for (size_t i = size_t(off); i < h->entries.size(); ++i) {
        const auto &e = h->entries[i];
        fuse_entry_param entry{};
        Node *n = nullptr;
        if (i >= 2) {
            // Forgotten since the folder was opened: a server item comes back under a new number.
            n = node(e.ino);
            if (!n && !e.id.isEmpty())
                n = serverNode(e.id);
            if (!n)
                continue; // gone meanwhile
            if (n->parent != ino || n->name.toUtf8() != e.name || !fillAttr(*n, &entry.attr))
                n = nullptr; // renamed or moved meanwhile: listed, but the kernel keeps no entry for the old name
        }
        if (n) {
            entry.ino = n->ino;
            entry.attr_timeout = entry.entry_timeout = attrTimeout;
        } else {
            entry.attr.st_ino = e.ino;
            entry.attr.st_mode = e.dir ? S_IFDIR : S_IFREG;
        }
        const size_t need = fuse_add_direntry_plus(req, out.data() + used, size - used, e.name.constData(), &entry, off_t(i + 1));
        if (need > size - used)
            break;
        used += need;
        if (n) {
            ++n->lookups;
            looked.push_back(n->ino);
        }
    }
    if (fuse_reply_buf(req, out.constData(), used) != 0) {
        for (quint64 ino : looked)
            if (Node *n = node(ino))
                --n->lookups;
    }
}

void FuseMount::opReleasedir(void *r, quint64, void *f)
{
    delete reinterpret_cast<DirHandle *>(static_cast<fuse_file_info *>(f)->fh);
    fuse_reply_err(static_cast<fuse_req_t>(r), 0);
}

void FuseMount::stage(Node &n, bool keepContents, std::function<void(int)> then)
{
    if (n.kind == localKind)
        return then(0);
    if (n.kind == unsentKind) {
        // Bytes not handed on are written in place, by every writer at once.
        if (!n.path.isEmpty() && m_host && (n.path != n.sentPath || !m_host->pending(m_domainId, n.key)))
            return then(0);
        // Its bytes are handed on (being sent, or about to be): write a copy.
        const QString copy = m_host ? m_host->newStagingPath(m_domainId) : QString();
        if (copy.isEmpty())
            return then(EIO);
        if (!keepContents) {
            if (!QFile(copy).open(QIODevice::WriteOnly))
                return then(EIO);
            n.path = copy;
            return then(0);
        }
        const QString from = n.path;
        copyOffLoop(from, copy, [this, ino = n.ino, from, copy, keepContents, then](bool ok) {
            Node *n = node(ino);
            if (n && (n->kind != unsentKind || n->path != from)) {
                // Accepted meanwhile, or staged by another request (whose copy may be handed on
                // already): decided again from where it is now.
                QFile::remove(copy);
                return stage(*n, keepContents, then);
            }
            if (!ok || !n) {
                QFile::remove(copy);
                return then(!ok ? EIO : ENOENT);
            }
            n->path = copy;
            then(0);
        });
        return;
    }
    if (!n.staged.isEmpty())
        return then(0);
    const auto item = m_host ? m_host->itemFor(m_domainId, n.id) : std::nullopt;
    const auto unsent = m_host ? m_host->unsentContents(m_domainId, n.id) : std::nullopt;
    if (!item && !unsent)
        return then(ENOENT);
    if (item && !item->caps.testFlag(ItemCapability::allowsWriting))
        return then(EACCES);
    // The version this edit starts from: a change elsewhere meanwhile is then a conflict.
    n.base = unsent ? unsent->baseVersion : item->version;
    if (!keepContents)
        return stageFrom(n.ino, QString(), then);
    const QString current = readablePath(n);
    if (!current.isEmpty())
        return stageFrom(n.ino, current, then);
    QPointer<FuseMount> guard(this);
    m_host->fetchContents(m_domainId, n.id, [guard, this, ino = n.ino, then](QString path, OptionalError error) {
        if (!guard)
            return;
        if (error)
            return then(errnoFor(*error));
        stageFrom(ino, path, then);
    });
}

void FuseMount::stageFrom(quint64 ino, const QString &from, std::function<void(int)> then)
{
    Node *n = node(ino);
    if (!n)
        return then(ENOENT);
    if (!n->staged.isEmpty())
        return then(0);
    const QString path = m_host->newStagingPath(m_domainId);
    if (from.isEmpty()) {
        if (!QFile(path).open(QIODevice::WriteOnly))
            return then(EIO);
        n->staged = path;
        return then(0);
    }
    copyOffLoop(from, path, [this, ino, from, path, commits = n->commits, then](bool ok) {
        Node *n = node(ino);
        if (!ok && n && n->staged.isEmpty() && !readablePath(*n).isEmpty() && readablePath(*n) != from) {
            // The bytes moved on while copying (an answer took them in): copy them from there.
            QFile::remove(path);
            return stageFrom(ino, readablePath(*n), then);
        }
        if (!ok || !n || !n->staged.isEmpty()) {
            // Another request staged first: everyone writes to that one.
            QFile::remove(path);
            return then(!ok ? EIO : n ? 0 : ENOENT);
        }
        if (n->commits != commits) {
            // Newer bytes were handed on while copying: start from those.
            QFile::remove(path);
            return stageFrom(ino, readablePath(*n), then);
        }
        n->staged = path;
        then(0);
    });
}

void FuseMount::copyOffLoop(const QString &from, const QString &to, std::function<void(bool)> done)
{
    auto *watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, done] {
        watcher->deleteLater();
        done(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(threadPool(Pool::compute), [from, to] { return QFile::copy(from, to); }));
}

void FuseMount::opOpen(void *r, quint64 ino, void *f)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *n = node(ino);
    if (!n)
        return void(fuse_reply_err(req, ENOENT));
    if (n->dir)
        return void(fuse_reply_err(req, EISDIR));
    auto *fi = static_cast<fuse_file_info *>(f);
    fuse_file_info copy = *fi;
    const bool write = (fi->flags & O_ACCMODE) != O_RDONLY;
    const bool trunc = fi->flags & O_TRUNC;
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    auto finish = [guard, this, token, ino, copy, write](int error) mutable {
        if (!guard)
            return;
        auto req = static_cast<fuse_req_t>(take(token));
        if (!req)
            return;
        Node *n = node(ino);
        if (!n)
            return void(fuse_reply_err(req, ENOENT));
        if (error)
            return void(fuse_reply_err(req, error));
        const QString path = readablePath(*n);
        const int fd = path.isEmpty() ? -1 : ::open(QFile::encodeName(path).constData(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0)
            return void(fuse_reply_err(req, path.isEmpty() ? EIO : errno));
        if (write && (copy.flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return void(fuse_reply_err(req, EIO));
        }
        auto *h = new Handle{fd, ino, write};
        ++n->opens;
        n->handles.push_back(h);
        if (write) {
            ++n->writers;
            if (copy.flags & O_TRUNC)
                n->dirty = true;
        }
        copy.fh = reinterpret_cast<uint64_t>(h);
        // The kernel keeps what it read while the file it came from is the same, unchanged:
        // a change drops its copy here even if the invalidation sent for it has not arrived.
        struct stat st {};
        std::array<qint64, 5> stamp{};
        if (::fstat(fd, &st) == 0)
            stamp = {qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_size), qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)};
        copy.keep_cache = !write && stamp[1] && stamp == n->cached;
        // A writer changes the bytes: whatever the kernel holds after it is read again.
        n->cached = write ? std::array<qint64, 5>{} : stamp;
        if (fuse_reply_open(req, &copy) != 0) {
            ::close(fd);
            std::erase(n->handles, h);
            delete h;
            --n->opens;
            if (write)
                --n->writers;
        }
    };
    if (write)
        return stage(*n, !trunc, finish);
    if (!readablePath(*n).isEmpty() || n->kind != serverKind)
        return finish(0);
    // Not materialised: the open waits for the contents.
    m_host->fetchContents(m_domainId, n->id, [guard, finish](QString, OptionalError error) mutable {
        if (guard)
            finish(error ? errnoFor(*error) : 0);
    });
}

void FuseMount::opCreate(void *r, quint64 parent, const char *name, unsigned, void *f)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *dir = node(parent);
    const QString n = QString::fromUtf8(name);
    if (!dir || !dir->dir)
        return void(fuse_reply_err(req, ENOENT));
    if (const int bad = nameError(n))
        return void(fuse_reply_err(req, bad));
    if (child(*dir, n))
        return void(fuse_reply_err(req, EEXIST));
    if (!mayAddInside(*dir))
        return void(fuse_reply_err(req, EACCES));
    // Inside a local-only folder everything stays local.
    const bool local = dir->kind == localKind;
    Node &created = newLocalNode(*dir, n, false, local ? localKind : unsentKind);
    const QString spare = local ? QString() : takeSpareFile();
    // Made empty, and never truncated: the file system would write a truncated file's bytes
    // out at its close.
    int fd = spare.isEmpty() ? -1 : ::open(QFile::encodeName(spare).constData(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        created.path = spare;
    } else {
        created.path = local ? m_host->localDirectory(m_domainId) + QLatin1Char('/') + created.key : m_host->newStagingPath(m_domainId);
        fd = ::open(QFile::encodeName(created.path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        removeNode(created);
        return void(fuse_reply_err(req, errno));
    }
    if (local)
        m_host->putLocalEntry(m_domainId, LocalEntry{created.key, dir->kind == serverKind ? dir->id.rawValue() : dir->key, n, false, created.path});
    created.dirty = true;
    ++created.writers;
    auto *fi = static_cast<fuse_file_info *>(f);
    fi->fh = reinterpret_cast<uint64_t>(new Handle{fd, created.ino, true});
    fuse_entry_param e{};
    fillAttr(created, &e.attr);
    e.ino = created.ino;
    e.attr_timeout = e.entry_timeout = attrTimeout;
    if (fuse_reply_create(req, &e, fi) != 0) {
        ::close(fd);
        delete reinterpret_cast<Handle *>(fi->fh);
        --created.writers;
    } else {
        ++created.lookups;
        ++created.opens;
        created.handles.push_back(reinterpret_cast<Handle *>(fi->fh));
    }
}

void FuseMount::opRead(void *r, quint64 ino, size_t size, off_t off, void *f)
{
    auto *h = reinterpret_cast<Handle *>(static_cast<fuse_file_info *>(f)->fh);
    ++m_readRequests;
    if (auto it = m_nodes.find(ino); it != m_nodes.end())
        ++(*it)->reads;
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = h->fd;
    buf.buf[0].pos = off;
    fuse_reply_data(static_cast<fuse_req_t>(r), &buf, FUSE_BUF_SPLICE_MOVE);
}

void FuseMount::opWrite(void *r, quint64 ino, const char *data, size_t size, off_t off, void *f)
{
    auto req = static_cast<fuse_req_t>(r);
    auto *h = reinterpret_cast<Handle *>(static_cast<fuse_file_info *>(f)->fh);
    const ssize_t written = ::pwrite(h->fd, data, size, off);
    if (written < 0)
        return void(fuse_reply_err(req, errno));
    if (Node *n = node(ino))
        n->dirty = true;
    fuse_reply_write(req, size_t(written));
}


void FuseMount::opFsync(void *r, quint64 ino, int datasync, void *f)
{
    auto *h = reinterpret_cast<Handle *>(static_cast<fuse_file_info *>(f)->fh);
    int rc = (datasync ? ::fdatasync(h->fd) : ::fsync(h->fd)) == 0 ? 0 : errno;
    // Until the close hands the bytes on, only a stored change keeps them across a restart.
    if (Node *n = node(ino); rc == 0 && n && n->dirty && !keep(*n))
        rc = EIO;
    fuse_reply_err(static_cast<fuse_req_t>(r), rc);
}

bool FuseMount::keep(const Node &n)
{
    if (n.kind == localKind || !m_host)
        return true;
    Node *parent = node(n.parent);
    const ItemIdentifier parentId = parent ? parentIdOf(*parent) : ItemIdentifier();
    if (parentId.isEmpty())
        return true;
    if (n.kind == unsentKind)
        return n.path.isEmpty() || m_host->keepFile(m_domainId, n.key, parentId, n.name, std::nullopt, n.path);
    return n.staged.isEmpty() || m_host->keepFile(m_domainId, Host::itemKey(n.id), parentId, n.name, n.id, n.staged, n.base);
}

void FuseMount::opRelease(void *r, quint64 ino, void *f)
{
    auto *h = reinterpret_cast<Handle *>(static_cast<fuse_file_info *>(f)->fh);
    ::close(h->fd);
    const bool write = h->write;
    fuse_reply_err(static_cast<fuse_req_t>(r), 0);
    if (auto it = m_nodes.find(ino); it != m_nodes.end()) {
        std::erase((*it)->handles, h);
        if ((*it)->opens > 0)
            --(*it)->opens;
    }
    delete h;
    Node *n = node(ino);
    if (!n || !write)
        return;
    if (--n->writers == 0) {
        if (n->dirty)
            commit(*n);
        else
            dropUnwritten(*n);
    }
}

void FuseMount::dropUnwritten(Node &n)
{
    // Opened for writing and closed with nothing written (touch, an editor that quits): the
    // copy made for the edit holds the same bytes and goes, so the file follows the server
    // again. Readers that opened the copy keep reading it.
    if (n.kind == serverKind && !n.staged.isEmpty()) {
        QFile::remove(std::exchange(n.staged, QString()));
        n.base.reset();
    } else if (n.kind == unsentKind && !n.sentPath.isEmpty() && n.path != n.sentPath && QFileInfo::exists(n.sentPath)) {
        QFile::remove(std::exchange(n.path, n.sentPath));
    }
}

void FuseMount::commit(Node &n)
{
    n.dirty = false;
    ++n.commits;
    if (n.kind == localKind || !m_host)
        return; // stays here, never uploaded
    Node *parent = node(n.parent);
    const ItemIdentifier parentId = parent ? parentIdOf(*parent) : ItemIdentifier();
    if (parentId.isEmpty())
        return;
    QPointer<FuseMount> guard(this);
    const quint64 ino = n.ino;
    if (n.kind == unsentKind) {
        n.sentPath = n.path;
        m_host->commitFile(m_domainId, n.key, parentId, n.name, std::nullopt, n.path,
                           [guard, this, ino, key = n.key, path = n.path](std::optional<PlainItem>, OptionalError error) {
                               if (!guard)
                                   return;
                               Node *n = node(ino);
                               // Only while it is still that file: a rename over another gives it a new identity.
                               if (n && n->kind == unsentKind && n->key == key && n->path == path && error
                                   && error->is(ErrorCode::excludedFromSync) && !n->writers) {
                                   n->kind = localKind;
                                   n->path = m_host->localDirectory(m_domainId) + QLatin1Char('/') + n->key;
                               }
                           });
        return;
    }
    const QString staged = n.staged;
    const auto base = n.base;
    n.staged.clear();
    n.base.reset();
    m_host->commitFile(m_domainId, Host::itemKey(n.id), parentId, n.name, n.id, staged,
                       [guard, this, ino](std::optional<PlainItem>, OptionalError) {
                           if (guard)
                               notifyInode(ino);
                       }, base);
}

bool FuseMount::mayAddInside(const Node &dir) const
{
    // A folder's writing capability is what allows adding items inside it.
    if (dir.kind != serverKind || dir.ino == FUSE_ROOT_ID || !m_host)
        return true;
    const auto item = m_host->itemFor(m_domainId, dir.id);
    return item && item->caps.testFlag(ItemCapability::allowsWriting);
}

void FuseMount::opMkdir(void *r, quint64 parent, const char *name, unsigned)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *dir = node(parent);
    const QString n = QString::fromUtf8(name);
    if (!dir || !dir->dir)
        return void(fuse_reply_err(req, ENOENT));
    if (const int bad = nameError(n))
        return void(fuse_reply_err(req, bad));
    if (child(*dir, n))
        return void(fuse_reply_err(req, EEXIST));
    if (!mayAddInside(*dir))
        return void(fuse_reply_err(req, EACCES));
    auto makeLocal = [this](Node &dir, const QString &n) -> Node & {
        Node &created = newLocalNode(dir, n, true, localKind);
        m_host->putLocalEntry(m_domainId, LocalEntry{created.key, dir.kind == serverKind ? dir.id.rawValue() : dir.key, n, true, {}});
        return created;
    };
    if (dir->kind == localKind)
        return replyEntry(req, makeLocal(*dir, n));
    if (dir->ino == FUSE_ROOT_ID) {
        // Whether the top may hold new items only the server knows (a viewer may not add
        // there): a folder at the top is made there first.
        const quint64 token = track(req);
        QPointer<FuseMount> guard(this);
        m_host->createFolder(m_domainId, dir->id, n, [guard, this, token, parent, n, makeLocal](std::optional<PlainItem> item, OptionalError error) {
            if (!guard)
                return;
            auto req = static_cast<fuse_req_t>(take(token));
            if (!req)
                return;
            Node *dir = node(parent);
            if (!dir)
                return void(fuse_reply_err(req, ENOENT));
            if (error && error->is(ErrorCode::excludedFromSync))
                return replyEntry(req, makeLocal(*dir, n));
            if (error || !item)
                return void(fuse_reply_err(req, error ? errnoFor(*error) : EIO));
            Node *created = serverNode(item->identifier);
            if (!created)
                return void(fuse_reply_err(req, EIO));
            created->parent = parent;
            replyEntry(req, *created);
        });
        return;
    }
    // Answered here at once: the server's creation follows as a pending change, and what is
    // made inside meanwhile waits for it (an unpacked archive never waits on the network).
    Node &created = newLocalNode(*dir, n, true, unsentKind);
    if (!m_host->createFolderLater(m_domainId, created.key, parentIdOf(*dir), n)) {
        removeNode(created);
        return void(fuse_reply_err(req, EIO));
    }
    replyEntry(req, created);
}

void FuseMount::opUnlink(void *r, quint64 parent, const char *name, bool rmdir)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *dir = node(parent);
    Node *n = dir ? child(*dir, QString::fromUtf8(name)) : nullptr;
    if (!n)
        return void(fuse_reply_err(req, ENOENT));
    if (rmdir && !n->dir)
        return void(fuse_reply_err(req, ENOTDIR));
    if (!rmdir && n->dir)
        return void(fuse_reply_err(req, EISDIR));
    if (n->kind == localKind) {
        if (rmdir && !childrenOf(*n).isEmpty())
            return void(fuse_reply_err(req, ENOTEMPTY));
        if (!n->dir)
            QFile::remove(n->path);
        m_host->removeLocalEntry(m_domainId, n->key);
        removeNode(*n);
        return void(fuse_reply_err(req, 0));
    }
    if (n->kind == unsentKind) {
        if (rmdir && !childrenOf(*n).isEmpty())
            return void(fuse_reply_err(req, ENOTEMPTY));
        // Also while its bytes are being sent: what they make is deleted once answered. Bytes
        // not handed on are nobody else's, and go now (open writers keep them until they close).
        if (!m_host->discardPending(m_domainId, n->key) && !n->sentPath.isEmpty())
            QFile::remove(n->sentPath);
        if (!n->path.isEmpty() && n->path != n->sentPath)
            QFile::remove(n->path);
        removeNode(*n);
        return void(fuse_reply_err(req, 0));
    }
    const auto item = m_host->itemFor(m_domainId, n->id);
    if (item && !item->caps.testFlag(ItemCapability::allowsDeleting))
        return void(fuse_reply_err(req, EACCES));
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    auto remove = [guard, this, token, ino = n->ino, rmdir] {
        if (!guard)
            return;
        Node *n = node(ino);
        if (!n) {
            if (auto req = static_cast<fuse_req_t>(take(token)))
                fuse_reply_err(req, ENOENT);
            return;
        }
        // Emptiness is decided on a fresh listing: the server may hold what this folder never listed.
        if (rmdir && !childrenOf(*n).isEmpty()) {
            if (auto req = static_cast<fuse_req_t>(take(token)))
                fuse_reply_err(req, ENOTEMPTY);
            return;
        }
        m_host->deleteItem(m_domainId, n->id, [guard, this, token, ino](OptionalError error) {
            if (!guard)
                return;
            auto req = static_cast<fuse_req_t>(take(token));
            if (!req)
                return;
            if (error)
                return void(fuse_reply_err(req, errnoFor(*error)));
            // A refused deletion comes back through the change feed.
            if (Node *n = node(ino)) {
                // An edit under way goes with the file.
                if (!n->staged.isEmpty())
                    QFile::remove(std::exchange(n->staged, QString()));
                removeNode(*n);
            }
            fuse_reply_err(req, 0);
        });
    };
    if (rmdir)
        return withListing(*n, remove, false);
    remove();
}

void FuseMount::opRename(void *r, quint64 parent, const char *name, quint64 newParent, const char *newName, unsigned flags)
{
    auto req = static_cast<fuse_req_t>(r);
    if (flags & RENAME_EXCHANGE)
        return void(fuse_reply_err(req, EINVAL));
    Node *dir = node(parent);
    Node *target = node(newParent);
    Node *n = dir ? child(*dir, QString::fromUtf8(name)) : nullptr;
    const QString to = QString::fromUtf8(newName);
    if (!n || !target || !target->dir)
        return void(fuse_reply_err(req, ENOENT));
    if (const int bad = nameError(to))
        return void(fuse_reply_err(req, bad));
    // A folder never moves into itself.
    for (quint64 at = target->ino; at != FUSE_ROOT_ID; at = node(at) ? node(at)->parent : FUSE_ROOT_ID)
        if (at == n->ino)
            return void(fuse_reply_err(req, EINVAL));
    Node *existing = child(*target, to);
    if (existing == n)
        return void(fuse_reply_err(req, 0));
    if (existing && (flags & RENAME_NOREPLACE))
        return void(fuse_reply_err(req, EEXIST));
    if (existing && (existing->dir || n->dir))
        return void(fuse_reply_err(req, existing->dir ? EISDIR : ENOTDIR));
    if (n->parent != target->ino && !mayAddInside(*target))
        return void(fuse_reply_err(req, EACCES));
    // A program copies instead: across the line between local-only and synced, and for a
    // local-only folder moving into a folder the server does not have yet.
    if ((n->kind != localKind && target->kind == localKind) || (existing && existing->kind == localKind && n->kind != localKind)
        || (target->kind == unsentKind && n->kind == localKind && n->dir))
        return void(fuse_reply_err(req, EXDEV));
    if (existing && existing->kind != localKind && !n->dir) {
        // Saving by writing a new file and renaming it over the old one: the old file gets the
        // new bytes and keeps its identity; it is never deleted first.
        return replaceWith(req, *n, *existing, target->ino, to);
    }
    if (n->kind == localKind) {
        if (existing) {
            QFile::remove(existing->path);
            m_host->removeLocalEntry(m_domainId, existing->key);
            removeNode(*existing);
        }
        ++m_generation;
        n->parent = target->ino;
        n->name = to;
        if (target->kind != localKind && !n->dir) {
            // Whether a file stays here is decided by its current name: now it may be synced.
            const QString staged = m_host->newStagingPath(m_domainId);
            if (QFile::rename(n->path, staged)) {
                m_host->removeLocalEntry(m_domainId, n->key);
                n->kind = unsentKind;
                n->path = staged;
                n->sentPath.clear();
                if (n->writers)
                    n->dirty = true;
                else
                    commit(*n);
                return void(fuse_reply_err(req, 0));
            }
        }
        // So is a folder's, with everything inside it (they show as unsent from here on).
        if (target->kind != localKind && n->dir && m_host->syncLocalFolder(m_domainId, n->key, parentIdOf(*target), to))
            return void(fuse_reply_err(req, 0));
        m_host->putLocalEntry(m_domainId, LocalEntry{n->key, target->kind == serverKind ? target->id.rawValue() : target->key, to, n->dir, n->path});
        return void(fuse_reply_err(req, 0));
    }
    if (n->kind == unsentKind) {
        // Also while its bytes are sent: the answer is followed by the rename.
        m_host->updatePending(m_domainId, n->key, parentIdOf(*target), to);
        ++m_generation;
        n->parent = target->ino;
        n->name = to;
        return void(fuse_reply_err(req, 0));
    }
    const auto item = m_host->itemFor(m_domainId, n->id);
    if (!item)
        return void(fuse_reply_err(req, ENOENT));
    if ((n->parent != target->ino && !item->caps.testFlag(ItemCapability::allowsReparenting))
        || (n->name != to && !item->caps.testFlag(ItemCapability::allowsRenaming)))
        return void(fuse_reply_err(req, EACCES));
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    // A folder the server does not have yet is known to the host by its key.
    const ItemIdentifier targetId = parentIdOf(*target);
    const QString oldName = n->name;
    const quint64 oldParent = n->parent;
    const quint64 ino = n->ino;
    const QString targetKey = target->kind == serverKind ? target->id.rawValue() : target->key;
    m_host->renameMove(m_domainId, n->id, targetId, to, [guard, this, token, to, targetId, oldName, oldParent, newParent, ino, targetKey](std::optional<PlainItem> item, OptionalError error) {
        if (!guard)
            return;
        auto req = static_cast<fuse_req_t>(take(token));
        if (!req)
            return;
        if (error && error->is(ErrorCode::excludedFromSync))
            return keepUnderIgnoredName(req, ino, newParent, targetKey, to);
        if (error || !item)
            return void(fuse_reply_err(req, error ? errnoFor(*error) : EIO));
        if (Node *n = serverNode(item->identifier)) {
            ++m_generation;
            n->name = item->name;
            if (const quint64 at = knownParentInode(item->parent))
                n->parent = at;
        }
        if (item->name != to || !(item->parent == targetId)) {
            // Refused: the item is back where the server keeps it.
            notifyEntry(newParent, to);
            notifyEntry(oldParent, oldName);
            return void(fuse_reply_err(req, EACCES));
        }
        fuse_reply_err(req, 0);
    });
}

void FuseMount::keepUnderIgnoredName(void *r, quint64 ino, quint64 newParent, const QString &parentKey, const QString &to)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *n = node(ino);
    if (!n || n->kind != serverKind)
        return void(fuse_reply_err(req, ENOENT));
    if (n->dir) {
        const quint64 token = track(req);
        QPointer<FuseMount> guard(this);
        const ItemIdentifier id = n->id;
        return m_host->keepFolderHere(m_domainId, id, parentKey, to, [guard, this, token, ino, id, newParent, to](QString key, OptionalError error) {
            if (!guard)
                return;
            auto req = static_cast<fuse_req_t>(take(token));
            if (!req)
                return;
            if (error)
                return void(fuse_reply_err(req, error->domain() == QLatin1String("NSPOSIXErrorDomain") ? error->code() : errnoFor(*error)));
            Node *n = node(ino);
            if (!n)
                return void(fuse_reply_err(req, ENOENT));
            const quint64 oldParent = n->parent;
            const QString oldName = n->name;
            ++m_generation;
            if (m_byId.value(id) == n->ino)
                m_byId.remove(id);
            n->kind = localKind;
            n->id = ItemIdentifier();
            setKey(*n, key);
            n->parent = newParent;
            n->name = to;
            // What it holds shows as the local entries made for it, folders before their files.
            QHash<QString, quint64> byKey{{key, n->ino}};
            const auto entries = m_host->localEntries(m_domainId);
            for (bool added = true; added;) {
                added = false;
                for (const auto &entry : entries) {
                    if (byKey.contains(entry.key) || !byKey.contains(entry.parentKey))
                        continue;
                    Node &c = insertNode(byKey.value(entry.parentKey), entry.name, localKind);
                    setKey(c, entry.key);
                    c.dir = entry.isFolder;
                    c.path = entry.path;
                    byKey.insert(entry.key, c.ino);
                    added = true;
                }
            }
            notifyEntry(oldParent, oldName);
            notifyInode(ino);
            fuse_reply_err(req, 0);
        });
    }
    // Bytes still being written have nowhere to go once the file changes hands.
    if (n->writers)
        return void(fuse_reply_err(req, EBUSY));
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    const ItemIdentifier id = n->id;
    auto fail = [guard, this, token](int error) {
        if (!guard)
            return;
        if (auto req = static_cast<fuse_req_t>(take(token)))
            fuse_reply_err(req, error);
    };
    // Its bytes are copied here before anything goes: the server's copy is removed only after.
    auto keep = [guard, this, token, ino, id, newParent, parentKey, to, fail](QString source, int error) {
        if (!guard)
            return;
        if (error)
            return fail(error);
        const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString kept = m_host->localDirectory(m_domainId) + QLatin1Char('/') + key;
        copyOffLoop(source, kept, [guard, this, token, ino, id, newParent, parentKey, to, key, kept, fail](bool ok) {
            if (!guard)
                return void(QFile::remove(kept));
            Node *n = node(ino);
            if (!ok || !n || n->kind != serverKind || !(n->id == id) || n->writers) {
                // Changed or gone meanwhile: nothing happened, the program may try again.
                QFile::remove(kept);
                return fail(!ok ? EIO : EAGAIN);
            }
            if (!m_host->putLocalEntry(m_domainId, LocalEntry{key, parentKey, to, false, kept})) {
                QFile::remove(kept);
                return fail(EIO);
            }
            auto req = static_cast<fuse_req_t>(take(token));
            const quint64 oldParent = n->parent;
            const QString oldName = n->name;
            ++m_generation;
            if (!n->staged.isEmpty())
                QFile::remove(std::exchange(n->staged, QString()));
            if (m_byId.value(id) == n->ino)
                m_byId.remove(id);
            n->kind = localKind;
            n->id = ItemIdentifier();
            setKey(*n, key);
            n->path = kept;
            n->sentPath.clear();
            n->parent = newParent;
            n->name = to;
            m_host->removeItemLater(m_domainId, id);
            notifyEntry(oldParent, oldName);
            notifyInode(n->ino);
            if (req)
                fuse_reply_err(req, 0);
        });
    };
    if (const QString readable = readablePath(*n); !readable.isEmpty())
        return keep(readable, 0);
    m_host->fetchContents(m_domainId, id, [guard, keep](QString path, OptionalError error) {
        if (guard)
            keep(path, error ? errnoFor(*error) : 0);
    });
}

void FuseMount::replaceWith(void *r, Node &from, Node &replaced, quint64 newParent, const QString &to)
{
    auto req = static_cast<fuse_req_t>(r);
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    const quint64 ino = from.ino, replacedIno = replaced.ino;
    const quint64 commits = from.commits;
    auto fail = [guard, this, token](int error) {
        if (!guard)
            return;
        if (auto req = static_cast<fuse_req_t>(take(token)))
            fuse_reply_err(req, error);
    };
    // The renamed file's bytes, copied so that nothing else can change or remove them.
    auto withBytes = [guard, this, ino](std::function<void(QString path, int error)> then) {
        Node *n = node(ino);
        const QString readable = n ? readablePath(*n) : QString();
        if (!n)
            return then(QString(), ENOENT);
        if (!readable.isEmpty() || n->kind != serverKind)
            return then(readable, 0);
        m_host->fetchContents(m_domainId, n->id, [guard, then](QString path, OptionalError error) {
            if (guard)
                then(path, error ? errnoFor(*error) : 0);
        });
    };
    withBytes([guard, this, token, ino, replacedIno, commits, newParent, to, fail](QString source, int error) {
        if (!guard)
            return;
        if (error)
            return fail(error);
        const QString copy = m_host->newStagingPath(m_domainId);
        auto place = [guard, this, token, ino, replacedIno, commits, newParent, to, copy, fail](bool ok) {
            if (!guard)
                return void(QFile::remove(copy));
            Node *n = node(ino);
            Node *b = node(replacedIno);
            if (!ok || !n || !b || n->commits != commits) {
                // Changed or gone while copying: the program may try again.
                QFile::remove(copy);
                return fail(!ok ? EIO : EAGAIN);
            }
            auto req = static_cast<fuse_req_t>(take(token));
            if (!req)
                return void(QFile::remove(copy));
            // A time a program set on the renamed file's bytes stays with them.
            const std::optional<qint64> keptTime = keptTimeOf(*n);
            const quint64 oldParent = n->parent;
            const QString oldName = n->name;
            const int oldKind = n->kind;
            const ItemIdentifier oldId = n->id;
            const QString oldKey = n->key, oldPath = n->path;
            if (!n->staged.isEmpty() && n->staged != copy)
                QFile::remove(n->staged);
            // It takes over the replaced file's identity, with the new bytes as its contents.
            const int kind = b->kind;
            const ItemIdentifier id = b->id;
            const QString key = b->key;
            const QString sentPath = b->sentPath;
            const QString replacedStaged = b->staged;
            removeNode(*b);
            if (!replacedStaged.isEmpty())
                QFile::remove(replacedStaged);
            ++m_generation;
            n->parent = newParent;
            n->name = to;
            n->kind = kind;
            n->id = kind == serverKind ? id : ItemIdentifier();
            setKey(*n, kind == serverKind ? QString() : key);
            n->staged.clear();
            n->path.clear();
            n->sentPath.clear();
            if (kind == serverKind) {
                m_byId.insert(id, n->ino);
                n->staged = copy;
                const auto unsent = m_host->unsentContents(m_domainId, id);
                n->base = unsent ? unsent->baseVersion : m_host->itemFor(m_domainId, id).value_or(PlainItem()).version;
            } else {
                n->path = copy;
                n->sentPath = sentPath;
            }
            n->dirty = true;
            if (keptTime)
                keepTime(*n, {*keptTime / 1000000000, *keptTime % 1000000000});
            // What the renamed file was goes (an unsent save, a server item, a local file), now
            // that it is the replaced file: listeners that run meanwhile see it as that one.
            if (oldKind == unsentKind) {
                if (!m_host->discardPending(m_domainId, oldKey) && !oldPath.isEmpty())
                    QFile::remove(oldPath);
            } else if (oldKind == serverKind) {
                if (m_byId.value(oldId) == n->ino)
                    m_byId.remove(oldId);
                m_host->removeItemLater(m_domainId, oldId);
            } else {
                QFile::remove(oldPath);
                m_host->removeLocalEntry(m_domainId, oldKey);
            }
            if (!n->writers)
                commit(*n);
            notifyEntry(oldParent, oldName);
            notifyInode(n->ino);
            fuse_reply_err(req, 0);
        };
        if (source.isEmpty()) {
            if (!QFile(copy).open(QIODevice::WriteOnly))
                return fail(EIO);
            return place(true);
        }
        copyOffLoop(source, copy, place);
    });
}

void FuseMount::opStatfs(void *r, quint64)
{
    struct statvfs st {};
    const QString base = m_host ? m_host->localDirectory(m_domainId) : QDir::tempPath();
    if (::statvfs(QFile::encodeName(base).constData(), &st) != 0)
        st = {};
    st.f_namemax = 255;
    fuse_reply_statfs(static_cast<fuse_req_t>(r), &st);
}

void FuseMount::forget(quint64 ino, quint64 nlookup)
{
    auto it = m_nodes.find(ino);
    if (it == m_nodes.end())
        return;
    Node &n = **it;
    n.lookups -= std::min(n.lookups, nlookup);
    if (n.lookups || n.ino == FUSE_ROOT_ID || n.opens || n.writers)
        return;
    if (!n.gone) {
        // Only what the replica can give back is dropped: a later lookup rebuilds it. Local
        // and unsent entries, and anything with bytes not yet sent, live only here.
        if (n.kind != serverKind || n.dirty || !n.staged.isEmpty() || (m_host && m_host->unsentContents(m_domainId, n.id)))
            return;
        if (n.dir && !keyedChildren(ino).isEmpty())
            return;
    }
    if (!n.key.isEmpty() && m_byKey.value(n.key) == ino)
        m_byKey.remove(n.key);
    if (n.kind == serverKind && m_byId.value(n.id) == ino)
        m_byId.remove(n.id);
    m_names.remove(ino);
    // Its folder's names keep the number: a name they lack counts as absent, but a forgotten
    // item is still there, and its number leads the next look to rebuild it.
    m_nodes.erase(it);
}

// ---- changes -------------------------------------------------------------------------------

void FuseMount::onItemsChanged(const QString &domainId, const QList<ItemIdentifier> &updated, const QList<ItemIdentifier> &deleted)
{
    if (domainId != m_domainId || !m_host)
        return;
    ++m_generation;
    for (const auto &id : updated) {
        const auto item = m_host->itemFor(m_domainId, id);
        if (!item)
            continue;
        const quint64 newParent = knownParentInode(item->parent);
        if (auto ino = m_byId.value(id); Node *n = ino ? node(ino) : nullptr) {
            // Only a name that changed is dropped from the kernel's cache: a folder in use (a
            // shell's working folder) must keep its entry.
            if (n->name != item->name || (newParent && n->parent != newParent)) {
                notifyEntry(n->parent, n->name);
                n->name = item->name;
                if (newParent)
                    n->parent = newParent;
            }
            notifyInode(ino);
            if (newParent)
                notifyInode(newParent);
            continue;
        }
        // A name that appeared, or came back: the folder's listing changed. No entry is dropped:
        // missing names are never cached, and dropping one in use (a shell's working folder)
        // would lose it.
        if (newParent)
            notifyInode(newParent);
    }
    for (const auto &id : deleted) {
        const quint64 ino = m_byId.value(id);
        Node *n = ino ? node(ino) : nullptr;
        if (!n)
            continue;
        const auto unsent = n->dir ? std::nullopt : m_host->unsentContents(m_domainId, id);
        if (!n->dir && (n->writers || !n->staged.isEmpty() || unsent)) {
            // Deleted elsewhere while changed here: the file stays with its bytes and is made again.
            m_byId.remove(id);
            n->kind = unsentKind;
            setKey(*n, Host::itemKey(id));
            n->path = !n->staged.isEmpty() ? n->staged : unsent->path;
            n->sentPath = n->staged.isEmpty() ? unsent->path : QString();
            n->staged.clear();
            n->id = {};
            notifyInode(n->ino);
            continue;
        }
        notifyEntry(n->parent, n->name);
        notifyInode(n->parent);
        if (!n->writers)
            removeNode(*n);
    }
}

void FuseMount::notifyEntry(quint64 parent, const QString &name)
{
    if (!m_session || !parent)
        return;
    auto notice = std::make_shared<Notice>();
    notice->parent = parent;
    notice->name = name.toUtf8();
    {
        std::lock_guard lock(m_noticeMutex);
        m_notices.push_back(notice);
    }
    m_noticeCv.notify_one();
}

void FuseMount::notifyInode(quint64 ino)
{
    if (!m_session || !ino)
        return;
    auto notice = std::make_shared<Notice>();
    notice->ino = ino;
    {
        std::lock_guard lock(m_noticeMutex);
        m_notices.push_back(notice);
    }
    m_noticeCv.notify_one();
}

void FuseMount::notifier()
{
    // The kernel may wait on a request this thread's loop must answer, so invalidations are
    // sent from here and never from the loop.
    for (;;) {
        std::shared_ptr<Notice> notice;
        {
            std::unique_lock lock(m_noticeMutex);
            m_noticeCv.wait(lock, [this] { return m_noticeStop || !m_notices.empty(); });
            if (m_noticeStop)
                return;
            notice = m_notices.front();
            m_notices.pop_front();
        }
        if (notice->ino)
            fuse_lowlevel_notify_inval_inode(m_session, notice->ino, 0, 0);
        else
            fuse_lowlevel_notify_inval_entry(m_session, notice->parent, notice->name.constData(), size_t(notice->name.size()));
    }
}

std::optional<ItemIdentifier> FuseMount::serverIdAt(quint64 ino) const
{
    const Node *n = node(ino);
    if (!n || n->kind != serverKind)
        return std::nullopt;
    return n->id;
}

QString FuseMount::stateOf(const Node &n) const
{
    if (n.kind == localKind)
        return QStringLiteral("local");
    if (!m_host)
        return {};
    std::optional<PendingChange> change;
    if (n.kind == unsentKind)
        change = m_host->pending(m_domainId, n.key);
    else if (n.ino != FUSE_ROOT_ID)
        change = m_host->pending(m_domainId, Host::itemKey(n.id));
    if (!change && n.kind == serverKind && n.ino != FUSE_ROOT_ID) {
        for (const auto &other : m_host->pendingChanges(m_domainId))
            if (other.item == n.id && (other.kind == PendingChange::move || other.kind == PendingChange::remove))
                change = other;
    }
    if (!change)
        return n.kind == unsentKind || n.dirty || !n.staged.isEmpty() ? QStringLiteral("pending") : QStringLiteral("synced");
    if (change->refused)
        return QStringLiteral("refused: ") + change->lastError;
    if (!change->lastError.isEmpty())
        return QStringLiteral("pending: ") + change->lastError;
    return QStringLiteral("pending");
}

void FuseMount::addStateXattrs(quint64 ino, QList<std::pair<QByteArray, QByteArray>> &out) const
{
    // Whether the file's local change is on its way, waits, or was refused and why.
    if (const Node *n = node(ino))
        out.append({QByteArray("user.vantrel.state"), stateOf(*n).toUtf8()});
}

QJsonObject FuseMount::describe(const QString &relativePath) const
{
    auto *self = const_cast<FuseMount *>(this);
    Node *at = self->node(FUSE_ROOT_ID);
    for (const auto &part : relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at = at && at->dir ? self->child(*at, part) : nullptr;
        if (!at)
            return {};
    }
    QJsonObject o{{QStringLiteral("ino"), qint64(at->ino)}, {QStringLiteral("domain"), m_domainId},
                  {QStringLiteral("name"), at->name},
                  {QStringLiteral("kind"), at->kind == serverKind ? QStringLiteral("item")
                                          : at->kind == unsentKind ? QStringLiteral("unsent") : QStringLiteral("localOnly")},
                  {QStringLiteral("folder"), at->dir},
                  {QStringLiteral("reads"), qint64(at->reads)},
                  {QStringLiteral("state"), stateOf(*at)}};
    if (at->kind == serverKind && m_host) {
        if (auto item = m_host->itemFor(m_domainId, at->id))
            o[QStringLiteral("item")] = item->toJson();
        else if (at->ino == FUSE_ROOT_ID)
            o[QStringLiteral("item")] = QJsonObject{{QStringLiteral("id"), at->id.rawValue()}};
        if (auto path = m_host->materialisedPath(m_domainId, at->id))
            o[QStringLiteral("materialised")] = *path;
        QJsonArray pending;
        for (const auto &change : m_host->pendingChanges(m_domainId))
            if (change.item == at->id)
                pending.append(change.toJson());
        if (!pending.isEmpty())
            o[QStringLiteral("pending")] = pending;
    } else if (m_host) {
        for (const auto &change : m_host->pendingChanges(m_domainId))
            if (change.key == at->key)
                o[QStringLiteral("pending")] = change.toJson();
    }
    return o;
}

} // namespace vt::fpd
