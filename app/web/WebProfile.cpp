/*
 * Prepares the web engine once per process, then hands out the one profile and script bridge the
 * app's pages share. webProfile() and webBridge() read the same static pair; building it runs
 * prepareWebEngine() first, so the flags and the scheme are in place before the profile exists.
 * chainVerifiesWithCA() and grantsFeature() stand apart and keep nothing between calls: they
 * answer what the engine asks about a refused certificate or a device request.
 */
#include "web/WebProfile.h"

#include "web/ServiceHost.h"
#include "session/SharedConfig.h"
#include "web/WebBridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QWebEngineProfile>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <unistd.h>

namespace vt {

namespace {

// Compares whole items, so a flag already present is not repeated, while
// "--disable-gpu-compositing" does not pass for "--disable-gpu".
void appendEngineFlag(QByteArray &flags, const QByteArray &flag)
{
    if (flags.split(' ').contains(flag))
        return;
    if (!flags.isEmpty())
        flags += ' ';
    flags += flag;
}

bool hasRenderNode()
{
    // Render nodes are device files, which QDir lists only with the System filter.
    return !QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty();
}

} // namespace

void prepareWebEngine()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0)
        appendEngineFlag(flags, "--no-sandbox");
    // A virtual display has no GPU: render in software instead of failing over at every start.
    if (!hasRenderNode())
        appendEngineFlag(flags, "--disable-gpu");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    // Qt reads this attribute when the application object is made, so a later call could not bring
    // it into force.
    if (!QCoreApplication::instance())
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    WebBridge::registerScheme();
}

QString webUserAgent(const QString &engineAgent, const QString &version)
{
    return engineAgent + QStringLiteral(" VantrelTaviskMac/") + (version.isEmpty() ? QStringLiteral("0") : version);
}

namespace {

struct Profile {
    QWebEngineProfile *profile = nullptr;
    WebBridge *bridge = nullptr;
};

const Profile &appProfile()
{
    // The static initialiser runs once, on the first call. The application object must exist by
    // then, because it becomes the profile's parent.
    static const Profile made = [] {
        prepareWebEngine();
        auto *p = new QWebEngineProfile(QStringLiteral("VantrelTavisk"), qApp);
        p->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
        p->setHttpUserAgent(webUserAgent(p->httpUserAgent(), appVersion()));
        return Profile{p, new WebBridge(p)};
    }();
    return made;
}

} // namespace

QWebEngineProfile *webProfile() { return appProfile().profile; }

WebBridge *webBridge() { return appProfile().bridge; }

bool chainVerifiesWithCA(const QList<QSslCertificate> &chain, const QString &host, const QString &caPemPath)
{
    if (chain.isEmpty() || host.isEmpty() || caPemPath.isEmpty())
        return false;
    const auto toX509 = [](const QSslCertificate &c) {
        const QByteArray der = c.toDer();
        // d2i_X509 moves the pointer it is given, hence a separate one instead of the array's own.
        // The caller owns the result, which is null when the bytes do not parse.
        const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
        return d2i_X509(nullptr, &p, long(der.size()));
    };
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // Counts the CA certificates the store took. The store holds its own reference, so `x` is
    // freed whether or not it was added.
    int anchors = 0;
    for (const QSslCertificate &ca : QSslCertificate::fromPath(caPemPath, QSsl::Pem)) {
        if (X509 *x = toX509(ca)) {
            anchors += X509_STORE_add_cert(store.get(), x) == 1;
            X509_free(x);
        }
    }
    if (!anchors)
        return false;
    std::unique_ptr<X509, decltype(&X509_free)> leaf(toX509(chain.first()), X509_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)>
        rest(sk_X509_new_null(), [](STACK_OF(X509) *s) { sk_X509_pop_free(s, X509_free); });
    if (!leaf || !rest)
        return false;
    // The certificates after the leaf only help to build a path. They never become anchors, so a
    // root the server sends along counts only if it is in the CA file too.
    for (qsizetype i = 1; i < chain.size(); ++i) {
        if (X509 *x = toX509(chain.at(i)))
            sk_X509_push(rest.get(), x);
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), rest.get()) != 1)
        return false;
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray name = host.toUtf8();
    // An address literal is matched against the certificate's IP entries, anything else against
    // its host names.
    const bool isAddress = !QHostAddress(host).isNull();
    if (isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) != 1
                  : X509_VERIFY_PARAM_set1_host(param, name.constData(), size_t(name.size())) != 1)
        return false;
    return X509_verify_cert(ctx.get()) == 1;
}

bool grantsFeature(const QUrl &securityOrigin, QWebEnginePage::Feature feature)
{
    switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
    case QWebEnginePage::Geolocation:
        // The origin decides for these four; another feature is refused even to a service page.
        return isServiceURL(securityOrigin);
    default:
        return false;
    }
}

} // namespace vt
