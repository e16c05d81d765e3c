/*
 * Plays three desktop services on a private thread and lets tests look at the calls they received.
 * DesktopServices starts the thread and has a Host on it connect to the bus, export the chosen
 * service objects and then claim their names. Calls arriving over the bus are written to a shared
 * Recorder under its mutex, and the getters copy them out from the caller's thread. The separate
 * readTrayItem() goes the other way: it asks a tray item for its properties and unpacks the D-Bus
 * types into plain fields.
 */
#include "tests/app/support/DesktopServices.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>

namespace vt::test {

// Shared between the services' thread, which writes, and the test's thread, which reads; take the
// mutex for each access to the lists or to nextId.
struct DesktopServices::Recorder {
    mutable QMutex mutex;
    QList<Notification> notifications;
    QList<FileManagerCall> fileManagerCalls;
    QStringList trayItems;
    // Starts at 1 because 0 in Notify means that no earlier notice is replaced.
    uint nextId = 1;
};

namespace {

const QString notificationsName = QStringLiteral("org.freedesktop.Notifications");
const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString fileManagerName = QStringLiteral("org.freedesktop.FileManager1");

// Its public slots are the D-Bus methods, so their names and signatures must match the interface.
// They run on the services' thread.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit NotificationServer(std::shared_ptr<DesktopServices::Recorder> r) : m_r(std::move(r)) {}

public slots:
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    // QtDBus sends the return value first and then each non-const reference as a further output,
    // giving four strings: name, vendor, version and specification version.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("test-notifications");
    }
    // Records the call and answers the id. Two calls with replacesId 0 get 1 and 2; a third
    // replacing 1 gets 1 again, and the next new notice gets 3, as a replacement does not use up a
    // number.
    uint Notify(const QString &appName, uint replacesId, const QString &icon, const QString &summary,
                const QString &body, const QStringList &, const QVariantMap &hints, int)
    {
        QMutexLocker lock(&m_r->mutex);
        // As a desktop's server: replacing keeps the replaced notice's id.
        const uint id = replacesId != 0 ? replacesId : m_r->nextId++;
        m_r->notifications.append({appName, replacesId, icon, summary, body, hints, id});
        return id;
    }
    // Accepted so that callers get a reply; the recorded notice stays in the list.
    void CloseNotification(uint) {}

private:
    std::shared_ptr<DesktopServices::Recorder> m_r;
};

// QDBusContext gives access to the message being handled, which is how an item that sends only a
// path is traced to its sender.
class StatusNotifierWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    explicit StatusNotifierWatcher(std::shared_ptr<DesktopServices::Recorder> r) : m_r(std::move(r)) {}
    QStringList items() const
    {
        QMutexLocker lock(&m_r->mutex);
        return m_r->trayItems;
    }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    // Keeps one entry per call, repeats included. A path such as /StatusNotifierItem sent from
    // :1.7 is stored as :1.7, while a bus name is stored as given.
    void RegisterStatusNotifierItem(const QString &serviceOrPath)
    {
        // Items give their bus name, or only an object path on the sender's connection.
        const QString service = serviceOrPath.startsWith(QLatin1Char('/')) ? message().service() : serviceOrPath;
        {
            QMutexLocker lock(&m_r->mutex);
            m_r->trayItems.append(service);
        }
        // Emitted after the inner block has released the mutex, so a receiver that calls items()
        // does not deadlock.
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString &) { emit StatusNotifierHostRegistered(); }

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    std::shared_ptr<DesktopServices::Recorder> m_r;
};

class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    explicit FileManager(std::shared_ptr<DesktopServices::Recorder> r) : m_r(std::move(r)) {}

public slots:
    void ShowItems(const QStringList &uris, const QString &) { record(QStringLiteral("ShowItems"), uris); }
    void ShowFolders(const QStringList &uris, const QString &) { record(QStringLiteral("ShowFolders"), uris); }
    void ShowItemProperties(const QStringList &uris, const QString &) { record(QStringLiteral("ShowItemProperties"), uris); }

private:
    // The three methods differ only in the name stored; their second argument is dropped.
    void record(const QString &method, const QStringList &uris)
    {
        QMutexLocker lock(&m_r->mutex);
        m_r->fileManagerCalls.append({method, uris});
    }
    std::shared_ptr<DesktopServices::Recorder> m_r;
};

// Lives on the services' thread with their connection.
class Host : public QObject {
    Q_OBJECT
public:
    Host(int which, std::shared_ptr<DesktopServices::Recorder> r) : m_which(which), m_r(std::move(r)) {}
    // Runs on the services' thread through deleteLater. The connection is dropped before the
    // QObject base destroys the adopted services, so no call can reach a deleted one.
    ~Host() override
    {
        if (m_started)
            QDBusConnection::disconnectFromBus(connectionName());
    }

    // start(), setAvailable() and the destructor find the same connection by this name. Two hosts
    // alive at once in a process would share it.
    static QString connectionName() { return QStringLiteral("vt-test-desktop-services"); }

public slots:
    // Must run on the services' thread, so that the objects made here belong to it and their slots
    // are called there. Answers false without a bus or when a requested name could not be claimed.
    bool start()
    {
        // Set before connecting, so that a failed connection is also removed from QtDBus's list.
        m_started = true;
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName());
        if (!bus.isConnected())
            return false;
        const auto exports = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties;
        // Objects are exported before the names are claimed below; a client that reacts to a name
        // appearing then finds its object in place.
        if (m_which & DesktopServices::notificationServer)
            bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), adopt(new NotificationServer(m_r)), exports);
        if (m_which & DesktopServices::trayWatcher)
            bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), adopt(new StatusNotifierWatcher(m_r)), exports);
        if (m_which & DesktopServices::fileManager)
            bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), adopt(new FileManager(m_r)), exports);
        bool ok = true;
        // The services are bit flags: a value of 2 matches only the watcher, and 7 matches all
        // three.
        for (auto [flag, name] : {std::pair{int(DesktopServices::notificationServer), notificationsName},
                                  std::pair{int(DesktopServices::trayWatcher), watcherName},
                                  std::pair{int(DesktopServices::fileManager), fileManagerName}}) {
            if (m_which & flag)
                ok = bus.registerService(name) && ok;
        }
        return ok;
    }
    // Only the bus name comes or goes. The object stays exported and the records are kept, so
    // putting the name back restores the service as it was.
    bool setAvailable(int service, bool available)
    {
        QDBusConnection bus(connectionName());
        const QString name = service == DesktopServices::notificationServer ? notificationsName
            : service == DesktopServices::trayWatcher      ? watcherName
                                                                     : fileManagerName;
        return available ? bus.registerService(name) : bus.unregisterService(name);
    }

private:
    // Ties the service's life to the host. Parent and child must live on the same thread, which
    // holds because start() creates them there.
    QObject *adopt(QObject *service)
    {
        service->setParent(this);
        return service;
    }

    int m_which;
    std::shared_ptr<DesktopServices::Recorder> m_r;
    bool m_started = false;
};

} // namespace

// Returns only after start() has finished, so the names are on the bus before a test makes
// anything that looks for them.
DesktopServices::DesktopServices(int which) : m_recorder(std::make_shared<Recorder>())
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("desktop-services"));
    // Made without a parent, because moveToThread() refuses an object that has one.
    auto *host = new Host(which, m_recorder);
    host->moveToThread(m_thread);
    // The host is deleted on its own thread as that ends, which is also where its connection is
    // closed.
    QObject::connect(m_thread, &QThread::finished, host, &QObject::deleteLater);
    m_thread->start();
    m_host = host;
    bool ok = false;
    // Called by name through the event loop of the new thread, so the thread must be running
    // already. ok stays false if the call cannot be made.
    QMetaObject::invokeMethod(host, "start", Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, ok));
    m_connected = ok;
}

// wait() is needed before the delete: destroying a running QThread aborts the program. The host is
// gone by the time it returns.
DesktopServices::~DesktopServices()
{
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

// Returns a copy made under the lock, so the caller can walk it while new calls are being
// recorded. The next two getters do the same.
QList<DesktopServices::Notification> DesktopServices::notifications() const
{
    QMutexLocker lock(&m_recorder->mutex);
    return m_recorder->notifications;
}

QList<DesktopServices::FileManagerCall> DesktopServices::fileManagerCalls() const
{
    QMutexLocker lock(&m_recorder->mutex);
    return m_recorder->fileManagerCalls;
}

QStringList DesktopServices::registeredTrayItems() const
{
    QMutexLocker lock(&m_recorder->mutex);
    return m_recorder->trayItems;
}

// Tray registrations are kept, since an item registers once and could not be found again
// otherwise. The id count also goes on, so ids stay distinct across a clear.
void DesktopServices::clear()
{
    QMutexLocker lock(&m_recorder->mutex);
    m_recorder->notifications.clear();
    m_recorder->fileManagerCalls.clear();
}

// Blocks until the services' thread has made the change, so the caller sees it in force on return.
// Must not be called from that thread, which would wait for itself.
void DesktopServices::setAvailable(Service service, bool available)
{
    bool ok = false;
    QMetaObject::invokeMethod(m_host, "setAvailable", Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, ok),
                              Q_ARG(int, int(service)), Q_ARG(bool, available));
}

namespace {

// Removes one layer of D-Bus variant. An invalid value from a missing property passes through and
// later reads as an empty string.
QVariant unwrap(QVariant v)
{
    if (v.canConvert<QDBusVariant>())
        v = qvariant_cast<QDBusVariant>(v).variant();
    return v;
}

// Reads an array of (width, height, ARGB bytes) images; answers how many are not empty and
// keeps the bytes of the first of those.
int readPixmaps(const QDBusArgument &arg, QByteArray *first)
{
    int count = 0;
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> w >> h >> bytes;
        arg.endStructure();
        // The order of the tests matters: count rises only for an image with content, and only the
        // first of those is stored. Sizes 0 x 0, 22 x 22 and 44 x 44 give a count of 2 and the
        // bytes of the 22 x 22 one.
        if (w > 0 && h > 0 && !bytes.isEmpty() && count++ == 0 && first)
            *first = bytes;
    }
    arg.endArray();
    return count;
}

} // namespace

// Fetches all properties in one call, so the fields describe the item at one moment. On failure
// *state is left as it was.
bool readTrayItem(const QString &service, TrayItemState *state, int timeoutMs)
{
    // A connection apart from the application's own; later calls get the same one back by its
    // name.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("vt-test-tray-reader"));
    if (!bus.isConnected())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    get << QStringLiteral("org.kde.StatusNotifierItem");
    // Sent without blocking: an item in this process answers from the event loop that the loop
    // below keeps turning, and a blocking call would stop it.
    QDBusPendingCall call = bus.asyncCall(get, timeoutMs);
    QDeadlineTimer deadline(timeoutMs);
    while (!call.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Returns at once when the reply is in; otherwise it waits for the call to end by its own
    // timeout.
    call.waitForFinished();
    QDBusPendingReply<QVariantMap> reply(call);
    // Covers a missing service, a timeout and a reply of another type alike.
    if (reply.isError())
        return false;
    const QVariantMap props = reply.value();
    *state = {};
    state->title = unwrap(props.value(QStringLiteral("Title"))).toString();
    state->status = unwrap(props.value(QStringLiteral("Status"))).toString();
    state->iconName = unwrap(props.value(QStringLiteral("IconName"))).toString();
    const QVariant pixmaps = unwrap(props.value(QStringLiteral("IconPixmap")));
    // Without pixmaps the count stays 0 and the bytes stay empty, as for an item that gives only
    // an icon name.
    if (pixmaps.canConvert<QDBusArgument>())
        state->iconPixmaps = readPixmaps(qvariant_cast<QDBusArgument>(pixmaps), &state->firstIconPixmap);
    // ToolTip: (icon name, icon pixmaps, title, text)
    const QVariant tip = unwrap(props.value(QStringLiteral("ToolTip")));
    if (tip.canConvert<QDBusArgument>()) {
        const QDBusArgument arg = qvariant_cast<QDBusArgument>(tip);
        QString iconName;
        arg.beginStructure();
        arg >> iconName;
        // The fields of a D-Bus structure can only be read in order, so the pixmaps are read and
        // dropped to reach the title and text.
        readPixmaps(arg, nullptr);
        arg >> state->toolTipTitle >> state->toolTipText;
        arg.endStructure();
    }
    return true;
}

} // namespace vt::test

#include "DesktopServices.moc"
