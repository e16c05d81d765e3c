#include "Spawn.h"

#include <QDebug>

namespace vt::detail {

void reportDetachedFailure(const char *what)
{
    qWarning("background task ended with an error: %s", what);
}

} // namespace vt::detail
