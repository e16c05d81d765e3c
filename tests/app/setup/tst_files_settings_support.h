// Reading and driving the "Files" settings view through its object tree: items by object
// name (popups included), clicks at an item's centre, and screenshots.
#pragma once

#include "tests/support/Checked.h"
#include "setup/FilesSettingsView.h"
#include "tests/app/support/QuickTree.h"

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtMath>


namespace vt::test {

// The settings view in a window of its own, shown, with the helpers a test reads it by.
struct SettingsWindow {
    // The view refreshes the model when it comes on screen; with the model signed out that
    // ends once the drive list is read, and a test puts its state in place after that.
    explicit SettingsWindow(DriveModel &model) : view(model)
    {
        QSignalSpy frames(view.quickWidget()->quickWindow(), &QQuickWindow::afterRendering);
        QSignalSpy refreshed(&model, &DriveModel::disabledInMacOSChanged);
        view.show();
        // Keys reach the view only in the active window.
        view.activateWindow();
        view.quickWidget()->setFocus();
        settled = QTest::qWaitForWindowActive(&view) && QTest::qWaitFor([&] { return frames.count() > 0; }, 10000)
            && !model.session() && QTest::qWaitFor([&] { return refreshed.count() > 0; }, 30000);
    }

    bool ready() const { return settled && view.quickWidget()->status() == QQuickWidget::Ready && view.rootObject(); }
    QString errors() const
    {
        QStringList lines;
        for (const QQmlError &e : view.quickWidget()->errors())
            lines << e.toString();
        return lines.join(QLatin1Char('\n'));
    }

    // The scene's top: the view and the overlay its alert opens in.
    QQuickItem *scene() const { return view.quickWidget()->quickWindow()->contentItem(); }
    QList<QQuickItem *> all(const QString &name) const { return itemsNamed(scene(), name); }
    // The first item so named that is shown, else the first so named, else null.
    QQuickItem *item(const QString &name) const
    {
        const auto found = all(name);
        for (QQuickItem *i : found)
            if (shown(i))
                return i;
        return found.isEmpty() ? nullptr : found.first();
    }
    QQuickItem *child(QQuickItem *row, const QString &name) const { return itemNamed(row, name); }
    QString text(const QString &name) const
    {
        QQuickItem *i = item(name);
        return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }
    bool isShown(const QString &name) const { return shown(item(name)); }
    bool isEnabled(const QString &name) const
    {
        QQuickItem *i = item(name);
        return i && i->isEnabled();
    }
    QObject *dialog() const
    {
        return view.rootObject() ? view.rootObject()->findChild<QObject *>(QStringLiteral("removalDialog")) : nullptr;
    }
    bool dialogOpen() const { return dialog() && dialog()->property("opened").toBool(); }

    // The organization rows by organization id.
    QQuickItem *row(const QString &orgId) const
    {
        for (QQuickItem *r : all(QStringLiteral("orgRow")))
            if (r->property("orgId").toString() == orgId)
                return r;
        return nullptr;
    }
    QStringList rowNames() const
    {
        QStringList names;
        for (QQuickItem *r : all(QStringLiteral("orgRow")))
            names << child(r, QStringLiteral("orgName"))->property("text").toString();
        return names;
    }

    // A left click at the item's centre, as the user gives it.
    void click(QQuickItem *item) const
    {
        QVERIFY(item);
        QVERIFY2(shown(item), qPrintable(item->objectName()));
        CHECKED(settle());
        QVERIFY2(insideSurface(view.quickWidget(), item), qPrintable(item->objectName()));
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view.quickWidget(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    void click(const QString &name) const { click(item(name)); }
    void type(const QString &field, const QString &text) const
    {
        QQuickItem *i = item(field);
        QVERIFY(i);
        QVERIFY(i->setProperty("text", text));
    }

    // Laid out: a frame drawn, the window at the content's size, and a frame at that size.
    void settle() const
    {
        QQuickWindow *window = view.quickWidget()->quickWindow();
        const auto frame = [window] {
            QSignalSpy drawn(window, &QQuickWindow::afterRendering);
            window->update();
            return QTest::qWaitFor([&] { return drawn.count() > 0; }, 10000);
        };
        QVERIFY(frame());
        auto *root = qobject_cast<QQuickItem *>(view.rootObject());
        QTRY_COMPARE(view.size(), QSize(std::max(420, qCeil(root->implicitWidth())), std::max(380, qCeil(root->implicitHeight()))));
        QVERIFY(frame());
    }

    void screenshot(const QString &name)
    {
        CHECKED(settle());
        QDir().mkpath(QStringLiteral(VT_SCREENSHOT_DIR));
        const QImage shot = view.grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(QStringLiteral(VT_SCREENSHOT_DIR "/files-settings-") + name + QStringLiteral(".png")));
    }

    FilesSettingsView view;
    bool settled = false;
};

} // namespace vt::test
