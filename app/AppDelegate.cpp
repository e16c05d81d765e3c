/*
 * Runs the desktop app from launch to shutdown: it ties the web window, tray item, panel, setup
 * and settings windows to the drive model. The constructor makes only the web controller and the
 * panel's data; launch() builds the rest once, in an order later steps rely on. After that, menu
 * actions, URLs, page loads, a timer, wake-ups and app requests come in as callbacks on this
 * object. Work that has to wait is handed to spawn() as a task, and stored callbacks hold a
 * QPointer to the delegate and test it before use.
 */
#include "app/AppDelegate.h"

#include "session/AppRequest.h"
#include "shell/AppRequests.h"
#include "async/Clock.h"
#include "drive/DriveModel.h"
#include "setup/DriveSetup.h"
#include "setup/DriveSwitches.h"
#include "setup/FilesSettingsView.h"
#include "shell/FinderHelpers.h"
#include "web/SessionSync.h"
#include "drive/SetupAnalytics.h"
#include "session/SharedConfig.h"
#include "async/Spawn.h"
#include "shell/StatusItem.h"
#include "shell/StatusPanel.h"
#include "shell/StatusPanelModel.h"
#include "web/WebWindowController.h"
#include "shell/Windows.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QStyle>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace vt {

Q_LOGGING_CATEGORY(lcApp, "vt.app")

UrlRoute routeUrl(const QUrl &url)
{
    if (url.scheme() != QLatin1String("vantrel") || url.host().isEmpty())
        return {};
    const QStringList parts = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (url.host() == QLatin1String("files"))
        return parts.size() == 2 ? UrlRoute{UrlRoute::reveal, parts[0], parts[1], {}} : UrlRoute{};
    if (url.host() == QLatin1String("web")) {
        QString path = url.path(QUrl::FullyEncoded);
        if (path.isEmpty())
            path = QStringLiteral("/");
        if (url.hasQuery())
            path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
        return {UrlRoute::web, {}, {}, path};
    }
    return {};
}

namespace {

constexpr Millis sessionSyncInterval{60000};

// A titled window whose content arrives with its own view; kept after closing.
QWidget *makeWindow(const QString &title, Qt::WindowFlags flags)
{
    auto *w = new QWidget(nullptr, flags);
    // Closing only hides the window, so the caller decides its lifetime: showFilesSettings() shows
    // the same one again, showDriveSetup() deletes it and builds another.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    w->setWindowTitle(title);
    w->resize(520, 420);
    return w;
}

// An edit command for the focused widget: a web view's page takes it as a page action (its
// own selection or field), a declarative view's focused text item and a widget field by the
// method of that name.
void editFocused(QWebEnginePage::WebAction pageAction, const char *method)
{
    QWidget *focus = QApplication::focusWidget();
    if (!focus)
        return;
    // With a web page in use, the focus can sit on a widget inside the view, so the parents are
    // searched for the view itself.
    for (QWidget *w = focus; w; w = w->parentWidget()) {
        if (auto *view = qobject_cast<QWebEngineView *>(w)) {
            view->page()->triggerAction(pageAction);
            return;
        }
        // Tested after the cast, so a view that is itself a window is still found, and the search
        // never climbs into a parent window.
        if (w->isWindow())
            break;
    }
    // A declarative view is a single widget to QApplication; the focused field is an item of its
    // scene and must be asked for there. With no focused item the command does nothing.
    if (auto *quick = qobject_cast<QQuickWidget *>(focus)) {
        if (QQuickItem *item = quick->quickWindow()->activeFocusItem())
            QMetaObject::invokeMethod(item, method);
        return;
    }
    // The method is looked up by name at run time. A widget without it only makes the call return
    // false, so no cast to each field type is needed.
    QMetaObject::invokeMethod(focus, method);
}

// The app's name and version; as wide as its content, and as its title needs in a title bar
// beside the bar's icon and buttons (a window manager elides what does not fit).
void showAbout(QWidget *parent)
{
    auto *about = new QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    about->setObjectName(QStringLiteral("about"));
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setWindowTitle(QStringLiteral("About Vantrel Tavisk"));
    auto *layout = new QVBoxLayout(about);
    // The dialog keeps to its layout's size hint, so its width is steered through the minimum
    // width set on the name label below.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto *name = new QLabel(QStringLiteral("Vantrel Tavisk"), about);
    QFont big = name->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    name->setFont(big);
    auto *version = new QLabel(QStringLiteral("Version ") + QCoreApplication::applicationVersion(), about);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, about);
    QObject::connect(buttons, &QDialogButtonBox::accepted, about, &QDialog::accept);
    for (QLabel *label : {name, version}) {
        label->setAlignment(Qt::AlignHCenter);
        layout->addWidget(label);
    }
    layout->addWidget(buttons);
    const int titleBar = about->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, about);
    const int title = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(about->windowTitle());
    // Room for the title, the window's icon and three buttons.
    const int margins = layout->contentsMargins().left() + layout->contentsMargins().right();
    // The label lies inside the layout's margins, so they are taken off the width the window
    // needs. With a title of 150, a title bar height of 24 and margins of 18 together, the label
    // gets at least 150 + 96 - 18 = 228, or its own hint if that is wider.
    name->setMinimumWidth(std::max(name->sizeHint().width(), title + 4 * titleBar - margins));
    // open() returns at once, unlike exec(); the dialog lives on until closing deletes it.
    about->open();
}

// Needs the window's final size, so callers adjust the size first. In an available area of 1920 by
// 1040 at the origin, a 520 by 420 window goes to (959 - 259, 519 - 209) = (700, 310). Without a
// screen it stays where it is.
void centre(QWidget *w)
{
    if (QScreen *screen = QGuiApplication::primaryScreen())
        w->move(screen->availableGeometry().center() - w->rect().center());
}

} // namespace

// The tray item, the panel and the request handler stay null until launch(), and so do the
// accessors that return them.
AppDelegate::AppDelegate(DriveModel &model, QStringList arguments, QDBusConnection sleepBus, QObject *parent)
    : QObject(parent), m_model(model), m_arguments(std::move(arguments)), m_sleepBus(std::move(sleepBus)),
      m_web(new WebWindowController(this)), m_panelModel(new StatusPanelModel({}, this))
{
}

AppDelegate::~AppDelegate()
{
    // These widgets have no parent to delete them. The panel also uses m_panelModel, a child of
    // this object, so it has to go here, before the QObject base destructor deletes the children.
    delete m_panel;
    delete m_settingsWindow;
    delete m_setupWindow;
}

QMainWindow *AppDelegate::webWindow() const { return m_web->window(); }

void AppDelegate::launch()
{
    if (m_launched)
        return;
    // Set before the steps run, so a call that comes back in during one of them returns at once.
    m_launched = true;
    ShellDelegate::setShared(this);
    // No update framework on this platform yet: "Check for Updates…" opens the web base URL.
    buildMainMenu();
    setUpStatusItem();
    // Each finished page load starts a sync without waiting for the timer. The pointer is tested
    // when the callback fires and again in the task, so neither depends on the delegate still
    // being there.
    m_web->onPageFinished = [self = QPointer(this)] {
        if (self)
            spawn(self.data(), [self]() -> QCoro::Task<void> {
                if (self)
                    self->syncSession();
                co_return;
            });
    };
    bringForward(m_web->window());
    qCInfo(lcApp) << "web window shown";
    m_model.start();

    m_sessionTimer = Clock::shared().repeating(sessionSyncInterval, [self = QPointer(this)] {
        if (self)
            spawn(self.data(), [self]() -> QCoro::Task<void> {
                if (self)
                    self->syncSession();
                co_return;
            });
    });
    // The signal carries true before sleep and false after waking. It is connected by name, so
    // onPrepareForSleep(bool) must remain a slot with exactly this signature. Without a bus only
    // the sync on waking is lost; page loads and the timer still bring one.
    if (m_sleepBus.isConnected()) {
        m_sleepBus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                           SLOT(onPrepareForSleep(bool)));
    }
    // A request from the model respects the user's snooze; the command-line switch below passes
    // false and shows the window regardless.
    m_model.onNeedsSetup = [self = QPointer(this)] {
        if (self)
            self->showDriveSetup(true);
    };
    if (m_arguments.contains(QStringLiteral("--drive-setup")))
        showDriveSetup(false);

    // Created before the observer is registered, because the observer's task uses m_requests
    // without a null test.
    m_requests = new AppRequestHandler(m_model, *this, this);
    observeAppRequests(this, [self = QPointer(this)] {
        if (self)
            spawn(self.data(), [self]() -> QCoro::Task<void> {
                if (self)
                    self->m_requests->handleAppRequests();
                co_return;
            });
    });
    // Called once directly as well, so requests already waiting at launch don't depend on a new
    // notification.
    m_requests->handleAppRequests();
    qCInfo(lcApp) << "launched";
}

void AppDelegate::onPrepareForSleep(bool goingToSleep)
{
    if (!goingToSleep)
        syncSession();
}

void AppDelegate::syncSession()
{
    qCInfo(lcApp) << "session sync";
    // Emitted directly, before the task is spawned, so listeners hear of each sync even if the
    // page turns out to be unavailable.
    emit sessionSyncDue();
    // Each run is a task of its own; runs may overlap at their waits, and one that outlives
    // the web window finds the page unavailable.
    auto page = std::make_shared<GuardedWebSessionPage>(m_web, m_web);
    // The vt:: is needed: inside the class the plain name finds this member, which takes no
    // arguments. The lambda shares ownership of the page, since the local pointer ends with this
    // method.
    spawn(this, [page, model = &m_model]() { return vt::syncSession(*page, *model, SessionStore::shared()); });
}

void AppDelegate::openUrls(const QList<QUrl> &urls)
{
    for (const QUrl &url : urls) {
        const UrlRoute route = routeUrl(url);
        switch (route.kind) {
        case UrlRoute::reveal:
            qCInfo(lcApp).noquote() << "reveal" << route.organization << route.item;
            // The strings are copied into the lambda because route lives only for this turn of the
            // loop, while the task may still be waiting later.
            spawn(this, [org = route.organization, item = route.item] { return revealInFinder(org, item); });
            break;
        case UrlRoute::web:
            openWebPath(route.path);
            break;
        case UrlRoute::ignored:
            break;
        }
    }
}

void AppDelegate::reopen()
{
    qCInfo(lcApp) << "reopen";
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->isWindow() && !(w->windowFlags() & Qt::Popup) && w != m_panel)
            return;
    }
    bringForward(m_web->window());
}

void AppDelegate::openWebPath(const QString &path)
{
    qCInfo(lcApp).noquote() << "web path" << path;
    m_web->open(path);
    // Emitted for each request, whatever open() made of the path.
    emit webPathOpened(path);
}

void AppDelegate::goBack() { m_web->goBack(); }
void AppDelegate::goForward() { m_web->goForward(); }
void AppDelegate::reload() { m_web->reload(); }

void AppDelegate::checkForUpdates()
{
    QDesktopServices::openUrl(webBaseURL());
}

void AppDelegate::showDriveSetup(bool respectSnooze)
{
    if (respectSnooze && isSetupSnoozed())
        return;
    // A window already on screen keeps its view and progress and only comes to the front.
    if (m_setupWindow && m_setupWindow->isVisible()) {
        m_setupWindow->raise();
        m_setupWindow->activateWindow();
        return;
    }
    // A closed window is still there, only hidden. It is deleted so that setup begins with a new
    // view; on the first call the pointer is null and this does nothing.
    delete m_setupWindow;
    m_setupWindow = makeWindow(QString(), Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint);
    m_setupWindow->setObjectName(QStringLiteral("driveSetup"));
    // The allow card's button leads to the drive switch page.
    installDriveSwitchesPage();
    // m_setupWindow is read when the view asks to close, not captured, so the callback can't hold
    // a pointer to a deleted window.
    auto *setupView = new DriveSetupView(m_model, [self = QPointer(this)] {
        if (self && self->m_setupWindow)
            self->m_setupWindow->close();
    }, m_setupWindow);
    auto *setupLayout = new QVBoxLayout(m_setupWindow);
    setupLayout->setContentsMargins(0, 0, 0, 0);
    // The window follows the view's size, which follows its content.
    setupLayout->setSizeConstraint(QLayout::SetFixedSize);
    setupLayout->addWidget(setupView);
    // Sized before centring, since centre() works from the current size.
    m_setupWindow->adjustSize();
    centre(m_setupWindow);
    // Made transparent before it is shown, or it would flash at full opacity ahead of the fade.
    m_setupWindow->setWindowOpacity(0);
    bringForward(m_setupWindow);
    // No start value is set, so the fade begins at the current opacity of 0. As a child of the
    // window it goes with it if the window is deleted within the 250 ms.
    auto *fade = new QPropertyAnimation(m_setupWindow, "windowOpacity", m_setupWindow);
    fade->setDuration(250);
    fade->setEndValue(1.0);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void AppDelegate::showFilesSettings()
{
    // Built and centred on first use only; later calls show the same window where it was left.
    if (!m_settingsWindow) {
        m_settingsWindow = makeWindow(QStringLiteral("Files"), Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                                                                   | Qt::WindowMinimizeButtonHint);
        m_settingsWindow->setObjectName(QStringLiteral("filesSettings"));
        // Not resizable: the window takes the view's size, which follows its content.
        auto *layout = new QVBoxLayout(m_settingsWindow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        layout->addWidget(new FilesSettingsView(m_model, m_settingsWindow));
        m_settingsWindow->adjustSize();
        centre(m_settingsWindow);
    }
    bringForward(m_settingsWindow);
}

void AppDelegate::openDrive()
{
    spawn(this, [] { return openDriveInFinder(); });
}

void AppDelegate::openFilesPage() { openWebPath(QStringLiteral("/org-files")); }

void AppDelegate::togglePanel()
{
    // Before launch() there is no panel, and the call does nothing.
    if (!m_panel)
        return;
    if (m_panel->isVisible()) {
        m_panel->close();
        return;
    }
    // How each drive is, asked afresh, then the panel's own data; the panel shows meanwhile.
    spawn(this, [model = &m_model, panelModel = QPointer(m_panelModel)]() -> QCoro::Task<void> {
        auto checking = model->refreshHealth();
        co_await std::move(checking);
        // Refreshing the health can take a while, and the delegate may be destroyed meanwhile
        // along with its panel model, hence the guarded pointer and this second look.
        if (panelModel)
            co_await panelModel->refresh(*model);
    });
    // Stays a null rectangle when there is no tray icon; the panel is shown all the same.
    QRect anchor;
    if (m_statusItem && m_statusItem->trayIcon())
        anchor = m_statusItem->trayIcon()->geometry();
    m_panel->showNear(anchor);
}

void AppDelegate::setUpStatusItem()
{
    // The handler is tested because launch() creates this item before m_requests.
    m_statusItem = new StatusItem(m_model, [self = QPointer(this)] {
        if (self && self->m_requests)
            self->m_requests->checkUnpaidNotices();
    }, this);
    connect(m_statusItem, &StatusItem::activated, this, &AppDelegate::togglePanel);
    // The actions that lead elsewhere close the panel first.
    const auto closingPanel = [self = QPointer(this)](void (AppDelegate::*action)()) {
        return [self, action] {
            if (!self)
                return;
            if (self->m_panel)
                self->m_panel->close();
            (self.data()->*action)();
        };
    };
    m_panel = new StatusPanel(m_model, *m_panelModel,
                              {closingPanel(&AppDelegate::openDrive), closingPanel(&AppDelegate::openFilesPage),
                               closingPanel(&AppDelegate::showFilesSettings), [] { QCoreApplication::quit(); }});
}

QMenuBar *AppDelegate::mainMenu() const { return m_web->window()->menuBar(); }

void AppDelegate::buildMainMenu()
{
    QMenuBar *bar = m_web->window()->menuBar();
    // Emptied first, so building the menu again doesn't double its entries.
    bar->clear();
    const QString ellipsis = QStringLiteral("\u2026");

    QMenu *app = bar->addMenu(QStringLiteral("Vantrel &Tavisk"));
    app->addAction(QStringLiteral("About Vantrel Tavisk"), this, [this] { showAbout(m_web->window()); });
    app->addAction(QStringLiteral("Check for Updates") + ellipsis, this, &AppDelegate::checkForUpdates);
    app->addSeparator();
    app->addAction(QStringLiteral("Quit Vantrel Tavisk"), QKeySequence(Qt::CTRL | Qt::Key_Q), qApp, &QCoreApplication::quit);

    // The edit commands go to whatever has the focus, as the first responder would.
    QMenu *edit = bar->addMenu(QStringLiteral("&Edit"));
    // The closure keeps the bare character pointer, so method has to be a string literal or other
    // text that lives as long as the menu.
    const auto toFocus = [](QWebEnginePage::WebAction pageAction, const char *method) {
        return [pageAction, method] { editFocused(pageAction, method); };
    };
    edit->addAction(QStringLiteral("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), this, toFocus(QWebEnginePage::Undo, "undo"));
    edit->addAction(QStringLiteral("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), this,
                    toFocus(QWebEnginePage::Redo, "redo"));
    edit->addSeparator();
    edit->addAction(QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), this, toFocus(QWebEnginePage::Cut, "cut"));
    edit->addAction(QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), this, toFocus(QWebEnginePage::Copy, "copy"));
    edit->addAction(QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), this, toFocus(QWebEnginePage::Paste, "paste"));
    edit->addAction(QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), this,
                    toFocus(QWebEnginePage::SelectAll, "selectAll"));

    QMenu *view = bar->addMenu(QStringLiteral("&View"));
    view->addAction(QStringLiteral("Reload"), QKeySequence(Qt::CTRL | Qt::Key_R), this, &AppDelegate::reload);
    view->addAction(QStringLiteral("Back"), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), this, &AppDelegate::goBack);
    view->addAction(QStringLiteral("Forward"), QKeySequence(Qt::CTRL | Qt::Key_BracketRight), this,
                    &AppDelegate::goForward);

    QMenu *files = bar->addMenu(QStringLiteral("&Files"));
    files->addAction(QStringLiteral("Drive settings") + ellipsis, QKeySequence(Qt::CTRL | Qt::Key_Comma), this,
                     &AppDelegate::showFilesSettings);
    files->addAction(QStringLiteral("Open drive in Finder"), this, &AppDelegate::openDrive);

    QMenu *window = bar->addMenu(QStringLiteral("&Window"));
    // The window is looked up when the action is triggered, so Minimize and Close act on whichever
    // window of the app is active, not just the web window that holds the menu.
    window->addAction(QStringLiteral("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M), this, [] {
        if (QWidget *w = QApplication::activeWindow())
            w->showMinimized();
    });
    window->addAction(QStringLiteral("Close"), QKeySequence(Qt::CTRL | Qt::Key_W), this, [] {
        if (QWidget *w = QApplication::activeWindow())
            w->close();
    });
    // By default a shortcut works only in the window of its menu. The wider context lets them work
    // from the settings and setup windows too. It reaches only actions that exist by now, so new
    // menus belong above this loop.
    for (QAction *a : bar->findChildren<QAction *>())
        a->setShortcutContext(Qt::ApplicationShortcut);
}

} // namespace vt
