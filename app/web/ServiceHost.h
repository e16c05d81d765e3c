#pragma once

#include <QString>
#include <QUrl>

namespace vt {

// Whether `host` belongs to the service: exactly the service domain, or one or more labels and a
// point before it. Compared case-sensitively, as the URL carries it; an empty host never matches.
bool isServiceHost(const QString &host, const QString &domain);
// The same against the configured service domain.
bool isServiceHost(const QString &host);
bool isServiceURL(const QUrl &url);

} // namespace vt
