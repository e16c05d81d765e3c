#include "web/ServiceHost.h"

#include "session/SharedConfig.h"

namespace vt {

bool isServiceHost(const QString &host, const QString &domain)
{
    if (host.isEmpty() || domain.isEmpty())
        return false;
    if (host == domain)
        return true;
    // For the domain "site.test", "app.site.test" has a point at index 3 and matches;
    // "mysite.test" has a "y" at index 1 and does not.
    return host.size() > domain.size() + 1 && host.endsWith(domain)
           && host.at(host.size() - domain.size() - 1) == QLatin1Char('.');
}

bool isServiceHost(const QString &host) { return isServiceHost(host, serviceDomain()); }

bool isServiceURL(const QUrl &url)
{
    // A plain-http page on the service's host is anyone's on the way there.
    return url.scheme() == webBaseURL().scheme() && isServiceHost(url.host(QUrl::FullyEncoded));
}

} // namespace vt
