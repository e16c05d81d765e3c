// The namespace operations: looking names up, listing folders, and making, removing and
// renaming entries.
#define FUSE_USE_VERSION 35
#include "fileproviderd/FuseMountPrivate.h"

namespace vt::fpd {

using namespace vt::fp;

// The folder is looked up again when the answer runs, since a listing refresh may come between.
// The answer therefore works on the dir it is handed, not on the pointer checked here.
void FuseMount::opLookup(void *r, quint64 parent, const char *name)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *dir = node(parent);
    if (!dir || !dir->dir)
        return void(fuse_reply_err(req, ENOENT));
    const QString n = QString::fromUtf8(name);
    // An overlong name keeps its own error. Any other unusable name cannot exist in the folder, so
    // a lookup reports it as missing, while creationError passes the same code on unchanged.
    if (const int bad = nameError(n))
        return void(fuse_reply_err(req, bad == ENAMETOOLONG ? ENAMETOOLONG : ENOENT));
    withListing(*dir, answerLaterOn(req, parent, [this, n](fuse_req_t req, Node *dir) {
        Node *found = child(*dir, n);
        if (!found)
            return void(fuse_reply_err(req, ENOENT));
        replyEntry(req, *found);
    }));
}

void FuseMount::opGetattr(void *r, quint64 ino)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *n = node(ino);
    struct stat st {};
    // node() hides entries marked gone, so a null node may still be a deleted file that a program
    // holds open. Such a file gets its attributes from deletedAttr.
    if (n ? !fillAttr(*n, &st) : !deletedAttr(ino, &st))
        return void(fuse_reply_err(req, ENOENT));
    fuse_reply_attr(req, &st, attrTimeout);
}

// Searches m_nodes directly because node() returns null for gone entries. Gives null for an
// unknown or live inode, and for a deleted one without a fitting handle. With write set, a handle
// opened for reading does not fit; without it, the first handle does.
FuseMount::Handle *FuseMount::deletedHandle(quint64 ino, bool write) const
{
    auto it = m_nodes.find(ino);
    if (it == m_nodes.end() || !(*it)->gone)
        return nullptr;
    for (Handle *h : (*it)->writes().handles)
        if (h->write || !write)
            return h;
    return nullptr;
}

bool FuseMount::deletedAttr(quint64 ino, void *out) const
{
    // Deleted while open: what its handles read and write, as the file system holding them has it.
    const Handle *h = deletedHandle(ino, false);
    // The size and time come from the open descriptor, because the path may already have been
    // removed while the descriptor still reaches the bytes.
    struct stat at {};
    if (!h || ::fstat(h->fd, &at) != 0)
        return false;
    auto *st = static_cast<struct stat *>(out);
    *st = {};
    st->st_ino = ino;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_mode = S_IFREG | 0644;
    // No name leads to the file any more, hence zero links.
    st->st_nlink = 0;
    st->st_size = at.st_size;
    // Rounds up to 512-byte blocks: 0 bytes give 0, 1 byte gives 1, 513 bytes give 2.
    st->st_blocks = (at.st_size + 511) / 512;
    st->st_blksize = 65536;
    st->st_mtim = st->st_ctim = st->st_atim = at.st_mtim;
    return true;
}

// Takes a snapshot of the folder into a DirHandle, which opReaddir and opReaddirplus then walk by
// index. Changes to the folder meanwhile do not shift the offsets the kernel holds. opReleasedir
// frees the snapshot.
void FuseMount::opOpendir(void *r, quint64 ino, void *f)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *dir = node(ino);
    if (!dir)
        return void(fuse_reply_err(req, ENOENT));
    if (!dir->dir)
        return void(fuse_reply_err(req, ENOTDIR));
    auto *fi = static_cast<fuse_file_info *>(f);
    // The file info belongs to libfuse and lasts only for this call, while the answer may wait for
    // a listing. The lambda owns a copy and writes the handle into that.
    fuse_file_info copy = *fi;
    withListing(*dir, answerLaterOn(req, ino, [this, copy](fuse_req_t req, Node *dir) mutable {
        auto *h = new DirHandle;
        const QList<Node *> children = childrenOf(*dir);
        h->entries.reserve(children.size() + 2);
        // These two must stay at indexes 0 and 1: opReaddirplus treats every entry from index 2 on
        // as a real child.
        h->entries.push_back({QStringLiteral("."), dir->ino, true, {}});
        h->entries.push_back({QStringLiteral(".."), dir->parent, true, {}});
        // The server identifier is stored beside the inode so that opReaddirplus can find the item
        // again if its node has been forgotten. It is empty for unsent and local-only entries.
        for (Node *n : children)
            h->entries.push_back({n->name, n->ino, n->dir, serverIdOf(*n)});
        copy.fh = reinterpret_cast<uint64_t>(h);
        // If the reply fails, the open did not take effect and no releasedir will follow, so the
        // snapshot has to be freed here.
        if (fuse_reply_open(req, &copy) != 0)
            delete h;
    }));
}

void FuseMount::opReaddir(void *r, quint64, size_t size, off_t off, void *f)
{
    auto req = static_cast<fuse_req_t>(r);
    auto *h = reinterpret_cast<DirHandle *>(static_cast<fuse_file_info *>(f)->fh);
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    size_t used = 0;
    // An offset is the index of the next entry to give. Entry 4 is handed out with offset 5, so
    // the kernel's next call with offset 5 begins at entry 5.
    for (size_t i = size_t(off); i < h->entries.size(); ++i) {
        const auto &e = h->entries[i];
        struct stat st {};
        st.st_ino = e.ino;
        st.st_mode = e.dir ? S_IFDIR : S_IFREG;
        const size_t need = fuse_add_direntry(req, out.data() + used, size - used, e.text.toUtf8().constData(), &st, off_t(i + 1));
        // libfuse returns the space an entry needs even when it did not fit and was not written.
        // That entry is left for the next call.
        if (need > size - used)
            break;
        used += need;
    }
    // Sends the filled part alone, as the rest of the buffer is uninitialised. An empty reply
    // tells the kernel that the folder has ended.
    fuse_reply_buf(req, out.constData(), used);
}

// Like opReaddir, but each entry also carries attributes, which saves the kernel a lookup per
// name. The snapshot may be older than the node table, so every child is checked against its
// current node before it is given as a lookup.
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
            if (n->parent != ino || n->name != e.text || !fillAttr(*n, &entry.attr))
                n = nullptr; // renamed or moved meanwhile: listed, but the kernel keeps no entry for the old name
        }
        // An entry whose inode field stays 0 is listed by name and type, but the kernel makes no
        // lookup of it. This serves "." and ".." as well as children that no longer match the
        // snapshot.
        if (n) {
            entry.ino = n->ino;
            entry.attr_timeout = entry.entry_timeout = attrTimeout;
        } else {
            entry.attr.st_ino = e.ino;
            entry.attr.st_mode = e.dir ? S_IFDIR : S_IFREG;
        }
        const size_t need = fuse_add_direntry_plus(req, out.data() + used, size - used, e.text.toUtf8().constData(), &entry, off_t(i + 1));
        if (need > size - used)
            break;
        used += need;
        // Counted after the entry is known to fit: one that overflowed the buffer is given again
        // by the next call and would otherwise count twice.
        if (n) {
            ++n->lookups;
            looked.push_back(n->ino);
        }
    }
    // The kernel did not receive the reply and will not forget these lookups, so the counts are
    // taken back. Nodes are found again by number and skipped if gone.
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

bool FuseMount::mayAddInside(const Node &dir) const
{
    // A folder's writing capability is what allows adding items inside it.
    if (dir.kind != serverKind || dir.ino == FUSE_ROOT_ID || !m_host)
        return true;
    // A server folder whose item the host does not know counts as not writable.
    const auto item = m_host->itemFor(m_domainId, dir.id);
    return item && item->caps.testFlag(ItemCapability::allowsWriting);
}

// Returns 0 when the name may be created, otherwise the errno to reply with. The folder test must
// come first because the later ones dereference dir. An existing name is reported before a missing
// permission, so making a folder that is already there gives EEXIST even in a read-only parent.
int FuseMount::creationError(Node *dir, const QString &name)
{
    if (!dir || !dir->dir)
        return ENOENT;
    if (const int bad = nameError(name))
        return bad;
    if (child(*dir, name))
        return EEXIST;
    if (!mayAddInside(*dir))
        return EACCES;
    return 0;
}

// The parent decides the way: inside a local-only folder the new one is local too, at the top the
// server makes it before the answer, and elsewhere an unsent node is answered at once and sent
// later.
void FuseMount::opMkdir(void *r, quint64 parent, const char *name, unsigned)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *dir = node(parent);
    const QString n = QString::fromUtf8(name);
    if (const int error = creationError(dir, n))
        return void(fuse_reply_err(req, error));
    // The stored parent is the server identifier for a server folder and the entry key otherwise;
    // loadLocalNodes resolves both forms when it rebuilds the nodes. The lambda is captured by
    // value below because the host's answer may come after this method has returned.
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
        m_host->createFolder(m_domainId, dir->id, n, answerLaterOn(req, parent, [this, parent, n, makeLocal](fuse_req_t req, Node *dir, std::optional<PlainItem> item, OptionalError error) {
            // The name is one that does not sync, so the folder is made here as a local-only entry
            // instead of failing.
            if (error && error->is(ErrorCode::excludedFromSync))
                return replyEntry(req, makeLocal(*dir, n));
            if (error || !item)
                return void(fuse_reply_err(req, error ? errnoFor(*error) : EIO));
            Node *created = serverNode(item->identifier);
            if (!created)
                return void(fuse_reply_err(req, EIO));
            // serverNode takes the parent from knownParentInode, which gives 0 for a folder it has
            // no node for. The place is known here, so it is set directly.
            created->parent = parent;
            replyEntry(req, *created);
        }));
        return;
    }
    // Answered here at once: the server's creation follows as a pending change, and what is
    // made inside meanwhile waits for it (an unpacked archive never waits on the network).
    Node &created = newLocalNode(*dir, n, true, unsentKind);
    // The node comes first because its key is what the host files the pending change under. If the
    // host does not take the change, the node is removed again so that no folder shows that will
    // not be sent.
    if (!m_host->createFolderLater(m_domainId, created.key, parentIdOf(*dir), n)) {
        removeNode(created);
        return void(fuse_reply_err(req, EIO));
    }
    replyEntry(req, created);
}

// Serves both unlink and rmdir. Local-only and unsent entries go at once; a server item stays
// visible until the host reports the deletion done.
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
        // A local-only folder has no file of its own to remove, just its stored entry.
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
        if (!m_host->discardPending(m_domainId, n->key) && !n->writes().sentPath.isEmpty())
            QFile::remove(n->writes().sentPath);
        // Newer bytes may lie in a different file from the ones already handed on. When both paths
        // are the same, the step above has dealt with the file.
        if (!n->path.isEmpty() && n->path != n->writes().sentPath)
            QFile::remove(n->path);
        removeNode(*n);
        return void(fuse_reply_err(req, 0));
    }
    const auto item = m_host->itemFor(m_domainId, n->id);
    // An item the host does not know is not refused here; the deletion itself then gives the
    // result.
    if (item && !item->caps.testFlag(ItemCapability::allowsDeleting))
        return void(fuse_reply_err(req, EACCES));
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    // Runs immediately for a file and after the listing for a folder. Both the mount and the node
    // may be gone by then, so it holds a guard and an inode number rather than the node pointer.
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
                if (!n->writes().staged.isEmpty())
                    QFile::remove(std::exchange(n->mutableWrites().staged, QString()));
                // Comes after the staged file is cleared away and only on success, so a failed
                // deletion leaves the node and its edit as they were.
                removeNode(*n);
            }
            fuse_reply_err(req, 0);
        });
    };
    // Passing false rules out a stale listing: unless the folder is fresh, the emptiness test
    // waits for the refresh to end. A refresh that fails still runs it, on what the replica holds.
    if (rmdir)
        return withListing(*n, remove, false);
    remove();
}

// Checks the request first, then takes one of four ways: a file over a synced or unsent one goes
// to replaceWith, a local-only entry is moved here and may start to sync, an unsent one has its
// pending change updated, and a server item waits for the server's answer.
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
    // Renaming an entry onto itself succeeds with nothing done. Without this, the code below would
    // treat the file as its own replacement.
    if (existing == n)
        return void(fuse_reply_err(req, 0));
    if (existing && (flags & RENAME_NOREPLACE))
        return void(fuse_reply_err(req, EEXIST));
    // Only a file may replace a file. Anything over a folder gives EISDIR, even when that folder
    // is empty, and a folder over a file gives ENOTDIR.
    if (existing && (existing->dir || n->dir))
        return void(fuse_reply_err(req, existing->dir ? EISDIR : ENOTDIR));
    // Renaming within the same folder adds nothing to it, so the right to add is asked for only
    // when the parent changes.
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
        // An existing entry here is a local-only file: folders were refused above, and synced or
        // unsent files went to replaceWith.
        if (existing) {
            QFile::remove(existing->path);
            m_host->removeLocalEntry(m_domainId, existing->key);
            removeNode(*existing);
        }
        // The raised generation makes child() rebuild its name index, which would otherwise miss
        // the new name.
        ++m_generation;
        n->parent = target->ino;
        n->name = to;
        if (target->kind != localKind && !n->dir) {
            // Whether a file stays here is decided by its current name: now it may be synced.
            const QString staged = m_host->newStagingPath(m_domainId);
            // The bytes move into staging before the local entry is dropped. If the move fails,
            // the code goes on to the end of this branch and the file stays local-only under its
            // new name.
            if (QFile::rename(n->path, staged)) {
                m_host->removeLocalEntry(m_domainId, n->key);
                n->kind = unsentKind;
                n->path = staged;
                // An empty sentPath says that none of these bytes have been handed on, so
                // applyPendingChanges does not take the node for a save that has been answered.
                n->mutableWrites().sentPath.clear();
                // With a writer still open the bytes are not final, so the file is only marked
                // dirty; otherwise it is committed now.
                if (n->writes().writers)
                    n->dirty = true;
                else
                    commit(*n);
                return void(fuse_reply_err(req, 0));
            }
        }
        // So is a folder's, with everything inside it (they show as unsent from here on).
        if (target->kind != localKind && n->dir && m_host->syncLocalFolder(m_domainId, n->key, parentIdOf(*target), to))
            return void(fuse_reply_err(req, 0));
        // Stores the entry under the same key with its new parent and name, so the file on disk
        // need not move.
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
    // The two rights are checked apart: a/x to b/x needs reparenting, a/x to a/y needs renaming,
    // and a/x to b/y needs both.
    if ((n->parent != target->ino && !item->caps.testFlag(ItemCapability::allowsReparenting))
        || (n->name != to && !item->caps.testFlag(ItemCapability::allowsRenaming)))
        return void(fuse_reply_err(req, EACCES));
    // A folder the server does not have yet is known to the host by its key.
    const ItemIdentifier targetId = parentIdOf(*target);
    // Copied out now because the answer may find the node changed or gone, and the old place is
    // still needed to tell the kernel about it.
    const QString oldName = n->name;
    const quint64 oldParent = n->parent;
    const quint64 ino = n->ino;
    const QString targetKey = target->kind == serverKind ? target->id.rawValue() : target->key;
    m_host->renameMove(m_domainId, n->id, targetId, to, answerLater(req, [this, to, targetId, oldName, oldParent, newParent, ino, targetKey](fuse_req_t req, std::optional<PlainItem> item, OptionalError error) {
        if (error && error->is(ErrorCode::excludedFromSync))
            return keepUnderIgnoredName(req, ino, newParent, targetKey, to);
        if (error || !item)
            return void(fuse_reply_err(req, error ? errnoFor(*error) : EIO));
        // The node takes the name and parent the server returned, not the ones asked for, so it
        // stays right when the server kept the item elsewhere. A parent without a known inode
        // leaves the old one in place.
        if (Node *n = serverNode(item->identifier)) {
            ++m_generation;
            n->name = item->name;
            if (const quint64 at = knownParentInode(item->parent))
                n->parent = at;
        }
        // An answer without an error can still carry a different name or parent. Both names are
        // then invalidated in the kernel, and the program is told that access was refused.
        if (item->name != to || !(item->parent == targetId)) {
            // Refused: the item is back where the server keeps it.
            notifyEntry(newParent, to);
            notifyEntry(oldParent, oldName);
            return void(fuse_reply_err(req, EACCES));
        }
        fuse_reply_err(req, 0);
    }));
}

// Turns a server item into a local-only one after the server declined its new name as excluded
// from sync. The node keeps its inode number, so programs that hold it carry on. A folder is
// handed to the host as a whole; a file is copied here first and removed from the server
// afterwards.
void FuseMount::keepUnderIgnoredName(void *r, quint64 ino, quint64 newParent, const QString &parentKey, const QString &to)
{
    auto req = static_cast<fuse_req_t>(r);
    Node *n = node(ino);
    if (!n || n->kind != serverKind)
        return void(fuse_reply_err(req, ENOENT));
    if (n->dir) {
        const ItemIdentifier id = n->id;
        return m_host->keepFolderHere(m_domainId, id, parentKey, to, answerLater(req, [this, ino, id, newParent, to](fuse_req_t req, QString key, OptionalError error) {
            // An error from the POSIX domain already carries an errno; others are translated.
            if (error)
                return void(fuse_reply_err(req, error->domain() == QLatin1String("NSPOSIXErrorDomain") ? error->code() : errnoFor(*error)));
            Node *n = node(ino);
            if (!n)
                return void(fuse_reply_err(req, ENOENT));
            const quint64 oldParent = n->parent;
            const QString oldName = n->name;
            ++m_generation;
            // The identifier may point to another node by now, and that mapping must be left
            // alone.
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
            // Rounds repeat until one adds nothing, so an entry listed before its folder is still
            // placed. For a list of "file in sub, sub", round one adds sub, round two the file,
            // and round three ends the loop.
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
        }));
    }
    // Bytes still being written have nowhere to go once the file changes hands.
    if (n->writes().writers)
        return void(fuse_reply_err(req, EBUSY));
    // The steps below finish later, so the request is parked under a token and taken back when
    // there is an answer.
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
        // The node may change while the copy runs, so the callback tests everything again: same
        // identity, still a server item, and no writer.
        copyOffLoop(source, kept, [guard, this, token, ino, id, newParent, parentKey, to, key, kept, fail](bool ok) {
            if (!guard)
                return void(QFile::remove(kept));
            Node *n = node(ino);
            if (!ok || !n || n->kind != serverKind || !(n->id == id) || n->writes().writers) {
                // Changed or gone meanwhile: nothing happened, the program may try again.
                QFile::remove(kept);
                // A failed copy is EIO; a file that changed or went meanwhile is EAGAIN.
                return fail(!ok ? EIO : EAGAIN);
            }
            // The entry must be stored before the node changes and the server item is removed. If
            // storing fails, the copy is deleted and the item remains as it was.
            if (!m_host->putLocalEntry(m_domainId, LocalEntry{key, parentKey, to, false, kept})) {
                QFile::remove(kept);
                return fail(EIO);
            }
            // The request may be gone, but the local entry is already stored, so the change is
            // completed either way and only the reply is left out.
            auto req = static_cast<fuse_req_t>(take(token));
            const quint64 oldParent = n->parent;
            const QString oldName = n->name;
            ++m_generation;
            if (!n->writes().staged.isEmpty())
                QFile::remove(std::exchange(n->mutableWrites().staged, QString()));
            if (m_byId.value(id) == n->ino)
                m_byId.remove(id);
            n->kind = localKind;
            n->id = ItemIdentifier();
            setKey(*n, key);
            n->path = kept;
            n->mutableWrites().sentPath.clear();
            n->parent = newParent;
            n->name = to;
            // Reached once the copied bytes and their entry are both in place, so removing the
            // server's item loses no contents.
            m_host->removeItemLater(m_domainId, id);
            notifyEntry(oldParent, oldName);
            notifyInode(n->ino);
            if (req)
                fuse_reply_err(req, 0);
        });
    };
    // Bytes already on this machine are copied directly, unsent edits included; otherwise the
    // contents are fetched first.
    if (const QString readable = readablePath(*n); !readable.isEmpty())
        return keep(readable, 0);
    m_host->fetchContents(m_domainId, id, [guard, keep](QString path, OptionalError error) {
        if (guard)
            keep(path, error ? errnoFor(*error) : 0);
    });
}

// Runs in three steps: withBytes finds or fetches the renamed file's bytes, copyOffLoop puts them
// in a new staging file, and place swaps the identities in one go. Until place has passed its
// checks, neither node has been touched.
void FuseMount::replaceWith(void *r, Node &from, Node &replaced, quint64 newParent, const QString &to)
{
    auto req = static_cast<fuse_req_t>(r);
    const quint64 token = track(req);
    QPointer<FuseMount> guard(this);
    // Inode numbers are kept instead of the references, which may not outlive the wait.
    const quint64 ino = from.ino, replacedIno = replaced.ino;
    // Compared again after the copy: a different count means the file was committed meanwhile and
    // the copy may hold old bytes.
    const quint64 commits = from.writes().commits;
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
        // An unsent or local-only file without a readable path passes on an empty path with no
        // error, which later becomes an empty file. A server item without local bytes has to be
        // fetched.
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
            if (!ok || !n || !b || n->writes().commits != commits) {
                // Changed or gone while copying: the program may try again.
                QFile::remove(copy);
                return fail(!ok ? EIO : EAGAIN);
            }
            // Taken before anything changes: if the request is gone, the copy is dropped and both
            // files stay as they were.
            auto req = static_cast<fuse_req_t>(take(token));
            if (!req)
                return void(QFile::remove(copy));
            // A time a program set on the renamed file's bytes stays with them.
            const std::optional<qint64> keptTime = keptTimeOf(*n);
            // The old identity is saved before it is overwritten, because clearing up what the
            // renamed file used to be comes last and needs it.
            const quint64 oldParent = n->parent;
            const QString oldName = n->name;
            const int oldKind = n->kind;
            const ItemIdentifier oldId = n->id;
            const QString oldKey = n->key, oldPath = n->path;
            if (!n->writes().staged.isEmpty() && n->writes().staged != copy)
                QFile::remove(n->writes().staged);
            // It takes over the replaced file's identity, with the new bytes as its contents.
            const int kind = b->kind;
            const ItemIdentifier id = b->id;
            const QString key = b->key;
            const QString sentPath = b->writes().sentPath;
            const QString replacedStaged = b->writes().staged;
            // Must come before the identifier is mapped to the renamed node: removeNode erases
            // that mapping and would otherwise take the new one with it.
            removeNode(*b);
            if (!replacedStaged.isEmpty())
                QFile::remove(replacedStaged);
            ++m_generation;
            n->parent = newParent;
            n->name = to;
            n->kind = kind;
            n->id = kind == serverKind ? id : ItemIdentifier();
            setKey(*n, kind == serverKind ? QString() : key);
            n->mutableWrites().staged.clear();
            n->path.clear();
            n->mutableWrites().sentPath.clear();
            if (kind == serverKind) {
                m_byId.insert(id, n->ino);
                n->mutableWrites().staged = copy;
                const auto unsent = m_host->unsentContents(m_domainId, id);
                // The new bytes count as an edit of the version the replaced file was based on:
                // that of its unsent save if there is one, otherwise the item's current version.
                n->mutableWrites().base = unsent ? unsent->baseVersion : m_host->itemFor(m_domainId, id).value_or(PlainItem()).version;
            } else {
                n->path = copy;
                // Keeping the replaced file's sentPath beside a different path marks the new bytes
                // as not handed on yet. applyPendingChanges leaves such a node alone.
                n->mutableWrites().sentPath = sentPath;
            }
            n->dirty = true;
            // The time is held in nanoseconds and split into seconds and remainder: 1500000000
            // becomes 1 second and 500000000 nanoseconds.
            if (keptTime)
                keepTime(*n, {*keptTime / 1000000000, *keptTime % 1000000000});
            // What the renamed file was goes (an unsent save, a server item, a local file), now
            // that it is the replaced file: listeners that run meanwhile see it as that one.
            if (oldKind == unsentKind) {
                if (!m_host->discardPending(m_domainId, oldKey) && !oldPath.isEmpty())
                    QFile::remove(oldPath);
            } else if (oldKind == serverKind) {
                // After the swap this identifier should no longer lead to the node, which now
                // stands for the replaced item.
                if (m_byId.value(oldId) == n->ino)
                    m_byId.remove(oldId);
                m_host->removeItemLater(m_domainId, oldId);
            } else {
                QFile::remove(oldPath);
                m_host->removeLocalEntry(m_domainId, oldKey);
            }
            // With a writer still open the node stays dirty and is not committed here.
            if (!n->writes().writers)
                commit(*n);
            notifyEntry(oldParent, oldName);
            notifyInode(n->ino);
            fuse_reply_err(req, 0);
        };
        // There were no bytes to copy, so an empty staging file is made to stand for the contents.
        if (source.isEmpty()) {
            if (!QFile(copy).open(QIODevice::WriteOnly))
                return fail(EIO);
            return place(true);
        }
        copyOffLoop(source, copy, place);
    });
}

// Reports the space of the disk that holds the local directory, or the temporary directory when
// there is no host. It says nothing about space on the server.
void FuseMount::opStatfs(void *r, quint64)
{
    struct statvfs st {};
    const QString base = m_host ? m_host->localDirectory(m_domainId) : QDir::tempPath();
    // A failed call gives zeroed figures rather than an error, so the request is still answered.
    if (::statvfs(QFile::encodeName(base).constData(), &st) != 0)
        st = {};
    st.f_namemax = 255;
    fuse_reply_statfs(static_cast<fuse_req_t>(r), &st);
}

} // namespace vt::fpd
