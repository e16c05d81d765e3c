#pragma once

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;

namespace vt {

// The page's script bridge: every frame gets window.webkit.messageHandlers.vantrelDesktop, whose
// postMessage(body) sends the body as JSON on a request of the bridge's own URL scheme. The
// engine fills in the request's initiator, the origin of the frame that sent it, so a page
// cannot claim another frame's origin; the body's JSON types arrive as the page gave them.
class WebBridge final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    static const QByteArray scheme;

    // Registers the scheme; before the engine starts.
    static void registerScheme();
    // Installs the handler and the page shim on `profile`.
    explicit WebBridge(QWebEngineProfile *profile);

    void requestStarted(QWebEngineUrlRequestJob *job) override;

signals:
    // `origin`: the sending frame's origin (scheme, host, port), without a host for an opaque one.
    void messageReceived(const QJsonValue &body, const QUrl &origin);
};

} // namespace vt
