#pragma once

#include <QString>

#include <optional>

namespace vt::fp {

// The small type model items need: a folder, a package (a folder shown as one document) or
// data, with the filename extension the type came from.
class ContentType {
public:
    enum class Kind { folder, package, data };

    static ContentType folder();
    static ContentType package();
    static ContentType data();
    static ContentType of(Kind kind, QString extension = {}) { return ContentType(kind, std::move(extension)); }
    // The type for a filename extension, looked up as a subtype of data: a known package
    // extension gives a package type, any other non-empty extension a data type; an empty
    // extension gives none.
    static std::optional<ContentType> fromFilenameExtension(const QString &extension);
    // The text after the last "." of the last path component, or empty.
    static QString pathExtension(const QString &filename);

    Kind kind() const { return m_kind; }
    const QString &filenameExtension() const { return m_extension; }
    QString identifier() const;

    bool conformsToPackage() const { return m_kind == Kind::package; }
    bool conformsToDirectory() const { return m_kind != Kind::data; }
    bool conformsToData() const { return m_kind == Kind::data; }

    bool operator==(const ContentType &other) const = default;

private:
    ContentType(Kind kind, QString extension) : m_kind(kind), m_extension(std::move(extension)) {}
    Kind m_kind = Kind::data;
    QString m_extension;
};

} // namespace vt::fp
