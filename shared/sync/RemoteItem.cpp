/*
 * Decodes the JSON objects that describe drive items into RemoteItem values. Each key is read into
 * a small result that keeps "absent" apart from "wrong type", and one check over all the results
 * then accepts or refuses the object as a whole. The list decoder runs the same path for each
 * element and skips those that are refused.
 */
#include "sync/RemoteItem.h"

#include "sync/JsonRead.h"

#include <QJsonArray>
#include <QJsonObject>

namespace vt {

namespace {

// A key's outcome: absent (missing or null), present with the right type, or of a wrong type.
template<typename T>
struct Field {
    bool bad = false;
    std::optional<T> value;
};

// The type inside the optional that `read` returns becomes the Field's type, so jsonText gives
// Field<QString> and jsonBool gives Field<bool>.
template<typename Read>
auto field(const QJsonObject &o, const char *key, Read read) -> Field<typename decltype(read(QJsonValue()))::value_type>
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return {};
    auto value = read(v);
    if (!value)
        return {true, std::nullopt};
    return {false, std::move(value)};
}

// A function passed as `read` loses its default arguments, so this wrapper supplies them: counts
// and versions run from 0 upwards, and -1 is a wrong type.
std::optional<qint64> count(const QJsonValue &v) { return jsonInteger(v); }

std::optional<RemoteItem> decodeObject(const QJsonObject &o)
{
    const auto id = field(o, "id", jsonText);
    const auto parent = field(o, "parent_id", jsonText);
    const auto kind = field(o, "kind", jsonText);
    const auto name = field(o, "name", jsonText);
    const auto version = field(o, "version", count);
    const auto contentVersion = field(o, "content_version", count);
    const auto size = field(o, "size_bytes", count);
    const auto sha = field(o, "content_sha256", jsonText);
    const auto tier = field(o, "tier", jsonText);
    const auto status = field(o, "status", jsonText);
    const auto created = field(o, "created_at", jsonText);
    const auto updated = field(o, "updated_at", jsonText);
    const auto canChange = field(o, "can_change", jsonBool);

    const bool anyBad = id.bad || parent.bad || kind.bad || name.bad || version.bad || contentVersion.bad
        || size.bad || sha.bad || tier.bad || status.bad || created.bad || updated.bad || canChange.bad;
    // A null "name" is not bad but has no value, so the second half refuses it; a null "parent_id"
    // passes as absent. A "parent_id" of 7 is bad and refuses the object although the key is
    // optional.
    if (anyBad || !id.value || !kind.value || !name.value || !version.value || !size.value || !tier.value
        || !status.value)
        return std::nullopt;

    RemoteItem item;
    item.id = *id.value;
    item.parent_id = parent.value;
    item.kind = *kind.value;
    item.name = *name.value;
    item.version = *version.value;
    item.content_version = contentVersion.value;
    item.size_bytes = *size.value;
    item.content_sha256 = sha.value;
    item.tier = *tier.value;
    item.status = *status.value;
    item.created_at = created.value;
    item.updated_at = updated.value;
    item.can_change = canChange.value;
    return item;
}

} // namespace

std::optional<RemoteItem> decodeRemoteItem(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    return decodeObject(value.toObject());
}

QList<RemoteItem> decodeRemoteItems(const QJsonValue &value)
{
    QList<RemoteItem> items;
    if (!value.isArray())
        return items;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array)
        if (auto item = decodeRemoteItem(element))
            items.append(std::move(*item));
    return items;
}

} // namespace vt
