#pragma once

#include "Domain.h"
#include "Enumeration.h"
#include "Error.h"
#include "Extension.h"
#include "InProcessSystem.h"
#include "Item.h"
#include "PluginLoader.h"

#include <QHash>
#include <QObject>

#include <map>
#include <memory>
#include <optional>

namespace vt::fp {

namespace detail { struct HostLink; }

// One thing an extension told the host, in the order the host received it.
struct HostEvent {
    enum Kind {
        didEnumerateItems,
        finishEnumeratingUpToPage,
        didUpdateItems,
        didDeleteItems,
        finishEnumeratingChanges,
        finishEnumeratingWithError,
        currentSyncAnchor,
        // A call after the enumeration had finished, or a second anchor answer: ignored.
        callAfterFinish,
        // The extension could not be made or gave no enumerator.
        extensionFailure,
    };
    enum Operation { snapshot, changes, anchor, setUp };

    Kind kind;
    Operation operation;
    QString domainId;
    quint64 requestId = 0;
    QList<ItemIdentifier> identifiers;
    std::optional<QByteArray> bytes; // the page or the anchor
    bool moreComing = false;
    OptionalError error;
};

// The system's side of the framework for the domains of one InProcessSystem: one extension
// per domain, a replica of the working set kept on disk with its sync anchor, and change
// enumeration when the working set is signalled. Lives on one thread; extensions may answer
// from any thread.
//
// Per domain: with no stored anchor it snapshots the working set page by page, then asks for
// the current anchor; with one (also after a restart) it asks for changes from it, again
// while more are coming. syncAnchorExpired drops the anchor and snapshots again. A failure
// with notAuthenticated or serverUnreachable is retried when that error is signalled
// resolved (or the working set is signalled again); other failures wait for the next signal.
class Host : public QObject {
    Q_OBJECT
public:
    enum class Phase { idle, snapshotting, askingAnchor, enumeratingChanges, awaitingResolution, unavailable };
    Q_ENUM(Phase)

    // Replicas live in each domain's state folder of `system`.
    Host(std::shared_ptr<InProcessSystem> system, ExtensionFactory factory, QObject *parent = nullptr);
    ~Host() override;

    // Serves every enabled domain of the system, and those added later.
    void start();

    QStringList domainIdentifiers() const;
    Phase phase(const QString &domainId) const;
    bool isIdle(const QString &domainId) const { return phase(domainId) == Phase::idle; }
    std::optional<SyncAnchor> syncAnchor(const QString &domainId) const;
    QHash<ItemIdentifier, PlainItem> items(const QString &domainId) const;
    std::optional<PlainItem> item(const QString &domainId, const ItemIdentifier &id) const;
    OptionalError lastError(const QString &domainId) const;
    std::shared_ptr<ReplicatedExtension> extension(const QString &domainId) const;

    // Where a domain's files appear (the folder the daemon mounts). Items resolve through the
    // replica by their names.
    void setVisibleRoot(const QString &path);
    std::optional<QString> userVisiblePath(const QString &domainId, const ItemIdentifier &item) const;

    const QList<HostEvent> &events() const { return m_events; }
    void clearEvents() { m_events.clear(); }

signals:
    void eventRecorded(const vt::fp::HostEvent &event);
    void phaseChanged(const QString &domainId, vt::fp::Host::Phase phase);

private:
    struct DomainState;
    class EnumerationSink;
    class ChangeSink;
    friend class EnumerationSink;
    friend class ChangeSink;

    void openDomain(const QString &domainId);
    void closeDomain(const QString &domainId, bool forget);
    void onSignalled(const QString &domainId, const QString &container);
    void onErrorResolved(const QString &domainId, const QString &errorDomain, int code);

    void sync(DomainState &d);
    void startSnapshot(DomainState &d);
    void requestPage(DomainState &d, const Page &page);
    void requestChanges(DomainState &d);
    void requestAnchor(DomainState &d);
    void settle(DomainState &d);
    void fail(DomainState &d, const Error &error);
    void setPhase(DomainState &d, Phase phase);
    EnumeratorPtr workingSetEnumerator(DomainState &d);

    // Answers, on this thread.
    void pageItems(const QString &domainId, quint64 request, QList<PlainItem> items);
    void pageFinished(const QString &domainId, quint64 request, std::optional<Page> next);
    void changesUpdated(const QString &domainId, quint64 request, QList<PlainItem> items);
    void changesDeleted(const QString &domainId, quint64 request, QList<ItemIdentifier> ids);
    void changesFinished(const QString &domainId, quint64 request, SyncAnchor anchor, bool moreComing);
    void enumerationFailed(const QString &domainId, quint64 request, HostEvent::Operation op, Error error);
    void anchorAnswered(const QString &domainId, quint64 request, std::optional<SyncAnchor> anchor);
    void callAfterFinish(const QString &domainId, quint64 request, HostEvent::Operation op);

    DomainState *current(const QString &domainId, quint64 request);
    void record(HostEvent event);

    std::shared_ptr<InProcessSystem> m_system;
    std::shared_ptr<detail::HostLink> m_resolverLink;
    ExtensionFactory m_factory;
    QString m_visibleRoot;
    std::map<QString, std::unique_ptr<DomainState>> m_domains;
    QList<HostEvent> m_events;
    quint64 m_nextRequest = 1;
    bool m_started = false;
};

} // namespace vt::fp

Q_DECLARE_METATYPE(vt::fp::HostEvent)
