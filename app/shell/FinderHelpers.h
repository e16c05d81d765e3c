#pragma once

#include "fileprovider/Manager.h"

#include <QList>
#include <QStringList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <optional>

namespace vt {

// The drive of `organizationId` (its domain has that identifier). When it is missing, tells
// the user with an alert that offers the set-up window, and answers none. Main thread.
QCoro::Task<fp::ManagerPtr> managerForOrganization(QString organizationId);

// Shows the drive item `itemId` of the organization in the file manager, selected.
QCoro::Task<void> revealInFinder(QString organizationId, QString itemId);

// Copies dropped files into the drive folder `folderId` (none: the drive's root) and tells the
// user how many arrived; the extension uploads them.
QCoro::Task<void> dropFiles(QList<QUrl> files, QString organizationId, std::optional<QString> folderId);

// What a copy into the drive did.
struct CopyResult {
    // Sources copied whole (a folder counts once, also when entries inside were skipped).
    int copied = 0;
    // Entries left out because the drive cannot hold them: links (never followed) and what is
    // neither a file nor a folder, as paths from the dropped item ("Projects/notes-link").
    QStringList skipped;
    // Dropped folders that are the target folder or hold it: a folder cannot go into itself.
    QStringList refused;
};

// Copies each source into `folder` under a free name ("report 2.pdf"), folders with their
// contents; a failed copy is skipped. Blocking: off the main thread.
CopyResult copyItems(const QList<QUrl> &sources, const QUrl &folder);

// Opens the drive's root folder, selects every drive's root when there are several, and opens
// the "Files" settings window when there is no drive.
QCoro::Task<void> openDriveInFinder();

// Has the file manager show `urls` selected (org.freedesktop.FileManager1); without a file
// manager on the bus, opens the folders that hold them.
QCoro::Task<void> showInFileManager(QList<QUrl> urls);

} // namespace vt
