#pragma once

#include "devbackend/HttpEndpoint.h"

#include <QJsonObject>
#include <QString>

namespace vt::devbackend {

// Ends the action with an error answer {"error": code}.
[[noreturn]] void refuse(int status, const QString &code);
// Ends the action with an error answer that also carries the current item.
[[noreturn]] void refuseWithCurrent(int status, const QString &code, const QJsonObject &current);

// A JSON number that is a whole number a double holds exactly.
bool isInteger(const QJsonValue &v);
// Parameters the client must send: missing gives "<name>_required", the wrong type or an
// empty text "<name>_invalid".
QString requiredText(const QJsonObject &p, const QString &name);
qint64 requiredInt(const QJsonObject &p, const QString &name);

} // namespace vt::devbackend
