#include "fileprovider/ContentType.h"

#include <QSet>

namespace vt::fp {

namespace {

// Entries must be lower case, because the lookup lowers its input first.
const QSet<QString> &packageExtensions()
{
    static const QSet<QString> set = {
        QStringLiteral("app"),      QStringLiteral("bundle"),  QStringLiteral("framework"),
        QStringLiteral("plugin"),   QStringLiteral("rtfd"),    QStringLiteral("pages"),
        QStringLiteral("numbers"),  QStringLiteral("key"),     QStringLiteral("photoslibrary"),
        QStringLiteral("lrlibrary"),
    };
    return set;
}

} // namespace

ContentType ContentType::folder() { return ContentType(Kind::folder, {}); }
// Carries no extension, so it is not equal to the package type made from "app": equality compares
// both fields.
ContentType ContentType::package() { return ContentType(Kind::package, {}); }
ContentType ContentType::data() { return ContentType(Kind::data, {}); }

std::optional<ContentType> ContentType::fromFilenameExtension(const QString &extension)
{
    if (extension.isEmpty())
        return std::nullopt;
    const QString lower = extension.toLower();
    if (packageExtensions().contains(lower))
        return ContentType(Kind::package, lower);
    return ContentType(Kind::data, lower);
}

QString ContentType::pathExtension(const QString &filename)
{
    QString last = filename;
    // A folder's path may end in slashes: "/a/Foo.app/" is cut to "Foo.app" and gives "app".
    while (last.endsWith(QLatin1Char('/')))
        last.chop(1);
    last = last.mid(last.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // A leading dot names a hidden file, not an extension.
    if (dot <= 0)
        return {};
    // Only the last part counts: "a.tar.gz" gives "gz", and "a." gives empty text.
    return last.mid(dot + 1);
}

QString ContentType::identifier() const
{
    QString base;
    switch (m_kind) {
    case Kind::folder: base = QStringLiteral("folder"); break;
    case Kind::package: base = QStringLiteral("package"); break;
    case Kind::data: base = QStringLiteral("data"); break;
    }
    // For example "data.pdf", or plain "folder" without an extension.
    return m_extension.isEmpty() ? base : base + QLatin1Char('.') + m_extension;
}

} // namespace vt::fp
