#pragma once

#include "fileprovider/Domain.h"
#include "fileprovider/Extension.h"
#include "fileprovider/Manager.h"

#include <QtGlobal>

#include <memory>

// A plug-in exports two C symbols:
//   int vt_fileprovider_plugin_abi(void);   -> vt::fp::pluginAbiVersion
//   vt::fp::ReplicatedExtension *vt_fileprovider_create_extension(const vt::fp::PluginContext *);
// The host calls the second once per domain and owns the result. Write them with
// VT_FILEPROVIDER_EXTENSION_PLUGIN(ClassName), where ClassName has a constructor taking the
// Domain and may also derive from CustomActionProviding and ThumbnailProviding.

namespace vt::fp {

// Raised whenever these types or the entry point change.
inline constexpr int pluginAbiVersion = 2;

struct PluginContext {
    int abiVersion = pluginAbiVersion;
    Domain domain;
    // Answers Manager's static calls inside the plug-in (its copy of this library is not the
    // host's).
    std::shared_ptr<DomainService> service;
};

inline constexpr const char *pluginAbiSymbol = "vt_fileprovider_plugin_abi";
inline constexpr const char *pluginCreateSymbol = "vt_fileprovider_create_extension";

using PluginAbiFunction = int (*)();
using PluginCreateFunction = ReplicatedExtension *(*)(const PluginContext *);

} // namespace vt::fp

#define VT_FILEPROVIDER_EXTENSION_PLUGIN(ClassName)                                                     \
    extern "C" Q_DECL_EXPORT int vt_fileprovider_plugin_abi() { return ::vt::fp::pluginAbiVersion; }    \
    extern "C" Q_DECL_EXPORT ::vt::fp::ReplicatedExtension *vt_fileprovider_create_extension(            \
        const ::vt::fp::PluginContext *context)                                                          \
    {                                                                                                    \
        if (!context || context->abiVersion != ::vt::fp::pluginAbiVersion)                               \
            return nullptr;                                                                              \
        if (context->service)                                                                            \
            ::vt::fp::setDomainService(context->service);                                                \
        try {                                                                                            \
            return new ClassName(context->domain);                                                       \
        } catch (...) {                                                                                  \
            return nullptr;                                                                              \
        }                                                                                                \
    }
