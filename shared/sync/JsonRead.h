#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <limits>
#include <optional>

namespace vt {

// Reply values are read by type: a value of another JSON type counts as missing.
std::optional<QString> jsonText(const QJsonValue &value);
std::optional<bool> jsonBool(const QJsonValue &value);
std::optional<QJsonObject> jsonObject(const QJsonValue &value);

// A JSON number that is a whole number within [min, max]; anything else (another type, a
// fraction, a value outside the range or outside 64 bits) counts as missing. Every integer the
// client takes from outside goes through here: converting such a double unchecked is undefined.
std::optional<qint64> jsonInteger(const QJsonValue &value, qint64 min = 0,
                                  qint64 max = std::numeric_limits<qint64>::max());

} // namespace vt
