#pragma once

#include <QString>
#include <QVariantMap>

namespace vt {

// What a bundle's Info.plist and location say. Each deliverable describes itself; the app
// gets the build-time defaults, a plug-in sets its own before first use.
struct BundleInfo {
    QString path;
    QVariantMap info;
};

class Bundle {
public:
    static BundleInfo main();
    // Must run before anything reads the main bundle.
    static void setMain(BundleInfo info);
    // The build-time Info entries of this build, with `path` as the location.
    static BundleInfo defaults(const QString &path);
};

} // namespace vt
