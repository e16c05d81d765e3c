#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>

namespace vt {

// The shared container of both deliverables; looked up anew on every call.
std::optional<QString> appGroupContainerURL();

// Configuration values: build-time defaults, overridable by environment variables of the same
// name (VANTREL_API_BASE_URL, ...) for development and tests. Fixed once read.
const QUrl &apiBaseURL();
const QUrl &webBaseURL();
const QString &publishableKey();
const QString &serviceDomain();
// A CA certificate (PEM) that client connections trust besides the system's; empty for none.
const QString &extraCACertificatePath();

const QString &appVersion();
bool isAppExtension();

// This machine's identifier towards the backend. The first call may wait for "session.lock";
// event-loop threads should await deviceIDAsync() once at start instead.
const QString &deviceID();
QCoro::Task<QString> deviceIDAsync();

// `base` with `path` appended as path components ("auth/v1/token"); percent escapes in `path`
// are kept as they are.
QUrl urlByAppendingPath(const QUrl &base, const QString &path);

// Pure rules behind the values above.
QString appVersionFromInfo(const QVariantMap &info);
bool isAppExtensionPath(const QString &bundlePath);
bool isUUIDText(const QString &text);
QString loadOrCreateDeviceID(const std::optional<QString> &container);

} // namespace vt
