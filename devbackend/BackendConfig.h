#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace vt::devbackend {

// Everything the backend can be told. Secrets left empty are made on first start and kept in
// the data folder (owner-only), so no fixed secret ships in the program.
struct BackendConfig {
    QString dataDir;
    QString host = QStringLiteral("localhost"); // host name written into the base URLs
    quint16 apiPort = 54321;                     // 0 picks a free port
    quint16 webPort = 54322;
    QString urlFile;   // JSON file receiving the base URLs and the CA path
    QString webDir;    // the web application's files (with node_modules/ after install-web-deps)
    QString serviceDomain = QStringLiteral("localhost");

    QByteArray publishableKey;
    QString demoEmail = QStringLiteral("demo@vantrel.test");
    QString demoPassword;   // setting; see defaultDemoPassword()
    QByteArray jwtSecret;   // empty: generated per data folder
    QByteArray urlSecret;   // empty: generated per data folder
    bool seed = true;

    int accessTokenSeconds = 3600;
    int jwtLeewaySeconds = 0;
    int refreshReuseSeconds = 10;

    QString minAppVersion;          // empty: every version is allowed
    bool allowEmptyAppVersion = true;

    qint64 singleThresholdBytes = 8 * 1024 * 1024;
    qint64 partSizeBytes = 16 * 1024 * 1024;
    int presignParts = 500;         // part URLs handed out by start_upload
    int signedUrlSeconds = 3600;
    int uploadExpirySeconds = 24 * 3600;
    int uploadSweepSeconds = 60;
    int restoreDelaySeconds = 30;
    int folderTooLargeCount = 10000;
    int trackMaxEvents = 500;

    bool controlEnabled = false;    // the test-only control endpoint
    QByteArray controlKey;          // empty: generated when the endpoint is enabled

    static QString defaultDemoPassword();

    // Reads options and the VANTREL_DEVBACKEND_* environment; false with a message on bad input.
    static bool parse(const QStringList &args, const QProcessEnvironment &env, BackendConfig *out,
                      QString *error);
    static QString usage();
};

} // namespace vt::devbackend
