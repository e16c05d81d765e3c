#include "app/AppDelegate.h"
#include "fileprovider/DBusDomainService.h"
#include "drive/DriveModel.h"
#include "net/HttpClient.h"
#include "session/SharedConfig.h"
#include "app/SingleInstance.h"
#include "web/WebProfile.h"

#include <QApplication>

#ifdef VANTREL_DEV_SWITCHES
#include "async/Spawn.h"

namespace {

// Development runs without a screen: signs in through the model as the sign-in form would and
// turns on the named organizations' drives.
QCoro::Task<void> developmentSignIn(vt::DriveModel &model, QString email, QString password, QStringList drives)
{
    co_await model.signIn(email, password);
    if (!model.session()) {
        qWarning("vantrel-tavisk: development sign-in failed: %s", qPrintable(model.status()));
        co_return;
    }
    for (const vt::Organization &org : model.organizations())
        if (drives.contains(org.name) && !model.connected().contains(org.id))
            co_await model.setOrganization(org.id, org.name, true);
}

} // namespace
#endif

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
    switch (instance.start(urls)) {
    case vt::SingleInstance::Start::forwarded:
        // The running instance took our URLs, or comes forward.
        return 0;
    case vt::SingleInstance::Start::refused:
        qCritical("vantrel-tavisk: %s", qPrintable(instance.refusal()));
        return 1;
    case vt::SingleInstance::Start::run:
        break;
    }

    // Every request of the app, the first sign-in included, trusts the configured extra CA.
    vt::installExtraCACertificate(vt::extraCACertificatePath());
    // The drives are the file-provider daemon's, reached over the session bus.
    vt::fp::setDomainService(vt::fp::DBusDomainService::create());
    vt::AppDelegate delegate(vt::DriveModel::shared(), arguments);
    QObject::connect(&instance, &vt::SingleInstance::urlsReceived, &delegate, &vt::AppDelegate::openUrls);
    QObject::connect(&instance, &vt::SingleInstance::reopenRequested, &delegate, &vt::AppDelegate::reopen);
    delegate.launch();
#ifdef VANTREL_DEV_SWITCHES
    if (const QString email = qEnvironmentVariable("VANTREL_DEV_SIGN_IN"); !email.isEmpty())
        vt::spawn(&delegate, [email, model = &vt::DriveModel::shared()] {
            return developmentSignIn(*model, email, qEnvironmentVariable("VANTREL_DEV_PASSWORD"),
                                     qEnvironmentVariable("VANTREL_DEV_DRIVES").split(QLatin1Char(','), Qt::SkipEmptyParts));
        });
#endif
    if (!urls.isEmpty())
        delegate.openUrls(urls);
    return app.exec();
}
