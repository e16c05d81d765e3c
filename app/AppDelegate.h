#pragma once

#include "shell/ShellDelegate.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <memory>

class QMainWindow;
class QMenuBar;


namespace vt {

class AppRequestHandler;
class DriveModel;
class StatusItem;
class StatusPanel;
class StatusPanelModel;
class TimerHandle;
class WebWindowController;

// Where a vantrel:// URL leads: a drive item to reveal, a web page to open, or nowhere.
struct UrlRoute {
    enum Kind { ignored, reveal, web };
    Kind kind = ignored;
    QString organization;
    QString item;
    QString path; // for web: the path with its query
    bool operator==(const UrlRoute &) const = default;
};
UrlRoute routeUrl(const QUrl &url);

// The app's delegate for the whole process: owns the windows, the tray item and its panel, and
// the app-request handling; runs the launch steps, the URL routes and the menu's actions.
// Main thread.
class AppDelegate final : public QObject, public ShellDelegate {
    Q_OBJECT
public:
    // `sleepBus` carries logind's PrepareForSleep (the system bus; tests give their own).
    AppDelegate(DriveModel &model, QStringList arguments,
                QDBusConnection sleepBus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch steps, in order; once.
    void launch();
    // Routes each URL in order, independently.
    void openUrls(const QList<QUrl> &urls);
    // The app started again or its icon was clicked: the web window comes forward unless a
    // window of the app is already showing.
    void reopen();

    void showDriveSetup(bool respectSnooze) override;
    void showFilesSettings() override;
    void openWebPath(const QString &path) override;
    void checkForUpdates() override;

    // Action methods of the menu and the panel.
    void openDrive();
    void openFilesPage();
    void togglePanel();
    void syncSession();
    void goBack();
    void goForward();
    void reload();

    QMainWindow *webWindow() const;
    WebWindowController *web() const { return m_web; }
    QWidget *settingsWindow() const { return m_settingsWindow; }
    QWidget *setupWindow() const { return m_setupWindow; }
    StatusItem *statusItem() const { return m_statusItem; }
    StatusPanel *panel() const { return m_panel; }
    AppRequestHandler *requests() const { return m_requests; }
    QMenuBar *mainMenu() const;

signals:
    // The web window was asked to open `path` (it loads only paths of the service).
    void webPathOpened(const QString &path);
    // A session sync with the web page is due (the page's bridge answers it).
    void sessionSyncDue();

private slots:
    void onPrepareForSleep(bool goingToSleep);

private:
    void buildMainMenu();
    void setUpStatusItem();

    DriveModel &m_model;
    QStringList m_arguments;
    QDBusConnection m_sleepBus;
    WebWindowController *m_web = nullptr;
    QPointer<QWidget> m_settingsWindow;
    QPointer<QWidget> m_setupWindow;
    StatusItem *m_statusItem = nullptr;
    StatusPanelModel *m_panelModel = nullptr;
    StatusPanel *m_panel = nullptr;
    AppRequestHandler *m_requests = nullptr;
    std::unique_ptr<TimerHandle> m_sessionTimer;
    bool m_launched = false;
};

} // namespace vt
