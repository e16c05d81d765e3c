#include "fileprovider/DBusDomainService.h"

#include "fileprovider/DBusNames.h"
#include "async/ThreadAnchor.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vt::fp {

namespace detail {

// Receives the daemon's signals and owns the call watchers, on the service's thread.
class DBusRelay : public QObject {
    Q_OBJECT
public:
    // Set by `create` once a shared pointer exists. It is weak because the service already holds
    // the relay, and a strong pointer here would keep the service alive forever.
    std::weak_ptr<DBusDomainService> service;

public slots:
    void globalProgressChanged(const QString &identifier, const QString &kind, const QVariantMap &progress)
    {
        if (auto s = service.lock())
            s->progressChanged(identifier, kind, progress);
    }
    void serviceOwnerChanged(const QString &, const QString &, const QString &newOwner)
    {
        if (auto s = service.lock())
            s->ownerChanged(newOwner);
    }
};

} // namespace detail

namespace {

// These words travel over D-Bus and form part of the map keys, so they must stay the ones the
// daemon accepts and emits.
QString kindName(ProgressKind kind) { return kind == ProgressKind::uploading ? QStringLiteral("uploading") : QStringLiteral("downloading"); }

// The kind has no newline, so two different pairs cannot give the same key: domain "d1" and
// "uploading" make "d1", a newline, then "uploading".
QString progressKey(const QString &domainId, const QString &kind) { return domainId + QLatin1Char('\n') + kind; }

// A per-domain front that adds the domain's identifier to each request. Once the service is gone,
// requests end in domainNotFound and progress is a fresh, unconnected object.
class DBusManager final : public Manager {
public:
    DBusManager(std::weak_ptr<DBusDomainService> service, Domain domain) : m_service(std::move(service)), m_domain(std::move(domain)) {}

    Domain domain() const override { return m_domain; }

    void signalEnumerator(const ItemIdentifier &container, ErrorHandler completion) override
    {
        simple(QStringLiteral("SignalEnumerator"), {m_domain.identifier(), container.rawValue()}, std::move(completion));
    }
    QUrl temporaryDirectoryURL() override
    {
        auto s = m_service.lock();
        if (!s)
            throw Error(ErrorCode::domainNotFound);
        OptionalError error;
        // Blocks the calling thread for up to the default 5000 ms, since the interface returns the
        // URL directly; failures leave as a thrown Error.
        const auto reply = s->callBlocking(QStringLiteral("TemporaryDirectory"), {m_domain.identifier()}, &error);
        if (error)
            throw *error;
        return QUrl::fromLocalFile(reply.value(0).toString());
    }
    void signalErrorResolved(const Error &error, ErrorHandler completion) override
    {
        // Only the error's domain and code are sent, so the daemon rebuilds it without its other
        // details.
        simple(QStringLiteral("SignalErrorResolved"), {m_domain.identifier(), error.domain(), error.code()}, std::move(completion));
    }
    void reimportItems(const ItemIdentifier &below, ErrorHandler completion) override
    {
        simple(QStringLiteral("ReimportItems"), {m_domain.identifier(), below.rawValue()}, std::move(completion));
    }
    void getUserVisibleURL(const ItemIdentifier &item, URLHandler completion) override
    {
        auto s = m_service.lock();
        if (!s)
            return completion(std::nullopt, Error(ErrorCode::domainNotFound));
        s->call(QStringLiteral("UserVisibleURL"), {m_domain.identifier(), item.rawValue()},
                [completion](QVariantList reply, OptionalError error) {
                    if (error)
                        return completion(std::nullopt, error);
                    const QUrl url(reply.value(0).toString());
                    if (!url.isValid() || !url.isLocalFile())
                        return completion(std::nullopt, Error(ErrorCode::noSuchItem));
                    completion(url, std::nullopt);
                });
    }
    ProgressPtr globalProgress(ProgressKind kind) override
    {
        auto s = m_service.lock();
        return s ? s->globalProgress(m_domain.identifier(), kind) : Progress::make();
    }

private:
    void simple(const QString &method, QVariantList args, ErrorHandler completion)
    {
        auto s = m_service.lock();
        if (!s)
            return completion(Error(ErrorCode::domainNotFound));
        s->call(method, std::move(args), [completion](QVariantList, OptionalError error) { completion(error); });
    }

    std::weak_ptr<DBusDomainService> m_service;
    Domain m_domain;
};

} // namespace

// Missing unit counts become 0, while missing file counts become "not known". An empty map
// therefore resets the progress, which is what the daemon sends for a removed domain.
void applyProgressMap(Progress &progress, const QVariantMap &values)
{
    // Total goes first: when 5 of 5 grows to 6 of 20, an observer in between sees 5 of 20 and not
    // 6 of 5.
    progress.setTotalUnitCount(values.value(QStringLiteral("totalUnitCount")).toLongLong());
    progress.setCompletedUnitCount(values.value(QStringLiteral("completedUnitCount")).toLongLong());
    auto count = [&](const char *key) -> std::optional<qint64> {
        const auto v = values.value(QLatin1String(key));
        return v.isValid() ? std::optional<qint64>(v.toLongLong()) : std::nullopt;
    };
    progress.setFileTotalCount(count("fileTotalCount"));
    progress.setFileCompletedCount(count("fileCompletedCount"));
}

std::shared_ptr<DBusDomainService> DBusDomainService::create(QDBusConnection connection, QString service)
{
    auto s = std::shared_ptr<DBusDomainService>(
        new DBusDomainService(connection, service.isEmpty() ? QString::fromLatin1(dbus::serviceName) : service));
    s->m_relay->service = s;
    // A daemon started again holds counts of its own: every count is read afresh from it.
    auto *watcher = new QDBusServiceWatcher(s->m_service, s->m_connection, QDBusServiceWatcher::WatchForOwnerChange, s->m_relay);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, s->m_relay, &detail::DBusRelay::serviceOwnerChanged);
    return s;
}

DBusDomainService::DBusDomainService(QDBusConnection connection, QString service)
    : m_connection(std::move(connection)), m_service(std::move(service)), m_relay(new detail::DBusRelay)
{
    // The slot is matched by its text signature at run time, so its name and parameter types must
    // change here, in the destructor and in the relay together.
    m_connection.connect(m_service, QString::fromLatin1(dbus::objectPath), QString::fromLatin1(dbus::interfaceName),
                         QStringLiteral("GlobalProgressChanged"), m_relay,
                         SLOT(globalProgressChanged(QString, QString, QVariantMap)));
}

DBusDomainService::~DBusDomainService()
{
    if (m_relay) {
        m_connection.disconnect(m_service, QString::fromLatin1(dbus::objectPath), QString::fromLatin1(dbus::interfaceName),
                                QStringLiteral("GlobalProgressChanged"), m_relay,
                                SLOT(globalProgressChanged(QString, QString, QVariantMap)));
        // The relay may be running a slot or belong to another thread, so its own event loop
        // deletes it, along with the watchers parented to it.
        m_relay->deleteLater();
    }
}

// Works from any thread by copying all it needs into a task for the relay's thread. The task does
// not touch the service itself, which may be destroyed before it runs.
void DBusDomainService::call(const QString &method, QVariantList args, ReplyHandler done)
{
    QPointer<detail::DBusRelay> relay = m_relay;
    auto conn = m_connection;
    auto service = m_service;
    // This failure is reported at once on the caller's thread, before anything is posted.
    if (!relay)
        return done({}, Error(ErrorCode::serverUnreachable));
    // Watchers belong to the service's thread, whoever calls.
    postTo(relay, [relay, conn, service, method, args, done]() mutable {
        if (!relay)
            return done({}, Error(ErrorCode::serverUnreachable));
        auto msg = QDBusMessage::createMethodCall(service, QString::fromLatin1(dbus::objectPath),
                                                  QString::fromLatin1(dbus::interfaceName), method);
        msg.setArguments(args);
        // Waits at most 60 seconds, after which the watcher finishes with an error reply. As the
        // relay's child, it is destroyed with the relay, and `done` is then not called.
        auto *watcher = new QDBusPendingCallWatcher(conn.asyncCall(msg, 60000), relay);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, relay, [done](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            if (reply.type() == QDBusMessage::ErrorMessage)
                return done({}, dbus::decodeError(QDBusError(reply)));
            done(reply.arguments(), std::nullopt);
        });
    });
}

// Returns an empty list on failure, which looks the same as a reply without arguments; pass
// `error` to tell them apart.
QVariantList DBusDomainService::callBlocking(const QString &method, QVariantList args, OptionalError *error, int timeoutMs)
{
    auto msg = QDBusMessage::createMethodCall(m_service, QString::fromLatin1(dbus::objectPath),
                                              QString::fromLatin1(dbus::interfaceName), method);
    msg.setArguments(args);
    const QDBusMessage reply = m_connection.call(msg, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (error)
            *error = dbus::decodeError(QDBusError(reply));
        return {};
    }
    return reply.arguments();
}

ManagerPtr DBusDomainService::managerFor(const Domain &domain)
{
    if (domain.identifier().isEmpty())
        return nullptr;
    return std::make_shared<DBusManager>(weak_from_this(), domain);
}

void DBusDomainService::getDomains(DomainsHandler completion)
{
    call(QStringLiteral("ListDomains"), {}, [completion](QVariantList reply, OptionalError error) {
        if (error)
            return completion({}, error);
        QList<Domain> domains;
        // A reply that is not a JSON array gives an empty list and no error.
        for (const auto &v : QJsonDocument::fromJson(reply.value(0).toString().toUtf8()).array()) {
            const auto o = v.toObject();
            Domain d(o.value(QStringLiteral("identifier")).toString(), o.value(QStringLiteral("displayName")).toString());
            // An entry that lacks the flag counts as enabled.
            d.setUserEnabled(o.value(QStringLiteral("userEnabled")).toBool(true));
            domains.append(d);
        }
        completion(domains, std::nullopt);
    });
}

void DBusDomainService::addDomain(const Domain &domain, ErrorHandler completion)
{
    call(QStringLiteral("AddDomain"), {domain.identifier(), domain.displayName()},
         [completion](QVariantList, OptionalError error) { completion(error); });
}

void DBusDomainService::removeDomain(const Domain &domain, RemoveDomainMode mode, URLHandler completion)
{
    // The mode goes as a plain int, the type the daemon's slot takes; the enum's numbers are thus
    // part of the protocol.
    call(QStringLiteral("RemoveDomain"), {domain.identifier(), int(mode)}, [completion](QVariantList reply, OptionalError error) {
        if (error)
            return completion(std::nullopt, error);
        const QString path = reply.value(0).toString();
        // An empty path means nothing was kept, which is a success without a URL.
        completion(path.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl::fromLocalFile(path)), std::nullopt);
    });
}

void DBusDomainService::setUserEnabled(const QString &identifier, bool enabled, ErrorHandler completion)
{
    call(QStringLiteral("SetUserEnabled"), {identifier, enabled}, [completion](QVariantList, OptionalError error) { completion(error); });
}

ProgressPtr DBusDomainService::globalProgress(const QString &domainId, ProgressKind kind)
{
    const QString kindText = kindName(kind);
    const QString key = progressKey(domainId, kindText);
    ProgressPtr progress;
    quint64 owner = 0;
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_progress.find(key);
        if (it != m_progress.end() && (it->known || it->reading))
            return it->progress;
        if (it == m_progress.end()) {
            ProgressEntry entry{domainId, kindText, Progress::make(), false, false};
            entry.progress->setTotalUnitCount(-1);
            it = m_progress.insert(key, entry);
        }
        // Never read, or the last read failed: ask again.
        it->reading = true;
        progress = it->progress;
        owner = m_owner;
    }
    readProgress(domainId, kindText, owner);
    return progress;
}

void DBusDomainService::readProgress(const QString &domainId, const QString &kind, quint64 owner)
{
    std::weak_ptr<DBusDomainService> weak = weak_from_this();
    call(QStringLiteral("GlobalProgress"), {domainId, kind}, [weak, domainId, kind, owner](QVariantList reply, OptionalError error) {
        auto self = weak.lock();
        if (!self)
            return;
        ProgressPtr progress;
        {
            QMutexLocker lock(&self->m_mutex);
            auto it = self->m_progress.find(progressKey(domainId, kind));
            // A new owner's counts are being read: this answer is of the one before.
            if (it == self->m_progress.end() || owner != self->m_owner)
                return;
            it->reading = false;
            // A domain the daemon does not have has nothing under way; any other failure
            // leaves the count unknown until it is asked for again.
            if (error && !error->is(ErrorCode::domainNotFound))
                return;
            it->known = true;
            progress = it->progress;
        }
        applyProgressMap(*progress, error ? QVariantMap() : vt::fp::dbus::mapArgument(reply.value(0)));
    });
}

void DBusDomainService::progressChanged(const QString &domainId, const QString &kind, const QVariantMap &values)
{
    ProgressPtr progress;
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_progress.find(progressKey(domainId, kind));
        if (it == m_progress.end())
            return;
        it->known = true;
        progress = it->progress;
    }
    applyProgressMap(*progress, values);
}

void DBusDomainService::ownerChanged(const QString &newOwner)
{
    std::vector<ProgressPtr> unknown;
    std::vector<std::pair<QString, QString>> reads;
    quint64 owner = 0;
    {
        QMutexLocker lock(&m_mutex);
        owner = ++m_owner;
        for (auto it = m_progress.begin(); it != m_progress.end(); ++it) {
            it->known = false;
            it->reading = !newOwner.isEmpty();
            unknown.push_back(it->progress);
            if (it->reading)
                reads.emplace_back(it->domainId, it->kind);
        }
    }
    // The file counts stay as last told, for the eye; the count itself is unknown.
    for (const ProgressPtr &p : unknown)
        p->setTotalUnitCount(-1);
    for (const auto &[domainId, kind] : reads)
        readProgress(domainId, kind, owner);
}

} // namespace vt::fp

#include "DBusDomainService.moc"
