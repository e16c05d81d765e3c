#include "foundation/Bundle.h"
#include "extension/FileProviderExtension.h"
#include "net/HttpClient.h"
#include "session/SharedConfig.h"
#include "fileprovider/Plugin.h"

#include <QFileInfo>

#include <dlfcn.h>

namespace {

// The bundle this library stands for: "VantrelFilesProvider.appex" beside the library.
QString bundlePath()
{
    Dl_info info{};
    QString dir;
    if (dladdr(reinterpret_cast<void *>(&bundlePath), &info) && info.dli_fname)
        dir = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return (dir.isEmpty() ? QStringLiteral(".") : dir) + QStringLiteral("/VantrelFilesProvider.appex");
}

} // namespace

extern "C" Q_DECL_EXPORT int vt_fileprovider_plugin_abi() { return vt::fp::pluginAbiVersion; }

extern "C" Q_DECL_EXPORT vt::fp::ReplicatedExtension *vt_fileprovider_create_extension(
    const vt::fp::PluginContext *context)
{
    if (!context || context->abiVersion != vt::fp::pluginAbiVersion)
        return nullptr;
    // Before anything reads the bundle: this code runs as the extension, not as its host.
    static const bool described = [] {
        vt::Bundle::setMain(vt::Bundle::defaults(bundlePath()));
        // The host process does not talk to the backend itself, so the extra CA of a
        // development configuration is trusted here.
        vt::installExtraCACertificate(vt::extraCACertificatePath());
        return true;
    }();
    Q_UNUSED(described);
    if (context->service)
        vt::fp::setDomainService(context->service);
    try {
        return new vt::FileProviderExtension(context->domain);
    } catch (...) {
        return nullptr;
    }
}
