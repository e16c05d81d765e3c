#pragma once

#include "fileprovider/Host.h"
#include "fileprovider/InProcessSystem.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QHash>
#include <QPointer>
#include <QObject>
#include <QVariantMap>

#include <memory>

namespace vt::fp {

// The manager calls of the app, served over D-Bus for the domains of one system and host.
// Lives on the host's thread. Only peers of this user are answered.
class DBusManagerService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantrel.tavisk.FileProvider.Manager")
public:
    DBusManagerService(std::shared_ptr<InProcessSystem> system, Host *host, QObject *parent = nullptr);
    ~DBusManagerService() override;

    // Registers the object and, when `claimName`, the service name. False when either fails.
    bool registerOn(QDBusConnection connection, bool claimName, QString *error = nullptr);

    // Extra facts for a domain's state and for a path, added by the daemon (its mounts).
    std::function<void(const QString &domainId, QJsonObject &state)> describeDomain;
    std::function<QJsonObject(const QString &path)> describePath;

public slots:
    // JSON array of {identifier, displayName, userEnabled}.
    QString ListDomains();
    void AddDomain(const QString &identifier, const QString &displayName);
    // The folder where unsent files were kept, or empty.
    QString RemoveDomain(const QString &identifier, int mode);
    void SetUserEnabled(const QString &identifier, bool enabled);
    void SignalEnumerator(const QString &identifier, const QString &container);
    void SignalErrorResolved(const QString &identifier, const QString &errorDomain, int code);
    void ReimportItems(const QString &identifier, const QString &below);
    QString UserVisibleURL(const QString &identifier, const QString &item);
    QString TemporaryDirectory(const QString &identifier);
    // {totalUnitCount, completedUnitCount, fileTotalCount, fileCompletedCount}; kind is
    // "uploading" or "downloading".
    QVariantMap GlobalProgress(const QString &identifier, const QString &kind);
    // JSON object: the domain's sync state, replica counts and pending changes.
    QString DomainState(const QString &identifier);
    // JSON object: what the replica holds for a path in a mounted domain.
    QString PathState(const QString &path);
    // Runs the extension's custom action on items of a domain; answers when its completion
    // handler is called.
    void PerformAction(const QString &identifier, const QString &actionIdentifier, const QStringList &itemIdentifiers);
    // The same for paths in mounted domains, resolved as PathState resolves them: one action
    // per domain the paths are in; answers when all have ended, with the first failure.
    void PerformActionOnPaths(const QString &actionIdentifier, const QStringList &paths);

signals:
    void DomainsChanged();
    void GlobalProgressChanged(const QString &identifier, const QString &kind, const QVariantMap &progress);

private:
    bool allowed();
    void watchProgress(const QString &identifier);
    void replyError(const Error &error);
    void runAction(const QString &identifier, const QString &actionIdentifier, const QList<ItemIdentifier> &items,
                   ErrorHandler done);

    std::shared_ptr<InProcessSystem> m_system;
    QPointer<Host> m_host;
    QHash<QString, bool> m_peers;
    struct Watch {
        ProgressPtr progress;
        ProgressObservation observation;
    };
    QHash<QString, std::shared_ptr<Watch>> m_watches;
    // Actions under way, owned until their completion handler is called.
    QHash<quint64, ProgressPtr> m_actions;
    quint64 m_nextAction = 1;
    QDBusConnection m_connection{QString()};
    // Registered: changes are announced from then on, the counts at that moment first.
    bool m_onBus = false;
};

QVariantMap progressMap(const ProgressPtr &progress);

} // namespace vt::fp
