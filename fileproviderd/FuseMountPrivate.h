// What the mount's parts share: the nodes, handles and notices behind FuseMount, and the
// helper that answers a request the kernel waits on.
#pragma once

#define FUSE_USE_VERSION 35
#include "fileproviderd/FuseMount.h"


#include "async/Clock.h"
#include "fileprovider/InProcessSystem.h"
#include "async/WorkerPool.h"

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

enum NodeKind { serverKind, unsentKind, localKind };

struct FuseMount::Node {
    // What only a file opened, written or saved here uses: made when first changed, so the
    // many nodes a listing makes stay small. Kept for the node's life once made.
    struct Writes {
        QString staged;   // a server item's new bytes being written
        QString sentPath; // unsent: the bytes last handed to the host
        std::optional<fp::ItemVersion> base; // the item's version when the staged edit began
        int writers = 0;
        int opens = 0;
        // Its open handles: a file deleted while open is used through them until the last close.
        std::vector<Handle *> handles;
        quint64 commits = 0; // bumped whenever new bytes are handed on
        // The file whose bytes the kernel may hold for this node: device, inode, size, change time.
        std::array<qint64, 5> cached{};
    };
    const Writes &writes() const
    {
        static const Writes none;
        return m_writes ? *m_writes : none;
    }
    Writes &mutableWrites()
    {
        if (!m_writes)
            m_writes = std::make_unique<Writes>();
        return *m_writes;
    }

    quint64 ino = 0;
    quint64 parent = 0;
    QString name;
    fp::ItemIdentifier id;   // server items
    QString key;         // unsent and local-only entries
    QString path;        // unsent: the staged bytes; local-only: the file
    quint64 lookups = 0; // references the kernel holds
    quint64 reads = 0;   // read requests the kernel sent for its contents
    qint64 mtime = 0;
    int kind = serverKind;
    bool dir = false;
    bool dirty = false;
    bool gone = false;

private:
    std::unique_ptr<Writes> m_writes;
};

struct FuseMount::Handle {
    int fd = -1;
    quint64 ino = 0;
    bool write = false;
    QString path; // the file it was opened on: staged files have names never used again
    // Opened on contents still being fetched: reads wait for their bytes.
    fp::GrowingContentsPtr growing;
    QMetaObject::Connection growingLink;
    struct HeldRead {
        quint64 token; // of the request (answerLater's)
        off_t off;
        size_t size;
    };
    std::vector<HeldRead> held;
};

struct FuseMount::DirHandle {
    struct Entry {
        // The name as the node holds it, for the check that it still does: shared with the
        // node, and made UTF-8 only as it is handed to the kernel.
        QString text;
        quint64 ino;
        bool dir;
        fp::ItemIdentifier id; // server items: their node comes back if forgotten meanwhile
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

// A name a program may create here: one path component the folder can hold. 0 or an errno.
inline int nameError(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
        return EINVAL;
    if (name.toUtf8().size() > 255)
        return ENAMETOOLONG;
    return 0;
}

inline bool validName(const QString &name) { return nameError(name) == 0; }

inline bool isFolder(const fp::PlainItem &item) { return item.type && item.type->conformsToDirectory(); }

template <typename F> auto FuseMount::answerLater(void *req, F then)
{
    const quint64 token = track(req);
    return [guard = QPointer<FuseMount>(this), token, then = std::move(then)](auto &&...args) mutable {
        if (!guard)
            return;
        auto req = static_cast<fuse_req_t>(guard->take(token));
        if (!req)
            return;
        then(req, std::forward<decltype(args)>(args)...);
    };
}

template <typename F> auto FuseMount::answerLaterOn(void *req, quint64 ino, F then)
{
    return answerLater(req, [this, ino, then = std::move(then)](fuse_req_t req, auto &&...args) mutable {
        Node *n = node(ino);
        if (!n)
            return void(fuse_reply_err(req, ENOENT));
        then(req, n, std::forward<decltype(args)>(args)...);
    });
}

} // namespace vt::fpd
