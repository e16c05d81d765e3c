#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <functional>

class QSystemTrayIcon;

namespace vt {

class DriveModel;

// The drive's item in the desktop's tray: its symbol says whether the drive is well, its tool
// tip carries the drive's status line. Follows the drive model's changes on a later turn of
// the loop, so it always reads the new state. Without a tray the item stays hidden and the
// app runs on. Main thread.
class StatusItem : public QObject {
    Q_OBJECT
public:
    // `afterChange` runs after each update caused by a change of the model (the unpaid check).
    StatusItem(DriveModel &model, std::function<void()> afterChange = {}, QObject *parent = nullptr);
    ~StatusItem() override;

    // The status texts that need no attention.
    static bool isHealthy(const QString &statusText);

    void update();

    QSystemTrayIcon *trayIcon() const { return m_tray; }
    // "ok" or "trouble": which symbol shows.
    const QString &symbol() const { return m_symbol; }
    // What a screen reader says of the item.
    const QString &accessibleText() const { return m_accessible; }

signals:
    // The user clicked the item (the panel opens or closes).
    void activated();

private:
    static QIcon iconFor(bool healthy);

    DriveModel &m_model;
    std::function<void()> m_afterChange;
    QSystemTrayIcon *m_tray = nullptr;
    QString m_symbol;
    QString m_accessible;
};

} // namespace vt
