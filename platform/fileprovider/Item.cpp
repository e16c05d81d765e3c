/*
 * Turns item properties into stored values, and those into JSON and back. The copying constructor
 * reads another Item through its virtual accessors; toJson writes the stored fields and fromJson
 * rebuilds them from the same short keys, so those two must change together. An optional without a
 * value gets no key, and a missing key leaves the optional empty when read.
 */
#include "fileprovider/Item.h"

#include <QJsonArray>

namespace vt::fp {

// Evicting is not among them. The combined value is 1 + 2 + 4 + 8 + 32 = 47, which is also the
// number toJson writes for an item that keeps the defaults.
ItemCapabilities Item::defaultCapabilities()
{
    return ItemCapability::allowsReading | ItemCapability::allowsWriting | ItemCapability::allowsReparenting
        | ItemCapability::allowsRenaming | ItemCapability::allowsDeleting;
}

// Each accessor is called once here, so an Item that computes its answers is frozen at this
// moment. A new property needs a line here, in operator== and in both JSON functions, or it is
// silently lost or ignored.
PlainItem::PlainItem(const Item &item)
    : identifier(item.itemIdentifier()),
      parent(item.parentItemIdentifier()),
      name(item.filename()),
      type(item.contentType()),
      size(item.documentSize()),
      caps(item.capabilities()),
      version(item.itemVersion()),
      created(item.creationDate()),
      modified(item.contentModificationDate()),
      info(item.userInfo()),
      decorationList(item.decorations())
{
}

// Optionals compare with their presence: a size of none differs from a size of 0.
bool PlainItem::operator==(const PlainItem &o) const
{
    return identifier == o.identifier && parent == o.parent && name == o.name && type == o.type
        && size == o.size && caps == o.caps && version == o.version && created == o.created
        && modified == o.modified && info == o.info && decorationList == o.decorationList;
}

namespace {

// Leaves the switch for data, so a value outside the enum is also written as "data"; fromJson
// likewise reads an unknown word as data.
QString kindName(ContentType::Kind kind)
{
    switch (kind) {
    case ContentType::Kind::folder: return QStringLiteral("folder");
    case ContentType::Kind::package: return QStringLiteral("package");
    case ContentType::Kind::data: break;
    }
    return QStringLiteral("data");
}

// UTC makes the text independent of the machine's time zone, and milliseconds are the full
// precision of QDateTime, so a stored date reads back as the same instant.
QString dateText(const QDateTime &d) { return d.toUTC().toString(Qt::ISODateWithMs); }

} // namespace

QJsonObject PlainItem::toJson() const
{
    QJsonObject o;
    o[QLatin1String("id")] = identifier.rawValue();
    o[QLatin1String("parent")] = parent.rawValue();
    o[QLatin1String("name")] = name;
    if (type) {
        o[QLatin1String("kind")] = kindName(type->kind());
        o[QLatin1String("ext")] = type->filenameExtension();
    }
    if (size)
        o[QLatin1String("size")] = QString::number(*size); // JSON numbers lose 64-bit precision
    // The cast picks one QJsonValue constructor; the unsigned flag value would be ambiguous.
    o[QLatin1String("caps")] = qint64(caps.toInt());
    // Versions are opaque bytes that need not be valid text, hence base64.
    o[QLatin1String("cv")] = QString::fromLatin1(version.contentVersion.toBase64());
    o[QLatin1String("mv")] = QString::fromLatin1(version.metadataVersion.toBase64());
    if (created)
        o[QLatin1String("created")] = dateText(*created);
    if (modified)
        o[QLatin1String("modified")] = dateText(*modified);
    if (info)
        o[QLatin1String("info")] = QJsonObject::fromVariantMap(*info);
    if (decorationList)
        o[QLatin1String("decorations")] = QJsonArray::fromStringList(*decorationList);
    return o;
}

std::optional<PlainItem> PlainItem::fromJson(const QJsonObject &o)
{
    // Only the id and the name are required. Anything else that is absent is tolerated; a missing
    // parent becomes an identifier made from an empty string.
    if (!o.value(QLatin1String("id")).isString() || !o.value(QLatin1String("name")).isString())
        return std::nullopt;
    PlainItem item;
    item.identifier = ItemIdentifier(o.value(QLatin1String("id")).toString());
    item.parent = ItemIdentifier(o.value(QLatin1String("parent")).toString());
    item.name = o.value(QLatin1String("name")).toString();
    if (o.contains(QLatin1String("kind"))) {
        const QString kind = o.value(QLatin1String("kind")).toString();
        const auto k = kind == QLatin1String("folder")    ? ContentType::Kind::folder
                     : kind == QLatin1String("package") ? ContentType::Kind::package
                                                         : ContentType::Kind::data;
        item.type = ContentType::of(k, o.value(QLatin1String("ext")).toString());
    }
    if (o.contains(QLatin1String("size"))) {
        bool ok = false;
        // A size stored as a JSON number gives an empty string here, the parse fails, and the size
        // stays none instead of becoming 0.
        const qint64 size = o.value(QLatin1String("size")).toString().toLongLong(&ok);
        if (ok)
            item.size = size;
    }
    item.caps = ItemCapabilities::fromInt(int(o.value(QLatin1String("caps")).toInteger()));
    item.version.contentVersion = QByteArray::fromBase64(o.value(QLatin1String("cv")).toString().toLatin1());
    item.version.metadataVersion = QByteArray::fromBase64(o.value(QLatin1String("mv")).toString().toLatin1());
    if (o.contains(QLatin1String("created")))
        item.created = QDateTime::fromString(o.value(QLatin1String("created")).toString(), Qt::ISODateWithMs);
    if (o.contains(QLatin1String("modified")))
        item.modified = QDateTime::fromString(o.value(QLatin1String("modified")).toString(), Qt::ISODateWithMs);
    if (o.contains(QLatin1String("info")))
        item.info = o.value(QLatin1String("info")).toObject().toVariantMap();
    if (o.contains(QLatin1String("decorations"))) {
        QStringList list;
        for (const auto &v : o.value(QLatin1String("decorations")).toArray())
            list << v.toString();
        item.decorationList = list;
    }
    return item;
}

} // namespace vt::fp
