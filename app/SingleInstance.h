#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace vt {

// One running app per session: the first start owns the bus name and takes what later starts
// forward (their URLs, in order, or a plain "reopen"); a later start forwards and exits.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantrel.tavisk.App")
public:
    static QString serviceName();
    static QString objectPath();

    explicit SingleInstance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    // Takes the name; false when another instance has it (or there is no bus).
    bool claim();
    // Hands `urls` (none: a reopen) to the running instance; false when it could not be reached.
    // Runs before this process's loop starts, so the call may wait for the answer.
    bool forward(const QList<QUrl> &urls) const;

public slots:
    Q_SCRIPTABLE void Open(const QStringList &urls);
    Q_SCRIPTABLE void Reopen();

signals:
    void urlsReceived(const QList<QUrl> &urls);
    void reopenRequested();

private:
    QDBusConnection m_bus;
};

// The vantrel:// URLs among the program's arguments, in order.
QList<QUrl> urlArguments(const QStringList &arguments);

} // namespace vt
