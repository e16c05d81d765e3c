// The kernel session of one mounted domain: mounting, reading requests from the kernel on the
// loop, the table of operations, and the requests answered later.
#define FUSE_USE_VERSION 35
#include "fileproviderd/FuseMountPrivate.h"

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
    m_heldWrites.reset();
    m_heldTurns = 0;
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
    // What the requests write to the replica is stored together once the folder is quiet, or
    // after a few turns: a transaction costs as much as many rows. Reads, fsync and the host's
    // own stores do not wait for it.
    if (!m_heldWrites && m_host)
        m_heldWrites = m_host->batchWrites(m_domainId);
    auto storeHeld = [this] {
        m_heldWrites.reset();
        m_heldTurns = 0;
    };
    applyPendingChanges();
    // A bounded batch per turn keeps the loop fair to the host's answers.
    for (int i = 0; i < batchRequests && m_session;) {
        const int res = fuse_session_receive_buf(m_session, buf);
        if (res == -EINTR)
            continue;
        if (res == -EAGAIN) {
            if (sinceLast.nsecsElapsed() < busyPollNs)
                continue;
            return storeHeld();
        }
        if (res <= 0 || fuse_session_exited(m_session)) {
            // Unmounted from outside.
            m_notifier->setEnabled(false);
            return storeHeld();
        }
        if (!(buf->flags & FUSE_BUF_IS_FD) && buf->size >= sizeof(fuse_in_header))
            if (const quint32 opcode = static_cast<const fuse_in_header *>(buf->mem)->opcode; opcode < m_requests.size())
                ++m_requests[opcode];
        fuse_session_process_buf(m_session, buf);
        // Every request sees what the queue changes before it made.
        applyPendingChanges();
        ++i;
        sinceLast.restart();
    }
    if (!m_session || ++m_heldTurns >= heldTurns)
        storeHeld();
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

void FuseMount::forget(quint64 ino, quint64 nlookup)
{
    auto it = m_nodes.find(ino);
    if (it == m_nodes.end())
        return;
    Node &n = **it;
    n.lookups -= std::min(n.lookups, nlookup);
    if (n.lookups || n.ino == FUSE_ROOT_ID || n.writes().opens || n.writes().writers)
        return;
    if (!n.gone) {
        // Only what the replica can give back is dropped: a later lookup rebuilds it. Local
        // and unsent entries, and anything with bytes not yet sent, live only here.
        if (n.kind != serverKind || n.dirty || !n.writes().staged.isEmpty() || (m_host && m_host->unsentContents(m_domainId, n.id)))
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

} // namespace vt::fpd
