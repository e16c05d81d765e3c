#include "sync/JsonRead.h"

namespace vt {

std::optional<QString> jsonText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    return std::nullopt;
}

std::optional<bool> jsonBool(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    return std::nullopt;
}

std::optional<QJsonObject> jsonObject(const QJsonValue &value)
{
    if (value.isObject())
        return value.toObject();
    return std::nullopt;
}

std::optional<qint64> jsonInteger(const QJsonValue &value, qint64 min, qint64 max)
{
    if (!value.isDouble())
        return std::nullopt;
    // toInteger() gives the default unless the number is whole and fits in 64 bits; two
    // different defaults tell a real value from the fallback.
    const qint64 a = value.toInteger(0);
    if (a == 0 && value.toInteger(1) != 0)
        return std::nullopt;
    if (a < min || a > max)
        return std::nullopt;
    return a;
}

} // namespace vt
