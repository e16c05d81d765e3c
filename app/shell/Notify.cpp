#include "shell/Notify.h"

#include "async/Spawn.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QHash>
#include <QVariantMap>

#include <QCoroDBus>

#include <coroutine>
#include <deque>

namespace vt {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

// Server ids of the last notice of each identifier, so that the next one replaces it.
QHash<QString, uint> &shownIds()
{
    static QHash<QString, uint> ids;
    return ids;
}

// One notice at a time: a notice must know the id of the one it replaces before it is sent.
class Turn {
public:
    struct Awaiter {
        Turn &turn;
        bool await_ready()
        {
            if (turn.m_busy)
                return false;
            turn.m_busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { turn.m_waiters.push_back(h); }
        void await_resume() {}
    };
    Awaiter acquire() { return Awaiter{*this}; }
    void release()
    {
        if (m_waiters.empty()) {
            m_busy = false;
            return;
        }
        auto next = m_waiters.front();
        m_waiters.pop_front();
        // Still busy: the turn passes to the next waiter.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
    }

private:
    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

Turn &noticeTurn()
{
    static Turn turn;
    return turn;
}

struct TurnGuard {
    ~TurnGuard() { noticeTurn().release(); }
};

QDBusMessage call(const QString &method)
{
    return QDBusMessage::createMethodCall(service, path, service, method);
}

} // namespace

QCoro::Task<void> notify(QString title, QString body, QString identifier)
{
    co_await noticeTurn().acquire();
    TurnGuard guard;

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return;
    // Asking the server what it can do stands for asking the user's permission: no server, no
    // notices.
    const QDBusPendingCall capsCall = bus.asyncCall(call(QStringLiteral("GetCapabilities")));
    const QDBusMessage caps = co_await capsCall;
    if (caps.type() != QDBusMessage::ReplyMessage)
        co_return;

    QDBusMessage notifyCall = call(QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("suppress-sound"), true);
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("vantrel-tavisk"));
    notifyCall << QStringLiteral("Vantrel Tavisk") << shownIds().value(identifier, 0u) << QString() << title << body
               << QStringList() << hints << -1;
    const QDBusPendingCall pending = bus.asyncCall(notifyCall);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw NotifyError(reply.errorMessage().toStdString());
    if (!reply.arguments().isEmpty())
        shownIds().insert(identifier, reply.arguments().constFirst().toUInt());
}

void postNotice(QString title, QString body, QString identifier)
{
    spawn([title = std::move(title), body = std::move(body), identifier = std::move(identifier)]() {
        return notify(title, body, identifier);
    });
}

} // namespace vt
