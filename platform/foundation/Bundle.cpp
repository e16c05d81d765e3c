/*
 * Keeps one process-wide bundle description behind a mutex. The first read fills it from
 * build-time values unless one was set before, and callers get a copy, so a later replacement does
 * not alter what they hold.
 */
#include "foundation/Bundle.h"

#include <QCoreApplication>
#include <QMutex>

#include <optional>

namespace vt {

namespace {

QMutex g_mutex;
std::optional<BundleInfo> g_main;

} // namespace

BundleInfo Bundle::defaults(const QString &path)
{
    BundleInfo b;
    b.path = path;
    b.info.insert(QStringLiteral("VantrelAppGroup"), QStringLiteral(VANTREL_APP_GROUP));
    b.info.insert(QStringLiteral("CFBundleShortVersionString"), QStringLiteral(VANTREL_VERSION));
    b.info.insert(QStringLiteral("CFBundleVersion"), QStringLiteral(VANTREL_BUILD_NUMBER));
    b.info.insert(QStringLiteral("CFBundleIdentifier"), QStringLiteral(VANTREL_BUNDLE_ID));
    b.info.insert(QStringLiteral("UpdatePublicKey"), QStringLiteral(VANTREL_UPDATE_PUBLIC_KEY));
    return b;
}

BundleInfo Bundle::main()
{
    QMutexLocker lock(&g_mutex);
    if (!g_main) {
        QString path = qEnvironmentVariable("VANTREL_BUNDLE_PATH");
        // The location is settled by the first read and stays until setMain replaces it. Qt knows
        // the executable's path only once an application object exists: /opt/x/tool gives
        // /opt/x/tool.app, and without one the fixed name is used.
        if (path.isEmpty())
            path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() + QStringLiteral(".app")
                                                : QStringLiteral("vantrel-tavisk.app");
        g_main = defaults(path);
    }
    return *g_main;
}

void Bundle::setMain(BundleInfo info)
{
    QMutexLocker lock(&g_mutex);
    g_main = std::move(info);
}

} // namespace vt
