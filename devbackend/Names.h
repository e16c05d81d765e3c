#pragma once

#include <QString>

namespace vt::devbackend {

// The uniqueness key of a name among its live siblings: NFC, then locale-independent lower case.
QString nameKey(const QString &name);
// Empty when the name is acceptable, else the "name_*" refusal code.
QString nameProblem(const QString &name);

} // namespace vt::devbackend
