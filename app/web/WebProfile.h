#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

class QWebEngineProfile;

namespace vt {

class WebBridge;

// The engine's switches (no sandbox when running as root, software rendering without a GPU)
// and the bridge's URL scheme. Must run before the first web object exists; call it before the
// application object so that the GL context sharing is in place too. Runs once.
void prepareWebEngine();

// The app's named, persistent profile (cookies and localStorage survive restarts, kept under the
// app's data folder), with the app's user agent and the bridge's scheme handler. Made on first
// use, kept for the process. Main thread.
QWebEngineProfile *webProfile();
// The script bridge of that profile.
WebBridge *webBridge();

// `engineAgent` followed by the app's name and version ("0" when there is none).
QString webUserAgent(const QString &engineAgent, const QString &version);

// Whether a certificate chain the engine refused verifies against the CA certificates in
// `caPemPath` alone, for `host` (a name or an IP address).
bool chainVerifiesWithCA(const QList<QSslCertificate> &chain, const QString &host, const QString &caPemPath);

// The page's device requests granted to service pages: camera, microphone and location.
bool grantsFeature(const QUrl &securityOrigin, QWebEnginePage::Feature feature);

} // namespace vt
