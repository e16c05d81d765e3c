#pragma once

#include <QDBusConnection>
#include <QList>
#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace vt {

namespace fp { class DBusDomainService; }

// The app's stand-in for the system's extension settings: each drive the file-provider daemon
// keeps, with a switch that sets the domain's userEnabled there. The daemon announces every
// change, so this page and the drive model's next domain read see the same state.
class DriveSwitches : public QWidget {
    Q_OBJECT
public:
    explicit DriveSwitches(QDBusConnection connection = QDBusConnection::sessionBus(), QWidget *parent = nullptr);
    ~DriveSwitches() override;

    // The process's page, made on first use and kept, brought to the front.
    static DriveSwitches *showShared();
    static DriveSwitches *shared();

    // One check box per drive (objectName "driveSwitch", property "domain": its identifier),
    // in the daemon's order.
    QList<QCheckBox *> switches() const;

public slots:
    // Reads the daemon's drives again.
    void reload();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void switchDrive(const QString &identifier, bool enabled, QCheckBox *box);

    std::shared_ptr<fp::DBusDomainService> m_service;
    QVBoxLayout *m_rows;
    QLabel *m_message;
    quint64 m_reading = 0;
};

// Makes openLoginItemsSettings() open the shared page.
void installDriveSwitchesPage();

} // namespace vt
