/*
 * Feeds the tray panel's QML view from two models and places the popup that shows it.
 * StatusPanelView keeps no copy of their state: its getters read the models on each call, and four
 * model signals are merged into the one changed() that makes the bindings read again. User actions
 * go to the supplied callbacks, except the sync toggle, which goes straight to the drive model.
 * StatusPanel remembers the last anchor, so that place() can position the popup again after its
 * size changes.
 */
#include "shell/StatusPanel.h"

#include "drive/DriveModel.h"
#include "shell/StatusItem.h"
#include "shell/StatusPanelModel.h"

#include <QGuiApplication>
#include <QScreen>

namespace vt {

StatusPanelView::StatusPanelView(DriveModel &model, StatusPanelModel &panel, Actions actions, QObject *parent)
    : QObject(parent), m_model(model), m_panel(panel), m_actions(std::move(actions))
{
    connect(&m_model, &DriveModel::statusChanged, this, &StatusPanelView::changed);
    connect(&m_model, &DriveModel::organizationsChanged, this, &StatusPanelView::changed);
    connect(&m_panel, &StatusPanelModel::storageChanged, this, &StatusPanelView::changed);
    connect(&m_panel, &StatusPanelModel::restoringChanged, this, &StatusPanelView::changed);
}

bool StatusPanelView::healthy() const { return StatusItem::isHealthy(m_model.statusText()); }
QString StatusPanelView::statusLine() const { return m_model.menuStatusLine(); }
qint64 StatusPanelView::uploading() const { return m_model.uploadingFiles(); }
qint64 StatusPanelView::downloading() const { return m_model.downloadingFiles(); }
int StatusPanelView::restoring() const { return m_panel.restoring(); }
bool StatusPanelView::syncPaused() const { return m_model.syncPaused(); }

QVariantList StatusPanelView::storageBlocks() const
{
    QVariantList blocks;
    for (const Organization &org : m_model.organizations()) {
        const auto it = m_panel.storage().constFind(org.id);
        // An organization whose summary is not loaded yet, or could not be loaded, gets no block
        // rather than one showing zero amounts.
        if (it == m_panel.storage().constEnd())
            continue;
        const QString line = tr("Storage this month ") + rupeesText(it->monthChargedPaise) + tr(" \u00B7 Credit left ")
            + rupeesText(it->creditLeftPaise);
        blocks.append(QVariantMap{{QStringLiteral("name"), org.name}, {QStringLiteral("line"), line}});
    }
    return blocks;
}

void StatusPanelView::openDrive()
{
    if (m_actions.openDrive)
        m_actions.openDrive();
}
void StatusPanelView::openFilesPage()
{
    if (m_actions.openFilesPage)
        m_actions.openFilesPage();
}
void StatusPanelView::openSettings()
{
    if (m_actions.openSettings)
        m_actions.openSettings();
}
void StatusPanelView::toggleSync() { m_model.toggleSyncPaused(); }
void StatusPanelView::quit()
{
    if (m_actions.quit)
        m_actions.quit();
}

StatusPanel::StatusPanel(DriveModel &model, StatusPanelModel &panel, StatusPanelView::Actions actions, QWidget *parent)
    : QuickHost(parent, Qt::Popup | Qt::FramelessWindowHint), m_view(new StatusPanelView(model, panel, std::move(actions), this))
{
    setObjectName(QStringLiteral("statusPanelPopup"));
    // Rows come and go with the drive's state: the popup keeps the view's size.
    load(QUrl(QStringLiteral("qrc:/vt/shell/StatusPanel.qml")), QStringLiteral("view"), m_view, QStringLiteral("status panel"));
}

void StatusPanel::fitToContent()
{
    // Hidden: the next show fits it.
    if (!isVisible() || !fitViewToContent())
        return;
    // place() reads width() and height(), so the popup must take its new size first.
    adjustSize();
    place();
}

void StatusPanel::showNear(const QRect &anchor)
{
    m_anchor = anchor;
    // fitToContent() does nothing for a hidden popup, so show() has to come before it. A popup
    // that is already open is only moved and activated.
    if (!isVisible()) {
        show();
        fitToContent();
    }
    place();
    activateWindow();
}

void StatusPanel::place()
{
    const QRect &anchor = m_anchor;
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    QPoint at = anchor.isEmpty() ? QPoint(area.right() - width(), area.top())
                                 : QPoint(anchor.center().x() - width() / 2, anchor.bottom());
    // std::clamp needs a lower bound no greater than the upper one, so a popup wider than the area
    // gets the left edge for both. In an area 1920 wide starting at 0, right() is 1919: a popup
    // 300 wide centred at 1811 would start at 1661 and is moved to 1619.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
    // With the tray at the bottom of the screen the anchor's lower edge lies too low for the
    // popup, and this pulls it up until it fits.
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    move(at);
}

} // namespace vt
