#include "web/WebBridge.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace vt {

const QByteArray WebBridge::scheme = QByteArrayLiteral("vantrel-bridge");

namespace {

// Wrapped in a list so that any JSON value, not only objects, makes a document. The body travels
// in the URL: this engine's scheme handlers do not see request bodies.
const char shimSource[] = R"JS(
(function () {
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrelDesktop) return;
  const Request = XMLHttpRequest, encode = encodeURIComponent, stringify = JSON.stringify;
  let sent = 0;
  const handler = Object.freeze({
    postMessage: function (body) {
      const r = new Request();
      r.open('GET', 'vantrel-bridge:post?n=' + (++sent) + '&m=' + encode(stringify([body])));
      r.send();
    }
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ vantrelDesktop: handler }) }),
    configurable: false, writable: false
  });
})();
)JS";

} // namespace

void WebBridge::registerScheme()
{
    QWebEngineUrlScheme s(scheme);
    s.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Secure, so that https pages may reach it; CORS-enabled, so that XMLHttpRequest may.
    s.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled
               | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(s);
}

WebBridge::WebBridge(QWebEngineProfile *profile) : QWebEngineUrlSchemeHandler(profile)
{
    profile->installUrlSchemeHandler(scheme, this);
    QWebEngineScript shim;
    shim.setName(QStringLiteral("vantrelDesktop bridge"));
    shim.setSourceCode(QString::fromLatin1(shimSource));
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(true);
    profile->scripts()->insert(shim);
}

void WebBridge::requestStarted(QWebEngineUrlRequestJob *job)
{
    auto *empty = new QBuffer(job);
    job->reply(QByteArrayLiteral("text/plain"), empty);
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.path() != QLatin1String("post"))
        return;
    const QByteArray text = QUrlQuery(url).queryItemValue(QStringLiteral("m"), QUrl::FullyDecoded).toUtf8();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return;
    // An opaque origin (sandboxed frame, data: document) serialises as "null" and has no host.
    emit messageReceived(doc.array().at(0), job->initiator());
}

} // namespace vt
