/*
 * Reads typed values out of JSON parameters and turns a bad one into a thrown HttpResponse.
 * Because refuse never returns, the readers can go straight on to the next check.
 */
#include "devbackend/Params.h"

#include <cmath>

namespace vt::devbackend {

[[noreturn]] void refuse(int status, const QString &code)
{
    throw HttpResponse::error(status, code);
}

[[noreturn]] void refuseWithCurrent(int status, const QString &code, const QJsonObject &current)
{
    throw HttpResponse::json(status, QJsonObject{{QStringLiteral("error"), code}, {QStringLiteral("current"), current}});
}

bool isInteger(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // Below 9.0e15, which is under 2^53, each whole number has its own double, so the cast in
    // requiredInt is exact; 3.0 passes and 3.5 does not.
    return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15;
}

QString requiredText(const QJsonObject &p, const QString &name)
{
    const QJsonValue v = p.value(name);
    // JSON null counts as missing.
    if (v.isUndefined() || v.isNull())
        refuse(400, name + QStringLiteral("_required"));
    if (!v.isString() || v.toString().isEmpty())
        refuse(400, name + QStringLiteral("_invalid"));
    return v.toString();
}

qint64 requiredInt(const QJsonObject &p, const QString &name)
{
    const QJsonValue v = p.value(name);
    if (v.isUndefined() || v.isNull())
        refuse(400, name + QStringLiteral("_required"));
    if (!isInteger(v))
        refuse(400, name + QStringLiteral("_invalid"));
    return qint64(v.toDouble());
}

} // namespace vt::devbackend
