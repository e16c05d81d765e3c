#pragma once

#include "web/ServiceHost.h"
#include "session/SessionStore.h"
#include "web/WebSessionPage.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <QCoroTask>

#include <functional>
#include <optional>

class QWebEngineView;
class QWidget;

namespace vt {

// The payload of a JWT as an object; empty on any failure. Nothing is verified.
QJsonObject jwtClaims(const QString &token);

// The page's "expires_at" in seconds since 1970: values above 1e11 are milliseconds.
double secondsFromExpiresAt(double expiresAt);

// One stored localStorage value (JSON, or "base64-" and its base64) as a session; none when
// anything it needs is missing or of the wrong kind.
std::optional<StoredSession> readStoredSessionValue(const QString &raw);

// The dump script's answer (a JSON list of {key, value}) as a session: "sb-" entries first.
std::optional<StoredSession> sessionFromStorageDump(const QString &dump);

// The page side of the shared sign-in: reads the session the web application keeps in its
// localStorage, writes a natively refreshed session back, tells whether the page is online,
// and applies the rules of the page's script bridge. Main thread; keeps no state of its own.
class WebSessionExchange : public QObject {
    Q_OBJECT
public:
    // `deferReload` owes a reload until `window` next becomes active.
    WebSessionExchange(QWebEngineView *view, QWidget *window, std::function<void()> deferReload,
                       QObject *parent = nullptr);

    QCoro::Task<WebSessionRead> readWebSession();
    // Rewrites the entries that still hold `previousRefreshToken`; reloads the page when one
    // was rewritten, later when the user is typing in the active window.
    QCoro::Task<void> pushSession(StoredSession session, QString previousRefreshToken);
    QCoro::Task<bool> isWebOnline();
    // Whether an entry was rewritten.
    QCoro::Task<bool> writeSessionToPage(StoredSession session, QString previousRefreshToken);

    // A message the page posted, with the origin of the frame that sent it as the engine knows
    // it. Anything that breaks a rule is dropped without an answer.
    void handleBridgeMessage(const QJsonValue &body, const QUrl &origin);

    std::function<void(QString organizationId, std::optional<QString> folderId)> onFilesLocation;
    std::function<void(QString organizationId, QString itemId)> onShowInFinder;

    // A script's answer in the page's main world: none when the script threw, the page went
    // away or the engine did not answer.
    QCoro::Task<std::optional<QVariant>> evaluate(QString script);

private:
    bool pageReady() const;

    QPointer<QWebEngineView> m_view;
    QPointer<QWidget> m_window;
    std::function<void()> m_deferReload;
};

} // namespace vt
