/*
 * Turns requests drained from the extension into notices, opened web pages, clipboard links or the
 * update alert, and separately posts reminders for unpaid organizations. Requests pass through one
 * queue that is worked off in order and stops while the alert is up; answering the alert starts it
 * again. Repeats are held back in two ways: request notices by time stamps in memory, unpaid
 * reminders by dates in the user defaults, which outlast the process.
 */
#include "shell/AppRequests.h"

#include "shell/Alerts.h"
#include "async/Clock.h"
#include "drive/DriveModel.h"
#include "shell/Notify.h"
#include "shell/ShellDelegate.h"
#include "defaults/UserDefaults.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>

namespace vt {

namespace {

QString quoted(const QString &name) { return QStringLiteral("\u201C") + name + QStringLiteral("\u201D"); }

} // namespace

AppRequestHandler::AppRequestHandler(DriveModel &model, ShellDelegate &delegate, QObject *parent)
    : QObject(parent), m_model(model), m_delegate(delegate)
{
}

void AppRequestHandler::handleAppRequests()
{
    m_queue += AppRequest::drain();
    processQueue();
}

void AppRequestHandler::processQueue()
{
    // The alert is tested before each request because handle() may itself open it. With a queue of
    // upload failure, update required, copy link, the link waits until the alert is answered.
    while (!m_alert && !m_queue.isEmpty())
        handle(m_queue.takeFirst());
}

bool AppRequestHandler::admit(const QString &key, double windowSeconds)
{
    const QDateTime now = Clock::shared().now();
    const auto it = m_lastNotice.constFind(key);
    // A refused repeat leaves the old stamp alone, so a steady stream of events still gets through
    // once per window. With 300 seconds, an event every minute is admitted at 0, refused from 60
    // to 240 and admitted again at 300.
    if (it != m_lastNotice.constEnd() && it->msecsTo(now) < qint64(windowSeconds * 1000))
        return false;
    m_lastNotice.insert(key, now);
    return true;
}

void AppRequestHandler::handle(const AppRequest::Request &request)
{
    using Kind = AppRequest::Kind;
    // Requests without a name share this fallback, and so share one dedupe key per kind.
    const QString name = request.name.value_or(tr("A file"));
    switch (request.kind) {
    case Kind::archivedOpen: {
        const QString key = QStringLiteral("archived-") + name;
        if (!admit(key, noticeWindowSeconds))
            return;
        if (request.tier == QStringLiteral("restoring"))
            postNotice(quoted(name) + tr(" is being restored"), tr("It is coming back from the archive and will open within 48 hours."), key);
        else
            postNotice(quoted(name) + tr(" is in the archive"),
                       tr("To open it, right-click it in Finder and choose Restore from archive. It will be ready in up to 48 hours."), key);
        return;
    }
    case Kind::openWeb:
        if (request.path)
            m_delegate.openWebPath(*request.path);
        return;
    case Kind::copyLink:
        if (request.url) {
            QClipboard *clipboard = QGuiApplication::clipboard();
            clipboard->clear();
            clipboard->setText(*request.url);
        }
        return;
    case Kind::uploadFailed:
        // The window is kept per file, but the notice identifier is shared: failures of two files
        // are both admitted, and the later notice replaces the earlier one.
        if (admit(QStringLiteral("upload-") + name, noticeWindowSeconds))
            postNotice(quoted(name) + tr(" could not be uploaded"), request.detail.value_or(tr("It stays on this Mac. The drive will try again.")),
                       QStringLiteral("upload-failed"));
        return;
    case Kind::changeRefused:
        if (admit(QStringLiteral("refused-") + name, noticeWindowSeconds))
            postNotice(quoted(name) + tr(" was not changed"),
                       request.detail.value_or(tr("Vantrel did not allow this change, so it was put back.")), QStringLiteral("change-refused"));
        return;
    case Kind::restoreReady:
        postNotice(quoted(name) + tr(" is ready"), tr("It is back from the archive and can be opened again."), QStringLiteral("restored-") + name);
        return;
    case Kind::updateRequired:
        // Set on every such request, also when the window below keeps the alert from showing
        // again.
        m_model.setUpdateRequired(true);
        if (admit(QStringLiteral("update-required"), updateWindowSeconds))
            showUpdateRequiredAlert();
        return;
    }
}

void AppRequestHandler::showUpdateRequiredAlert()
{
    // The button callback can run after this handler is gone, so it holds a guarded pointer
    // instead of a bare this.
    QPointer<AppRequestHandler> self(this);
    m_alert = openAlert({tr("Please update Vantrel Tavisk"),
                         tr("This version can no longer sync your files. Update to keep the drive working. Your files stay on this Mac."),
                         {tr("Update"), tr("Later")},
                         true},
                        [self](int button) {
                            if (!self)
                                return;
                            // Must be cleared before processQueue(), whose loop does not run while
                            // an alert is set.
                            self->m_alert = nullptr;
                            if (button == 0)
                                self->m_delegate.checkForUpdates();
                            self->processQueue();
                        });
}

void AppRequestHandler::checkUnpaidNotices()
{
    const QDateTime now = Clock::shared().now();
    UserDefaults &defaults = UserDefaults::standard();
    for (const QString &id : m_model.connected()) {
        // An organization with no health entry is passed over like a healthy one.
        const auto health = m_model.health().constFind(id);
        if (health == m_model.health().constEnd() || *health != DriveModel::Health::unpaid)
            continue;
        const QString key = QStringLiteral("unpaidNotice.") + id;
        if (const auto last = defaults.date(key); last && last->msecsTo(now) < qint64(unpaidNoticeSeconds * 1000))
            continue;
        // Stamped per organization, so one reminder does not silence another organization's. A
        // notice at 09:00 holds back the next until 09:00 the following day.
        defaults.setDate(key, now);
        QString name = tr("An organization");
        for (const Organization &org : m_model.organizations()) {
            if (org.id == id) {
                name = org.name;
                break;
            }
        }
        postNotice(name + tr(": storage needs a top-up"), tr("Uploads are paused until the storage balance is paid. Open the Files page to top up."),
                   QStringLiteral("unpaid-") + id);
    }
}

} // namespace vt
