#include "session/SharedConfig.h"

#include "async/AtomicFile.h"
#include "foundation/Bundle.h"
#include "foundation/Container.h"
#include "session/SessionLock.h"
#include "async/WorkerPool.h"

#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <mutex>

namespace vt {

namespace {

QString configValue(const char *env, const char *builtIn)
{
    // A variable set to an empty text counts as unset, so it cannot blank out a built-in value.
    const QString v = qEnvironmentVariable(env);
    return v.isEmpty() ? QString::fromUtf8(builtIn) : v;
}

QUrl baseURL(const char *env, const char *builtIn)
{
    QUrl url(configValue(env, builtIn), QUrl::StrictMode);
    // Ends the process at the first use of a malformed address, before a request could be built
    // from it.
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        qFatal("configuration: %s is not an absolute URL", env);
    // A path "/api" becomes "/api/". Without the slash, resolving a relative reference against the
    // URL would replace "api" instead of extending it.
    if (!url.path().endsWith(QLatin1Char('/')))
        url.setPath(url.path() + QLatin1Char('/'));
    return url;
}

} // namespace

std::optional<QString> appGroupContainerURL()
{
    QString group = qEnvironmentVariable("VANTREL_APP_GROUP");
    if (group.isEmpty()) {
        const QVariant v = Bundle::main().info.value(QStringLiteral("VantrelAppGroup"));
        group = v.typeId() == QMetaType::QString ? v.toString() : QString();
    }
    return containerForApplicationGroup(group);
}

const QUrl &apiBaseURL()
{
    static const QUrl v = baseURL("VANTREL_API_BASE_URL", VANTREL_API_BASE_URL);
    return v;
}

const QUrl &webBaseURL()
{
    static const QUrl v = baseURL("VANTREL_WEB_BASE_URL", VANTREL_WEB_BASE_URL);
    return v;
}

const QString &publishableKey()
{
    static const QString v = configValue("VANTREL_PUBLISHABLE_KEY", VANTREL_PUBLISHABLE_KEY);
    return v;
}

const QString &serviceDomain()
{
    static const QString v = configValue("VANTREL_SERVICE_DOMAIN", VANTREL_SERVICE_DOMAIN);
    return v;
}

const QString &extraCACertificatePath()
{
    static const QString v = qEnvironmentVariable("VANTREL_CA_CERT");
    return v;
}

QString appVersionFromInfo(const QVariantMap &info)
{
    const QVariant v = info.value(QStringLiteral("CFBundleShortVersionString"));
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

bool isAppExtensionPath(const QString &bundlePath)
{
    // Trailing slashes are dropped first so that "/x/Share.appex/" is recognised too; a lone "/"
    // is kept.
    QString p = bundlePath;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.endsWith(QLatin1String(".appex"));
}

const QString &appVersion()
{
    static const QString v = appVersionFromInfo(Bundle::main().info);
    return v;
}

bool isAppExtension()
{
    static const bool v = isAppExtensionPath(Bundle::main().path);
    return v;
}

bool isUUIDText(const QString &text)
{
    // The anchors cover the whole text, and \z, unlike $, does not let a trailing newline through.
    static const QRegularExpression re(QStringLiteral(
        "\\A[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
    return re.match(text).hasMatch();
}

namespace {

std::optional<QString> readDeviceIDFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.read(4096);
    const QString text = QString::fromUtf8(bytes);
    // Bytes that do not survive decoding and encoding unchanged count as no identifier, and the
    // caller then creates a new one.
    if (text.toUtf8() != bytes || !isUUIDText(text))
        return std::nullopt;
    return text;
}

} // namespace

QString loadOrCreateDeviceID(const std::optional<QString> &container)
{
    // Without a container each call makes a new identifier; deviceID() keeps the first one for the
    // life of the process.
    if (!container)
        return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString path = *container + QStringLiteral("/device-id");
    if (auto id = readDeviceIDFile(path))
        return *id;
    QString result;
    withSessionLockBlocking([&] {
        // Read again under the lock, because another process may have created the file between the
        // first read and this point. Its identifier is taken over, not overwritten.
        if (auto id = readDeviceIDFile(path)) {
            result = *id;
            return;
        }
        result = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        writeFileAtomically(path, result.toUtf8(), 0600); // a failure keeps the identifier for this run
    });
    return result;
}

namespace {
std::once_flag g_deviceOnce;
QString g_deviceID;
} // namespace

const QString &deviceID()
{
    // Threads that arrive during the first call wait for it to finish; later calls only return the
    // stored text.
    std::call_once(g_deviceOnce, [] { g_deviceID = loadOrCreateDeviceID(appGroupContainerURL()); });
    return g_deviceID;
}

QCoro::Task<QString> deviceIDAsync()
{
    auto task = runOnPool(Pool::blocking, [] { return deviceID(); });
    const QString id = co_await task;
    co_return id;
}

QUrl urlByAppendingPath(const QUrl &base, const QString &path)
{
    QUrl url = base;
    // Taken fully encoded so that escapes already in the base are not decoded on the way through
    // setPath().
    QString p = url.path(QUrl::FullyEncoded);
    if (!p.endsWith(QLatin1Char('/')))
        p += QLatin1Char('/');
    QString tail = path;
    // Avoids a doubled slash at the joint: "/v1/" and "/auth" give "/v1/auth".
    while (tail.startsWith(QLatin1Char('/')))
        tail.remove(0, 1);
    // Escapes in `path` are kept as escapes, so an encoded item id stays one path component.
    url.setPath(p + tail, QUrl::TolerantMode);
    return url;
}

} // namespace vt
