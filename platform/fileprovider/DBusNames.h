#pragma once

#include "fileprovider/Error.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>

namespace vt::fp::dbus {

// The daemon's manager service on the session bus.
inline constexpr const char *serviceName = "com.vantrel.tavisk.FileProvider";
inline constexpr const char *objectPath = "/com/vantrel/tavisk/FileProvider";
inline constexpr const char *interfaceName = "com.vantrel.tavisk.FileProvider.Manager";
// A File Provider error travels as this D-Bus error; its message is a JSON object with the
// error's domain, code and texts, and the server's answer behind it as an object under
// "underlying" (texts are never objects, so the two cannot be mistaken).
inline constexpr const char *errorName = "com.vantrel.tavisk.FileProvider.Error";

// A reply's a{sv} argument arrives still marshalled.
inline QVariantMap mapArgument(const QVariant &v)
{
    if (v.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
    return v.toMap();
}

inline QString encodeError(const Error &error)
{
    QJsonObject o{{QStringLiteral("domain"), error.domain()}, {QStringLiteral("code"), error.code()}};
    if (error.isForeign())
        o[QStringLiteral("description")] = QString::fromUtf8(error.what());
    for (auto it = error.userInfo().cbegin(); it != error.userInfo().cend(); ++it)
        if (it.value().canConvert<QString>())
            o[it.key()] = it.value().toString();
    if (error.hasUnderlying())
        o[QStringLiteral("underlying")] =
            QJsonObject{{QStringLiteral("status"), error.underlyingStatus()}, {QStringLiteral("code"), error.underlyingCode()}};
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

inline Error decodeError(const QDBusError &error)
{
    if (error.name() == QLatin1String(errorName)) {
        const auto o = QJsonDocument::fromJson(error.message().toUtf8()).object();
        QVariantMap info;
        QJsonObject underlying;
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() == QLatin1String("domain") || it.key() == QLatin1String("code"))
                continue;
            if (it.key() == QLatin1String("underlying") && it.value().isObject())
                underlying = it.value().toObject();
            else
                info.insert(it.key() == QLatin1String("description") ? QString::fromLatin1(localizedDescriptionKey) : it.key(),
                            it.value().toString());
        }
        Error decoded(o.value(QStringLiteral("domain")).toString(), o.value(QStringLiteral("code")).toInt(), info);
        if (underlying.value(QStringLiteral("status")).toInt() != 0)
            decoded.withUnderlying(underlying.value(QStringLiteral("status")).toInt(),
                                   underlying.value(QStringLiteral("code")).toString());
        return decoded;
    }
    // The bus itself failed (no daemon, time-out): the service cannot be reached.
    return Error(ErrorCode::serverUnreachable, {{QString::fromLatin1(localizedDescriptionKey), error.message()}});
}

} // namespace vt::fp::dbus
