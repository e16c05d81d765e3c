#include "AppDelegate.h"
#include "DBusDomainService.h"
#include "DriveModel.h"
#include "SingleInstance.h"
#include "WebProfile.h"

#include <QApplication>

int main(int argc, char **argv)
{
    // The web engine's switches and the bridge's scheme must be in place before anything starts it.
    vt::prepareWebEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vantrel-tavisk"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vantrel Tavisk"));
    QApplication::setApplicationVersion(QStringLiteral(VANTREL_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("vantrel-tavisk"));
    // The app lives in the tray: closing its last window does not quit it.
    QApplication::setQuitOnLastWindowClosed(false);

    const QStringList arguments = QCoreApplication::arguments();
    const QList<QUrl> urls = vt::urlArguments(arguments);

    vt::SingleInstance instance;
    if (!instance.claim()) {
        // Another instance runs: it takes our URLs, or comes forward.
        if (instance.forward(urls))
            return 0;
        qWarning("vantrel-tavisk: the running instance did not answer; starting on our own");
    }

    // The drives are the file-provider daemon's, reached over the session bus.
    vt::fp::setDomainService(vt::fp::DBusDomainService::create());
    vt::AppDelegate delegate(vt::DriveModel::shared(), arguments);
    QObject::connect(&instance, &vt::SingleInstance::urlsReceived, &delegate, &vt::AppDelegate::openUrls);
    QObject::connect(&instance, &vt::SingleInstance::reopenRequested, &delegate, &vt::AppDelegate::reopen);
    delegate.launch();
    if (!urls.isEmpty())
        delegate.openUrls(urls);
    return app.exec();
}
