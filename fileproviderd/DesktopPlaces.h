#pragma once

#include "fileproviderd/CloudAccounts.h"
#include "fileprovider/Progress.h"

#include <QHash>
#include <QObject>
#include <QThreadPool>

#include <map>

namespace vt::fpd {

class Daemon;

// Each mounted drive in the desktop's places: a cloud account in the file managers' sidebars
// whose status follows the drive, and a bookmark in KDE's places added on mount and removed
// with the domain. GTK's bookmarks stand in for the accounts when those cannot be served.
class DesktopPlaces : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString stateDirectory; // the daemon's, for which GTK bookmarks are ours
        QString dataHome;       // $XDG_DATA_HOME
        QString configHome;     // $XDG_CONFIG_HOME
    };
    DesktopPlaces(Daemon *daemon, Options options, QObject *parent = nullptr);
    ~DesktopPlaces() override;

    // The status text of a drive whose server cannot be reached.
    static QString offlineText();

    void start();

private:
    struct Drive {
        QString path;
        QString name;
        fp::ProgressPtr uploads, downloads;
        fp::ProgressObservation watches[2];
    };

    void onMounted(const QString &domainId);
    void onUnmounted(const QString &domainId);
    void onRemoved(const QString &domainId);
    void follow(const QString &domainId);
    void useGtkBookmarks();
    void addGtkBookmark(const QString &domainId, const Drive &drive);
    // File edits run in order on a thread of their own, off the event loop.
    void edit(const QString &path, std::function<std::optional<QByteArray>(const std::optional<QByteArray> &, QString *)> change);
    void saveRecord();

    Daemon *m_daemon;
    Options m_options;
    CloudAccounts *m_accounts;
    std::map<QString, Drive> m_drives;
    // The GTK bookmark (its folder) each domain has, kept across restarts.
    QHash<QString, QString> m_gtk;
    bool m_gtkFallback = false;
    QThreadPool m_files;
};

} // namespace vt::fpd
