#pragma once

#include "shell/QuickHost.h"

#include <QObject>
#include <QRect>
#include <QString>
#include <QVariantList>

#include <functional>

namespace vt {

class DriveModel;
class StatusPanelModel;

// What the panel's view reads and calls: the drive model's status and counts, the panel
// model's restores and storage, and the four actions of the delegate.
class StatusPanelView : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool healthy READ healthy NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(qint64 uploading READ uploading NOTIFY changed)
    Q_PROPERTY(qint64 downloading READ downloading NOTIFY changed)
    Q_PROPERTY(int restoring READ restoring NOTIFY changed)
    Q_PROPERTY(bool syncPaused READ syncPaused NOTIFY changed)
    Q_PROPERTY(QVariantList storageBlocks READ storageBlocks NOTIFY changed)
public:
    struct Actions {
        std::function<void()> openDrive;
        std::function<void()> openFilesPage;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    StatusPanelView(DriveModel &model, StatusPanelModel &panel, Actions actions, QObject *parent = nullptr);

    bool healthy() const;
    QString statusLine() const;
    qint64 uploading() const;
    qint64 downloading() const;
    int restoring() const;
    bool syncPaused() const;
    // One {name, line} per organization, in the drive model's order, that has a summary.
    QVariantList storageBlocks() const;

    Q_INVOKABLE void openDrive();
    Q_INVOKABLE void openFilesPage();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void toggleSync();
    Q_INVOKABLE void quit();

signals:
    void changed();

private:
    DriveModel &m_model;
    StatusPanelModel &m_panel;
    Actions m_actions;
};

// The panel in a frameless popup that closes when the user clicks elsewhere.
class StatusPanel : public QuickHost {
    Q_OBJECT
public:
    StatusPanel(DriveModel &model, StatusPanelModel &panel, StatusPanelView::Actions actions, QWidget *parent = nullptr);

    StatusPanelView *view() const { return m_view; }

    // Shows the panel next to `anchor` (the tray item's place; empty: the screen's top right).
    void showNear(const QRect &anchor);

private:
    void fitToContent() override;
    // Keeps the popup next to the last anchor and on the screen as its size changes.
    void place();

    StatusPanelView *m_view;
    QRect m_anchor;
};

} // namespace vt
