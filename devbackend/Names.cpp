/*
 * Derives the key under which names are compared and checks names in a fixed order, returning the
 * first problem found.
 */
#include "devbackend/Names.h"

#include <QRegularExpression>

namespace vt::devbackend {

QString nameKey(const QString &name)
{
    return name.normalized(QString::NormalizationForm_C).toLower();
}

QString nameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("name_empty");
    // The limit counts UTF-8 bytes, so 128 two-byte letters (256 bytes) are refused.
    if (name.toUtf8().size() > 255)
        return QStringLiteral("name_too_long");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"/\\:*?\"<>|").contains(c))
            return QStringLiteral("name_invalid_characters");
    }
    // Refuses "con" and "CON.txt" but not "console".
    static const QRegularExpression reserved(
        QStringLiteral("^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\..*)?$"), QRegularExpression::CaseInsensitiveOption);
    if (reserved.match(name).hasMatch())
        return QStringLiteral("name_reserved");
    // Also catches "." and "..".
    if (name.endsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char('.')))
        return QStringLiteral("name_trailing_space_or_dot");
    return {};
}

} // namespace vt::devbackend
