#include "devbackend/DevBackend.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vantrel-devbackend"));
    QStringList args = app.arguments().mid(1);
    QTextStream out(stdout), err(stderr);
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        out << vt::devbackend::BackendConfig::usage();
        return 0;
    }
    vt::devbackend::BackendConfig config;
    QString error;
    if (!vt::devbackend::BackendConfig::parse(args, QProcessEnvironment::systemEnvironment(), &config, &error)) {
        err << error << "\n" << vt::devbackend::BackendConfig::usage();
        return 2;
    }
    // Declared after the application object, so it is destroyed before it.
    vt::devbackend::DevBackend backend(config);
    if (!backend.start(&error)) {
        err << "vantrel-devbackend: " << error << "\n";
        return 1;
    }
    out << "api " << backend.apiBaseUrl().toString() << "\n"
        << "web " << backend.webBaseUrl().toString() << "\n"
        << "ca " << backend.caPath() << "\n";
    // The stream is buffered and exec() blocks, so without the flush a waiting script might not
    // see the addresses.
    out.flush();
    return app.exec();
}
