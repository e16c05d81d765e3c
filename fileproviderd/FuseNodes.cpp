// The node table: the inodes the kernel knows, how they map to server items and to unsent and
// local-only entries, their attributes, and what each one is in the replica.
#define FUSE_USE_VERSION 35
#include "fileproviderd/FuseMountPrivate.h"

namespace vt::fpd {

using namespace vt::fp;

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
    return item ? serverNode(*item) : nullptr;
}

FuseMount::Node *FuseMount::serverNode(const PlainItem &item)
{
    if (auto ino = m_byId.value(item.identifier))
        if (auto *n = node(ino))
            return n;
    Node &n = insertNode(knownParentInode(item.parent), item.name, serverKind);
    n.id = item.identifier;
    n.dir = isFolder(item);
    m_byId.insert(item.identifier, n.ino);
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
        m_host->forEachChild(m_domainId, folder, [&](const PlainItem &item) {
            if (!validName(item.name))
                return; // a name no path can reach
            Node *n = serverNode(item);
            n->parent = dir.ino;
            if (!n->dirty)
                n->name = item.name;
            result.append(n);
        });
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
    m_pendingDirty = true;
    applyPendingChanges();
}

void FuseMount::onPendingChanged(const QString &domainId)
{
    if (domainId != m_domainId || !m_host || m_pendingDirty)
        return;
    // A burst of answers costs one walk over the nodes, not one each.
    m_pendingDirty = true;
    QMetaObject::invokeMethod(this, &FuseMount::applyPendingChanges, Qt::QueuedConnection);
}

void FuseMount::applyPendingChanges()
{
    if (!std::exchange(m_pendingDirty, false) || !m_host)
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
            n->mutableWrites().sentPath = change.stagedPath;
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
            n.mutableWrites().sentPath = it->stagedPath;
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
        if (n->kind != unsentKind || pendingKeys.contains(n->key) || n->writes().writers || m_host->isSending(m_domainId, n->key))
            continue;
        if (!n->writes().sentPath.isEmpty() && n->path != n->writes().sentPath && QFileInfo::exists(n->path))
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
        if (!isLocal && (!n->writes().sentPath.isEmpty() || n->dir)) {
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
        const bool newer = n->kind == unsentKind && n->path != n->writes().sentPath && QFileInfo::exists(n->path);
        if (n->kind == unsentKind && newer && n->writes().writers) {
            n->mutableWrites().staged = n->path;
            n->mutableWrites().base = m_host->itemFor(m_domainId, id).value_or(PlainItem()).version;
        }
        n->kind = serverKind;
        n->id = id;
        setKey(*n, QString());
        n->path.clear();
        n->mutableWrites().sentPath.clear();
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
    if (!n.writes().staged.isEmpty())
        return n.writes().staged;
    if (n.kind != serverKind)
        return n.path;
    // Saved here and not on the server yet: those are the file's bytes.
    if (auto unsent = m_host ? m_host->unsentContents(m_domainId, n.id) : std::nullopt; unsent && QFileInfo::exists(unsent->path))
        return unsent->path;
    const auto path = m_host ? m_host->materialisedPath(m_domainId, n.id) : std::nullopt;
    return path.value_or(QString());
}

int FuseMount::openOn(const Node &n, const QString &path) const
{
    for (const Handle *h : n.writes().handles)
        if (h->path == path)
            return h->fd;
    return -1;
}

bool FuseMount::statFile(const Node &n, const QString &path, void *out) const
{
    auto *st = static_cast<struct stat *>(out);
    if (const int fd = openOn(n, path); fd >= 0)
        return ::fstat(fd, st) == 0;
    return ::stat(QFile::encodeName(path).constData(), st) == 0;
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
        if (!item && !unsent && n.writes().staged.isEmpty())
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
        local = !n.writes().staged.isEmpty() ? n.writes().staged : unsentPath;
        // A copy staged for an edit has the time of the bytes it copied until it is written.
        timeFrom = !n.writes().staged.isEmpty() && !n.dirty ? unsentPath : local;
    } else if (!n.dir) {
        local = timeFrom = n.path;
    }
    // One stat: this runs for nearly every request.
    if (struct stat at {}; !local.isEmpty() && statFile(n, local, &at)) {
        size = at.st_size;
        if (timeFrom == local)
            mtime = at.st_mtim;
    }
    if (struct stat at {}; !timeFrom.isEmpty() && timeFrom != local && statFile(n, timeFrom, &at))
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
        return m_host->refreshFolder(m_domainId, dir.id, [then](OptionalError) { then(); });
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
    m_host->refreshFolder(m_domainId, dir.id, [waiting](OptionalError) { waiting->answer(); });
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
        return n.kind == unsentKind || n.dirty || !n.writes().staged.isEmpty() ? QStringLiteral("pending") : QStringLiteral("synced");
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
    self->applyPendingChanges();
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
