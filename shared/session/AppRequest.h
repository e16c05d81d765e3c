#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace vt {

// Requests the extension hands to the app: one JSON file each in "app-requests", announced by
// the payload-free notification "com.vantrel.tavisk.app-request".
namespace AppRequest {

enum class Kind { archivedOpen, openWeb, copyLink, uploadFailed, changeRefused, restoreReady, updateRequired };

QString kindName(Kind kind);
std::optional<Kind> kindFromName(const QString &name);

struct Request {
    Kind kind = Kind::archivedOpen;
    std::optional<QString> name;
    std::optional<QString> tier;
    std::optional<QString> path;
    std::optional<QString> url;
    std::optional<QString> detail;
    double at = 0; // seconds since 2001-01-01 UTC

    // A request of `kind` made now.
    static Request make(Kind kind);
    QByteArray toJson() const;
    static std::optional<Request> fromJson(const QByteArray &json);
};

inline constexpr char notificationName[] = "com.vantrel.tavisk.app-request";

std::optional<QString> directory();
// Never fails towards the caller; announces the request also when its write failed.
void post(const Request &request);
// The fresh requests, oldest first; every request file found is removed.
QList<Request> drain();

// Where the notification's observers meet inside `container`.
QString rendezvousFolder(const QString &container);

} // namespace AppRequest

// Calls `onRequests` when the notification arrives; none without a container.
QObject *observeAppRequests(QObject *parent, std::function<void()> onNotified);

} // namespace vt
