// The kernel's change notices: what the replica changed is invalidated in the kernel's caches
// from a thread of its own, since a notice may wait on the kernel.
#define FUSE_USE_VERSION 35
#include "fileproviderd/FuseMountPrivate.h"

namespace vt::fpd {

using namespace vt::fp;

// ---- changes -------------------------------------------------------------------------------

void FuseMount::onItemsChanged(const QString &domainId, const QList<ItemIdentifier> &updated, const QList<ItemIdentifier> &deleted)
{
    if (domainId != m_domainId || !m_host)
        return;
    ++m_generation;
    // Folders whose listings changed, each told once: a snapshot may name every item of the drive.
    QSet<quint64> folders;
    // A name that appeared, or came back: the folder's listing changed. No entry is dropped:
    // missing names are never cached, and dropping one in use (a shell's working folder) would
    // lose it. Only their folders are needed, read a slice at a time.
    QList<ItemIdentifier> unseen;
    auto foldersOfUnseen = [&] {
        for (const auto &parent : m_host->parentsOf(m_domainId, unseen))
            if (const quint64 folder = knownParentInode(parent))
                folders.insert(folder);
        unseen.clear();
    };
    for (const auto &id : updated) {
        const quint64 ino = m_byId.value(id);
        Node *n = ino ? node(ino) : nullptr;
        if (!n) {
            unseen.append(id);
            if (unseen.size() == 500)
                foldersOfUnseen();
            continue;
        }
        const auto item = m_host->itemFor(m_domainId, id);
        if (!item)
            continue;
        const quint64 newParent = knownParentInode(item->parent);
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
            folders.insert(newParent);
    }
    foldersOfUnseen();
    for (const quint64 folder : std::as_const(folders))
        notifyInode(folder);
    for (const auto &id : deleted) {
        const quint64 ino = m_byId.value(id);
        Node *n = ino ? node(ino) : nullptr;
        if (!n)
            continue;
        const auto unsent = n->dir ? std::nullopt : m_host->unsentContents(m_domainId, id);
        if (!n->dir && (n->writes().writers || !n->writes().staged.isEmpty() || unsent)) {
            // Deleted elsewhere while changed here: the file stays with its bytes and is made again.
            m_byId.remove(id);
            n->kind = unsentKind;
            setKey(*n, Host::itemKey(id));
            n->path = !n->writes().staged.isEmpty() ? n->writes().staged : unsent->path;
            n->mutableWrites().sentPath = n->writes().staged.isEmpty() ? unsent->path : QString();
            n->mutableWrites().staged.clear();
            n->id = {};
            notifyInode(n->ino);
            continue;
        }
        notifyEntry(n->parent, n->name);
        notifyInode(n->parent);
        if (!n->writes().writers)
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

} // namespace vt::fpd
