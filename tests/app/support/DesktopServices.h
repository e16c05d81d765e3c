#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class QThread;

namespace vt::test {

// The services a desktop offers on the session bus, played on their own thread and their own
// bus connection, so that the app under test reaches them through the bus daemon exactly as
// it would reach a desktop's (even with blocking calls from the test's main thread). Every
// call is recorded; reads are thread-safe.
//   org.freedesktop.Notifications  (records each Notify; ids count up from 1)
//   org.kde.StatusNotifierWatcher  (with a registered host, so tray icons register)
//   org.freedesktop.FileManager1   (records ShowItems and ShowFolders)
class DesktopServices {
public:
    struct Notification {
        QString appName;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QVariantMap hints;
        uint id = 0; // the id this server answered
    };
    struct FileManagerCall {
        QString method; // "ShowItems" or "ShowFolders"
        QStringList uris;
    };
    enum Service { notificationServer = 1, trayWatcher = 2, fileManager = 4, all = 7 };

    // Starts the services of `which` on the current session bus; false when there is no bus.
    explicit DesktopServices(int which = all);
    ~DesktopServices();
    DesktopServices(const DesktopServices &) = delete;
    DesktopServices &operator=(const DesktopServices &) = delete;

    bool isConnected() const { return m_connected; }

    QList<Notification> notifications() const;
    QList<FileManagerCall> fileManagerCalls() const;
    // Bus names given to RegisterStatusNotifierItem, in order.
    QStringList registeredTrayItems() const;
    void clear();

    // Takes a service's name off the bus or puts it back (a desktop without it).
    void setAvailable(Service service, bool available);

    struct Recorder;

private:
    QThread *m_thread = nullptr;
    std::shared_ptr<Recorder> m_recorder;
    QObject *m_host = nullptr;
    bool m_connected = false;
};

// What a tray item shows, read over the bus from the item's own service.
struct TrayItemState {
    QString title;
    QString status;
    QString iconName;
    int iconPixmaps = 0;
    QByteArray firstIconPixmap; // ARGB bytes of the first one
    QString toolTipTitle;
    QString toolTipText;
};
// Reads it with a bus connection of its own while the caller's loop keeps running (so an item
// served by this very process can answer); false when it could not be read.
bool readTrayItem(const QString &service, TrayItemState *state, int timeoutMs = 10000);

} // namespace vt::test
