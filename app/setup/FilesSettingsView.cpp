/*
 * Feeds the settings view with the drive model's state and passes the user's actions back to it.
 * Getters read the drive model on each call and cache nothing, so the view is right as long as the
 * matching change signal is forwarded. Actions that take time run as spawned tasks, and their
 * results come back through the model's signals rather than return values. The widget owns the
 * view model, supplies its symbols, sizes itself to the content and reports when it is shown or
 * hidden, which starts or cancels the refresh of the organization list.
 */
#include "setup/FilesSettingsView.h"

#include "shell/FinderHelpers.h"
#include "shell/ShellDelegate.h"
#include "async/Spawn.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickWidget>

namespace vt {

namespace {

const QColor green(52, 168, 83);
const QColor orange(240, 140, 0);

// The view's symbols: the icon theme's where it has a fitting one, else drawn. The status
// symbols are always drawn, since the theme's are monochrome and these carry their colour.
class SymbolProvider : public QQuickImageProvider {
public:
    SymbolProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}

    // The picture is always square: the requested width sets the side, the height is ignored, and
    // without a positive width the side is 32. The size is reported back through the pointer only
    // when the caller gave one.
    QPixmap requestPixmap(const QString &id, QSize *size, const QSize &requested) override
    {
        const int side = requested.width() > 0 ? requested.width() : 32;
        if (size)
            *size = QSize(side, side);
        // Only these two ids may come from the theme. The others leave the name empty and go
        // straight to the drawing below.
        const QString themed = id == QLatin1String("drive") ? QStringLiteral("drive-harddisk")
                               : id == QLatin1String("folder") ? QStringLiteral("folder")
                                                               : QString();
        if (!themed.isEmpty() && QIcon::hasThemeIcon(themed))
            return QIcon::fromTheme(themed).pixmap(side, side);

        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // All shapes below use a 32 by 32 grid. With a side of 64 the scale is 2, so the 28-unit
        // circle comes out 56 pixels wide.
        p.scale(side / 32.0, side / 32.0);
        const QPen white(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        if (id == QLatin1String("check") || id == QLatin1String("pause")) {
            const bool ok = id == QLatin1String("check");
            p.setPen(Qt::NoPen);
            p.setBrush(ok ? green : orange);
            p.drawEllipse(QRectF(2, 2, 28, 28));
            p.setPen(white);
            if (ok) {
                p.drawPolyline(QPolygonF({QPointF(9, 16.5), QPointF(14, 21.5), QPointF(23, 11)}));
            } else {
                p.drawLine(QPointF(13, 10), QPointF(13, 22));
                p.drawLine(QPointF(19, 10), QPointF(19, 22));
            }
        } else if (id == QLatin1String("warning")) {
            QPainterPath triangle;
            triangle.moveTo(16, 3);
            triangle.lineTo(30, 28);
            triangle.lineTo(2, 28);
            triangle.closeSubpath();
            p.setPen(QPen(orange, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(orange);
            p.drawPath(triangle);
            p.setPen(white);
            p.drawLine(QPointF(16, 11), QPointF(16, 19));
            // With the round cap and a pen 3 wide, a single point comes out as the dot of the
            // exclamation mark.
            p.drawPoint(QPointF(16, 24));
        } else if (id == QLatin1String("folder")) {
            p.setPen(QPen(QColor(60, 90, 140), 1.5));
            p.setBrush(QColor(120, 160, 220));
            // The tab goes first so that the body, which starts at 9, covers its lower edge at 12
            // and the two look joined.
            p.drawRoundedRect(QRectF(2, 6, 12, 6), 2, 2);
            p.drawRoundedRect(QRectF(2, 9, 28, 19), 3, 3);
        } else {
            // A drive with its connection line below.
            p.setPen(QPen(QColor(60, 60, 60), 2));
            // Any id not matched above ends here too, so an unknown name shows a drive rather than
            // an empty picture.
            p.setBrush(QColor(220, 220, 220));
            p.drawRoundedRect(QRectF(3, 6, 26, 14), 3, 3);
            p.drawLine(QPointF(16, 20), QPointF(16, 26));
            p.drawLine(QPointF(6, 27), QPointF(26, 27));
            p.setPen(Qt::NoPen);
            p.setBrush(green);
            p.drawEllipse(QPointF(23, 13), 2.5, 2.5);
        }
        return pixmap;
    }
};

} // namespace

FilesSettingsModel::FilesSettingsModel(DriveModel &model, QObject *parent) : QObject(parent), m_model(model)
{
    // Two groups keep the organization rows from being rebuilt on each status or busy change.
    // disabledInMacOSChanged is in both because it feeds the turned-off notice as well as each
    // row's offInSystem. A getter that starts to read other model state needs that state's signal
    // in the right group.
    for (auto signal : {&DriveModel::sessionChanged, &DriveModel::statusChanged, &DriveModel::statusTextChanged,
                        &DriveModel::busyChanged, &DriveModel::orgsErrorChanged, &DriveModel::disabledInMacOSChanged})
        connect(&m_model, signal, this, &FilesSettingsModel::changed);
    for (auto signal : {&DriveModel::organizationsChanged, &DriveModel::connectedChanged,
                        &DriveModel::unavailableOrgsChanged, &DriveModel::disabledInMacOSChanged})
        connect(&m_model, signal, this, &FilesSettingsModel::rowsChanged);
    connect(&m_model, &DriveModel::preservedFoldersChanged, this, &FilesSettingsModel::keptFoldersChanged);
    connect(&m_model, &DriveModel::pendingRemovalChanged, this, &FilesSettingsModel::removalChanged);
}

bool FilesSettingsModel::signedIn() const { return bool(m_model.session()); }
QString FilesSettingsModel::email() const { return m_model.session() ? m_model.session()->email : QString(); }
// Needs a session whose source is not "web"; without a session it is false.
bool FilesSettingsModel::canSignOut() const
{
    return m_model.session() && m_model.session()->source != QStringLiteral("web");
}
QString FilesSettingsModel::statusLine() const { return m_model.menuStatusLine(); }
// Compares the whole status text, so this literal must match the model's wording exactly; a
// changed or translated text there would make it false.
bool FilesSettingsModel::driveOn() const { return m_model.menuStatusLine() == QStringLiteral("Drive is on"); }
bool FilesSettingsModel::turnedOffInSystem() const { return !m_model.disabledInMacOS().isEmpty(); }
bool FilesSettingsModel::busy() const { return m_model.busy(); }
bool FilesSettingsModel::hasOrgsError() const { return m_model.orgsError().has_value(); }
QString FilesSettingsModel::orgsError() const { return m_model.orgsError().value_or(QString()); }
QString FilesSettingsModel::result() const { return m_model.status(); }

// Joins the organization list with three id collections of the model. An organization that is
// unavailable and not connected gets unavailable true; once connected it gets false, though its id
// is still among the unavailable ones.
QVariantList FilesSettingsModel::organizations() const
{
    QVariantList rows;
    for (const Organization &org : m_model.organizations()) {
        const bool on = m_model.connected().contains(org.id);
        rows.append(QVariantMap{{QStringLiteral("id"), org.id},
                                {QStringLiteral("name"), org.name},
                                {QStringLiteral("on"), on},
                                // An unavailable drive that is on can still be turned off.
                                {QStringLiteral("unavailable"), !on && m_model.unavailableOrgs().contains(org.id)},
                                {QStringLiteral("offInSystem"), m_model.disabledInMacOS().contains(org.id)}});
    }
    return rows;
}

// Local folders show as plain paths; other addresses are shown whole. The url goes along unchanged
// because dismissFolder() finds the entry by it.
QVariantList FilesSettingsModel::keptFolders() const
{
    QVariantList folders;
    for (const QUrl &url : m_model.preservedFolders())
        folders.append(QVariantMap{{QStringLiteral("url"), url},
                                   {QStringLiteral("path"), url.isLocalFile() ? url.toLocalFile() : url.toString()}});
    return folders;
}

bool FilesSettingsModel::removalPending() const { return m_model.pendingRemoval().has_value(); }

QString FilesSettingsModel::removalTitle() const
{
    return m_model.pendingRemoval() ? removalTitle(*m_model.pendingRemoval()) : QString();
}

// Only a count of exactly 1 takes the singular: 1 with an organization Acme gives "1 file is still
// uploading from Acme", while 3 without one gives "3 files are still uploading".
QString FilesSettingsModel::removalTitle(const DriveModel::PendingRemoval &removal)
{
    // The daemon has not told how many yet: no number that may be wrong.
    if (!removal.countKnown)
        return removal.org ? tr("Files may still be uploading from ") + removal.org->name : tr("Files may still be uploading");
    const QString count = removal.unsentFiles == 1 ? tr("1 file is") : QString::number(removal.unsentFiles) + tr(" files are");
    return removal.org ? count + tr(" still uploading from ") + removal.org->name : count + tr(" still uploading");
}

// The task holds the drive model by its own pointer and this object only weakly, since the view
// may be gone by the time the sign-in ends; the signal is then skipped.
void FilesSettingsModel::signIn(const QString &email, const QString &password)
{
    QPointer<FilesSettingsModel> self(this);
    spawn(this, [self, model = &m_model, email, password]() -> QCoro::Task<void> {
        co_await model->signIn(email, password);
        if (self)
            emit self->signInEnded();
    });
}

void FilesSettingsModel::refresh()
{
    spawn(this, [model = &m_model] { return model->loadOrganizations(); });
}

void FilesSettingsModel::signOut()
{
    spawn(this, [model = &m_model] { return model->signOut(); });
}

void FilesSettingsModel::setOrganization(const QString &id, const QString &name, bool enabled)
{
    spawn(this, [model = &m_model, id, name, enabled] { return model->setOrganization(id, name, enabled); });
}

// Does nothing when no removal is pending, so a call that comes after confirmRemoval() has taken
// it is harmless.
void FilesSettingsModel::cancelRemoval()
{
    if (m_model.pendingRemoval())
        m_model.setPendingRemoval(std::nullopt);
}

void FilesSettingsModel::confirmRemoval()
{
    // The alert stays up until the task takes the removal, which it does before its first
    // wait; the alert then closes with nothing left to cancel.
    spawn(this, [model = &m_model] { return model->confirmPendingRemoval(); });
}

void FilesSettingsModel::showInFinder(const QUrl &folder)
{
    spawn(this, [folder] { return showInFileManager({folder}); });
}

// Edits a copy and sets the whole list back, so the change goes through the model's setter. The
// other folders keep their order, and a folder not in the list changes nothing in it.
void FilesSettingsModel::dismissFolder(const QUrl &folder)
{
    QList<QUrl> folders = m_model.preservedFolders();
    folders.removeAll(folder);
    m_model.setPreservedFolders(std::move(folders));
}

void FilesSettingsModel::showMeHow()
{
    if (ShellDelegate *delegate = ShellDelegate::shared())
        delegate->showDriveSetup(false);
}

// Each showing gets its own cancellation source; one left from an earlier showing is cancelled
// first, so its task does not start a second load. The task holds its own token, as the source may
// be gone when it runs.
void FilesSettingsModel::appeared()
{
    if (m_onScreen)
        m_onScreen->cancel();
    m_onScreen = std::make_unique<CancellationSource>();
    spawn(this, [model = &m_model, token = m_onScreen->token()]() -> QCoro::Task<void> {
        // Gone before the task began: nothing to refresh for.
        if (!token.isCancelled())
            co_await model->loadOrganizations();
    });
}

// Cancels before letting go of the source, so a task not yet begun sees it. Calling this without
// an earlier appeared() does nothing.
void FilesSettingsModel::disappeared()
{
    if (m_onScreen)
        m_onScreen->cancel();
    m_onScreen.reset();
}

FilesSettingsView::FilesSettingsView(DriveModel &model, QWidget *parent)
    : QuickHost(parent), m_view(new FilesSettingsModel(model, this))
{
    setObjectName(QStringLiteral("filesSettingsView"));
    // The engine takes ownership of the provider. It is added before the load so that the symbols
    // can be found while the content is being created.
    quickWidget()->engine()->addImageProvider(QStringLiteral("vtsymbol"), new SymbolProvider);
    // Kept folders and the turned-off notice come and go: the window follows the content.
    load(QUrl(QStringLiteral("qrc:/vt/setup/FilesSettingsView.qml")), QStringLiteral("view"), m_view,
         QStringLiteral("files settings view"));
    fitToContent();
}

// Width and height are raised separately: content of 500 by 300 gives 500 by 380. An unchanged
// size is not set again.
void FilesSettingsView::fitToContent()
{
    // At least 420 by 380, also while there is no root.
    const QSize wanted = contentSize().expandedTo(QSize(420, 380));
    if (wanted != size())
        setFixedSize(wanted);
}

void FilesSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_view->appeared();
}

void FilesSettingsView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_view->disappeared();
}

} // namespace vt
