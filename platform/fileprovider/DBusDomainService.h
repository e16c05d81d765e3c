#pragma once

#include "fileprovider/Manager.h"

#include <QDBusConnection>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>

namespace vt::fp {

namespace detail { class DBusRelay; }

// The app's side of the manager: Manager's calls made on the daemon over D-Bus. Completions
// run on the thread that made this object. Global progress objects follow the daemon's
// change signals. Nothing here waits for the daemon: a progress object is handed out at once
// and its counts are read in the background; until the daemon has told them (and again from
// the moment its bus name changes owner until the new owner has told them) the object is
// indeterminate, with a negative total unit count and the file counts it last had.
class DBusDomainService final : public DomainService, public std::enable_shared_from_this<DBusDomainService> {
public:
    static std::shared_ptr<DBusDomainService> create(QDBusConnection connection = QDBusConnection::sessionBus(),
                                                     QString service = QString());
    ~DBusDomainService() override;

    ManagerPtr managerFor(const Domain &domain) override;
    void getDomains(DomainsHandler completion) override;
    void addDomain(const Domain &domain, ErrorHandler completion) override;
    void removeDomain(const Domain &domain, RemoveDomainMode mode, URLHandler completion) override;

    // Switches a domain on or off, as the system's settings do.
    void setUserEnabled(const QString &identifier, bool enabled, ErrorHandler completion);

    // Makes `method` with `args`; `done` gets the reply's arguments or the error.
    using ReplyHandler = std::function<void(QVariantList arguments, OptionalError error)>;
    void call(const QString &method, QVariantList args, ReplyHandler done);
    // Blocks this thread until the daemon answers (at most `timeoutMs`).
    QVariantList callBlocking(const QString &method, QVariantList args, OptionalError *error, int timeoutMs = 5000);

    ProgressPtr globalProgress(const QString &domainId, ProgressKind kind);

private:
    DBusDomainService(QDBusConnection connection, QString service);
    friend class detail::DBusRelay;
    void progressChanged(const QString &domainId, const QString &kind, const QVariantMap &values);
    void ownerChanged(const QString &newOwner);
    // Asks the daemon for one count; the answer is applied unless the owner changed meanwhile.
    void readProgress(const QString &domainId, const QString &kind, quint64 owner);

    struct ProgressEntry {
        QString domainId;
        QString kind;
        ProgressPtr progress;
        bool known = false;
        bool reading = false;
    };

    QDBusConnection m_connection;
    QString m_service;
    QPointer<detail::DBusRelay> m_relay;
    QMutex m_mutex; // m_progress, m_owner
    QHash<QString, ProgressEntry> m_progress;
    // Counts the owners of the daemon's name: answers of an earlier one are not applied.
    quint64 m_owner = 0;
};


// Applies a progress map of the daemon to `progress`.
void applyProgressMap(Progress &progress, const QVariantMap &values);

} // namespace vt::fp
