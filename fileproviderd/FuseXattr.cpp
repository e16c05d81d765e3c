// Extended attributes of the mounted folder: what the extension says of each item (its user
// info, such as "tier" and "isFolder", and its decorations) for file managers and tools.
#define FUSE_USE_VERSION 35
#include "fileproviderd/FuseMount.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <optional>

namespace vt::fpd {

using namespace vt::fp;

namespace {

using Xattrs = QList<std::pair<QByteArray, QByteArray>>;

constexpr QByteArrayView prefix = "user.vantrel.";
// Names the mount gives values of its own; user info never takes them.
constexpr QByteArrayView decorationsName = "user.vantrel.decorations";
constexpr QByteArrayView stateName = "user.vantrel.state"; // FuseMount::stateOf
// getxattr(2)'s limits.
constexpr qsizetype nameMax = 255;
constexpr qsizetype valueMax = 65536;

// A user-info value as text; none for values that have no single text (lists, maps).
std::optional<QByteArray> valueText(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? QByteArray("true") : QByteArray("false");
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return v.toString().toUtf8();
    default:
        return std::nullopt;
    }
}

Xattrs itemXattrs(const PlainItem &item)
{
    Xattrs out;
    if (item.info) {
        for (auto it = item.info->cbegin(); it != item.info->cend(); ++it) {
            const QByteArray name = prefix.toByteArray() + it.key().toUtf8();
            const auto value = valueText(it.value());
            if (it.key().isEmpty() || name.contains('\0') || name.size() > nameMax || name == decorationsName || name == stateName
                || !value || value->size() > valueMax)
                continue;
            out.append({name, *value});
        }
    }
    if (item.decorationList && !item.decorationList->isEmpty())
        out.append({decorationsName.toByteArray(), item.decorationList->join(QLatin1Char(',')).toUtf8()});
    return out;
}

// Answers a size probe (size 0), a buffer too small (ERANGE) or the bytes.
void replyBytes(fuse_req_t req, const QByteArray &bytes, size_t size)
{
    if (size == 0)
        fuse_reply_xattr(req, size_t(bytes.size()));
    else if (size < size_t(bytes.size()))
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, bytes.constData(), size_t(bytes.size()));
}

} // namespace

bool FuseMount::xattrsOf(quint64 ino, Xattrs &out) const
{
    out.clear();
    if (!node(ino))
        return false;
    if (m_host)
        if (const auto id = serverIdAt(ino))
            if (const auto item = m_host->itemFor(m_domainId, *id))
                out = itemXattrs(*item);
    addStateXattrs(ino, out);
    return true;
}

void FuseMount::opGetxattr(void *r, quint64 ino, const char *name, size_t size)
{
    auto req = static_cast<fuse_req_t>(r);
    if (!node(ino))
        return void(fuse_reply_err(req, ENOENT));
    const QByteArrayView wanted(name);
    // This folder keeps no security labels, capabilities or access lists: a namespace it does
    // not support, which programs (ls -l asks for a label and an access list per entry) remember
    // for the whole file system, where "no such attribute" would be asked again for each file.
    if (!wanted.startsWith("user."))
        return void(fuse_reply_err(req, EOPNOTSUPP));
    // Other names need no look at the replica.
    if (!wanted.startsWith(prefix))
        return void(fuse_reply_err(req, ENODATA));
    Xattrs all;
    xattrsOf(ino, all);
    for (const auto &[n, value] : std::as_const(all))
        if (n == wanted)
            return replyBytes(req, value, size);
    fuse_reply_err(req, ENODATA);
}

void FuseMount::opListxattr(void *r, quint64 ino, size_t size)
{
    auto req = static_cast<fuse_req_t>(r);
    Xattrs all;
    if (!xattrsOf(ino, all))
        return void(fuse_reply_err(req, ENOENT));
    QByteArray names;
    for (const auto &entry : std::as_const(all))
        names += entry.first + '\0';
    replyBytes(req, names, size);
}

void FuseMount::opSetxattr(void *r, quint64, const char *)
{
    fuse_reply_err(static_cast<fuse_req_t>(r), ENOTSUP);
}

void FuseMount::opRemovexattr(void *r, quint64, const char *)
{
    fuse_reply_err(static_cast<fuse_req_t>(r), ENOTSUP);
}

} // namespace vt::fpd
