/*
 * Fills a BackendConfig in layers: the defaults of the struct, then the environment, then the
 * command line, so the later layer wins. parse works on a local copy and hands it over only when
 * every option was accepted, so bad input leaves the caller's object as it was. Most int options
 * go through a table of member pointers, while ports, sizes and texts have branches of their own.
 */
#include "devbackend/BackendConfig.h"

#include <QDir>
#include <QStandardPaths>
#include <QUrl>

namespace vt::devbackend {

namespace {

// QUrl reports -1 for a URL without a port, which selects the fallback; port 0 does too. A free
// port can therefore be requested with --port 0 but not through the URL.
quint16 portOf(const char *url, quint16 fallback)
{
    const int p = QUrl(QString::fromUtf8(url)).port();
    return p > 0 ? quint16(p) : fallback;
}

// Ties an option name to the int member it sets. The qint64 sizes and quint16 ports do not fit
// this pointer type.
struct IntOption {
    const char *name;
    int BackendConfig::*field;
};

} // namespace

QString BackendConfig::defaultDemoPassword()
{
    // Development default of the demo accounts' password; override it with the setting.
    return QStringLiteral("vantrel-demo");
}

// parse does not use this text, so an option added there has to be added here by hand.
QString BackendConfig::usage()
{
    return QStringLiteral(
        "Usage: vantrel-devbackend [options]\n"
        "  --data-dir DIR           state, certificates and blobs (default: $XDG_DATA_HOME/vantrel-devbackend)\n"
        "  --port N                 API port (0: any free port)\n"
        "  --web-port N             web application port (0: any free port)\n"
        "  --url-file FILE          write the base URLs and the CA path there as JSON\n"
        "  --web-dir DIR            the web application's files\n"
        "  --min-app-version V      answer app_update_required below V\n"
        "  --reject-empty-app-version\n"
        "  --access-token-seconds N --jwt-leeway-seconds N --refresh-reuse-seconds N\n"
        "  --single-threshold N     --part-size N  --presign-parts N\n"
        "  --signed-url-seconds N   --upload-expiry-seconds N  --restore-delay-seconds N\n"
        "  --folder-too-large N     --track-max N\n"
        "  --no-seed                start without demo data\n"
        "  --enable-control         enable the test-only control endpoint\n"
        "Settings from the environment: VANTREL_API_BASE_URL and VANTREL_WEB_BASE_URL (default ports),\n"
        "VANTREL_DEVBACKEND_PASSWORD (demo password),\n"
        "VANTREL_DEVBACKEND_JWT_SECRET, VANTREL_DEVBACKEND_URL_SECRET, VANTREL_PUBLISHABLE_KEY,\n"
        "VANTREL_DEVBACKEND_DEMO_EMAIL.\n");
}

// An option and its value are two separate arguments, and the last of a repeated option counts.
// error may be null; it is written only on failure.
bool BackendConfig::parse(const QStringList &args, const QProcessEnvironment &env, BackendConfig *out,
                          QString *error)
{
    BackendConfig c;
    // The clients' own settings, so that one environment points both sides at the same ports.
    const QByteArray apiUrl = env.value(QStringLiteral("VANTREL_API_BASE_URL"), QString::fromUtf8(VT_DEFAULT_API_BASE_URL)).toUtf8();
    const QByteArray webUrl = env.value(QStringLiteral("VANTREL_WEB_BASE_URL"), QString::fromUtf8(VT_DEFAULT_WEB_BASE_URL)).toUtf8();
    // The URLs are kept in named byte arrays because portOf takes a raw pointer into them.
    c.apiPort = portOf(apiUrl.constData(), 54321);
    c.webPort = portOf(webUrl.constData(), 54322);
    c.serviceDomain = env.value(QStringLiteral("VANTREL_SERVICE_DOMAIN"), QString::fromUtf8(VT_DEFAULT_SERVICE_DOMAIN));
    c.webDir = QString::fromUtf8(VT_DEVBACKEND_WEB_DIR);
    c.publishableKey = env.value(QStringLiteral("VANTREL_PUBLISHABLE_KEY"),
                                 QString::fromUtf8(VT_DEFAULT_PUBLISHABLE_KEY)).toUtf8();
    // The default applies only while the variable is unset; one set to an empty string is taken as
    // it is.
    c.demoPassword = env.value(QStringLiteral("VANTREL_DEVBACKEND_PASSWORD"), defaultDemoPassword());
    c.demoEmail = env.value(QStringLiteral("VANTREL_DEVBACKEND_DEMO_EMAIL"), c.demoEmail);
    // The secrets get no default here: unset ones stay empty, which asks for generated ones.
    c.jwtSecret = env.value(QStringLiteral("VANTREL_DEVBACKEND_JWT_SECRET")).toUtf8();
    c.urlSecret = env.value(QStringLiteral("VANTREL_DEVBACKEND_URL_SECRET")).toUtf8();
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // The generic data location carries no application name, so the folder is added here.
    c.dataDir = base + QStringLiteral("/vantrel-devbackend");

    static const IntOption ints[] = {
        {"--access-token-seconds", &BackendConfig::accessTokenSeconds},
        {"--jwt-leeway-seconds", &BackendConfig::jwtLeewaySeconds},
        {"--refresh-reuse-seconds", &BackendConfig::refreshReuseSeconds},
        {"--presign-parts", &BackendConfig::presignParts},
        {"--signed-url-seconds", &BackendConfig::signedUrlSeconds},
        {"--upload-expiry-seconds", &BackendConfig::uploadExpirySeconds},
        {"--restore-delay-seconds", &BackendConfig::restoreDelaySeconds},
        {"--folder-too-large", &BackendConfig::folderTooLargeCount},
        {"--track-max", &BackendConfig::trackMaxEvents},
    };

    auto fail = [&](const QString &m) {
        if (error)
            *error = m;
        return false;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        // Takes the following argument by advancing the loop's own index, so the value is not read
        // again as an option. It does not look at the content: a value beginning with two dashes
        // is accepted too.
        auto next = [&](QString *v) {
            if (i + 1 >= args.size())
                return false;
            *v = args[++i];
            return true;
        };
        QString v;
        bool ok = true;
        // Options without a value are matched before next() runs, which would otherwise swallow
        // the argument after them.
        if (a == QLatin1String("--no-seed")) {
            c.seed = false;
            continue;
        }
        if (a == QLatin1String("--enable-control")) {
            c.controlEnabled = true;
            continue;
        }
        if (a == QLatin1String("--reject-empty-app-version")) {
            c.allowEmptyAppVersion = false;
            continue;
        }
        // An unknown option at the very end fails here for want of a value; with an argument after
        // it, it passes and fails below as unknown.
        if (!a.startsWith(QLatin1String("--")) || !next(&v))
            return fail(QStringLiteral("unknown or incomplete option: %1").arg(a));
        if (a == QLatin1String("--data-dir")) {
            c.dataDir = v;
        } else if (a == QLatin1String("--port")) {
            c.apiPort = quint16(v.toUInt(&ok));
        } else if (a == QLatin1String("--web-port")) {
            c.webPort = quint16(v.toUInt(&ok));
        } else if (a == QLatin1String("--url-file")) {
            c.urlFile = v;
        } else if (a == QLatin1String("--web-dir")) {
            c.webDir = v;
        } else if (a == QLatin1String("--min-app-version")) {
            c.minAppVersion = v;
        } else if (a == QLatin1String("--single-threshold")) {
            c.singleThresholdBytes = v.toLongLong(&ok);
        } else if (a == QLatin1String("--part-size")) {
            c.partSizeBytes = v.toLongLong(&ok);
            // Zero and negative part sizes are refused, whereas the threshold above accepts any
            // number that parses.
            ok = ok && c.partSizeBytes > 0;
        } else {
            bool known = false;
            for (const auto &o : ints) {
                if (a == QLatin1String(o.name)) {
                    // The value is stored before its range is checked, which does no harm because
                    // c is still the local copy. Zero is accepted: --track-max 0 passes,
                    // --track-max -5 ends in the bad value message.
                    c.*(o.field) = v.toInt(&ok);
                    ok = ok && c.*(o.field) >= 0;
                    known = true;
                }
            }
            if (!known)
                return fail(QStringLiteral("unknown option: %1").arg(a));
        }
        // ok is false for text that is not a number, for one too large for the type, and for a
        // failed range check.
        if (!ok)
            return fail(QStringLiteral("bad value for %1").arg(a));
    }
    *out = c;
    return true;
}

} // namespace vt::devbackend
