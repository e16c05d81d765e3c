#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace vt {

// A cross-process notification without payload. Observers of `name` bind a datagram socket
// in <rendezvous>/<name>/; a post sends one empty datagram to each of them. Needs no bus.
// Returns false when nothing could be sent (no folder, bad name).
bool postNotification(const QString &rendezvous, const QString &name);

class NotificationObserver : public QObject {
    Q_OBJECT
public:
    NotificationObserver(const QString &rendezvous, const QString &name, QObject *parent = nullptr);
    ~NotificationObserver() override;
    bool isListening() const { return m_fd >= 0; }

signals:
    // Several posts that arrive together fold into one signal.
    void notified();

private:
    void drain();

    int m_fd = -1;
    QString m_socketPath;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace vt
