/*
 * Shows the daemon's mounted drives on the desktop as cloud accounts and as bookmarks in
 * user-places.xbel, and adds GTK bookmarks once the accounts are reported unavailable. m_drives
 * holds what is mounted now, and follow() turns a drive's host state and progress into its account
 * status. m_gtk maps domain ids to bookmarked paths and is saved as JSON, so a later run can still
 * find and remove them. File work is queued to a single pool thread. Unmounting takes away just
 * the account; removing the domain takes away its bookmarks too.
 */
#include "fileproviderd/DesktopPlaces.h"

#include "async/AtomicFile.h"
#include "fileproviderd/Daemon.h"
#include "fileproviderd/PlacesFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace vt::fpd {

using namespace vt::fp;

namespace {

// 3 of 10 is unfinished; 0 of 0 and a missing progress object both count as finished.
bool unfinished(const ProgressPtr &progress) { return progress && progress->completedUnitCount() < progress->totalUnitCount(); }

} // namespace

QString DesktopPlaces::offlineText() { return QStringLiteral("Offline — syncs when Vantrel is reachable"); }

DesktopPlaces::DesktopPlaces(Daemon *daemon, Options options, QObject *parent)
    : QObject(parent), m_daemon(daemon), m_options(std::move(options)), m_accounts(new CloudAccounts(this))
{
    // One thread runs the edits in the order queued. Each edit reads a file and writes it back, so
    // two at once could lose a change, and an older record could overwrite a newer one.
    m_files.setMaxThreadCount(1);
    // A negative timeout keeps the idle thread instead of ending it between edits.
    m_files.setExpiryTimeout(-1);
    connect(m_daemon, &Daemon::mounted, this, &DesktopPlaces::onMounted);
    connect(m_daemon, &Daemon::unmounted, this, &DesktopPlaces::onUnmounted);
    connect(m_daemon->system().get(), &InProcessSystem::domainRemoved, this, &DesktopPlaces::onRemoved);
    connect(m_daemon->host(), &Host::statusChanged, this, &DesktopPlaces::follow);
    connect(m_daemon->host(), &Host::phaseChanged, this, [this](const QString &id) { follow(id); });
    connect(m_accounts, &CloudAccounts::unavailable, this, &DesktopPlaces::useGtkBookmarks);
}

DesktopPlaces::~DesktopPlaces()
{
    // Edits under way finish: a bookmark is never left half done.
    m_files.waitForDone();
}

void DesktopPlaces::start()
{
    // The record is loaded before the accounts start, since a switch to GTK bookmarks compares
    // each drive's path with it. A missing file leaves it empty.
    QFile f(m_options.stateDirectory + QStringLiteral("/desktop-places.json"));
    if (f.open(QIODevice::ReadOnly)) {
        const QJsonObject gtk = QJsonDocument::fromJson(f.readAll()).object().value(QLatin1String("gtk")).toObject();
        for (auto it = gtk.begin(); it != gtk.end(); ++it)
            m_gtk.insert(it.key(), it.value().toString());
    }
    m_accounts->start();
}

void DesktopPlaces::onMounted(const QString &domainId)
{
    FuseMount *mount = m_daemon->mount(domainId);
    const auto domain = m_daemon->system()->domain(domainId);
    if (!mount || !domain)
        return;
    Drive &drive = m_drives[domainId];
    drive.path = mount->mountPoint();
    drive.name = domain->displayName();
    drive.uploads = m_daemon->system()->managerGlobalProgress(domainId, ProgressKind::uploading);
    drive.downloads = m_daemon->system()->managerGlobalProgress(domainId, ProgressKind::downloading);
    int n = 0;
    for (const ProgressPtr &progress : {drive.uploads, drive.downloads}) {
        // Counts change on whichever thread does the work; the account follows on this one.
        drive.watches[n++] = progress->observe([self = QPointer<DesktopPlaces>(this), domainId](ProgressKey key) {
            // Only these two counts enter unfinished(), so changes to other keys cannot alter the
            // status.
            if (key != ProgressKey::totalUnitCount && key != ProgressKey::completedUnitCount)
                return;
            QMetaObject::invokeMethod(self, [self, domainId] {
                if (self)
                    self->follow(domainId);
            }, Qt::QueuedConnection);
        });
    }
    // Lists the account at once instead of waiting for the first change of status or progress.
    follow(domainId);

    // Copied into the edit by value, because the edit runs on the pool thread after this method
    // may have returned and the drive may have gone.
    const places::Bookmark bookmark{domainId, drive.path, drive.name};
    edit(m_options.dataHome + QStringLiteral("/user-places.xbel"),
         [bookmark](const std::optional<QByteArray> &file, QString *why) -> std::optional<QByteArray> {
             // KDE fills in its default places (Home, Trash, ...) only where it finds no file:
             // one made here would cost the user those. Once KDE made it, the next mount adds ours.
             if (!file)
                 return std::nullopt;
             return places::xbelWith(*file, bookmark, why);
         });
    // Drives mounted before the fallback began are added by useGtkBookmarks(), later ones here.
    if (m_gtkFallback)
        addGtkBookmark(domainId, drive);
}

void DesktopPlaces::onUnmounted(const QString &domainId)
{
    // Bookmarks stay, so a domain that is merely turned off keeps its place in the sidebar files.
    m_accounts->remove(domainId);
    m_drives.erase(domainId);
}

void DesktopPlaces::onRemoved(const QString &domainId)
{
    // The drive may have been unmounted already; a second pass finds neither the account nor the
    // drive and changes nothing.
    onUnmounted(domainId);
    edit(m_options.dataHome + QStringLiteral("/user-places.xbel"),
         [domainId](const std::optional<QByteArray> &file, QString *why) -> std::optional<QByteArray> {
             if (!file)
                 return std::nullopt;
             return places::xbelWithout(*file, domainId, why);
         });
    // Asks the record and not m_gtkFallback: a bookmark made in an earlier run is removed even if
    // the accounts work in this one.
    if (m_gtk.contains(domainId)) {
        const QString path = m_gtk.take(domainId);
        saveRecord();
        edit(m_options.configHome + QStringLiteral("/gtk-3.0/bookmarks"),
             [path](const std::optional<QByteArray> &file, QString *) -> std::optional<QByteArray> {
                 if (!file)
                     return std::nullopt;
                 return places::gtkWithout(*file, path);
             });
    }
}

void DesktopPlaces::follow(const QString &domainId)
{
    auto it = m_drives.find(domainId);
    if (it == m_drives.end())
        return;
    const Drive &drive = it->second;
    CloudAccounts::Account account{drive.name, drive.path, CloudAccounts::Status::idle, {}};
    const Host *host = m_daemon->host();
    // The order is the precedence: an unreachable server hides the last error, and either hides
    // progress. With 3 of 10 uploaded and the server unreachable, the account shows the offline
    // text, not syncing.
    if (host->isServerUnreachable(domainId)) {
        account.status = CloudAccounts::Status::error;
        account.statusDetails = offlineText();
    } else if (const auto error = host->lastError(domainId)) {
        account.status = CloudAccounts::Status::error;
        account.statusDetails = error->localizedDescription();
    } else if (unfinished(drive.uploads) || unfinished(drive.downloads)) {
        account.status = CloudAccounts::Status::syncing;
    }
    // Cheap to repeat: set() sends nothing when the account equals the one shown, so going from 3
    // to 4 of 10 causes no bus traffic.
    m_accounts->set(domainId, account);
}

void DesktopPlaces::useGtkBookmarks()
{
    // The switch happens once and is not undone while this object lives.
    if (std::exchange(m_gtkFallback, true))
        return;
    for (const auto &[id, drive] : m_drives)
        addGtkBookmark(id, drive);
}

void DesktopPlaces::addGtkBookmark(const QString &domainId, const Drive &drive)
{
    const QString old = m_gtk.value(domainId);
    // An unchanged path needs no edit, so a bookmark the user deleted is not put back at the next
    // mount. If the path went from "/m/Old" to "/m/New", the edit below removes the first and adds
    // the second in one pass.
    if (old == drive.path)
        return;
    m_gtk.insert(domainId, drive.path);
    saveRecord();
    const QString path = drive.path;
    const QString name = drive.name;
    edit(m_options.configHome + QStringLiteral("/gtk-3.0/bookmarks"),
         [old, path, name](const std::optional<QByteArray> &file, QString *) -> std::optional<QByteArray> {
             // Unlike the KDE file, a missing one is treated as empty and still gets the bookmark.
             QByteArray bytes = file.value_or(QByteArray());
             if (!old.isEmpty())
                 bytes = places::gtkWithout(bytes, old);
             return places::gtkWith(bytes, path, name);
         });
}

void DesktopPlaces::edit(const QString &path,
                         std::function<std::optional<QByteArray>(const std::optional<QByteArray> &, QString *)> change)
{
    // `change` runs on the pool thread, so it must carry its own copies and not touch members of
    // this object.
    m_files.start([path, change = std::move(change)] {
        QString why;
        if (!places::editFile(path, change, &why))
            qWarning("fileproviderd: %s not changed: %s", qPrintable(path), qPrintable(why));
    });
}

void DesktopPlaces::saveRecord()
{
    QJsonObject gtk;
    for (auto it = m_gtk.cbegin(); it != m_gtk.cend(); ++it)
        gtk.insert(it.key(), it.value());
    // Serialized on the calling thread: the pool gets finished bytes and never reads m_gtk, which
    // may change again before the write runs.
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("gtk"), gtk}}).toJson();
    const QString file = m_options.stateDirectory + QStringLiteral("/desktop-places.json");
    m_files.start([file, bytes] {
        QString why;
        QDir().mkpath(QFileInfo(file).absolutePath());
        if (!writeFileAtomically(file, bytes, 0600, &why))
            qWarning("fileproviderd: %s not written: %s", qPrintable(file), qPrintable(why));
    });
}

} // namespace vt::fpd
