#pragma once

#include "web/WebSessionPage.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class QMainWindow;
class QWebEngineDownloadRequest;
class QWebEngineLoadingInfo;
class QWebEnginePage;

namespace vt {

class DropWebView;
class TimerHandle;
class WebBridge;
class WebSessionExchange;

// The organization and folder (none: its root) the page last said it shows.
struct FilesLocation {
    QString organizationId;
    std::optional<QString> folderId;
    bool operator==(const FilesLocation &) const = default;
};

// A name from a page made safe to save under: its last path component, with backslashes and
// control characters as "_", without leading points or trailing points and spaces; "download" when
// nothing is left.
QString safeDownloadName(const QString &suggested);

// Where a download named `suggested` goes, always directly in `folder`: its safe name, else
// "<base> 2.<ext>", "<base> 3.<ext>", ... (only the last extension split off), skipping names
// that exist on disk and those in `taken` (chosen for downloads still running). A name too long
// for the file system is shortened before its extension.
QString downloadTarget(const QString &folder, const QString &suggested, const QSet<QString> &taken = {});

// The local page shown when a service page cannot be loaded; its Retry button goes to `retry`.
QString offlinePageHtml(const QUrl &retry);

// The app's main window with the service's web application. Made once by the app delegate and
// kept for the process: closing the window only hides it. Decides which navigations stay in the
// window, saves downloads, answers the page's dialogs, shows the offline page, remembers the
// last service page, takes file drops for an organization's files page, and carries the page's
// script bridge and session exchange. Main thread.
class WebWindowController final : public QObject, public WebSessionPage {
    Q_OBJECT
public:
    explicit WebWindowController(QObject *parent = nullptr);
    ~WebWindowController() override;

    QMainWindow *window() const { return m_window; }
    DropWebView *webView() const { return m_view; }
    WebSessionExchange *exchange() const { return m_exchange; }
    WebBridge *bridge() const;

    // Loads a path (with query) or absolute URL resolved against the web base URL, and brings
    // the window forward; does nothing at all when it leads outside the service.
    void open(const QString &path);
    void goBack();
    void goForward();
    void reload();

    static std::optional<QUrl> allowedWebURL(const QUrl &url);
    bool handleFileDrop(const QList<QUrl> &files);

    QCoro::Task<WebSessionRead> readWebSession() override;
    QCoro::Task<void> pushSession(StoredSession session, QString previousRefreshToken) override;
    QCoro::Task<bool> isWebOnline() override;

    // After every finished page load, the offline page's too.
    std::function<void()> onPageFinished;
    std::optional<FilesLocation> filesLocation;
    // A reload is owed for the next time the window becomes active.
    bool reloadOnFocus = false;

    static constexpr auto lastWebURLKey = "lastWebURL";
    static constexpr auto geometryKey = "VantrelTaviskMain";

signals:
    // The offline page replaced a page that failed to load; its Retry button leads to `retry`.
    void offlinePageShown(const QUrl &retry);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void showOfflinePage(const QUrl &failingURL);
    void rememberWebURL(const QUrl &url);
    void onDownloadRequested(QWebEngineDownloadRequest *download);
    void onDownloadStateChanged(QWebEngineDownloadRequest *download);
    void saveGeometry();
    void load(const QUrl &url);
    void loadTimedOut(const QUrl &url, const QVariantList &historyBefore, quint64 generation);
    QVariantList historyMark() const;

    QMainWindow *m_window = nullptr;
    DropWebView *m_view = nullptr;
    QWebEnginePage *m_page = nullptr;
    WebSessionExchange *m_exchange = nullptr;
    QHash<QWebEngineDownloadRequest *, QString> m_downloadTargets;
    // Ends the load of load() that has had no answer within its time.
    std::unique_ptr<TimerHandle> m_loadTimeout;
    quint64 m_loadGeneration = 0;
};

} // namespace vt
