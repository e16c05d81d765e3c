#include "fileprovider/DBusManagerService.h"

#include "fileprovider/DBusNames.h"
#include "async/ThreadAnchor.h"

#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QMetaEnum>
#include <QPointer>

#include <algorithm>
#include <unistd.h>

namespace vt::fp {

// File counts that are not known are left out instead of sent as 0, so the client can tell
// "unknown" from "none". A null progress gives two zero unit counts.
QVariantMap progressMap(const ProgressPtr &progress)
{
    QVariantMap m;
    m.insert(QStringLiteral("totalUnitCount"), progress ? progress->totalUnitCount() : 0);
    m.insert(QStringLiteral("completedUnitCount"), progress ? progress->completedUnitCount() : 0);
    if (progress && progress->fileTotalCount())
        m.insert(QStringLiteral("fileTotalCount"), *progress->fileTotalCount());
    if (progress && progress->fileCompletedCount())
        m.insert(QStringLiteral("fileCompletedCount"), *progress->fileCompletedCount());
    return m;
}

namespace {

// The inverse of `kindName`. It is case-sensitive, and any other word gives no value, which the
// caller must turn into an error.
std::optional<ProgressKind> kindFrom(const QString &kind)
{
    if (kind == QLatin1String("uploading"))
        return ProgressKind::uploading;
    if (kind == QLatin1String("downloading"))
        return ProgressKind::downloading;
    return std::nullopt;
}

QString kindName(ProgressKind kind) { return kind == ProgressKind::uploading ? QStringLiteral("uploading") : QStringLiteral("downloading"); }

// Empty text stands for the root container here; `SignalEnumerator` reads an empty container
// differently.
ItemIdentifier itemFrom(const QString &text) { return text.isEmpty() ? ItemIdentifier::rootContainer() : ItemIdentifier(text); }

Error noItemAt(const QString &why) { return Error(ErrorCode::noSuchItem, {{QString::fromLatin1(localizedDescriptionKey), why}}); }

} // namespace

DBusManagerService::DBusManagerService(std::shared_ptr<InProcessSystem> system, Host *host, QObject *parent)
    : QObject(parent), m_system(std::move(system)), m_host(host)
{
    connect(m_system.get(), &InProcessSystem::domainAdded, this, &DBusManagerService::DomainsChanged);
    // The watches go first, so a domain added again under this identifier gets new ones on its new
    // progress. The keys must be built exactly as `watchProgress` builds them.
    connect(m_system.get(), &InProcessSystem::domainRemoved, this, [this](const QString &id) {
        m_watches.remove(id + QStringLiteral("\nuploading"));
        m_watches.remove(id + QStringLiteral("\ndownloading"));
        // Clients keep the counts they were told: a removed domain has nothing under way.
        for (ProgressKind kind : {ProgressKind::uploading, ProgressKind::downloading})
            emit GlobalProgressChanged(id, kindName(kind), QVariantMap());
        emit DomainsChanged();
    });
    connect(m_system.get(), &InProcessSystem::userEnabledChanged, this, &DBusManagerService::DomainsChanged);
    for (const auto &domain : m_system->domains())
        watchProgress(domain.identifier());
    // Connected after the DomainsChanged forwarding above, and Qt calls slots in connection order:
    // clients hear of a new domain before they get its first counts.
    connect(m_system.get(), &InProcessSystem::domainAdded, this, &DBusManagerService::watchProgress);
}

// Cancelling may make an action complete at once, but its removal from the table is posted, so the
// loop's table does not change under it.
DBusManagerService::~DBusManagerService()
{
    // Nobody is left to hear how they end.
    for (const auto &progress : std::as_const(m_actions))
        progress->cancel();
    // Drops the observations while the object is still whole, so no further progress change is
    // reported through it.
    m_watches.clear();
    if (m_connection.isConnected())
        m_connection.unregisterObject(QString::fromLatin1(dbus::objectPath));
}

bool DBusManagerService::registerOn(QDBusConnection connection, bool claimName, QString *error)
{
    m_connection = connection;
    if (!connection.registerObject(QString::fromLatin1(dbus::objectPath), this,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
        if (error)
            *error = connection.lastError().message();
        return false;
    }
    if (claimName && !connection.registerService(QString::fromLatin1(dbus::serviceName))) {
        if (error)
            *error = QStringLiteral("the name %1 is taken: another daemon runs").arg(QString::fromLatin1(dbus::serviceName));
        return false;
    }
    // Only now can anybody hear them: the counts this daemon starts with.
    m_onBus = true;
    for (auto it = m_watches.cbegin(); it != m_watches.cend(); ++it) {
        const qsizetype cut = it.key().lastIndexOf(QLatin1Char('\n'));
        emit GlobalProgressChanged(it.key().left(cut), it.key().mid(cut + 1), progressMap(it.value()->progress));
    }
    return true;
}

void DBusManagerService::watchProgress(const QString &identifier)
{
    for (ProgressKind kind : {ProgressKind::uploading, ProgressKind::downloading}) {
        const QString key = identifier + QLatin1Char('\n') + kindName(kind);
        if (m_watches.contains(key))
            continue;
        auto watch = std::make_shared<Watch>();
        watch->progress = m_system->managerGlobalProgress(identifier, kind);
        QPointer<DBusManagerService> self(this);
        QObject *home = threadAnchor();
        std::weak_ptr<Progress> weak = watch->progress;
        watch->observation = watch->progress->observe([self, home, identifier, kind, weak](ProgressKey key) {
            if (key != ProgressKey::completedUnitCount && key != ProgressKey::totalUnitCount
                && key != ProgressKey::fileTotalCount && key != ProgressKey::fileCompletedCount)
                return;
            postTo(home, [self, identifier, kind, weak] {
                auto progress = weak.lock();
                if (self && progress)
                    emit self->GlobalProgressChanged(identifier, kindName(kind), progressMap(progress));
            });
        });
        m_watches.insert(key, watch);
        // A domain added again under an earlier identifier starts from its own counts.
        if (m_onBus)
            emit GlobalProgressChanged(identifier, kindName(kind), progressMap(watch->progress));
    }
}

// Decides whether the current caller may go on. When it returns false the error reply has already
// been sent, so the slot must just return and its return value is ignored.
bool DBusManagerService::allowed()
{
    // Calls made directly within the process have no sender to check, and `message` is only valid
    // during a D-Bus call.
    if (!calledFromDBus())
        return true;
    const QString sender = message().service();
    // The sender is the bus's unique connection name, which is not reused while the bus runs, so
    // one lookup per connection is enough.
    auto known = m_peers.constFind(sender);
    if (known == m_peers.cend()) {
        // The session bus lets only this user in; the check keeps it so on a bus configured
        // otherwise.
        const auto uid = connection().interface()->serviceUid(sender);
        // A failed lookup counts as a refusal, and that answer is remembered too.
        known = m_peers.insert(sender, uid.isValid() && uid.value() == uint(::getuid()));
    }
    if (!*known)
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Only this user's programs may use the file provider."));
    return *known;
}

void DBusManagerService::replyError(const Error &error)
{
    sendErrorReply(QString::fromLatin1(dbus::errorName), dbus::encodeError(error));
}

QString DBusManagerService::ListDomains()
{
    if (!allowed())
        return {};
    QJsonArray list;
    for (const auto &d : m_system->domains()) {
        QJsonObject o{{QStringLiteral("identifier"), d.identifier()},
                      {QStringLiteral("displayName"), d.displayName()},
                      {QStringLiteral("userEnabled"), d.userEnabled()}};
        if (const QString folder = m_system->folderName(d.identifier()); !folder.isEmpty())
            o[QStringLiteral("folderName")] = folder;
        list.append(o);
    }
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

void DBusManagerService::AddDomain(const QString &identifier, const QString &displayName)
{
    if (!allowed())
        return;
    OptionalError failure;
    // The handler writes to a local variable by reference, so the system must call it before
    // `addDomain` returns. The same holds for the other slots that use `failure`; a later answer
    // needs the delayed reply used in `RemoveDomain`.
    m_system->addDomain(Domain(identifier, displayName), [&](OptionalError error) { failure = error; });
    if (failure)
        replyError(*failure);
}

QString DBusManagerService::RemoveDomain(const QString &identifier, int mode)
{
    if (!allowed())
        return {};
    const auto domain = m_system->domain(identifier);
    // Keeping unsent files takes a while and ends on a worker: reply then.
    setDelayedReply(true);
    // Message and connection belong to the current call and are gone once the slot returns, so the
    // handler takes copies.
    auto msg = message();
    auto conn = connection();
    // An unknown identifier is passed on as a bare domain without a name, which leaves the verdict
    // to the system. Any mode number other than preserveDirtyUserData is taken as removeAll.
    m_system->removeDomain(domain.value_or(Domain(identifier, QString())),
                           mode == int(RemoveDomainMode::preserveDirtyUserData) ? RemoveDomainMode::preserveDirtyUserData
                                                                                : RemoveDomainMode::removeAll,
                           [msg, conn](std::optional<QUrl> url, OptionalError error) {
                               if (error)
                                   conn.send(msg.createErrorReply(QString::fromLatin1(dbus::errorName), dbus::encodeError(*error)));
                               else
                                   conn.send(msg.createReply(url ? url->toLocalFile() : QString()));
                           });
    return {};
}

void DBusManagerService::SetUserEnabled(const QString &identifier, bool enabled)
{
    if (!allowed())
        return;
    // `setUserEnabled` is given no handler to report a failure, so an unknown domain has to be
    // caught here.
    if (!m_system->domain(identifier))
        return replyError(Error(ErrorCode::domainNotFound));
    m_system->setUserEnabled(identifier, enabled);
}

void DBusManagerService::SignalEnumerator(const QString &identifier, const QString &container)
{
    if (!allowed())
        return;
    OptionalError failure;
    // An empty container means the working set here, not the root container as in `itemFrom`.
    m_system->managerSignalEnumerator(identifier, container.isEmpty() ? ItemIdentifier::workingSet() : ItemIdentifier(container),
                                      [&](OptionalError error) { failure = error; });
    if (failure)
        replyError(*failure);
}

void DBusManagerService::SignalErrorResolved(const QString &identifier, const QString &errorDomain, int code)
{
    if (!allowed())
        return;
    OptionalError failure;
    m_system->managerSignalErrorResolved(identifier, Error(errorDomain, code), [&](OptionalError error) { failure = error; });
    if (failure)
        replyError(*failure);
}

void DBusManagerService::ReimportItems(const QString &identifier, const QString &below)
{
    if (!allowed())
        return;
    OptionalError failure;
    m_system->managerReimport(identifier, itemFrom(below), [&](OptionalError error) { failure = error; });
    if (failure)
        replyError(*failure);
}

QString DBusManagerService::UserVisibleURL(const QString &identifier, const QString &item)
{
    if (!allowed())
        return {};
    // The answer may come on a later turn: reply then.
    setDelayedReply(true);
    auto msg = message();
    auto conn = connection();
    m_system->managerUserVisibleURL(identifier, itemFrom(item), [msg, conn](std::optional<QUrl> url, OptionalError error) {
        // A missing URL without an error is reported as noSuchItem, so the client gets either a
        // usable URL or an error.
        if (error || !url)
            conn.send(msg.createErrorReply(QString::fromLatin1(dbus::errorName),
                                           dbus::encodeError(error ? *error : Error(ErrorCode::noSuchItem))));
        else
            conn.send(msg.createReply(url->toString(QUrl::FullyEncoded)));
    });
    // Ignored, since the reply is delayed; the handler above sends the real one.
    return {};
}

QString DBusManagerService::TemporaryDirectory(const QString &identifier)
{
    if (!allowed())
        return {};
    try {
        return m_system->managerTemporaryDirectory(identifier).toLocalFile();
    } catch (...) {
        // Any exception is turned into an error reply here, so that none escapes into the D-Bus
        // dispatch.
        replyError(Error::from(std::current_exception()));
        return {};
    }
}

QVariantMap DBusManagerService::GlobalProgress(const QString &identifier, const QString &kind)
{
    if (!allowed())
        return {};
    const auto k = kindFrom(kind);
    if (!k) {
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("kind is \"uploading\" or \"downloading\""));
        return {};
    }
    // Checked first so that an unknown domain gives an error and not a map of zeros, which would
    // read as "nothing under way".
    if (!m_system->domain(identifier)) {
        replyError(Error(ErrorCode::domainNotFound));
        return {};
    }
    return progressMap(m_system->managerGlobalProgress(identifier, *k));
}

QString DBusManagerService::DomainState(const QString &identifier)
{
    if (!allowed())
        return {};
    const auto domain = m_system->domain(identifier);
    if (!domain) {
        replyError(Error(ErrorCode::domainNotFound));
        return {};
    }
    QJsonObject o{{QStringLiteral("identifier"), domain->identifier()},
                  {QStringLiteral("displayName"), domain->displayName()},
                  {QStringLiteral("userEnabled"), domain->userEnabled()}};
    // Without a host, or after it is destroyed, only the three basic facts above are reported.
    if (m_host) {
        o[QStringLiteral("phase")] = QString::fromLatin1(QMetaEnum::fromType<Host::Phase>().valueToKey(int(m_host->phase(identifier))));
        if (auto anchor = m_host->syncAnchor(identifier))
            o[QStringLiteral("syncAnchor")] = QString::fromUtf8(*anchor);
        if (auto error = m_host->lastError(identifier))
            o[QStringLiteral("lastError")] = QStringLiteral("%1 %2 %3").arg(error->domain()).arg(error->code()).arg(error->localizedDescription());
        o[QStringLiteral("items")] = m_host->itemCount(identifier);
        QJsonArray pending;
        for (const auto &change : m_host->pendingChanges(identifier))
            pending.append(change.toJson());
        o[QStringLiteral("pending")] = pending;
        o[QStringLiteral("localOnly")] = m_host->localEntries(identifier).size();
        if (auto path = m_host->userVisiblePath(identifier, ItemIdentifier::rootContainer()))
            o[QStringLiteral("folder")] = *path;
    }
    // Called last, so the daemon's callback sees the finished object and can add or replace
    // entries.
    if (describeDomain)
        describeDomain(identifier, o);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString DBusManagerService::PathState(const QString &path)
{
    if (!allowed())
        return {};
    QJsonObject o;
    if (describePath)
        o = describePath(path);
    // An empty object covers both a path the callback does not know and a service without a
    // callback.
    if (o.isEmpty()) {
        replyError(Error(ErrorCode::noSuchItem));
        return {};
    }
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// `done` runs on the service's thread: at once when the domain has no extension or the extension
// offers no actions, otherwise from a posted task. Callers must be ready for both.
void DBusManagerService::runAction(const QString &identifier, const QString &actionIdentifier, const QList<ItemIdentifier> &items,
                                   ErrorHandler done)
{
    const auto extension = m_host ? m_host->extension(identifier) : nullptr;
    if (!extension)
        return done(Error(ErrorCode::domainNotFound));
    // Custom actions are an optional interface of an extension, so its presence is found out at
    // run time.
    auto *actions = dynamic_cast<CustomActionProviding *>(extension.get());
    if (!actions)
        return done(Error(CocoaErrorCode::featureUnsupported));
    // Taken before the action starts, because the handler needs the key even if it is called
    // before `performAction` returns.
    const quint64 key = m_nextAction++;
    QPointer<DBusManagerService> self(this);
    QObject *home = threadAnchor();
    auto progress = actions->performAction(actionIdentifier, items, [self, home, key, done](OptionalError error) {
        // Any thread, possibly before performAction returns: the rest happens on ours, later.
        postTo(home, [self, key, done, error] {
            // Only the table entry needs the service. `done` is called even if the service is
            // gone, as it has its own copies for the reply.
            if (self)
                self->m_actions.remove(key);
            done(error);
        });
    });
    // The removal is posted, so it cannot run ahead of this insert and leave a finished action in
    // the table.
    if (progress)
        m_actions.insert(key, progress);
}

void DBusManagerService::PerformAction(const QString &identifier, const QString &actionIdentifier, const QStringList &itemIdentifiers)
{
    if (!allowed())
        return;
    QList<ItemIdentifier> items;
    for (const QString &id : itemIdentifiers)
        items.append(itemFrom(id));
    setDelayedReply(true);
    auto msg = message();
    auto conn = connection();
    runAction(identifier, actionIdentifier, items, [msg, conn](OptionalError error) {
        conn.send(error ? msg.createErrorReply(QString::fromLatin1(dbus::errorName), dbus::encodeError(*error)) : msg.createReply());
    });
}

void DBusManagerService::PerformActionOnPaths(const QString &actionIdentifier, const QStringList &paths)
{
    if (!allowed())
        return;
    if (paths.isEmpty()) {
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no paths"));
        return;
    }
    // Items per domain, in the order the paths name them.
    QList<std::pair<QString, QList<ItemIdentifier>>> byDomain;
    // All paths are resolved before any action starts, so one bad path fails the whole call with
    // nothing done.
    for (const QString &path : paths) {
        const QJsonObject o = describePath ? describePath(path) : QJsonObject();
        const QString domain = o.value(QLatin1String("domain")).toString();
        const QString id = o.value(QLatin1String("item")).toObject().value(QLatin1String("id")).toString();
        if (domain.isEmpty())
            return replyError(noItemAt(QStringLiteral("%1 is not in a mounted domain").arg(path)));
        // Something found in a domain but not of kind "item", or without an id, has no identifier
        // that an extension could act on.
        if (o.value(QLatin1String("kind")).toString() != QLatin1String("item") || id.isEmpty())
            return replyError(noItemAt(QStringLiteral("%1 is not on the server yet").arg(path)));
        // A linear search keeps the order of first mention. Paths in domains A, B, A give two
        // entries: A with two items, then B with one.
        auto it = std::find_if(byDomain.begin(), byDomain.end(), [&](const auto &entry) { return entry.first == domain; });
        if (it == byDomain.end())
            it = byDomain.insert(byDomain.end(), {domain, {}});
        it->second.append(ItemIdentifier(id));
    }
    setDelayedReply(true);
    // Shared by the handlers of all domains. It needs no lock because `runAction` calls them on
    // the service's thread.
    struct Waiting {
        qsizetype left = 0;
        OptionalError first;
    };
    auto waiting = std::make_shared<Waiting>();
    // Set in full before the loop, since an action may fail at once. With two domains and an
    // immediate first failure, the count goes from 2 to 1 and the reply still waits for the
    // second.
    waiting->left = byDomain.size();
    auto msg = message();
    auto conn = connection();
    for (const auto &[domain, items] : std::as_const(byDomain)) {
        runAction(domain, actionIdentifier, items, [waiting, msg, conn](OptionalError error) {
            // Keeps the error that arrives first in time, which need not belong to the first
            // domain named.
            if (error && !waiting->first)
                waiting->first = error;
            if (--waiting->left > 0)
                return;
            // Reached once, when the count hits 0. A failure in one domain does not stop or undo
            // the actions in the others.
            conn.send(waiting->first ? msg.createErrorReply(QString::fromLatin1(dbus::errorName), dbus::encodeError(*waiting->first))
                                     : msg.createReply());
        });
    }
}

} // namespace vt::fp
