#pragma once

#include "fileprovider/Host.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

struct fuse_session;

namespace vt::fpd {

// Maps what the extension answers to an errno a program understands.
int errnoFor(const fp::Error &error);

// One domain shown as a folder: a FUSE low-level session driven from the Qt event loop of the
// host's thread. Requests that wait (listing, fetch, writes) are answered when the host answers;
// nothing blocks the loop on the network. The kernel's caches are invalidated when the replica
// changes.
class FuseMount : public QObject {
    Q_OBJECT
public:
    FuseMount(fp::Host *host, QString domainId, QString mountPoint, QObject *parent = nullptr);
    ~FuseMount() override;

    bool mount(QString *error = nullptr);
    void unmount();
    bool isMounted() const { return m_session != nullptr; }
    const QString &mountPoint() const { return m_mountPoint; }
    const QString &domainId() const { return m_domainId; }

    // What the replica holds for `relativePath` (names below the mount point), for tools.
    QJsonObject describe(const QString &relativePath) const;
    // Read requests the kernel sent for file contents; a cached read sends none.
    quint64 readRequests() const { return m_readRequests; }
    // Requests the kernel sent, by opcode (<linux/fuse.h>), for tests and benchmarks.
    quint64 requests(quint32 opcode) const { return opcode < m_requests.size() ? m_requests[opcode] : 0; }

    // Attribute and entry lifetime in the kernel, in seconds. Long, since every change the
    // replica or this mount sees invalidates what the kernel keeps (notifyEntry, notifyInode).
    static constexpr double attrTimeout = 300.0;
    // How long a folder listed before waits for a fresh listing before the replica answers.
    static constexpr int staleListingGraceMs = 500;
    // How long the mount polls for a next request before it returns to the loop, in ns.
    static constexpr qint64 busyPollNs = 100'000;
    // Requests answered in one turn of the loop: a few milliseconds' work, so the host's answers
    // still come soon. An unpacked archive fills the batch.
    static constexpr int batchRequests = 256;
    // Full turns whose writes to the replica are stored together, at most: writes wait a few
    // tens of milliseconds for it.
    static constexpr int heldTurns = 4;

    struct Node;
    struct Handle;
    struct SpareFiles;
    struct DirHandle;
    struct Notice;

    // The low-level operations (called by libfuse on this thread).
    void opLookup(void *req, quint64 parent, const char *name);
    void opGetattr(void *req, quint64 ino);
    void opSetattr(void *req, quint64 ino, const void *attr, int toSet, void *fi);
    void opOpendir(void *req, quint64 ino, void *fi);
    void opReaddir(void *req, quint64 ino, size_t size, off_t off, void *fi);
    // Names with their attributes, so that a long listing needs no lookup per entry.
    void opReaddirplus(void *req, quint64 ino, size_t size, off_t off, void *fi);
    void opReleasedir(void *req, quint64 ino, void *fi);
    void opOpen(void *req, quint64 ino, void *fi);
    void opCreate(void *req, quint64 parent, const char *name, unsigned mode, void *fi);
    void opRead(void *req, quint64 ino, size_t size, off_t off, void *fi);
    void opWrite(void *req, quint64 ino, const char *buf, size_t size, off_t off, void *fi);
    void opFsync(void *req, quint64 ino, int datasync, void *fi);
    void opRelease(void *req, quint64 ino, void *fi);
    void opMkdir(void *req, quint64 parent, const char *name, unsigned mode);
    void opUnlink(void *req, quint64 parent, const char *name, bool dir);
    void opRename(void *req, quint64 parent, const char *name, quint64 newParent, const char *newName, unsigned flags);
    void opStatfs(void *req, quint64 ino);
    // Extended attributes (FuseXattr.cpp): what the replica says of an item, read-only.
    void opGetxattr(void *req, quint64 ino, const char *name, size_t size);
    void opListxattr(void *req, quint64 ino, size_t size);
    void opSetxattr(void *req, quint64 ino, const char *name);
    void opRemovexattr(void *req, quint64 ino, const char *name);
    // The kernel dropped `nlookup` of its references to `ino`.
    void forget(quint64 ino, quint64 nlookup);
    // The program waiting on request `token` got a signal: it hears EINTR now.
    void interrupt(quint64 token);

    // Inodes this mount keeps, for tests.
    qsizetype inodeCount() const { return m_nodes.size(); }
    // Requests not answered yet, for tests.
    qsizetype waitingCount() const { return m_waiting.size(); }

private:
    void onReadable();
    void onItemsChanged(const QString &domainId, const QList<fp::ItemIdentifier> &updated,
                        const QList<fp::ItemIdentifier> &deleted);
    void loadLocalNodes();
    void onPendingChanged(const QString &domainId);
    // What onPendingChanged asked for, once for all the changes since: before the next kernel
    // request, or later in this turn of the loop.
    void applyPendingChanges();
    void onPendingAccepted(const QString &domainId, const QString &key, const fp::ItemIdentifier &id);
    // Renames `from` over the file `replaced`: `from` takes its identity with its own bytes.
    void replaceWith(void *req, Node &from, Node &replaced, quint64 newParent, const QString &to);
    // A server file renamed to a name that never syncs: kept here under it, removed there.
    void keepUnderIgnoredName(void *req, quint64 ino, quint64 newParent, const QString &parentKey, const QString &to);
    bool mayAddInside(const Node &dir) const;
    // Why `name` may not be made in `dir` (a file or a folder): an errno, or 0.
    int creationError(Node *dir, const QString &name);
    // "synced", "pending", "pending: why", "refused: why" or "local".
    QString stateOf(const Node &n) const;
    std::optional<fp::ItemIdentifier> serverIdAt(quint64 ino) const;

    Node *node(quint64 ino);
    const Node *node(quint64 ino) const;
    Node *serverNode(const fp::ItemIdentifier &id);
    // The same for an item in hand: it is not looked up again.
    Node *serverNode(const fp::PlainItem &item);
    // The live node of an unsent or local-only entry, by its key; null when there is none.
    Node *keyedNode(const QString &key);
    void setKey(Node &n, const QString &key);
    // The unsent and local-only entries inside a folder.
    QList<Node *> keyedChildren(quint64 dir);
    // A new node in the inode map, numbered next.
    Node &insertNode(quint64 parent, const QString &name, int kind);
    // The inode of a folder given by its identifier: the root, or the server item's node;
    // 0 when the replica does not know it.
    quint64 parentInode(const fp::ItemIdentifier &parent);
    // The same for a parent as the host reports it (also a folder made here the server does
    // not have yet), among the nodes this mount holds: it makes none.
    quint64 knownParentInode(const fp::ItemIdentifier &parent);
    Node *child(Node &dir, const QString &name);
    QList<Node *> childrenOf(Node &dir);
    bool fillAttr(const Node &n, void *statOut) const;
    // stat(2) of one of the node's files, through a handle open on it when there is one: a
    // program setting a new file's times, owner and mode asks for its attributes each time.
    bool statFile(const Node &n, const QString &path, void *statOut) const;
    // A descriptor of the node's open on `path`, or -1.
    int openOn(const Node &n, const QString &path) const;
    // A file deleted while open: one of its handles (a writer's when `write`), and its attributes.
    Handle *deletedHandle(quint64 ino, bool write) const;
    bool deletedAttr(quint64 ino, void *statOut) const;
    void replyEntry(void *req, Node &n);
    // Runs `then` once the folder's listing is fresh, or at once from the replica when it was
    // listed before and `staleWillDo` (the listing then goes on behind).
    void withListing(Node &dir, std::function<void()> then, bool staleWillDo = true);
    QString readablePath(const Node &n) const;
    void stage(Node &n, bool keepContents, std::function<void(int error)> then);
    // Answers the reads of a handle on growing contents whose bytes came (or whose fetch failed).
    void serveHeldReads(Handle &h);
    void stageFrom(quint64 ino, const QString &from, std::function<void(int error)> then);
    // An empty file in the staging folder for a new file's bytes, made ahead on a worker when
    // one is ready; empty when none is.
    QString takeSpareFile();
    void dropSpareFiles();
    // Copies on a worker; `done` runs on this thread unless the mount went first.
    void copyOffLoop(const QString &from, const QString &to, std::function<void(bool ok)> done);
    void commit(Node &n);
    // The file holding bytes of the node that are not on the server yet (or local-only);
    // empty when its bytes are the server's.
    QString bytesHeldHere(const Node &n) const;
    // Keeps a modification time a program set (utimensat); 0 or an errno.
    int keepTime(Node &n, const struct timespec &mtime);
    // The time a program set on the node's current bytes, if one is kept.
    std::optional<qint64> keptTimeOf(const Node &n) const;
    // The last writer closed without writing: the copy staged for the edit goes.
    void dropUnwritten(Node &n);
    // Stores the change commit would hand on, without handing it on.
    bool keep(const Node &n);
    void removeNode(Node &n);
    Node &newLocalNode(Node &parent, const QString &name, bool dir, int kind);
    fp::ItemIdentifier serverIdOf(const Node &dir) const;
    // What the host knows a folder by as the parent of a change: the server item, or the key
    // of a folder not yet on the server; empty for a local-only one.
    fp::ItemIdentifier parentIdOf(const Node &dir) const;
    // A node's extended attributes, names with values (FuseXattr.cpp); false when it is gone.
    bool xattrsOf(quint64 ino, QList<std::pair<QByteArray, QByteArray>> &out) const;
    // Where the node's own state joins them ("user.vantrel.state": pending, refused and why).
    void addStateXattrs(quint64 ino, QList<std::pair<QByteArray, QByteArray>> &out) const;

    // Requests answered later: replied only while the session lives.
    quint64 track(void *req);
    void *take(quint64 token);
    // A callable that answers `req` later (FuseMountPrivate.h): it runs `then(req, args...)` only
    // while the mount lives and the request is still owed (not interrupted, the session not gone).
    template <typename F> auto answerLater(void *req, F then);
    // The same for a request on node `ino`: `then(req, node, args...)`, or ENOENT when it went.
    template <typename F> auto answerLaterOn(void *req, quint64 ino, F then);

    void notifyEntry(quint64 parent, const QString &name);
    void notifyInode(quint64 ino);
    void notifier();

    QPointer<fp::Host> m_host;
    QString m_domainId;
    QString m_mountPoint;
    fuse_session *m_session = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    void *m_buf = nullptr; // struct fuse_buf

    QHash<quint64, std::shared_ptr<Node>> m_nodes;
    QHash<fp::ItemIdentifier, quint64> m_byId;
    // Every node that is not a server item has a key. Entries may be stale (renamed, gone):
    // keyedNode checks them.
    QHash<QString, quint64> m_byKey;
    quint64 m_nextIno = 2;

    // Names per folder, rebuilt when anything changed since.
    struct NameIndex {
        quint64 generation = 0;
        QHash<QString, quint64> names;
    };
    QHash<quint64, NameIndex> m_names;
    quint64 m_generation = 1;
    quint64 m_readRequests = 0;
    std::array<quint64, 64> m_requests{};

    std::shared_ptr<SpareFiles> m_spares;
    bool m_pendingDirty = false;
    // Writes of the requests answered since the folder was last quiet (onReadable).
    std::shared_ptr<void> m_heldWrites;
    int m_heldTurns = 0;

    QHash<quint64, void *> m_waiting;
    quint64 m_nextToken = 1;

    std::mutex m_noticeMutex;
    std::condition_variable m_noticeCv;
    std::deque<std::shared_ptr<Notice>> m_notices;
    bool m_noticeStop = false;
    std::thread m_noticeThread;
};

} // namespace vt::fpd
