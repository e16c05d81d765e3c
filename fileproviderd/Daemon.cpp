#include "Daemon.h"

#include <QDir>
#include <QStandardPaths>

namespace vt::fpd {

using namespace vt::fp;

QString defaultStateDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/vantrel-tavisk/fileproviderd");
}

QString defaultMountRoot() { return QDir::homePath() + QStringLiteral("/Vantrel"); }

Daemon::Daemon(Options options, FactoryMaker makeFactory, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_system(std::make_shared<InProcessSystem>(m_options.stateDirectory))
{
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

Daemon::~Daemon() { stop(); }

bool Daemon::start(QDBusConnection connection, bool claimName, QString *error)
{
    if (!m_service->registerOn(connection, claimName, error))
        return false;
    m_host->start();
    return true;
}

void Daemon::stop()
{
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
    if (!m->mount(&why)) {
        qWarning("fileproviderd: %s", qPrintable(why));
        emit mountFailed(domainId, why);
        return;
    }
    m_mounts.emplace(domainId, std::move(m));
    emit mounted(domainId, *path);
}

void Daemon::onClosed(const QString &domainId)
{
    auto it = m_mounts.find(domainId);
    if (it == m_mounts.end())
        return;
    auto m = std::move(it->second);
    m_mounts.erase(it);
    m->unmount();
    // The empty mount point goes with the domain.
    QDir().rmdir(m->mountPoint());
}

QJsonObject Daemon::describePath(const QString &path) const
{
    const QString clean = QDir::cleanPath(QDir(path).isRelative() ? QDir::current().absoluteFilePath(path) : path);
    for (const auto &[id, m] : m_mounts) {
        const QString root = QDir::cleanPath(m->mountPoint());
        if (clean == root || clean.startsWith(root + QLatin1Char('/')))
            return m->describe(clean.mid(root.size()));
    }
    return {};
}

} // namespace vt::fpd
