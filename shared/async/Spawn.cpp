#include "async/Spawn.h"

#include <QDebug>

namespace vt::detail {

void reportDetachedFailure(const char *what)
{
    // The text is not logged: errors can carry server texts and addresses with signatures.
    Q_UNUSED(what);
    qWarning("a background task ended with an error");
}

} // namespace vt::detail
