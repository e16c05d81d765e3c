/*
 * Ties the extension host, its in-process system and the D-Bus manager together and keeps a FUSE
 * mount for the domains the host reports as opened. The constructor connects the host's signals
 * before start() runs the host, so domains opened then reach onOpened(). Two watchers feed back
 * into the host: a changed session file retries or stops work that lacked authentication, and a
 * regained network retries work that could not reach the server. m_mounts owns the mounts, and
 * lookups and path descriptions go through it.
 */
#include "fileproviderd/Daemon.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QNetworkInformation>
#include <QStandardPaths>

#include <sys/stat.h>

namespace vt::fpd {

using namespace vt::fp;

namespace {

// Which file is at `path` and when it was written: changes whenever a session is saved,
// without reading what it holds. Empty when there is none.
QByteArray fileStamp(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    // Inode 7 written at 12 s and 5 ns with 90 bytes gives "7:12.5:90". The inode tells a file
    // renamed into place from the old one even when time and size agree.
    return QByteArray::number(quint64(st.st_ino)) + ':' + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.'
        + QByteArray::number(qint64(st.st_mtim.tv_nsec)) + ':' + QByteArray::number(qint64(st.st_size));
}

} // namespace

QString defaultStateDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/vantrel-tavisk/fileproviderd");
}

QString defaultMountRoot() { return QDir::homePath() + QStringLiteral("/Vantrel"); }

Daemon::Daemon(Options options, FactoryMaker makeFactory, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_system(std::make_shared<InProcessSystem>(m_options.stateDirectory))
{
    // The host comes before the service, which is given a pointer to it; as members they are
    // destroyed in reverse, the service first.
    m_host = std::make_unique<Host>(m_system, makeFactory ? makeFactory(m_system) : ExtensionFactory());
    m_host->setVisibleRoot(m_options.mountRoot);
    m_host->setSendDelay(Host::burstQuiet, Host::burstLongest);
    connect(m_host.get(), &Host::domainOpened, this, &Daemon::onOpened);
    connect(m_host.get(), &Host::domainClosed, this, &Daemon::onClosed);
    m_service = std::make_unique<DBusManagerService>(m_system, m_host.get());
    m_service->describePath = [this](const QString &path) { return describePath(path); };
    m_service->describeDomain = [this](const QString &id, QJsonObject &o) {
        if (FuseMount *m = mount(id))
            o[QStringLiteral("mounted")] = m->isMounted();
    };
}

// The mounts were given a plain pointer to the host, so they are taken down while it still exists.
Daemon::~Daemon() { stop(); }

bool Daemon::start(QDBusConnection connection, bool claimName, QString *error)
{
    // Registration comes first: when it fails, no domain has been opened and no watcher set up.
    if (!m_service->registerOn(connection, claimName, error))
        return false;
    m_host->start();
    watchSession();
    watchNetwork();
    return true;
}

void Daemon::watchSession()
{
    // The session path must be set before start(): with an empty one no watcher is made, and
    // setting it later does not create one.
    if (m_sessionFile.isEmpty() || m_sessionWatcher)
        return;
    const QFileInfo file(m_sessionFile);
    // QFileSystemWatcher accepts only paths that exist, so the folder is created before it is
    // added.
    QDir().mkpath(file.absolutePath());
    m_sessionWatcher = new QFileSystemWatcher(this);
    // The folder, since a session is saved by renaming a new file over the old one.
    m_sessionWatcher->addPath(file.absolutePath());
    // The file is watched as well, since a write in place changes no folder entry and would not be
    // signalled for the folder.
    if (file.exists())
        m_sessionWatcher->addPath(file.absoluteFilePath());
    m_sessionStamp = fileStamp(m_sessionFile);
    connect(m_sessionWatcher, &QFileSystemWatcher::directoryChanged, this, &Daemon::onSessionFolderChanged);
    connect(m_sessionWatcher, &QFileSystemWatcher::fileChanged, this, &Daemon::onSessionFolderChanged);
}

void Daemon::onSessionFolderChanged()
{
    const QByteArray stamp = fileStamp(m_sessionFile);
    // The folder signal also fires for other files, and one save can raise several signals.
    // Comparing stamps lets one change cause one retry.
    if (stamp == m_sessionStamp)
        return;
    m_sessionStamp = stamp;
    if (stamp.isEmpty()) {
        // Signed out: nothing to retry with until a session is saved again.
        m_host->stopRetrying(ErrorCode::notAuthenticated);
        return;
    }
    // The watcher drops a file that was removed or replaced, so the new one has to be added again.
    if (!m_sessionWatcher->files().contains(m_sessionFile))
        m_sessionWatcher->addPath(m_sessionFile);
    // A new sign-in was saved (by the extension or the app): what it lacked is tried once more.
    m_host->retryFailed(ErrorCode::notAuthenticated);
}

void Daemon::watchNetwork()
{
    if (!QNetworkInformation::loadDefaultBackend() || !QNetworkInformation::instance()
        || !QNetworkInformation::instance()->supports(QNetworkInformation::Feature::Reachability))
        return;
    connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) {
                // Site is enough, as a server may be on the same intranet; Local and Disconnected
                // retry nothing.
                if (reachability == QNetworkInformation::Reachability::Online
                    || reachability == QNetworkInformation::Reachability::Site)
                    m_host->retryFailed(ErrorCode::serverUnreachable);
            });
}

void Daemon::stop()
{
    // Unlike onClosed(), this emits no unmounted(). A second call finds the map empty and does
    // nothing.
    for (auto &[id, m] : m_mounts)
        m->unmount();
    m_mounts.clear();
}

FuseMount *Daemon::mount(const QString &domainId) const
{
    auto it = m_mounts.find(domainId);
    return it == m_mounts.end() ? nullptr : it->second.get();
}

void Daemon::onOpened(const QString &domainId)
{
    if (!m_options.mountFolders || m_mounts.count(domainId))
        return;
    const auto path = m_host->userVisiblePath(domainId, ItemIdentifier::rootContainer());
    if (!path)
        return;
    auto m = std::make_unique<FuseMount>(m_host.get(), domainId, *path);
    QString why;
    // A mount that fails is destroyed on return and never enters the map, so mount() gives null
    // for it and a later opening can try again.
    if (!m->mount(&why)) {
        qWarning("fileproviderd: %s", qPrintable(why));
        emit mountFailed(domainId, why);
        return;
    }
    // Stored before the signal, because slots connected to mounted() look the mount up by its id.
    m_mounts.emplace(domainId, std::move(m));
    emit mounted(domainId, *path);
}

void Daemon::onClosed(const QString &domainId)
{
    auto it = m_mounts.find(domainId);
    if (it == m_mounts.end())
        return;
    // Taken out of the map first, so mount() already gives null while unmounting and in slots of
    // unmounted(). The local pointer keeps the object alive for mountPoint() below.
    auto m = std::move(it->second);
    m_mounts.erase(it);
    m->unmount();
    // The empty mount point goes with the domain.
    QDir().rmdir(m->mountPoint());
    emit unmounted(domainId);
}

QJsonObject Daemon::describePath(const QString &path) const
{
    const QString clean = QDir::cleanPath(QDir(path).isRelative() ? QDir::current().absoluteFilePath(path) : path);
    for (const auto &[id, m] : m_mounts) {
        const QString root = QDir::cleanPath(m->mountPoint());
        // The added slash keeps siblings apart: with root "/m/A", "/m/AB" does not match, "/m/A/x"
        // is described as "/x" and the root itself as an empty path.
        if (clean == root || clean.startsWith(root + QLatin1Char('/')))
            return m->describe(clean.mid(root.size()));
    }
    return {};
}

} // namespace vt::fpd
