/*
 * Finds where drive items appear in the local file system, then shows them in the file manager or
 * copies dropped files there. An organization id leads to a manager, the manager to a visible URL,
 * and that URL to the file manager or the copy step. Waiting is done by coroutines, and the
 * blocking copy runs on a worker pool. When a step fails, the user gets an alert or a notice, or a
 * simpler way of opening the folder is used.
 */
#include "FinderHelpers.h"

#include "Alerts.h"
#include "Await.h"
#include "DomainCalls.h"
#include "Notify.h"
#include "ShellDelegate.h"
#include "WorkerPool.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <QCoroDBus>

#include <utility>

namespace vt {

namespace {

// Carries both callback arguments as one value, since awaitCompletion yields a single result.
// Callers use the URL only when it is present and the error is not.
struct VisibleURL {
    std::optional<QUrl> url;
    fp::OptionalError error;
};

QCoro::Task<VisibleURL> userVisibleURL(fp::ManagerPtr manager, fp::ItemIdentifier item)
{
    // The outer lambda may capture by reference because manager and item are parameters kept in
    // this coroutine's frame until the callback resumes it.
    co_return co_await fp::awaitCompletion<VisibleURL>([&](std::function<void(VisibleURL)> done) {
        manager->getUserVisibleURL(item, [done](std::optional<QUrl> url, fp::OptionalError error) {
            done(VisibleURL{std::move(url), std::move(error)});
        });
    });
}

// A name's base and extension as the file manager splits them: "archive.tar.gz" is
// "archive.tar" and "gz"; ".profile" and "notes" have none.
std::pair<QString, QString> splitExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Covers no dot (-1), a leading dot (0) and a trailing dot: "notes." stays whole, so a number
    // is added after the dot.
    if (dot <= 0 || dot == name.size() - 1)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

bool occupied(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a broken one, so the link test keeps such a name
    // from counting as free.
    return info.exists() || info.isSymLink();
}

bool copyRecursively(const QString &source, const QString &destination)
{
    const QFileInfo info(source);
    // A link to a folder is handed to the plain copy, not walked, so a link back to a parent
    // folder cannot make the recursion endless.
    if (!info.isDir() || info.isSymLink())
        return QFile::copy(source, destination);
    if (!QDir().mkdir(destination))
        return false;
    const QDir dir(source);
    // Hidden and system entries are listed too, so dot files are copied. Leaving out "." and ".."
    // keeps the recursion from revisiting this folder or its parent.
    const auto entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        // The first failure ends the whole walk. Entries copied before it stay in the destination,
        // but the item is not counted as copied.
        if (!copyRecursively(dir.filePath(entry), destination + QLatin1Char('/') + entry))
            return false;
    }
    return true;
}

} // namespace

QCoro::Task<fp::ManagerPtr> managerForOrganization(QString organizationId)
{
    auto listing = domains::list();
    const QList<fp::Domain> domains = co_await listing;
    for (const fp::Domain &domain : domains) {
        if (domain.identifier() != organizationId)
            continue;
        // A matching domain without a manager ends the search and gets the same alert as no match
        // at all.
        if (fp::ManagerPtr manager = fp::Manager::forDomain(domain))
            co_return manager;
        break;
    }
    AlertSpec missing;
    missing.text = QObject::tr("This organization's drive is not on this Mac");
    missing.informativeText = QObject::tr("Set up the drive to see this organization's files in Finder.");
    missing.buttons = QStringList{QObject::tr("Set up the drive"), QObject::tr("Not now")};
    auto alert = runAlert(missing);
    const int answer = co_await alert;
    if (answer == 0) {
        if (ShellDelegate *delegate = ShellDelegate::shared())
            delegate->showDriveSetup(false);
    }
    // Null whichever button was chosen, even after the set-up window was opened. Callers then stop
    // silently, since the user has already been told.
    co_return fp::ManagerPtr();
}

QCoro::Task<void> revealInFinder(QString organizationId, QString itemId)
{
    auto lookup = managerForOrganization(organizationId);
    fp::ManagerPtr manager = co_await lookup;
    if (!manager)
        co_return;
    auto locating = userVisibleURL(manager, fp::ItemIdentifier(itemId));
    const VisibleURL visible = co_await locating;
    if (visible.url && !visible.error) {
        auto showing = showInFileManager(QList<QUrl>{*visible.url});
        co_await showing;
        co_return;
    }
    AlertSpec notYet;
    notYet.text = QObject::tr("This item is not in Finder yet");
    notYet.informativeText = QObject::tr("The drive may still be syncing. Try again in a moment.");
    notYet.activate = false;
    auto alert = runAlert(notYet);
    co_await alert;
}

QCoro::Task<void> dropFiles(QList<QUrl> files, QString organizationId, std::optional<QString> folderId)
{
    auto lookup = managerForOrganization(organizationId);
    fp::ManagerPtr manager = co_await lookup;
    if (!manager)
        co_return;
    const fp::ItemIdentifier target = folderId ? fp::ItemIdentifier(*folderId) : fp::ItemIdentifier::rootContainer();
    auto locating = userVisibleURL(manager, target);
    const VisibleURL visible = co_await locating;
    if (!visible.url || visible.error) {
        postNotice(QObject::tr("Could not add the files"), QObject::tr("This folder is not in Finder yet. Try again in a moment."),
                   QStringLiteral("drop-failed"));
        co_return;
    }
    const QUrl folder = *visible.url;
    // The lambda holds its own copies of the list and the folder, so the worker does not depend on
    // this coroutine's frame.
    auto copying = runOnPool(Pool::compute, [files, folder] { return copyItems(files, folder); });
    const int copied = co_await copying;
    const QString body = QObject::tr("It uploads in the background. You can keep working.");
    // Copying two of three files takes the other branch and reports "2 of 3".
    if (copied == files.size()) {
        const QString title = copied == 1 ? QObject::tr("1 item added to the drive")
                                          : QString::number(copied) + QObject::tr(" items added to the drive");
        postNotice(title, body, QStringLiteral("drop-done"));
    } else {
        postNotice(QObject::tr("Some items were not added"),
                   QString::number(copied) + QObject::tr(" of ") + QString::number(files.size())
                       + QObject::tr(" were copied into the drive. Try the others again."),
                   QStringLiteral("drop-done"));
    }
}

int copyItems(const QList<QUrl> &sources, const QUrl &folder)
{
    const QString folderPath = folder.toLocalFile();
    int count = 0;
    for (const QUrl &source : sources) {
        const QString sourcePath = source.toLocalFile();
        const QString name = QFileInfo(sourcePath).fileName();
        const auto [base, extension] = splitExtension(name);
        QString destination = folderPath + QLatin1Char('/') + name;
        // Numbering starts at 2: with "report.pdf" and "report 2.pdf" taken, the result is "report
        // 3.pdf". Each copy is made before the next name is chosen, so two sources with the same
        // name in one drop also get different names.
        for (int n = 2; occupied(destination); ++n) {
            const QString candidate = extension.isEmpty() ? base + QLatin1Char(' ') + QString::number(n)
                                                          : base + QLatin1Char(' ') + QString::number(n) + QLatin1Char('.') + extension;
            destination = folderPath + QLatin1Char('/') + candidate;
        }
        if (copyRecursively(sourcePath, destination))
            ++count;
    }
    return count;
}

QCoro::Task<void> openDriveInFinder()
{
    auto listing = domains::list();
    const QList<fp::Domain> domains = co_await listing;
    QList<QUrl> roots;
    for (const fp::Domain &domain : domains) {
        fp::ManagerPtr manager = fp::Manager::forDomain(domain);
        // Drives without a manager or a visible root are skipped, so a single reachable drive
        // among several is opened directly.
        if (!manager)
            continue;
        auto locating = userVisibleURL(manager, fp::ItemIdentifier::rootContainer());
        const VisibleURL visible = co_await locating;
        if (visible.url && !visible.error)
            roots << *visible.url;
    }
    // An empty list can also mean that drives exist but none has a visible root; the settings
    // window opens then too.
    if (roots.size() == 1) {
        QDesktopServices::openUrl(roots.first());
    } else if (roots.size() > 1) {
        auto showing = showInFileManager(roots);
        co_await showing;
    } else if (ShellDelegate *delegate = ShellDelegate::shared()) {
        delegate->showFilesSettings();
    }
}

QCoro::Task<void> showInFileManager(QList<QUrl> urls)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        const QString name = QStringLiteral("org.freedesktop.FileManager1");
        QDBusMessage call = QDBusMessage::createMethodCall(name, QStringLiteral("/org/freedesktop/FileManager1"), name,
                                                           QStringLiteral("ShowItems"));
        QStringList uris;
        for (const QUrl &url : urls)
            uris << url.toString(QUrl::FullyEncoded);
        call << uris << QString();
        const QDBusPendingCall pending = bus.asyncCall(call);
        const QDBusMessage reply = co_await pending;
        // An error reply, for example when no service owns the name, falls through to opening the
        // parent folders.
        if (reply.type() == QDBusMessage::ReplyMessage)
            co_return;
    }
    // Each parent is opened once: two items in one folder and a third elsewhere open two folders.
    // Nothing is selected this way.
    QSet<QString> opened;
    for (const QUrl &url : urls) {
        const QString parent = QFileInfo(url.toLocalFile()).absolutePath();
        if (!opened.contains(parent)) {
            opened.insert(parent);
            QDesktopServices::openUrl(QUrl::fromLocalFile(parent));
        }
    }
}

} // namespace vt
