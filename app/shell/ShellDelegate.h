#pragma once

#include <QString>

namespace vt {

// What the app's helpers reach through the process-wide delegate: the windows it owns and the
// actions that open them. The application delegate is the one implementation; the helpers do
// nothing while there is none.
class ShellDelegate {
public:
    virtual ~ShellDelegate();

    // The set-up window; with `respectSnooze`, nothing while set-up is snoozed.
    virtual void showDriveSetup(bool respectSnooze) = 0;
    // The "Files" settings window, reused once made, brought forward and activated.
    virtual void showFilesSettings() = 0;
    // The web window's open(path:): it decides whether the path loads.
    virtual void openWebPath(const QString &path) = 0;
    // The updater's check, or the web base URL in the browser without an updater.
    virtual void checkForUpdates() = 0;

    // The delegate of this process, or null; cleared when the delegate goes.
    static ShellDelegate *shared();
    static void setShared(ShellDelegate *delegate);
};

} // namespace vt
