/*
 * Turns the drive model's status text into a tray icon, a tool tip and a text for screen readers.
 * The constructor fills them once before the tray item is shown; after that each statusChanged
 * signal queues another update(), followed by the optional callback. The icon depends on nothing
 * but the healthy flag, which isHealthy() gets by comparing the status text with fixed strings.
 */
#include "shell/StatusItem.h"

#include "drive/DriveModel.h"

#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace vt {

StatusItem::StatusItem(DriveModel &model, std::function<void()> afterChange, QObject *parent)
    : QObject(parent), m_model(model), m_afterChange(std::move(afterChange)), m_tray(new QSystemTrayIcon(this))
{
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as a middle click or a context menu request, emit nothing.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit activated();
    });
    // Queued: the handler runs once the change has been applied.
    connect(&m_model, &DriveModel::statusChanged, this, [this] {
        update();
        if (m_afterChange)
            m_afterChange();
    }, Qt::QueuedConnection);
    update();
    m_tray->show();
}

StatusItem::~StatusItem() = default;

bool StatusItem::isHealthy(const QString &statusText)
{
    // The match is exact and against untranslated literals, so a status text that is reworded or
    // translated in the model counts as trouble until this list follows.
    return statusText == QStringLiteral("Drive is on") || statusText == QStringLiteral("Syncing paused")
        || statusText == QStringLiteral("No organization turned on");
}

QIcon StatusItem::iconFor(bool healthy)
{
    // The icon theme's drive symbols when it has them; else a drawn drive with a mark.
    const QString themed = healthy ? QStringLiteral("drive-harddisk") : QStringLiteral("dialog-warning");
    if (QIcon::hasThemeIcon(themed))
        return QIcon::fromTheme(themed);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 2));
    p.setBrush(QColor(220, 220, 220));
    p.drawRoundedRect(QRectF(3, 9, 26, 14), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(healthy ? QColor(52, 168, 83) : QColor(240, 140, 0));
    p.drawEllipse(QPointF(23, 16), 3.5, 3.5);
    // Painting has to end before the pixmap goes to the icon, which shares its data.
    p.end();
    return QIcon(pixmap);
}

void StatusItem::update()
{
    const bool healthy = isHealthy(m_model.statusText());
    const QString line = m_model.menuStatusLine();
    m_symbol = healthy ? QStringLiteral("ok") : QStringLiteral("trouble");
    m_accessible = tr("Vantrel Files: ") + line;
    m_tray->setIcon(iconFor(healthy));
    m_tray->setToolTip(line);
}

} // namespace vt
