#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Bookmarks of the drives in the desktop's places files. Every edit is textual: each byte
// outside the drive's own bookmark stays as the user (or another program) wrote it.
namespace vt::fpd::places {

struct Bookmark {
    QString key;   // the domain identifier, kept in the bookmark's own metadata to find it again
    QString path;  // the drive's folder
    QString title; // the drive's name
};

// The metadata owner that marks our bookmarks in an XBEL file.
inline constexpr const char *xbelOwner = "com.vantrel.tavisk";

// KDE's places (user-places.xbel): the file with the drive's bookmark added, or updated when
// its folder or name changed (once: extra copies of it go). No value when the file is not
// well-formed XBEL; `why` says what is wrong.
std::optional<QByteArray> xbelWith(const QByteArray &file, const Bookmark &bookmark, QString *why = nullptr);
// The file without the bookmarks of `key`.
std::optional<QByteArray> xbelWithout(const QByteArray &file, const QString &key, QString *why = nullptr);

// GTK's bookmarks (one "URI label" a line): a line for the folder added unless one is there,
// and every line of the folder removed.
QByteArray gtkWith(const QByteArray &file, const QString &path, const QString &title);
QByteArray gtkWithout(const QByteArray &file, const QString &path);

// Reads `path` (no value: no file there), passes it to `edit` and writes what it answers in
// place of the file, atomically and only when it differs; a symbolic link keeps pointing at
// the file it names. `edit` answers no value to leave the file alone, with a reason when that
// is a failure. False, with `why`, when the file could not be read or written or `edit` failed.
using Edit = std::function<std::optional<QByteArray>(const std::optional<QByteArray> &file, QString *why)>;
bool editFile(const QString &path, const Edit &edit, QString *why = nullptr);

} // namespace vt::fpd::places
