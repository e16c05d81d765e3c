#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace vt {

// The lock that makes one running app per user, whatever the bus: an flock on a file in the
// user's runtime folder, which the kernel lets go when its holder ends, crashes included.
class InstanceLock {
public:
    // "vantrel-tavisk.lock" in $XDG_RUNTIME_DIR; without one, in the app's folder of
    // $XDG_STATE_HOME (~/.local/state).
    static QString defaultPath();

    explicit InstanceLock(QString path = defaultPath());
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Never waits: true when this process holds the lock now (and writes its id into the file).
    bool tryLock();
    bool isHeld() const { return m_held; }
    // False when the lock file could not be opened at all (then nothing can hold it).
    bool isOpen() const { return m_fd >= 0; }
    // The process id the holder wrote, or 0.
    qint64 holderPid() const;
    const QString &path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
    bool m_held = false;
};

// One running app per user: the first start takes the lock and the bus name and takes what
// later starts forward (their URLs, in order, or a plain "reopen"); a later start forwards and
// exits, and one that cannot reach the running app says so and exits without starting.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantrel.tavisk.App")
public:
    enum class Start { run, forwarded, refused };

    static QString serviceName();
    static QString objectPath();

    explicit SingleInstance(QDBusConnection bus = QDBusConnection::sessionBus(), QString lockPath = InstanceLock::defaultPath(),
                            QObject *parent = nullptr);

    // Runs before this process's loop starts, so it may wait: for the running app's answer,
    // or briefly for one that is still starting or just ending.
    Start start(const QList<QUrl> &urls);
    // Why start() refused, for the terminal.
    const QString &refusal() const { return m_refusal; }

    // Takes the name; false when another process has it (or there is no bus).
    bool claim();
    // Hands `urls` (none: a reopen) to the running instance; false when it could not be reached.
    bool forward(const QList<QUrl> &urls) const;

public slots:
    Q_SCRIPTABLE void Open(const QStringList &urls);
    Q_SCRIPTABLE void Reopen();

signals:
    void urlsReceived(const QList<QUrl> &urls);
    void reopenRequested();

private:
    bool nameTaken() const;

    QDBusConnection m_bus;
    InstanceLock m_lock;
    QString m_refusal;
};

// The vantrel:// URLs among the program's arguments, in order.
QList<QUrl> urlArguments(const QStringList &arguments);

} // namespace vt
