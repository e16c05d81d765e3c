/*
 * Connects the app to the drive's folders in the file manager: it finds an organization's drive,
 * reveals items, opens drive roots and copies dropped files in. The coroutines first get a manager
 * for the domain, then ask it for a user-visible URL, and go on only if there is a URL and no
 * error. Dropped files go to copyItems() on a pool thread, which picks free names and hands each
 * source to one shared TreeCopier. The copier works relative to open descriptors and records what
 * it skipped or refused in the CopyResult, from which dropFiles() words its notice.
 */
#include "shell/FinderHelpers.h"

#include "shell/Alerts.h"
#include "fileprovider/Await.h"
#include "drive/DomainCalls.h"
#include "shell/Notify.h"
#include "shell/ShellDelegate.h"
#include "async/WorkerPool.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <QCoroDBus>

#include <algorithm>
#include <utility>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {

namespace {

struct VisibleURL {
    std::optional<QUrl> url;
    fp::OptionalError error;
};

// Turns the manager's callback into something to await. The inner callback takes its own copy of
// done, since it may run after the lambda that started the request has returned.
QCoro::Task<VisibleURL> userVisibleURL(fp::ManagerPtr manager, fp::ItemIdentifier item)
{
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
    // Covers no dot (-1), a leading dot (0) and a trailing dot. In each case the whole name is the
    // base, so a number is later added at its very end.
    if (dot <= 0 || dot == name.size() - 1)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

bool occupied(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so the link itself is tested too;
    // its name is taken all the same.
    return info.exists() || info.isSymLink();
}

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Not copyable, because two owners would close the same descriptor twice.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

bool writeAll(int fd, const char *data, qsizetype size)
{
    // write() may take less than it was given. If 300000 of 1048576 bytes go out, the loop
    // advances the pointer and writes the remaining 748576.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Copies one tree with descriptors relative to its folders, so that no link anywhere in it
// is followed, even one put in place while the copy runs.
class TreeCopier {
public:
    // The difference matters inside folders: a skipped entry lets the rest of the folder go on, a
    // failed one ends the whole dropped item.
    enum Outcome { copied, skipped, failed };

    explicit TreeCopier(CopyResult &result) : m_result(result) {}

    // Chooses by type without following a link. The entry can change after this look, so
    // copyFile() and copyFolder() check again on the descriptor they open.
    Outcome copy(int sourceDir, const QByteArray &sourceName, int targetDir, const QByteArray &targetName, const QString &shown)
    {
        struct stat st {};
        if (::fstatat(sourceDir, sourceName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failed;
        if (S_ISREG(st.st_mode))
            return copyFile(sourceDir, sourceName, targetDir, targetName, shown);
        if (S_ISDIR(st.st_mode))
            return copyFolder(sourceDir, sourceName, targetDir, targetName, shown);
        return skip(shown);
    }

private:
    Outcome skip(const QString &shown)
    {
        m_result.skipped << shown;
        return skipped;
    }

    Outcome copyFile(int sourceDir, const QByteArray &sourceName, int targetDir, const QByteArray &targetName, const QString &shown)
    {
        // Non-blocking: what became a FIFO since the check does not hold the copy.
        Fd in(::openat(sourceDir, sourceName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // O_NOFOLLOW makes opening a link fail with ELOOP. That is an entry to leave out, not a
        // failed copy.
        if (!in)
            return errno == ELOOP ? skip(shown) : failed;
        struct stat st {};
        if (::fstat(in.fd, &st) != 0)
            return failed;
        if (!S_ISREG(st.st_mode))
            return skip(shown);
        // O_EXCL makes the copy fail rather than overwrite a file that took the name in the
        // meantime. The mask keeps only the permission bits, so mode 04755 is created as 0755,
        // less what the umask removes.
        Fd out(::openat(targetDir, targetName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        st.st_mode & 0777));
        if (!out)
            return failed;
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(in.fd, buffer.data(), size_t(buffer.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0 || !writeAll(out.fd, buffer.constData(), n)) {
                // Only a read of 0, the end of the file, counts as success. A positive count here
                // means that writing the block failed.
                ok = ok && n == 0;
                break;
            }
        }
        // Closed by hand because close() can still report a write error. The field is then set to
        // -1 so that the destructor does not close the number again.
        const int closed = ::close(out.fd);
        out.fd = -1;
        // A partial file is removed, so that it does not stay in the drive looking like a finished
        // copy.
        if (!ok || closed != 0) {
            ::unlinkat(targetDir, targetName.constData(), 0);
            return failed;
        }
        return copied;
    }

    Outcome copyFolder(int sourceDir, const QByteArray &sourceName, int targetDir, const QByteArray &targetName, const QString &shown)
    {
        Fd in(::openat(sourceDir, sourceName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The entry was a folder a moment ago. If it has become a link or a file, it is skipped
        // like any other entry that cannot be copied as a folder.
        if (!in)
            return errno == ELOOP || errno == ENOTDIR ? skip(shown) : failed;
        struct stat st {};
        if (::fstat(in.fd, &st) != 0)
            return failed;
        // A folder this copy made: the drop reached into its own target after all.
        if (m_made.contains({st.st_dev, st.st_ino})) {
            m_result.refused << shown;
            return failed;
        }
        if (::mkdirat(targetDir, targetName.constData(), 0777) != 0)
            return failed;
        Fd out(::openat(targetDir, targetName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat made {};
        if (!out || ::fstat(out.fd, &made) != 0)
            return failed;
        // Recorded before any entry is copied, so that the recursion recognizes this folder if it
        // comes upon it as a source.
        m_made.insert({made.st_dev, made.st_ino});

        // The names are read in full and the listing closed before the recursion starts, so
        // entries created by the copy do not feed a running listing, and each level keeps only its
        // two folder descriptors open.
        QList<QByteArray> names;
        {
            // closedir() also closes the descriptor under the listing, while in.fd is still needed
            // to open the entries. The duplicate is what gets closed.
            const int listing = ::dup(in.fd);
            DIR *dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
            if (!dir) {
                // A failed fdopendir() does not take over the descriptor, so it has to be closed
                // here.
                if (listing >= 0)
                    ::close(listing);
                return failed;
            }
            while (const dirent *entry = ::readdir(dir)) {
                const QByteArray name(entry->d_name);
                if (name != "." && name != "..")
                    names << name;
            }
            ::closedir(dir);
        }
        // readdir() promises no order; sorting makes the copy order and the list of skipped names
        // repeatable.
        std::sort(names.begin(), names.end());
        for (const QByteArray &name : names) {
            if (copy(in.fd, name, out.fd, name, shown + QLatin1Char('/') + QFile::decodeName(name)) == failed)
                return failed;
        }
        return copied;
    }

    CopyResult &m_result;
    // Device and inode of each folder created so far, as an inode number is unique only within its
    // device. The set lives as long as the copier and so spans all sources of one drop.
    QSet<std::pair<dev_t, ino_t>> m_made;
};

// The folder `target` is `source` or lies inside it (by identity, whatever path leads there).
bool isSameOrInside(const QString &target, const struct stat &source)
{
    // With a null buffer realpath() allocates the result, which is why it is copied and freed. A
    // target that cannot be resolved counts as not inside.
    char *resolved = ::realpath(encoded(target).constData(), nullptr);
    if (!resolved)
        return false;
    QByteArray path(resolved);
    ::free(resolved);
    // Climbs from the target to the root, comparing device and inode at each step:
    // "/home/a/drive", "/home/a", "/home", "/". At "/home" the slash is at 0, so the parent is set
    // to "/" instead of an empty path.
    for (;;) {
        struct stat st {};
        if (::stat(path.constData(), &st) == 0 && st.st_dev == source.st_dev && st.st_ino == source.st_ino)
            return true;
        if (path == "/" || path.isEmpty())
            return false;
        const qsizetype slash = path.lastIndexOf('/');
        path = slash <= 0 ? QByteArray("/") : path.left(slash);
    }
}

// At most a few names, so that a notice stays readable.
QString someNames(const QStringList &names)
{
    // Five names a to e give "a, b, c and 2 more".
    constexpr qsizetype shown = 3;
    QString text = QStringList(names.mid(0, shown)).join(QStringLiteral(", "));
    if (names.size() > shown)
        text += QObject::tr(" and %1 more").arg(names.size() - shown);
    return text;
}

} // namespace

QCoro::Task<fp::ManagerPtr> managerForOrganization(QString organizationId)
{
    auto listing = domains::list();
    const QList<fp::Domain> domains = co_await listing;
    for (const fp::Domain &domain : domains) {
        if (domain.identifier() != organizationId)
            continue;
        if (fp::ManagerPtr manager = fp::Manager::forDomain(domain))
            co_return manager;
        // A domain without a manager ends in the same alert as a missing domain.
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
    co_return fp::ManagerPtr();
}

QCoro::Task<void> revealInFinder(QString organizationId, QString itemId)
{
    auto lookup = managerForOrganization(organizationId);
    fp::ManagerPtr manager = co_await lookup;
    // The user has already been told by the alert in managerForOrganization(), so this ends
    // silently.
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
    // The copy blocks, so it runs on the pool with its own copies of the list and the folder while
    // this coroutine is suspended.
    auto copying = runOnPool(Pool::compute, [files, folder] { return copyItems(files, folder); });
    const CopyResult result = co_await copying;
    const int copied = result.copied;
    // What stayed out and why, after the totals.
    QString leftOut;
    if (!result.refused.isEmpty())
        leftOut += QObject::tr(" A folder cannot be copied into itself: ") + someNames(result.refused) + QLatin1Char('.');
    if (!result.skipped.isEmpty())
        leftOut += QObject::tr(" Links and special files are not copied: ") + someNames(result.skipped) + QLatin1Char('.');
    // The comparison is with everything dropped. Of three items, one of them a link, two are
    // copied and the notice says 2 of 3; a link inside a dropped folder still leaves that folder
    // counted, and is only named after the totals.
    if (copied == files.size()) {
        const QString title = copied == 1 ? QObject::tr("1 item added to the drive")
                                          : QString::number(copied) + QObject::tr(" items added to the drive");
        postNotice(title, QObject::tr("It uploads in the background. You can keep working.") + leftOut, QStringLiteral("drop-done"));
    } else {
        postNotice(QObject::tr("Some items were not added"),
                   QString::number(copied) + QObject::tr(" of ") + QString::number(files.size())
                       + QObject::tr(" were copied into the drive. Try the others again.") + leftOut,
                   QStringLiteral("drop-done"));
    }
}

CopyResult copyItems(const QList<QUrl> &sources, const QUrl &folder)
{
    const QString folderPath = folder.toLocalFile();
    CopyResult result;
    TreeCopier copier(result);
    for (const QUrl &source : sources) {
        const QString sourcePath = source.toLocalFile();
        const QFileInfo sourceInfo(sourcePath);
        const QString name = sourceInfo.fileName();
        struct stat st {};
        // A URL that is not a local file gives an empty name. Such sources are passed over without
        // a record and show only as a lower total.
        if (name.isEmpty() || ::lstat(encoded(sourcePath).constData(), &st) != 0)
            continue;
        // lstat() does not follow links, so a dropped link to a folder is not tested here; the
        // copier skips it.
        if (S_ISDIR(st.st_mode) && isSameOrInside(folderPath, st)) {
            result.refused << name;
            continue;
        }
        const auto [base, extension] = splitExtension(name);
        QString destination = folderPath + QLatin1Char('/') + name;
        // If "report.pdf" is taken, "report 2.pdf" is tried, then "report 3.pdf"; "notes" becomes
        // "notes 2". This only picks a name: if it is taken before the copy starts, creating the
        // file or folder fails and nothing is overwritten.
        for (int n = 2; occupied(destination); ++n) {
            const QString candidate = extension.isEmpty() ? base + QLatin1Char(' ') + QString::number(n)
                                                          : base + QLatin1Char(' ') + QString::number(n) + QLatin1Char('.') + extension;
            destination = folderPath + QLatin1Char('/') + candidate;
        }
        // The folders above the dropped item and the target are the user's choice; from the
        // item down nothing is followed.
        Fd sourceDir(::open(encoded(sourceInfo.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Fd targetDir(::open(encoded(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!sourceDir || !targetDir)
            continue;
        if (copier.copy(sourceDir.fd, encoded(name), targetDir.fd, encoded(QFileInfo(destination).fileName()), name)
            == TreeCopier::copied)
            ++result.copied;
    }
    return result;
}

QCoro::Task<void> openDriveInFinder()
{
    auto listing = domains::list();
    const QList<fp::Domain> domains = co_await listing;
    QList<QUrl> roots;
    for (const fp::Domain &domain : domains) {
        fp::ManagerPtr manager = fp::Manager::forDomain(domain);
        if (!manager)
            continue;
        auto locating = userVisibleURL(manager, fp::ItemIdentifier::rootContainer());
        const VisibleURL visible = co_await locating;
        // Drives that cannot be located are left out, so two domains with one usable URL are
        // treated as a single drive below.
        if (visible.url && !visible.error)
            roots << *visible.url;
    }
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
        // The interface expects URIs, so a space has to travel as %20.
        for (const QUrl &url : urls)
            uris << url.toString(QUrl::FullyEncoded);
        call << uris << QString();
        const QDBusPendingCall pending = bus.asyncCall(call);
        const QDBusMessage reply = co_await pending;
        // An error reply, as when no file manager provides the service, falls through to opening
        // folders.
        if (reply.type() == QDBusMessage::ReplyMessage)
            co_return;
    }
    // Each parent is opened once: two files in one folder and a third elsewhere open two folders.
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
