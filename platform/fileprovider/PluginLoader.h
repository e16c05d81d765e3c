#pragma once

#include "fileprovider/Domain.h"
#include "fileprovider/Extension.h"
#include "fileprovider/Manager.h"

#include <QString>

#include <functional>
#include <memory>

namespace vt::fp {

using ExtensionPtr = std::shared_ptr<ReplicatedExtension>;
// Makes the extension instance for one domain; null when it cannot.
using ExtensionFactory = std::function<ExtensionPtr(const Domain &domain)>;

// Loads an extension plug-in by path and makes instances from it. The library stays loaded
// for the life of the process: instances and their tasks may outlive the loader.
class PluginLoader {
public:
    // Empty factory and `error` set when the library cannot be loaded, lacks the entry
    // points, or was built for another ABI.
    static ExtensionFactory load(const QString &path, std::shared_ptr<DomainService> service,
                                 QString *error = nullptr);
};

} // namespace vt::fp
