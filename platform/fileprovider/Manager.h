#pragma once

#include "fileprovider/Domain.h"
#include "fileprovider/Error.h"
#include "fileprovider/Extension.h"
#include "fileprovider/Identifiers.h"
#include "fileprovider/Progress.h"

#include <QList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace vt::fp {

enum class RemoveDomainMode : int {
    removeAll = 0,
    // Files not yet sent are kept in a folder whose URL the completion gives.
    preserveDirtyUserData = 1,
};

enum class ProgressKind { uploading, downloading };

using URLHandler = std::function<void(std::optional<QUrl> url, OptionalError error)>;
using DomainsHandler = std::function<void(QList<Domain> domains, OptionalError error)>;

// The system's services for one domain. Thread-safe; completions may come on any thread,
// once each.
class Manager {
public:
    virtual ~Manager() = default;

    virtual Domain domain() const = 0;

    // Makes the system ask `container` (in practice the working set) for changes. Completes
    // once the signal is accepted.
    virtual void signalEnumerator(const ItemIdentifier &container, ErrorHandler completion) = 0;
    // A folder on the same file system as the domain's files. Throws Error.
    virtual QUrl temporaryDirectoryURL() = 0;
    // The system retries what failed with `error`'s code (notAuthenticated, serverUnreachable).
    virtual void signalErrorResolved(const Error &error, ErrorHandler completion) = 0;
    virtual void reimportItems(const ItemIdentifier &below, ErrorHandler completion) = 0;
    virtual void getUserVisibleURL(const ItemIdentifier &item, URLHandler completion) = 0;
    // Upload or download progress of the whole domain, with file counts.
    virtual ProgressPtr globalProgress(ProgressKind kind) = 0;

    // None when the system gives no manager for `domain`.
    static std::shared_ptr<Manager> forDomain(const Domain &domain);
    // This application's domains; on failure, an error.
    static void getDomains(DomainsHandler completion);
    static void addDomain(const Domain &domain, ErrorHandler completion);
    static void removeDomain(const Domain &domain, RemoveDomainMode mode, URLHandler completion);
};

using ManagerPtr = std::shared_ptr<Manager>;

// What answers Manager's calls for all domains in this process: the in-process system, or
// a client of the daemon.
class DomainService {
public:
    virtual ~DomainService() = default;
    virtual ManagerPtr managerFor(const Domain &domain) = 0;
    virtual void getDomains(DomainsHandler completion) = 0;
    virtual void addDomain(const Domain &domain, ErrorHandler completion) = 0;
    virtual void removeDomain(const Domain &domain, RemoveDomainMode mode, URLHandler completion) = 0;
};

// Without a service, there are no managers and the calls for all domains fail.
void setDomainService(std::shared_ptr<DomainService> service);
std::shared_ptr<DomainService> domainService();

} // namespace vt::fp
