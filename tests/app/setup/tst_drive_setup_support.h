// What the set-up wizard's tests share: reading the view's object tree, pressing its buttons
// as a user would, the recorded set-up events and screenshots.
#pragma once

#include "setup/DriveSetup.h"
#include "tests/app/support/QuickTree.h"
#include "drive/SetupAnalytics.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSet>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

namespace vt::test {

inline QQuickItem *rootOf(const DriveSetupView &view) { return qobject_cast<QQuickItem *>(view.rootObject()); }

inline QQuickItem *item(const DriveSetupView &view, const QString &name) { return itemNamed(rootOf(view), name); }

// Waits until the view (already shown) has drawn a frame.
inline bool drawn(const DriveSetupView &view)
{
    QSignalSpy frames(view.quickWidget()->quickWindow(), &QQuickWindow::afterRendering);
    view.quickWidget()->update();
    return QTest::qWaitFor([&] { return frames.count() > 0; }, 20000);
}

inline QString text(QQuickItem *item) { return item ? item->property("text").toString() : QStringLiteral("<missing>"); }

// A step row as "state: detail", read from its badge's state and its detail label.
inline QString stepLine(const DriveSetupView &view, int number)
{
    QQuickItem *row = item(view, QStringLiteral("step%1").arg(number));
    if (!row)
        return QStringLiteral("<missing>");
    return row->property("stepState").toString() + QStringLiteral(": ") + text(itemNamed(row, QStringLiteral("stepDetail")));
}

// A left click in the middle of `item`, through the view's window; false when the item is
// not on screen or lies outside the view's surface.
inline bool click(const DriveSetupView &view, QQuickItem *item)
{
    if (!shown(item) || !item->isEnabled())
        return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    if (!QRectF(QPointF(0, 0), view.quickWidget()->size()).contains(centre))
        return false;
    QTest::mouseClick(view.quickWidget(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

// The set-up events recorded in the container's event log, in order, as "name {details}";
// the log's own stamps are left out. Only the events named in `only`, when given.
inline QStringList setupEvents(const QString &container, const QSet<QString> &only = {})
{
    // The log is written on a worker: what is read is what was recorded so far.
    vt::waitForSetupFileWrites();
    QStringList out;
    QFile f(container + QStringLiteral("/drive-setup-events.jsonl"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString name = o.take(QStringLiteral("event")).toString();
        for (const char *stamp : {"at", "app_version", "macos"})
            o.remove(QLatin1String(stamp));
        if (only.isEmpty() || only.contains(name))
            out << name + QLatin1Char(' ') + QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    return out;
}

// The wizard's own events (the drive model records others into the same log).
inline QSet<QString> wizardEvents()
{
    return {QStringLiteral("setup_shown"), QStringLiteral("setup_dismissed"), QStringLiteral("macos_allowed_detected"),
            QStringLiteral("setup_snoozed"), QStringLiteral("drive_settings_opened_from_setup"),
            QStringLiteral("system_settings_opened"), QStringLiteral("finder_opened_from_setup")};
}

// Waits until the entrance and screen-change animations have ended.
inline bool settled(const DriveSetupView &view)
{
    return QTest::qWaitFor([&] {
        for (const char *name : {"stepsScreen", "successScreen"}) {
            QQuickItem *screen = item(view, QLatin1String(name));
            if (shown(screen) && (screen->opacity() < 1 || screen->scale() < 1))
                return false;
        }
        QQuickItem *waiting = item(view, QStringLiteral("waitingForSwitch"));
        if (shown(waiting) && waiting->opacity() < 1)
            return false;
        if (!shown(item(view, QStringLiteral("stepsScreen"))))
            return true;
        return item(view, QStringLiteral("header"))->opacity() == 1 && item(view, QStringLiteral("steps"))->opacity() == 1
            && !shown(item(view, QStringLiteral("successScreen")));
    }, 20000);
}

// Writes `widget`, with the wizard's view settled, into the build's screenshots folder.
inline bool screenshot(QWidget *widget, const DriveSetupView &view, const QString &name)
{
    // A frame drawn after the tree settled, not the last one before.
    if (!settled(view) || !drawn(view))
        return false;
    QDir().mkpath(QStringLiteral(VT_SCREENSHOT_DIR));
    const QImage shot = widget->grab().toImage();
    return !shot.isNull() && shot.save(QStringLiteral(VT_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
}

} // namespace vt::test
