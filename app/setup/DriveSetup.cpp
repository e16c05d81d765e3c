/*
 * Turns the drive model's state into a three-step set-up view and records how the user moves
 * through it. Steps and texts are computed from DriveModel on each call; the class itself keeps
 * only flags, the last seen readiness and two timers. Model signals arrive in modelChanged(),
 * which adjusts the card's animation and passes the change on. The widget's show and hide events
 * call appear() and disappear(), and the periodic domain refresh runs between the two.
 */
#include "setup/DriveSetup.h"

#include "async/Clock.h"
#include "drive/DriveModel.h"
#include "shell/FinderHelpers.h"
#include "drive/SetupAnalytics.h"
#include "shell/ShellDelegate.h"
#include "async/Spawn.h"

#include <QHideEvent>
#include <QJsonObject>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>

namespace vt {

DriveSetupModel::DriveSetupModel(DriveModel &model, std::function<void()> onClose, QObject *parent)
    : QObject(parent), m_model(model), m_onClose(std::move(onClose))
{
    // The getters compute from these parts of the model, so a getter that reads another part needs
    // its signal here, or the view is not told of the change.
    for (auto signal : {&DriveModel::sessionChanged, &DriveModel::organizationsChanged, &DriveModel::connectedChanged,
                        &DriveModel::disabledInMacOSChanged, &DriveModel::orgsErrorChanged,
                        &DriveModel::unavailableOrgsChanged})
        connect(&m_model, signal, this, &DriveSetupModel::modelChanged);
}

DriveSetupModel::~DriveSetupModel() = default;

bool DriveSetupModel::signedIn() const { return m_model.session().has_value(); }

// A single disabled entry is enough to make this false, however many organizations are connected.
bool DriveSetupModel::driveReady() const
{
    return !m_model.connected().isEmpty() && m_model.disabledInMacOS().isEmpty();
}

bool DriveSetupModel::signedInAndReady() const { return signedIn() && driveReady(); }

// Stays at 3 once everything is ready, so a caller that needs to know whether work remains must
// also ask driveReady(), as showAllowCard() does.
int DriveSetupModel::currentStep() const
{
    if (!signedIn())
        return 1;
    return m_model.connected().isEmpty() ? 2 : 3;
}

// Follows the order of the organization list. A connected id missing from that list gives no name,
// so the result can be empty although something is connected; successText() has a general sentence
// for that.
QStringList DriveSetupModel::connectedOrgNames() const
{
    QStringList names;
    for (const Organization &org : m_model.organizations())
        if (m_model.connected().contains(org.id))
            names << org.name;
    return names;
}

// Each step is judged by itself: signed out with an organization still connected, step 1 is active
// while step 2 is done, though currentStep() says 1.
DriveSetupModel::StepState DriveSetupModel::stepState(int step) const
{
    const bool anyConnected = !m_model.connected().isEmpty();
    switch (step) {
    case 1:
        return signedIn() ? StepState::done : StepState::active;
    case 2:
        return anyConnected ? StepState::done : signedIn() ? StepState::active : StepState::waiting;
    default:
        return driveReady() ? StepState::done : anyConnected ? StepState::active : StepState::waiting;
    }
}

QString DriveSetupModel::stepDetail(int step) const
{
    switch (step) {
    case 1:
        return m_model.session() ? tr("Signed in as %1").arg(m_model.session()->email)
                                 : tr("Sign in inside the Vantrel Tavisk window.");
    case 2:
        if (!m_model.connected().isEmpty())
            return connectedOrgNames().join(QStringLiteral(", "));
        // Comes before the availability test, since an empty organization list would otherwise
        // lead to the advice to turn one on and hide the error.
        if (m_model.orgsError())
            return *m_model.orgsError();
        // The text about availability below is reached only when signed in with a non-empty list
        // in which no organization is available.
        if (!m_model.session() || m_model.organizations().isEmpty() || m_model.hasAvailableOrganization())
            return tr("Turn one on in Drive settings.");
        return tr("Vantrel Files is not available for your organizations yet.");
    default:
        return driveReady() ? tr("Allowed") : tr("A one-time switch that keeps your Mac safe.");
    }
}

QString DriveSetupModel::stateName(StepState state)
{
    switch (state) {
    case StepState::waiting:
        return QStringLiteral("waiting");
    case StepState::active:
        return QStringLiteral("active");
    case StepState::done:
        break;
    }
    return QStringLiteral("done");
}

bool DriveSetupModel::showAllowCard() const { return currentStep() == 3 && !driveReady(); }

QString DriveSetupModel::successText() const
{
    const QStringList names = connectedOrgNames();
    if (names.isEmpty())
        return tr("Your drive is in the Finder sidebar.");
    return names.join(QStringLiteral(", ")) + tr(" is in the Finder sidebar under Locations.");
}

void DriveSetupModel::modelChanged()
{
    if (m_shown) {
        const bool ready = driveReady();
        // Only a change from not ready to ready while the view is shown is recorded. If readiness
        // is lost and comes back, it is recorded again.
        if (ready != m_readyWhenLastSeen) {
            m_readyWhenLastSeen = ready;
            if (ready)
                track(QStringLiteral("macos_allowed_detected"),
                      {{QStringLiteral("seconds_since_shown"), secondsSinceEvent(QStringLiteral("setup_shown"))}});
        }
    }
    updateToggle();
    emit changed();
}

void DriveSetupModel::appear()
{
    if (m_shown)
        return;
    m_shown = true;
    // Stamps the moment from which modelChanged() later counts seconds_since_shown.
    track(QStringLiteral("setup_shown"),
          {{QStringLiteral("signed_in"), signedIn()}, {QStringLiteral("org_chosen"), !m_model.connected().isEmpty()}});
    // The starting point for modelChanged(): a drive that is ready when the view opens is not
    // reported as newly allowed.
    m_readyWhenLastSeen = driveReady();
    // disappear() leaves this flag set, so the signal goes out at the first showing only.
    if (!m_appeared) {
        m_appeared = true;
        emit appearedChanged();
    }
    // Refreshes are not serialised: a slow one may overlap the next tick.
    m_watcher = Clock::shared().repeating(Millis(watchIntervalMs), [this, model = QPointer<DriveModel>(&m_model)] {
        // The model is held weakly and checked when the task runs, as it may be gone by then.
        spawn(this, [model]() -> QCoro::Task<void> {
            if (model)
                co_await model->refreshDomains();
        });
    });
    updateToggle();
}

void DriveSetupModel::disappear()
{
    if (!m_shown)
        return;
    // Cleared before updateToggle(), which then stops the card's timer, and also the guard that
    // makes a second call do nothing.
    m_shown = false;
    m_watcher.reset();
    updateToggle();
    if (!signedInAndReady())
        track(QStringLiteral("setup_dismissed"), {{QStringLiteral("step"), currentStep()}});
}

void DriveSetupModel::updateToggle()
{
    const bool wanted = m_shown && showAllowCard();
    // The timer's existence is the record of whether the card is up. Repeated calls with the same
    // answer return here, so model changes do not restart the animation.
    if (wanted == bool(m_toggle))
        return;
    if (!wanted) {
        m_toggle.reset();
        return;
    }
    // Each time the card comes up its switch picture starts off.
    if (m_toggleOn) {
        m_toggleOn = false;
        emit toggleOnChanged();
    }
    m_toggle = Clock::shared().repeating(Millis(toggleIntervalMs), [this] {
        m_toggleOn = !m_toggleOn;
        emit toggleOnChanged();
    });
}

// Its callers in this class make it their last step, so none of their work follows the owner's
// callback.
void DriveSetupModel::close()
{
    if (m_onClose)
        m_onClose();
}

void DriveSetupModel::remindTomorrow()
{
    track(QStringLiteral("setup_snoozed"), {{QStringLiteral("step"), currentStep()}});
    snoozeSetup(24);
    close();
}

void DriveSetupModel::openDriveSettings()
{
    track(QStringLiteral("drive_settings_opened_from_setup"));
    if (ShellDelegate *delegate = ShellDelegate::shared())
        delegate->showFilesSettings();
}

void DriveSetupModel::openSystemSettings()
{
    // The flag and its signal change once, while the event below is recorded on every call.
    if (!m_openedSettings) {
        m_openedSettings = true;
        emit openedSettingsChanged();
    }
    track(QStringLiteral("system_settings_opened"));
    openLoginItemsSettings();
}

void DriveSetupModel::openInFinder()
{
    track(QStringLiteral("finder_opened_from_setup"));
    spawn(this, [] { return openDriveInFinder(); });
    close();
}

void DriveSetupModel::done() { close(); }

// The model object is a child of the view, so Qt deletes it along with the view.
DriveSetupView::DriveSetupView(DriveModel &model, std::function<void()> onClose, QWidget *parent)
    : QuickHost(parent), m_setup(new DriveSetupModel(model, std::move(onClose), this))
{
    setObjectName(QStringLiteral("driveSetupView"));
    // The window takes the view's size.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    load(QUrl(QStringLiteral("qrc:/vt/setup/DriveSetupView.qml")), QStringLiteral("setup"), m_setup, QStringLiteral("set-up view"));
    fitViewToContent();
}

void DriveSetupView::fitToContent() { fitViewToContent(); }

void DriveSetupView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window coming back from being minimised was never closed.
    if (!event->spontaneous())
        m_setup->appear();
}

void DriveSetupView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Minimising sends a spontaneous hide event, which must not count as dismissing the set-up or
    // stop the watcher.
    if (!event->spontaneous())
        m_setup->disappear();
}

} // namespace vt
