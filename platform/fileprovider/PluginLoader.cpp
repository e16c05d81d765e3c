/*
 * Loads a plug-in library, checks its two entry points and its ABI number, and wraps the create
 * function in a factory that makes one extension per call.
 */
#include "fileprovider/PluginLoader.h"

#include "fileprovider/Plugin.h"

#include <QLibrary>

namespace vt::fp {

ExtensionFactory PluginLoader::load(const QString &path, std::shared_ptr<DomainService> service, QString *error)
{
    // Writes `error` on failure only; after a successful load it keeps its earlier content.
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return ExtensionFactory();
    };
    // Never unloaded: extension code may still run on other threads.
    auto *library = new QLibrary(path);
    if (!library->load()) {
        const QString why = library->errorString();
        delete library;
        return fail(why);
    }
    auto abi = reinterpret_cast<PluginAbiFunction>(library->resolve(pluginAbiSymbol));
    auto create = reinterpret_cast<PluginCreateFunction>(library->resolve(pluginCreateSymbol));
    if (!abi || !create)
        return fail(QStringLiteral("%1: not a file provider extension plug-in").arg(path));
    // Checked before anything else is called: create reads a PluginContext, whose layout may
    // differ under another ABI number.
    const int version = abi();
    if (version != pluginAbiVersion)
        return fail(QStringLiteral("%1: plug-in ABI %2, host ABI %3").arg(path).arg(version).arg(pluginAbiVersion));
    // The factory shares ownership of the service. Each context lives only for the call to create,
    // so a plug-in must copy what it needs. A null result becomes a null ExtensionPtr.
    return [create, service](const Domain &domain) -> ExtensionPtr {
        PluginContext context;
        context.domain = domain;
        context.service = service;
        return ExtensionPtr(create(&context));
    };
}

} // namespace vt::fp
