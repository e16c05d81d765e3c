#pragma once

#include "fileprovider/DBusManagerService.h"
#include "fileproviderd/FuseMount.h"
#include "fileprovider/Host.h"
#include "fileprovider/InProcessSystem.h"

#include <QDBusConnection>
#include <QObject>

#include <map>
#include <memory>

class QFileSystemWatcher;

namespace vt::fpd {

// The file provider service of one user: the domain registry, one extension per enabled
// domain (the host), the manager on D-Bus and one mounted folder per enabled domain.
class Daemon : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString stateDirectory;
        QString mountRoot;
        bool mountFolders = true;
    };
    using FactoryMaker = std::function<fp::ExtensionFactory(std::shared_ptr<fp::InProcessSystem>)>;

    Daemon(Options options, FactoryMaker makeFactory, QObject *parent = nullptr);
    ~Daemon() override;

    // Serves the manager on `connection` (claiming the service name when asked) and opens
    // every enabled domain.
    bool start(QDBusConnection connection, bool claimName, QString *error = nullptr);
    // The shared signed-in session, from start() on: when it changes, work refused for want of
    // a valid sign-in is tried again.
    void setSessionFile(const QString &path) { m_sessionFile = path; }
    void stop();

    fp::Host *host() const { return m_host.get(); }
    std::shared_ptr<fp::InProcessSystem> system() const { return m_system; }
    FuseMount *mount(const QString &domainId) const;

signals:
    void mounted(const QString &domainId, const QString &path);
    void mountFailed(const QString &domainId, const QString &why);
    // The folder went with its domain (turned off or removed).
    void unmounted(const QString &domainId);

private:
    void onOpened(const QString &domainId);
    void onClosed(const QString &domainId);
    QJsonObject describePath(const QString &path) const;
    void watchSession();
    void onSessionFolderChanged();
    // Where the network is known to come back, work that failed for it is tried again then.
    void watchNetwork();

    Options m_options;
    std::shared_ptr<fp::InProcessSystem> m_system;
    std::unique_ptr<fp::Host> m_host;
    std::unique_ptr<fp::DBusManagerService> m_service;
    std::map<QString, std::unique_ptr<FuseMount>> m_mounts;
    QString m_sessionFile;
    QFileSystemWatcher *m_sessionWatcher = nullptr;
    QByteArray m_sessionStamp;
};

// Where the daemon keeps its state and shows its folders when not told otherwise.
QString defaultStateDirectory();
QString defaultMountRoot();

} // namespace vt::fpd
