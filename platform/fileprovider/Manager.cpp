/*
 * Routes the static Manager calls to the one DomainService installed in this copy of the library.
 * Without a service, forDomain gives null and the others complete with featureUnsupported before
 * they return, on the caller's thread.
 */
#include "fileprovider/Manager.h"

#include <QMutex>

namespace vt::fp {

namespace {

QMutex serviceMutex;
// A function-local static is built on first use, so the slot is ready however early it is needed.
// Access it with serviceMutex held.
std::shared_ptr<DomainService> &serviceSlot()
{
    static std::shared_ptr<DomainService> service;
    return service;
}

Error noService() { return Error(CocoaErrorCode::featureUnsupported); }

} // namespace

void setDomainService(std::shared_ptr<DomainService> service)
{
    QMutexLocker lock(&serviceMutex);
    serviceSlot() = std::move(service);
}

// Returns a copy, so callers use the service outside the lock and keep it alive even if another is
// installed meanwhile.
std::shared_ptr<DomainService> domainService()
{
    QMutexLocker lock(&serviceMutex);
    return serviceSlot();
}

ManagerPtr Manager::forDomain(const Domain &domain)
{
    auto service = domainService();
    return service ? service->managerFor(domain) : nullptr;
}

void Manager::getDomains(DomainsHandler completion)
{
    if (auto service = domainService())
        return service->getDomains(std::move(completion));
    completion({}, noService());
}

void Manager::addDomain(const Domain &domain, ErrorHandler completion)
{
    if (auto service = domainService())
        return service->addDomain(domain, std::move(completion));
    completion(noService());
}

void Manager::removeDomain(const Domain &domain, RemoveDomainMode mode, URLHandler completion)
{
    if (auto service = domainService())
        return service->removeDomain(domain, mode, std::move(completion));
    completion(std::nullopt, noService());
}

} // namespace vt::fp
