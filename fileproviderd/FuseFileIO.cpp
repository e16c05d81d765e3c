// The read/write path: opening, creating, reading and writing files, staging their bytes and
// handing new bytes to the host when the last writer closes.
#define FUSE_USE_VERSION 35
#include "fileproviderd/FuseMountPrivate.h"

namespace vt::fpd {

using namespace vt::fp;

namespace {

// What tells one file's bytes from another's: device, inode, size and change time; all zero
// when the file cannot be read.
std::array<qint64, 5> fileStamp(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    return {qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_size), qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)};
}

} // namespace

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
    stage(*n, size > 0, answerLaterOn(req, ino, [this, size, mtime](fuse_req_t req, Node *n, int error) {
        if (error)
            return void(fuse_reply_err(req, error));
        const QString path = n->kind == serverKind ? n->writes().staged : n->path;
        if (::truncate(QFile::encodeName(path).constData(), size) != 0)
            return void(fuse_reply_err(req, errno));
        n->dirty = true;
        if (mtime)
            if (const int error = keepTime(*n, *mtime))
                return void(fuse_reply_err(req, error));
        if (!n->writes().writers)
            commit(*n);
        struct stat st {};
        fillAttr(*n, &st);
        fuse_reply_attr(req, &st, attrTimeout);
    }));
}

QString FuseMount::bytesHeldHere(const Node &n) const
{
    if (n.dir)
        return {};
    if (n.kind != serverKind)
        return n.path;
    if (!n.writes().staged.isEmpty() && n.dirty)
        return n.writes().staged;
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
        struct stat st {};
        if (const int fd = openOn(n, local); fd >= 0) {
            if (::futimens(fd, times) != 0 || ::fstat(fd, &st) != 0)
                return errno;
        } else {
            const QByteArray path = QFile::encodeName(local);
            if (::utimensat(AT_FDCWD, path.constData(), times, 0) != 0 || ::stat(path.constData(), &st) != 0)
                return errno;
        }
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

void FuseMount::stage(Node &n, bool keepContents, std::function<void(int)> then)
{
    if (n.kind == localKind)
        return then(0);
    if (n.kind == unsentKind) {
        // Bytes not handed on are written in place, by every writer at once.
        if (!n.path.isEmpty() && m_host && (n.path != n.writes().sentPath || !m_host->pending(m_domainId, n.key)))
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
    if (!n.writes().staged.isEmpty())
        return then(0);
    const auto item = m_host ? m_host->itemFor(m_domainId, n.id) : std::nullopt;
    const auto unsent = m_host ? m_host->unsentContents(m_domainId, n.id) : std::nullopt;
    if (!item && !unsent)
        return then(ENOENT);
    if (item && !item->caps.testFlag(ItemCapability::allowsWriting))
        return then(EACCES);
    // The version this edit starts from: a change elsewhere meanwhile is then a conflict.
    n.mutableWrites().base = unsent ? unsent->baseVersion : item->version;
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
    if (!n->writes().staged.isEmpty())
        return then(0);
    const QString path = m_host->newStagingPath(m_domainId);
    if (from.isEmpty()) {
        if (!QFile(path).open(QIODevice::WriteOnly))
            return then(EIO);
        n->mutableWrites().staged = path;
        return then(0);
    }
    copyOffLoop(from, path, [this, ino, from, path, commits = n->writes().commits, then](bool ok) {
        Node *n = node(ino);
        if (!ok && n && n->writes().staged.isEmpty() && !readablePath(*n).isEmpty() && readablePath(*n) != from) {
            // The bytes moved on while copying (an answer took them in): copy them from there.
            QFile::remove(path);
            return stageFrom(ino, readablePath(*n), then);
        }
        if (!ok || !n || !n->writes().staged.isEmpty()) {
            // Another request staged first: everyone writes to that one.
            QFile::remove(path);
            return then(!ok ? EIO : n ? 0 : ENOENT);
        }
        if (n->writes().commits != commits) {
            // Newer bytes were handed on while copying: start from those.
            QFile::remove(path);
            return stageFrom(ino, readablePath(*n), then);
        }
        n->mutableWrites().staged = path;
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
    auto finish = answerLaterOn(req, ino, [this, ino, copy, write](fuse_req_t req, Node *n, int error,
                                                                  GrowingContentsPtr growing = nullptr) mutable {
        if (error)
            return void(fuse_reply_err(req, error));
        // Contents still arriving are read from the file being written: its move into the
        // domain's contents keeps the inode, so the descriptor stays the contents'.
        const QString path = growing ? growing->path() : readablePath(*n);
        const int fd = path.isEmpty() ? -1 : ::open(QFile::encodeName(path).constData(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0)
            return void(fuse_reply_err(req, path.isEmpty() ? EIO : errno));
        if (write && (copy.flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return void(fuse_reply_err(req, EIO));
        }
        auto *h = new Handle{fd, ino, write, path, {}, {}, {}};
        if (growing) {
            h->growing = growing;
            h->growingLink = connect(growing.get(), &GrowingContents::changed, this, [this, h] { serveHeldReads(*h); });
        }
        ++n->mutableWrites().opens;
        n->mutableWrites().handles.push_back(h);
        if (write) {
            ++n->mutableWrites().writers;
            if (copy.flags & O_TRUNC)
                n->dirty = true;
        }
        copy.fh = reinterpret_cast<uint64_t>(h);
        // The kernel keeps what it read while the file it came from is the same, unchanged:
        // a change drops its copy here even if the invalidation sent for it has not arrived.
        const std::array<qint64, 5> stamp = fileStamp(fd);
        copy.keep_cache = !write && !growing && stamp[1] && stamp == n->writes().cached;
        // A writer changes the bytes: whatever the kernel holds after it is read again. Bytes
        // still arriving are known once they are all there (serveHeldReads).
        n->mutableWrites().cached = write || growing ? std::array<qint64, 5>{} : stamp;
        if (fuse_reply_open(req, &copy) != 0) {
            ::close(fd);
            std::erase(n->mutableWrites().handles, h);
            QObject::disconnect(h->growingLink);
            delete h;
            --n->mutableWrites().opens;
            if (write)
                --n->mutableWrites().writers;
        }
    });
    if (write)
        return stage(*n, !trunc, finish);
    if (!readablePath(*n).isEmpty() || n->kind != serverKind)
        return finish(0);
    // Not materialised: the open waits for the contents, or for the file they are being
    // written to, whichever comes first (the other call then does nothing).
    // `finish` does nothing once the mount is gone.
    m_host->fetchContents(
        m_domainId, n->id, [finish](QString, OptionalError error) mutable { finish(error ? errnoFor(*error) : 0); },
        [finish](GrowingContentsPtr growing) mutable { finish(0, std::move(growing)); });
}

namespace {

void replyFromFile(fuse_req_t req, int fd, off_t off, size_t size)
{
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

// The end of what a read asks for within contents of `size` bytes.
qint64 readEnd(off_t off, size_t size, qint64 total) { return std::min<qint64>(qint64(off) + qint64(size), total); }

} // namespace

void FuseMount::serveHeldReads(Handle &h)
{
    const GrowingContents &g = *h.growing;
    if (g.state() == GrowingContents::State::complete) {
        h.path = g.path();
        // What the kernel read meanwhile is these bytes: a later open of them may keep it.
        if (Node *n = node(h.ino); n && n->writes().cached == std::array<qint64, 5>{})
            n->mutableWrites().cached = fileStamp(h.fd);
    }
    const bool failed = g.state() == GrowingContents::State::failed;
    std::vector<Handle::HeldRead> waiting;
    for (const Handle::HeldRead &r : std::exchange(h.held, {})) {
        const bool there = g.available() >= readEnd(r.off, r.size, g.size());
        if (!there && !failed) {
            waiting.push_back(r);
            continue;
        }
        auto req = static_cast<fuse_req_t>(take(r.token));
        if (!req)
            continue; // interrupted meanwhile
        if (!there)
            fuse_reply_err(req, EIO);
        else
            replyFromFile(req, h.fd, r.off, r.size);
    }
    h.held = std::move(waiting);
}

void FuseMount::opCreate(void *r, quint64 parent, const char *name, unsigned, void *f)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *dir = node(parent);
    const QString n = QString::fromUtf8(name);
    if (const int error = creationError(dir, n))
        return void(fuse_reply_err(req, error));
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
    ++created.mutableWrites().writers;
    auto *fi = static_cast<fuse_file_info *>(f);
    fi->fh = reinterpret_cast<uint64_t>(new Handle{fd, created.ino, true, created.path, {}, {}, {}});
    fuse_entry_param e{};
    fillAttr(created, &e.attr);
    e.ino = created.ino;
    e.attr_timeout = e.entry_timeout = attrTimeout;
    if (fuse_reply_create(req, &e, fi) != 0) {
        ::close(fd);
        delete reinterpret_cast<Handle *>(fi->fh);
        --created.mutableWrites().writers;
    } else {
        ++created.lookups;
        ++created.mutableWrites().opens;
        created.mutableWrites().handles.push_back(reinterpret_cast<Handle *>(fi->fh));
    }
}

void FuseMount::opRead(void *r, quint64 ino, size_t size, off_t off, void *f)
{
    auto *h = reinterpret_cast<Handle *>(static_cast<fuse_file_info *>(f)->fh);
    ++m_readRequests;
    if (auto it = m_nodes.find(ino); it != m_nodes.end())
        ++(*it)->reads;
    // Never bytes that are not there yet: such a read waits for them, or fails with the fetch.
    // At or past the end it is answered as any other.
    if (h->growing && qint64(off) < h->growing->size()
        && h->growing->available() < readEnd(off, size, h->growing->size())) {
        if (h->growing->state() == GrowingContents::State::failed)
            return void(fuse_reply_err(static_cast<fuse_req_t>(r), EIO));
        h->held.push_back({track(r), off, size});
        return;
    }
    replyFromFile(static_cast<fuse_req_t>(r), h->fd, off, size);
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
    return n.writes().staged.isEmpty() || m_host->keepFile(m_domainId, Host::itemKey(n.id), parentId, n.name, n.id, n.writes().staged, n.writes().base);
}

void FuseMount::opRelease(void *r, quint64 ino, void *f)
{
    auto *h = reinterpret_cast<Handle *>(static_cast<fuse_file_info *>(f)->fh);
    if (h->growing) {
        QObject::disconnect(h->growingLink);
        for (const Handle::HeldRead &held : h->held)
            if (auto req = static_cast<fuse_req_t>(take(held.token)))
                fuse_reply_err(req, EIO);
    }
    ::close(h->fd);
    const bool write = h->write;
    fuse_reply_err(static_cast<fuse_req_t>(r), 0);
    if (auto it = m_nodes.find(ino); it != m_nodes.end()) {
        std::erase((*it)->mutableWrites().handles, h);
        if ((*it)->writes().opens > 0)
            --(*it)->mutableWrites().opens;
    }
    delete h;
    Node *n = node(ino);
    if (!n || !write)
        return;
    if (--n->mutableWrites().writers == 0) {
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
    if (n.kind == serverKind && !n.writes().staged.isEmpty()) {
        QFile::remove(std::exchange(n.mutableWrites().staged, QString()));
        n.mutableWrites().base.reset();
    } else if (n.kind == unsentKind && !n.writes().sentPath.isEmpty() && n.path != n.writes().sentPath && QFileInfo::exists(n.writes().sentPath)) {
        QFile::remove(std::exchange(n.path, n.writes().sentPath));
    }
}

void FuseMount::commit(Node &n)
{
    n.dirty = false;
    ++n.mutableWrites().commits;
    if (n.kind == localKind || !m_host)
        return; // stays here, never uploaded
    Node *parent = node(n.parent);
    const ItemIdentifier parentId = parent ? parentIdOf(*parent) : ItemIdentifier();
    if (parentId.isEmpty())
        return;
    QPointer<FuseMount> guard(this);
    const quint64 ino = n.ino;
    if (n.kind == unsentKind) {
        n.mutableWrites().sentPath = n.path;
        m_host->commitFile(m_domainId, n.key, parentId, n.name, std::nullopt, n.path,
                           [guard, this, ino, key = n.key, path = n.path](std::optional<PlainItem>, OptionalError error) {
                               if (!guard)
                                   return;
                               Node *n = node(ino);
                               // Only while it is still that file: a rename over another gives it a new identity.
                               if (n && n->kind == unsentKind && n->key == key && n->path == path && error
                                   && error->is(ErrorCode::excludedFromSync) && !n->writes().writers) {
                                   n->kind = localKind;
                                   n->path = m_host->localDirectory(m_domainId) + QLatin1Char('/') + n->key;
                               }
                           });
        return;
    }
    const QString staged = n.writes().staged;
    const auto base = n.writes().base;
    n.mutableWrites().staged.clear();
    n.mutableWrites().base.reset();
    m_host->commitFile(m_domainId, Host::itemKey(n.id), parentId, n.name, n.id, staged,
                       [guard, this, ino](std::optional<PlainItem>, OptionalError) {
                           if (guard)
                               notifyInode(ino);
                       }, base);
}

} // namespace vt::fpd
