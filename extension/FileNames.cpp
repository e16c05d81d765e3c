#include "extension/FileNames.h"

namespace vt {

bool isSafeFileNameComponent(const QString &text)
{
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String(".."))
        return false;
    return !text.contains(QLatin1Char('/')) && !text.contains(QChar(0));
}

} // namespace vt
