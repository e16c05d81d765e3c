#pragma once

#include <QString>
#include <QUrl>

namespace vt {

// Whether `host` belongs to the service: exactly the service domain, or one or more labels and a
// point before it. Compared case-sensitively, as the URL carries it; an empty host never matches.
bool isServiceHost(const QString &host, const QString &domain);
// The same against the configured service domain.
bool isServiceHost(const QString &host);
// Whether `url` is the service's: a service host, reached with the web base URL's scheme.
bool isServiceURL(const QUrl &url);

} // namespace vt
