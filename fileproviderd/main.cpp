/*
 * Starts the daemon that shows drive domains as folders and runs it until the event loop ends.
 * main reads the options, builds the Daemon around a plug-in loader, hooks up signals, desktop
 * places and the session file, and only then calls start. A termination signal travels through a
 * socket pair into the event loop, so that stop runs in ordinary code. The exit code is 2 when the
 * plug-in fails to load and 1 when start fails.
 */
#include "fileproviderd/Daemon.h"
#include "fileproviderd/DesktopPlaces.h"
#include "fileprovider/PluginLoader.h"
#include "session/SharedConfig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// onSignal writes to [1] and main watches [0]; the handlers are installed only once both ends
// exist.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where few functions are allowed: write is one of them, most of Qt is
// not. The byte only wakes the loop; its value means nothing.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// The build tree's daemon loads the build's plug-in; an installed one, the plug-in installed with it.
QString defaultPlugin()
{
    const QString here = QCoreApplication::applicationDirPath();
    const QString built = QStringLiteral(VANTREL_BUILD_PLUGIN);
    if (!built.isEmpty() && QFileInfo(here) == QFileInfo(QStringLiteral(VANTREL_BUILD_BIN_DIR)))
        return built;
    // Relative to the program's own folder: from /opt/t/bin, a value like ../lib/p.so gives
    // /opt/t/lib/p.so.
    return QDir::cleanPath(here + QLatin1Char('/') + QStringLiteral(VANTREL_INSTALLED_PLUGIN));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("vantrel-fileproviderd"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shows each drive domain as a folder and answers the manager on the session bus."));
    parser.addHelpOption();
    // The command line wins over the environment variable, which wins over defaultPlugin().
    QCommandLineOption plugin(QStringLiteral("plugin"), QStringLiteral("The extension plug-in."), QStringLiteral("path"),
                              qEnvironmentVariable("VANTREL_FILEPROVIDER_PLUGIN", defaultPlugin()));
    QCommandLineOption state(QStringLiteral("state"), QStringLiteral("Folder for the registry and replicas."), QStringLiteral("dir"),
                             vt::fpd::defaultStateDirectory());
    QCommandLineOption mounts(QStringLiteral("mount-root"), QStringLiteral("Folder under which domains are shown."),
                              QStringLiteral("dir"), vt::fpd::defaultMountRoot());
    QCommandLineOption noMount(QStringLiteral("no-mount"), QStringLiteral("Keep replicas in sync without showing folders."));
    parser.addOptions({plugin, state, mounts, noMount});
    // Ends the process itself on --help or an unknown option.
    parser.process(app);

    const QString pluginPath = parser.value(plugin);
    vt::fpd::Daemon::Options options{parser.value(state), parser.value(mounts), !parser.isSet(noMount)};
    QString loadError;
    // The lambda holds pluginPath and loadError by reference, so both must be declared before the
    // daemon to outlive it.
    vt::fpd::Daemon daemon(options, [&](std::shared_ptr<vt::fp::InProcessSystem> system) {
        auto factory = vt::fp::PluginLoader::load(pluginPath, system, &loadError);
        if (!factory)
            qWarning("vantrel-fileproviderd: %s", qPrintable(loadError));
        return factory;
    });
    if (!loadError.isEmpty())
        return 2;

    // Unmount cleanly on SIGTERM and SIGINT.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        // Without the socket pair the default handling stays, and a signal ends the process
        // without reaching daemon.stop().
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&] { app.quit(); });
    }
    QObject::connect(&daemon, &vt::fpd::Daemon::mounted, [](const QString &id, const QString &path) {
        qInfo("vantrel-fileproviderd: %s at %s", qPrintable(id), qPrintable(path));
    });

    // The drives in the file managers' sidebars and places, while their folders are shown.
    std::unique_ptr<vt::fpd::DesktopPlaces> places;
    // Declared after the daemon it points to, so it is destroyed first.
    if (options.mountFolders) {
        places = std::make_unique<vt::fpd::DesktopPlaces>(
            &daemon, vt::fpd::DesktopPlaces::Options{options.stateDirectory,
                                                     QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
                                                     QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)});
        places->start();
    }

    if (const auto container = vt::appGroupContainerURL())
        daemon.setSessionFile(*container + QStringLiteral("/session.json"));
    QString why;
    if (!daemon.start(QDBusConnection::sessionBus(), true, &why)) {
        qWarning("vantrel-fileproviderd: %s", qPrintable(why));
        return 1;
    }
    qInfo("vantrel-fileproviderd: ready");
    const int rc = app.exec();
    daemon.stop();
    return rc;
}
