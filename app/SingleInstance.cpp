/*
 * Uses a D-Bus name as the lock that keeps one instance per session. A start first tries claim();
 * if that fails, forward() sends its URLs to the owner, where Open and Reopen turn the call into
 * signals.
 */
#include "SingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace vt {

QString SingleInstance::serviceName() { return QStringLiteral(VANTREL_BUNDLE_ID); }
QString SingleInstance::objectPath() { return QStringLiteral("/app"); }

SingleInstance::SingleInstance(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus)) {}

bool SingleInstance::claim()
{
    if (!m_bus.isConnected())
        return false;
    // The object first, so that a start forwarding the moment the name appears finds it.
    if (!m_bus.registerObject(objectPath(), this, QDBusConnection::ExportScriptableSlots))
        return false;
    if (m_bus.registerService(serviceName()))
        return true;
    // Withdrawn again, so a process that lost the name leaves no object exported.
    m_bus.unregisterObject(objectPath());
    return false;
}

bool SingleInstance::forward(const QList<QUrl> &urls) const
{
    if (!m_bus.isConnected())
        return false;
    QDBusMessage call;
    if (urls.isEmpty()) {
        call = QDBusMessage::createMethodCall(serviceName(), objectPath(), QStringLiteral("com.vantrel.tavisk.App"),
                                              QStringLiteral("Reopen"));
    } else {
        QStringList texts;
        // Fully encoded text survives the strict parsing in Open unchanged.
        for (const QUrl &u : urls)
            texts << u.toString(QUrl::FullyEncoded);
        call = QDBusMessage::createMethodCall(serviceName(), objectPath(), QStringLiteral("com.vantrel.tavisk.App"),
                                              QStringLiteral("Open"));
        call << texts;
    }
    // An error reply or ten seconds without an answer both count as not reached.
    return m_bus.call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::Open(const QStringList &urls)
{
    QList<QUrl> list;
    for (const QString &u : urls)
        list << QUrl(u, QUrl::StrictMode);
    emit urlsReceived(list);
}

void SingleInstance::Reopen() { emit reopenRequested(); }

QList<QUrl> urlArguments(const QStringList &arguments)
{
    QList<QUrl> urls;
    // Index 0 is the program itself. Schemes ignore case, and QUrl lowercases them, so "VANTREL:"
    // still matches in routeUrl.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i].startsWith(QLatin1String("vantrel:"), Qt::CaseInsensitive))
            urls << QUrl(arguments[i]);
    }
    return urls;
}

} // namespace vt
