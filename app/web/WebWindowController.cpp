/*
 * Owns the app's single web window and ties its page to the rest of the app. The constructor wires
 * the page's signals and the bridge to handlers here, then loads the last service address or the
 * base address. load() arms a timeout that onLoadingChanged() disarms; a network failure and a
 * timeout both end in showOfflinePage(). Downloads get a free file name that stays reserved in
 * m_downloadTargets until they end. Session calls are passed to a WebSessionExchange, which can
 * set reloadOnFocus for eventFilter() to act on when the window becomes active.
 */
#include "web/WebWindowController.h"

#include "async/Clock.h"
#include "drive/DriveModel.h"
#include "web/DropWebView.h"
#include "shell/FinderHelpers.h"
#include "web/ServiceHost.h"
#include "session/SharedConfig.h"
#include "async/Spawn.h"
#include "async/ThreadAnchor.h"
#include "defaults/UserDefaults.h"
#include "web/WebBridge.h"
#include "web/WebProfile.h"
#include "web/WebSession.h"
#include "shell/Windows.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMessageBox>
#include <QScreen>
#include <QPushButton>
#include <QStandardPaths>
#include <QThread>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

Q_LOGGING_CATEGORY(lcWebWindow, "vantrel.web.window")

namespace vt {

namespace {

bool isWebScheme(const QString &scheme)
{
    // QUrl keeps schemes in lower case, so an exact comparison is enough.
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The schemes whose links the desktop opens wherever they come from.
bool opensAnywhere(const QString &scheme)
{
    return isWebScheme(scheme) || scheme == QLatin1String("mailto") || scheme == QLatin1String("tel");
}

// Documents the engine makes itself; nothing leaves the window for them.
bool isEngineScheme(const QString &scheme)
{
    static const QSet<QString> schemes{QStringLiteral("about"), QStringLiteral("data"), QStringLiteral("blob"),
                                       QStringLiteral("javascript"), QStringLiteral("file"),
                                       QStringLiteral("filesystem")};
    return schemes.contains(scheme);
}

// The engine asks these synchronously and waits for the answer, so a confirm or a file choice
// needs its dialog's own loop: this engine version offers no way to answer later. An alert needs
// no answer and stays open without holding the page.
class WebPage final : public QWebEnginePage {
public:
    WebPage(QWebEngineProfile *profile, QWidget *window, QObject *parent)
        : QWebEnginePage(profile, parent), m_window(window)
    {
    }

protected:
    // Called before each navigation, in the page and in its frames; false drops it and the current
    // document stays.
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        if (url.scheme() == QLatin1String(WebBridge::scheme))
            return false; // the bridge takes requests, never documents
        // An empty address carries no scheme to judge and is let through before the tests below.
        if (url.isEmpty())
            return true;
        const QString scheme = url.scheme();
        if (scheme == QLatin1String("mailto") || scheme == QLatin1String("tel")) {
            QDesktopServices::openUrl(url);
            return false;
        }
        if (isWebScheme(scheme)) {
            // Only a clicked link leaves for the desktop's browser. A redirect, a form or a script
            // that leads to a foreign web address goes on inside the window.
            if (type == NavigationTypeLinkClicked && !isServiceURL(url)) {
                QDesktopServices::openUrl(url);
                return false;
            }
            return true;
        }
        if (isEngineScheme(scheme))
            return true;
        // Another program's link (the engine asks only after a user gesture, and then opens
        // it itself): only the user's click in a service page's own frame, never a frame or
        // page of anyone else.
        if (type == NavigationTypeLinkClicked && isMainFrame && isServiceURL(this->url()))
            return true;
        qCInfo(lcWebWindow).noquote() << "Not opening a link of the scheme" << scheme
                                      << (isMainFrame ? "from this page: no click in a service page"
                                                      : "from a frame inside the page");
        return false;
    }

    void javaScriptAlert(const QUrl &, const QString &message) override
    {
        // On the heap because open() returns at once. The box deletes itself when closed, or goes
        // with its parent window.
        auto *box = new QMessageBox(QMessageBox::NoIcon, QString(), message, QMessageBox::Ok, m_window);
        box->setObjectName(QStringLiteral("pageAlert"));
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    bool javaScriptConfirm(const QUrl &, const QString &message) override
    {
        QMessageBox box(QMessageBox::NoIcon, QString(), message, QMessageBox::NoButton, m_window);
        box.setObjectName(QStringLiteral("pageConfirm"));
        QPushButton *ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(ok);
        box.setWindowModality(Qt::WindowModal);
        // exec() runs its own event loop until the user answers, so timers and signals of the rest
        // of the app are still delivered meanwhile.
        box.exec();
        // Closing the box or pressing Escape is not the OK button, so the page then gets false.
        return box.clickedButton() == ok;
    }

    // The file types and earlier names the page passes are not used; only the mode shapes the
    // dialog.
    QStringList chooseFiles(FileSelectionMode mode, const QStringList &, const QStringList &) override
    {
        QFileDialog dialog(m_window);
        dialog.setObjectName(QStringLiteral("pageOpenPanel"));
        dialog.setWindowModality(Qt::WindowModal);
        switch (mode) {
        case FileSelectOpenMultiple:
            dialog.setFileMode(QFileDialog::ExistingFiles);
            break;
        case FileSelectUploadFolder:
            dialog.setFileMode(QFileDialog::Directory);
            break;
        default:
            dialog.setFileMode(QFileDialog::ExistingFile);
            break;
        }
        // An empty list tells the page that nothing was chosen.
        if (dialog.exec() != QDialog::Accepted)
            return {};
        return dialog.selectedFiles();
    }

    // Overridden to drop console output, which the base class would write to the log.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int, const QString &) override {}

private:
    // Not owned. The page is a child of the view, and the view of this window, so the window
    // outlives the page.
    QWidget *m_window;
};

// Failures of the network itself; a stopped load, an engine-internal abort (a response that
// became a download) and an HTTP status page are not.
bool isNetworkFailure(const QWebEngineLoadingInfo &info)
{
    // A timeout arrives in the internal domain together with codes that are no network trouble, so
    // that domain counts only with this one code.
    constexpr int timedOut = -7;
    switch (info.errorDomain()) {
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
    case QWebEngineLoadingInfo::CertificateErrorDomain:
    case QWebEngineLoadingInfo::HttpErrorDomain:
    case QWebEngineLoadingInfo::FtpErrorDomain:
    case QWebEngineLoadingInfo::DnsErrorDomain:
        return true;
    case QWebEngineLoadingInfo::InternalErrorDomain:
        return info.errorCode() == timedOut;
    // HTTP status codes have a domain of their own and land here, so the server's own error page
    // stays on screen.
    default:
        return false;
    }
}

QString escapeForScriptString(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('\''))
            out += QLatin1Char('\\') + c;
        else if (c.unicode() < 0x20 || c == QChar(0x2028) || c == QChar(0x2029))
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// How long a load waits for the page to begin to arrive.
constexpr Millis kLoadTimeout{60000};

// The most a file system here takes for one name.
constexpr qsizetype kMaxNameBytes = 255;

// `base` shortened, whole letters at a time, until `base` + `tail` fits one name.
QString fitName(QString base, const QString &tail)
{
    // The limit is in bytes, not letters, so everything is measured as UTF-8. With the tail ".pdf"
    // taking 4 bytes, 251 remain for the base.
    const qsizetype tailBytes = tail.toUtf8().size();
    // A letter outside the basic plane is two QChars and is removed as a pair, because half of one
    // cannot be encoded. If the tail alone is too long, the base runs empty and the tail is
    // returned uncut.
    while (!base.isEmpty() && base.toUtf8().size() + tailBytes > kMaxNameBytes)
        base.chop(base.size() > 1 && base.back().isLowSurrogate() ? 2 : 1);
    return base + tail;
}

} // namespace

QString safeDownloadName(const QString &suggested)
{
    // Keeps what follows the last slash: "a/b.txt" gives "b.txt". Without a slash lastIndexOf()
    // returns -1, and the whole name is kept.
    QString name = suggested.mid(suggested.lastIndexOf(QLatin1Char('/')) + 1);
    for (QChar &c : name) {
        if (c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    }
    // A leading point would hide the file; trailing points and spaces are lost on some disks.
    qsizetype start = 0;
    while (start < name.size() && name.at(start) == QLatin1Char('.'))
        ++start;
    qsizetype end = name.size();
    // "..report.pdf. " ends as "report.pdf". The bound at `start` stops a name made only of points
    // from being counted past its beginning; it comes out empty instead.
    while (end > start && (name.at(end - 1) == QLatin1Char('.') || name.at(end - 1) == QLatin1Char(' ')))
        --end;
    name = name.mid(start, end - start);
    // Callers can rely on a name that is not empty, even for "a/" or "...".
    return name.isEmpty() ? QStringLiteral("download") : name;
}

// Returns a full path in `folder` that no file has and that is not in `taken`. Nothing is created
// on disk, so the caller has to remember the path until the file exists.
QString downloadTarget(const QString &folder, const QString &suggested, const QSet<QString> &taken)
{
    const QDir dir(folder);
    const QString name = safeDownloadName(suggested);
    // A running download may not have its file under the final name yet, so the disk alone cannot
    // tell that the name is gone.
    const auto free = [&](const QString &path) { return !taken.contains(path) && !QFileInfo::exists(path); };
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A point counts only with something on both sides. For "archive.tar.gz" the last one decides:
    // the base is "archive.tar" and the extension ".gz".
    const bool hasExtension = dot > 0 && dot < name.size() - 1;
    const QString base = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot) : QString();
    // An extension too long to keep is part of the name.
    const bool keepExtension = extension.toUtf8().size() < kMaxNameBytes / 2;
    // An extension of up to 126 bytes is kept whole and only the base is shortened. A longer one
    // is cut along with the rest of the name.
    QString candidate = dir.filePath(keepExtension ? fitName(base, extension) : fitName(name, {}));
    if (free(candidate))
        return candidate;
    // The second file becomes "report 2.pdf". The number is part of the tail, which fitName() does
    // not cut, so even names at the length limit differ from one round to the next and the search
    // comes to an end.
    for (int n = 2;; ++n) {
        const QString number = QLatin1Char(' ') + QString::number(n);
        candidate = dir.filePath(keepExtension ? fitName(base, number + extension) : fitName(name, number));
        if (free(candidate))
            return candidate;
    }
}

QString offlinePageHtml(const QUrl &retry)
{
    // The URL sits in a script string inside an attribute: escaped for both, quotes as %27 first.
    QString location = QString::fromLatin1(retry.toEncoded()).replace(QLatin1Char('\''), QLatin1String("%27"));
    // The order matters: the browser undoes the HTML escaping first and then reads the script
    // string, so the script escaping has to be applied first. A "&" in the address, for instance,
    // is written as "&amp;" and reaches the script as "&".
    location = escapeForScriptString(location).toHtmlEscaped();
    return QStringLiteral(
               "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"light dark\">"
               "<style>body{font:15px system-ui,-apple-system,sans-serif;display:flex;height:100vh;margin:0;"
               "align-items:center;justify-content:center;text-align:center}h1{font-size:22px;font-weight:600}"
               "p{color:GrayText;max-width:420px}button{font:inherit;padding:6px 18px}</style></head>"
               "<body><div><h1>Vantrel Tavisk can't be reached</h1>"
               "<p>Check your internet connection, then try again. Files you have downloaded stay available in "
               "Finder.</p><button onclick=\"location.href='")
           + location + QStringLiteral("'\">Retry</button></div></body></html>");
}

WebWindowController::WebWindowController(QObject *parent) : QObject(parent)
{
    // The first call also prepares the engine, so it comes before the view and the page are made.
    // An engine profile must outlive its pages; this one belongs to the application object.
    QWebEngineProfile *profile = webProfile();
    m_window = new QMainWindow;
    m_window->setObjectName(QStringLiteral("webWindow"));
    m_view = new DropWebView(m_window);
    m_view->setObjectName(QStringLiteral("webView"));
    m_page = new WebPage(profile, m_window, m_view);
    // The engine's own error page is switched off, because showOfflinePage() puts one in its
    // place.
    m_page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    m_view->setPage(m_page);

    // Closing the window only hides it. The page and its state live on until the controller is
    // destroyed.
    m_window->setAttribute(Qt::WA_DeleteOnClose, false);
    m_window->setWindowTitle(QStringLiteral("Vantrel Tavisk"));
    m_window->setCentralWidget(m_view);
    m_window->setMinimumSize(640, 480);
    m_window->resize(1280, 820);
    if (QScreen *screen = QGuiApplication::primaryScreen())
        m_window->move(screen->availableGeometry().center() - m_window->rect().center());
    // After centring, so that a saved frame wins.
    if (const auto saved = UserDefaults::standard().string(QLatin1String(geometryKey)))
        m_window->restoreGeometry(QByteArray::fromBase64(saved->toLatin1()));
    // Feeds eventFilter(), which does the deferred reload on activation and saves the frame when
    // the window is hidden.
    m_window->installEventFilter(this);

    // The exchange calls this instead of reloading while the user types. Only a flag is set, so
    // several deferrals before the next activation still make one reload.
    m_exchange = new WebSessionExchange(m_view, m_window, [self = QPointer(this)] {
        if (self)
            self->reloadOnFocus = true;
    }, this);
    // Keeps only the latest place the page reported; handleFileDrop() reads it as the target. No
    // folder means the organization's root.
    m_exchange->onFilesLocation = [self = QPointer(this)](QString org, std::optional<QString> folder) {
        if (self)
            self->filesLocation = FilesLocation{std::move(org), std::move(folder)};
    };
    m_exchange->onShowInFinder = [self = QPointer(this)](QString org, QString item) {
        if (self)
            spawn(self.data(), [org, item] { return revealInFinder(org, item); });
    };
    // The bridge is shared by the process and may outlast this window. With the exchange as the
    // receiver, the connection ends when the exchange does.
    connect(webBridge(), &WebBridge::messageReceived, m_exchange, &WebSessionExchange::handleBridgeMessage);

    m_view->onFileDrop = [self = QPointer(this)](const QList<QUrl> &files) {
        return self && self->handleFileDrop(files);
    };

    connect(m_page, &QWebEnginePage::loadingChanged, this, &WebWindowController::onLoadingChanged);
    connect(m_page, &QWebEnginePage::urlChanged, this, &WebWindowController::rememberWebURL);
    connect(m_page, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest &request) {
        const QUrl url = request.requestedUrl();
        // A request that is not given a page to open in makes no window, so returning is enough to
        // refuse it.
        if (url.isEmpty())
            return;
        // Never a second window: the service's pages load here, web, mail and phone links go to
        // the desktop. Nothing says who asked, so no other program's link is opened.
        if (isServiceURL(url))
            load(url);
        else if (opensAnywhere(url.scheme()))
            QDesktopServices::openUrl(url);
        else
            qCInfo(lcWebWindow).noquote() << "Not opening a link of the scheme" << url.scheme()
                                          << "from a new-window request: it may come from any frame";
    });
    // Each request is answered at once from grantsFeature(), and the user is not asked.
    connect(m_page, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl &origin, QWebEnginePage::Feature feature) {
                m_page->setFeaturePermission(origin, feature,
                                             grantsFeature(origin, feature) ? QWebEnginePage::PermissionGrantedByUser
                                                                            : QWebEnginePage::PermissionDeniedByUser);
            });
    connect(m_page, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError &error) {
        // Beyond the system's trust only the configured extra CA, and only for a chain that
        // verifies against it for this host.
        QWebEngineCertificateError answer = error;
        // The chain is verified afresh for the host of the failing address, so an expired
        // certificate or one for another name stays refused even if the extra CA issued it. With
        // an empty path the check returns false, and nothing beyond the engine's own verdict is
        // accepted.
        if (chainVerifiesWithCA(error.certificateChain(), error.url().host(), extraCACertificatePath()))
            answer.acceptCertificate();
        else
            answer.rejectCertificate();
    });
    // The signal belongs to the profile, not to this page, so the handler has to sort out
    // downloads of other pages.
    connect(profile, &QWebEngineProfile::downloadRequested, this, &WebWindowController::onDownloadRequested);
    // Covers a quit while the window is still showing, when no hide event has saved the frame yet.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &WebWindowController::saveGeometry);

    QUrl start = webBaseURL();
    if (const auto stored = UserDefaults::standard().string(QLatin1String(lastWebURLKey))) {
        // The stored text is parsed strictly and must still be a service address; otherwise the
        // start stays at the base address.
        if (const auto allowed = allowedWebURL(QUrl(*stored, QUrl::StrictMode)))
            start = *allowed;
    }
    load(start);
}

WebWindowController::~WebWindowController()
{
    // Has to come first: the frame is read from the window that the next line deletes. The window
    // has no parent, so it is deleted here, and the view and the page go with it.
    saveGeometry();
    delete m_window;
}

WebBridge *WebWindowController::bridge() const { return webBridge(); }

std::optional<QUrl> WebWindowController::allowedWebURL(const QUrl &url)
{
    if (url.isValid() && isServiceURL(url))
        return url;
    return std::nullopt;
}

void WebWindowController::load(const QUrl &url)
{
    // Taken before the load begins, so that loadTimedOut() can tell by comparison whether anything
    // of the new page has arrived.
    const QVariantList before = historyMark();
    m_view->load(url);
    // Each load gets its own number, and the timer's callback carries it. If load 5 is followed by
    // load 6, a callback of 5 still waiting in the loop finds 6 and does nothing.
    const quint64 generation = ++m_loadGeneration;
    // Through the loop: the timer must not be dropped inside its own callback.
    m_loadTimeout = Clock::shared().singleShot(kLoadTimeout, [this, url, before, generation] {
        postTo(this, [this, url, before, generation] { loadTimedOut(url, before, generation); });
    });
}

// The current history entry: a page that began to arrive, also the same address again, makes
// a new one or renews it.
QVariantList WebWindowController::historyMark() const
{
    const QWebEngineHistory *history = m_page->history();
    const QWebEngineHistoryItem item = history->currentItem();
    // The visit time is what differs when the same address is loaded again and count, position and
    // address stay equal.
    return {history->count(), history->currentItemIndex(), item.url(), item.lastVisited()};
}

void WebWindowController::loadTimedOut(const QUrl &url, const QVariantList &historyBefore, quint64 generation)
{
    // A later load, or the end of this one, has taken its place.
    if (generation != m_loadGeneration || !m_loadTimeout)
        return;
    m_loadTimeout.reset();
    // The timeout covers only the wait for the first sign of the page. Once the history entry has
    // changed, a slow load may take as long as it needs.
    if (!m_page->isLoading() || historyMark() != historyBefore)
        return;
    // Stopped first, so that the late page cannot arrive over the offline page. onLoadingChanged()
    // does not treat a stopped load as a failure, so the offline page is shown once.
    m_view->stop();
    showOfflinePage(url);
}

void WebWindowController::open(const QString &path)
{
    // An absolute address in `path` replaces the base entirely when resolved, so the host is
    // checked on the result, not on the input.
    const QUrl url = webBaseURL().resolved(QUrl(path));
    if (!url.isValid() || !isServiceURL(url))
        return;
    load(url);
    bringForward(m_window);
}

void WebWindowController::goBack() { m_view->back(); }
void WebWindowController::goForward() { m_view->forward(); }
void WebWindowController::reload() { m_view->reload(); }

bool WebWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        // The flag is cleared before the reload, so one deferral causes one reload and later
        // activations cause none.
        if (event->type() == QEvent::WindowActivate && reloadOnFocus) {
            reloadOnFocus = false;
            reload();
        } else if (event->type() == QEvent::Hide) {
            saveGeometry();
        }
    }
    // The filter only watches: the base class answers false, and the window still handles the
    // event itself.
    return QObject::eventFilter(watched, event);
}

void WebWindowController::saveGeometry()
{
    // Stored as base64 because the defaults entry is a text; the constructor decodes it the same
    // way.
    if (m_window)
        UserDefaults::standard().setString(QLatin1String(geometryKey),
                                           QString::fromLatin1(m_window->saveGeometry().toBase64()));
}

void WebWindowController::rememberWebURL(const QUrl &url)
{
    Q_ASSERT(QThread::currentThread() == thread());
    // Addresses outside the service are not stored, so the next start returns to the last service
    // page.
    if (isServiceURL(url))
        UserDefaults::standard().setString(QLatin1String(lastWebURLKey), QString::fromUtf8(url.toEncoded()));
}

void WebWindowController::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    // Success, failure and a stop all end the wait; only the start of a load keeps the timer. A
    // timeout already posted to the loop sees the empty m_loadTimeout and returns.
    if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
        m_loadTimeout.reset();
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        if (onPageFinished)
            onPageFinished();
        break;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        // Other failures, such as a response that turned into a download, leave the current page
        // in place.
        if (isNetworkFailure(info))
            showOfflinePage(info.url());
        break;
    default:
        break;
    }
}

void WebWindowController::showOfflinePage(const QUrl &failingURL)
{
    // Retry goes to the failing address if it is usable, then to the view's current one, then to
    // the base address. A foreign address is replaced by the base too: if a redirect to another
    // host fails, Retry starts again at the service.
    QUrl retry = failingURL.isValid() ? failingURL : m_view->url();
    if (!retry.isValid())
        retry = webBaseURL();
    if (!isServiceURL(retry))
        retry = webBaseURL();
    m_loadTimeout.reset();
    // setHtml() does not go through load(), so no timeout is armed for the offline page; the one
    // of the failed load was dropped just above.
    m_view->setHtml(offlinePageHtml(retry));
    emit offlinePageShown(retry);
}

bool WebWindowController::handleFileDrop(const QList<QUrl> &files)
{
    // True means the drop is taken over here, false that it is declined. All three conditions must
    // hold: a reported location, a files page of the service on screen, and an organization
    // connected to the drive.
    if (!filesLocation)
        return false;
    const QUrl url = m_view->url();
    // Nothing in this class clears filesLocation when the page moves on, so the address on screen
    // is checked to keep an old location from receiving files.
    if (!isServiceURL(url) || !url.path().startsWith(QLatin1String("/org-files")))
        return false;
    if (!DriveModel::shared().connected().contains(filesLocation->organizationId))
        return false;
    // The list and the location are captured by value, because the task goes on after this handler
    // has returned and filesLocation may change meanwhile. The result therefore says that the copy
    // was started, not that it finished.
    spawn(this, [files, location = *filesLocation] {
        return dropFiles(files, location.organizationId, location.folderId);
    });
    return true;
}

void WebWindowController::onDownloadRequested(QWebEngineDownloadRequest *download)
{
    if (download->page() != m_page)
        return;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        download->cancel();
        return;
    }
    // Names promised to downloads still running. Two downloads of "report.pdf" at once get
    // "report.pdf" and "report 2.pdf", even before either file exists.
    const QSet<QString> taken(m_downloadTargets.cbegin(), m_downloadTargets.cend());
    const QString target = downloadTarget(folder, download->suggestedFileName(), taken);
    m_downloadTargets.insert(download, target);
    // Directory and name can be set only until accept(); the engine ignores later changes.
    download->setDownloadDirectory(QFileInfo(target).absolutePath());
    download->setDownloadFileName(QFileInfo(target).fileName());
    connect(download, &QWebEngineDownloadRequest::stateChanged, this,
            [this, download = QPointer(download)] {
                if (download)
                    onDownloadStateChanged(download);
            });
    // Releases the name if the download object goes away without reaching a final state. The
    // pointer serves only as a key here and is not followed.
    connect(download, &QObject::destroyed, this, [this, download] { m_downloadTargets.remove(download); });
    download->accept();
}

void WebWindowController::onDownloadStateChanged(QWebEngineDownloadRequest *download)
{
    switch (download->state()) {
    case QWebEngineDownloadRequest::DownloadCompleted: {
        // Taking the entry out shows the file once, even if the state were reported again. The
        // finished file on disk now keeps its name from being given out.
        const QString target = m_downloadTargets.take(download);
        if (!target.isEmpty())
            spawn(this, [file = QUrl::fromLocalFile(target)] { return showInFileManager({file}); });
        break;
    }
    case QWebEngineDownloadRequest::DownloadInterrupted: {
        // The name is released, so a new attempt can have it again if no file was left under it.
        m_downloadTargets.remove(download);
        auto *box = new QMessageBox(QMessageBox::Warning, QString(), QStringLiteral("The download did not finish."),
                                    QMessageBox::Ok, m_window);
        box->setObjectName(QStringLiteral("downloadFailed"));
        box->setInformativeText(download->interruptReasonString());
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        break;
    }
    // A cancelled download ends without a message, unlike an interrupted one.
    case QWebEngineDownloadRequest::DownloadCancelled:
        m_downloadTargets.remove(download);
        break;
    default:
        break;
    }
}

// This and the two calls below only pass on to the exchange, which is a child of the controller;
// its own rules for a closed or foreign page apply.
QCoro::Task<WebSessionRead> WebWindowController::readWebSession() { return m_exchange->readWebSession(); }

QCoro::Task<void> WebWindowController::pushSession(StoredSession session, QString previousRefreshToken)
{
    return m_exchange->pushSession(std::move(session), std::move(previousRefreshToken));
}

QCoro::Task<bool> WebWindowController::isWebOnline() { return m_exchange->isWebOnline(); }

} // namespace vt
