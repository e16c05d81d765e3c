#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace vt {

// Writes `data` to a temporary file beside `path` that carries `mode` from its creation on,
// flushes it and renames it over `path`. Readers see the old file or the new one, never a
// part, and never a moment with wider permissions.
bool writeFileAtomically(const QString &path, const QByteArray &data, mode_t mode = 0600,
                         QString *error = nullptr);

} // namespace vt
