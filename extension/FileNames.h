#pragma once

#include <QString>

namespace vt {

// Whether `text`, taken from a server answer, may stand as one component of a local file
// name: not empty, not "." or "..", and without a path separator or NUL.
bool isSafeFileNameComponent(const QString &text);

} // namespace vt
