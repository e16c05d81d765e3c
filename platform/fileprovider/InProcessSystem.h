#pragma once

#include "fileprovider/Manager.h"

#include <QHash>
#include <QMutex>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace vt::fp {

// One manager call as the system received it.
struct ManagerCall {
    enum Kind {
        signalEnumerator,
        temporaryDirectory,
        signalErrorResolved,
        reimportItems,
        userVisibleURL,
        globalProgress,
        getDomains,
        addDomain,
        removeDomain,
    };
    Kind kind;
    QString domainIdentifier;
    ItemIdentifier item;
    QString errorDomain;
    int errorCode = 0;
    int mode = 0;
};

// The system's side of the manager in this process: the registry of domains (kept in
// "domains.json" of its folder, written behind on a worker and complete once the system is
// destroyed), one manager per domain, per-domain temporary folders and global progress.
// Thread-safe. A host subscribes to its signals (queued onto the host's
// thread) to act on what the managers are asked; every call is also recorded.
class InProcessSystem : public QObject, public DomainService, public std::enable_shared_from_this<InProcessSystem> {
    Q_OBJECT
public:
    explicit InProcessSystem(QString stateDirectory);
    ~InProcessSystem() override;

    ManagerPtr managerFor(const Domain &domain) override;
    void getDomains(DomainsHandler completion) override;
    void addDomain(const Domain &domain, ErrorHandler completion) override;
    void removeDomain(const Domain &domain, RemoveDomainMode mode, URLHandler completion) override;

    QList<Domain> domains() const;
    std::optional<Domain> domain(const QString &identifier) const;
    void setUserEnabled(const QString &identifier, bool enabled);

    // A domain's folder for the system's own state: a name made from the identifier that can
    // never leave `stateDirectory`.
    QString domainStateDirectory(const QString &identifier) const;
    static QString fileNameForIdentifier(const QString &identifier);
    // A folder name made from a domain's display name: no "/", no leading dot, no control
    // characters, at most 255 bytes of UTF-8 cut between characters; `fallback` when nothing
    // is left. `number` above 1 gives "<name> <number>", cut to fit as well.
    static QString folderNameFor(const QString &displayName, const QString &fallback, int number = 1);
    // The name of the folder the domain is shown in, as it was last given (empty: none yet);
    // kept in the registry so that a restart gives every domain the same folder.
    QString folderName(const QString &identifier) const;
    void setFolderName(const QString &identifier, const QString &name);
    // Folder names given to the other domains.
    QStringList folderNamesExcept(const QString &identifier) const;
    // Where files of removed domains that were never sent are kept.
    QString preservedDirectory() const { return m_stateDirectory + QStringLiteral("/preserved"); }

    // Answers user-visible URL requests; set by the host. Without one, every request fails
    // with noSuchItem.
    using URLResolver = std::function<void(const QString &domainId, const ItemIdentifier &item, URLHandler completion)>;
    void setUserVisibleURLResolver(URLResolver resolver);
    // Keeps the not-yet-sent files of a domain removed in preserve mode, then calls `done` once,
    // from any thread, with their folder (none when nothing was kept); set by the host. The
    // removal answers when `done` is called. Without one, nothing is preserved.
    using PreservedFilesDone = std::function<void(std::optional<QUrl> folder)>;
    using PreservedFilesProvider = std::function<void(const Domain &domain, PreservedFilesDone done)>;
    void setPreservedFilesProvider(PreservedFilesProvider provider);

    // Makes every later call of `kind` fail with `error` (none: succeed again). For tests of
    // callers' failure paths.
    void setFailure(ManagerCall::Kind kind, OptionalError error);

    QList<ManagerCall> calls() const;
    void clearCalls();

    // The manager calls, per domain.
    void managerSignalEnumerator(const QString &domainId, const ItemIdentifier &container, ErrorHandler completion);
    QUrl managerTemporaryDirectory(const QString &domainId);
    void managerSignalErrorResolved(const QString &domainId, const Error &error, ErrorHandler completion);
    void managerReimport(const QString &domainId, const ItemIdentifier &below, ErrorHandler completion);
    void managerUserVisibleURL(const QString &domainId, const ItemIdentifier &item, URLHandler completion);
    ProgressPtr managerGlobalProgress(const QString &domainId, ProgressKind kind);

signals:
    void domainAdded(const QString &domainId);
    void domainRemoved(const QString &domainId);
    void enumeratorSignalled(const QString &domainId, const QString &container);
    void errorResolved(const QString &domainId, const QString &errorDomain, int code);
    void reimportRequested(const QString &domainId, const QString &below);
    void userEnabledChanged(const QString &domainId, bool enabled);

private:
    void record(ManagerCall call);
    OptionalError failureFor(ManagerCall::Kind kind) const;
    bool knows(const QString &domainId) const;
    void saveRegistry();
    void loadRegistry();

    class RegistryWriter;

    QString m_stateDirectory;
    std::unique_ptr<RegistryWriter> m_registryWriter;
    mutable QMutex m_mutex;
    QList<Domain> m_domains;
    QHash<QString, QString> m_folderNames;
    QHash<QString, std::weak_ptr<Manager>> m_managers;
    QHash<QString, ProgressPtr> m_progress;
    QHash<int, Error> m_failures;
    QList<ManagerCall> m_calls;
    URLResolver m_resolver;
    PreservedFilesProvider m_preserved;
};

} // namespace vt::fp
