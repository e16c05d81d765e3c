#pragma once

#include "shell/QuickHost.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace vt {

class DriveModel;
class TimerHandle;

// What the set-up wizard shows and does, derived from the drive model: the three steps, the
// allow card, the success screen, the analytics of each action, the one-second domain
// re-read while shown and the switch picture's flip. Main thread.
class DriveSetupModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool driveReady READ driveReady NOTIFY changed)
    Q_PROPERTY(bool ready READ signedInAndReady NOTIFY changed)
    Q_PROPERTY(int currentStep READ currentStep NOTIFY changed)
    Q_PROPERTY(QStringList connectedOrgNames READ connectedOrgNames NOTIFY changed)
    Q_PROPERTY(QString step1Detail READ step1Detail NOTIFY changed)
    Q_PROPERTY(QString step2Detail READ step2Detail NOTIFY changed)
    Q_PROPERTY(QString step3Detail READ step3Detail NOTIFY changed)
    Q_PROPERTY(QString step1State READ step1State NOTIFY changed)
    Q_PROPERTY(QString step2State READ step2State NOTIFY changed)
    Q_PROPERTY(QString step3State READ step3State NOTIFY changed)
    Q_PROPERTY(bool showAllowCard READ showAllowCard NOTIFY changed)
    Q_PROPERTY(QString successText READ successText NOTIFY changed)
    Q_PROPERTY(bool openedSettings READ openedSettings NOTIFY openedSettingsChanged)
    Q_PROPERTY(bool appeared READ appeared NOTIFY appearedChanged)
    Q_PROPERTY(bool toggleOn READ toggleOn NOTIFY toggleOnChanged)

public:
    enum class StepState { waiting, active, done };

    static constexpr qint64 watchIntervalMs = 1000;
    static constexpr qint64 toggleIntervalMs = 1400;

    // `onClose` closes the window that shows the wizard.
    DriveSetupModel(DriveModel &model, std::function<void()> onClose, QObject *parent = nullptr);
    ~DriveSetupModel() override;

    bool signedIn() const;
    bool driveReady() const;
    bool signedInAndReady() const;
    int currentStep() const;
    QStringList connectedOrgNames() const;
    StepState stepState(int step) const;
    QString stepDetail(int step) const;
    QString step1Detail() const { return stepDetail(1); }
    QString step2Detail() const { return stepDetail(2); }
    QString step3Detail() const { return stepDetail(3); }
    QString step1State() const { return stateName(stepState(1)); }
    QString step2State() const { return stateName(stepState(2)); }
    QString step3State() const { return stateName(stepState(3)); }
    bool showAllowCard() const;
    QString successText() const;
    bool openedSettings() const { return m_openedSettings; }
    bool appeared() const { return m_appeared; }
    bool toggleOn() const { return m_toggleOn; }
    bool isShown() const { return m_shown; }
    bool isWatching() const { return bool(m_watcher); }

    static QString stateName(StepState state);

    // The wizard came on screen or went off it (its window closed).
    void appear();
    void disappear();

    Q_INVOKABLE void remindTomorrow();
    Q_INVOKABLE void openDriveSettings();
    Q_INVOKABLE void openSystemSettings();
    Q_INVOKABLE void openInFinder();
    Q_INVOKABLE void done();

signals:
    void changed();
    void openedSettingsChanged();
    void appearedChanged();
    void toggleOnChanged();

private:
    void modelChanged();
    void updateToggle();
    void close();

    DriveModel &m_model;
    std::function<void()> m_onClose;
    bool m_openedSettings = false;
    bool m_appeared = false;
    bool m_shown = false;
    bool m_readyWhenLastSeen = false;
    bool m_toggleOn = false;
    std::unique_ptr<TimerHandle> m_watcher;
    std::unique_ptr<TimerHandle> m_toggle;
};

// The wizard's view for the set-up window: as wide as the design, as high as its content.
// Showing and closing its window tell the model it appeared or went.
class DriveSetupView : public QuickHost {
    Q_OBJECT
public:
    DriveSetupView(DriveModel &model, std::function<void()> onClose, QWidget *parent = nullptr);

    DriveSetupModel *setup() const { return m_setup; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void fitToContent() override;

    DriveSetupModel *m_setup;
};

} // namespace vt
