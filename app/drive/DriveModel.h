#pragma once

#include "async/Clock.h"
#include "fileprovider/Domain.h"
#include "fileprovider/Manager.h"
#include "drive/Organization.h"
#include "drive/RealtimeNudges.h"
#include "session/SessionStore.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vt {

// The app's one drive controller: session, organizations, domains, health and the drive's
// status, read by every window and the tray item. Main thread only. Every published property
// has a change signal sent after each assignment, equal values included, except where noted
// (markSignInExpired() and the two file counts send only on a change).
class DriveModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(QString menuStatusLine READ menuStatusLine NOTIFY statusChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusTextChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool syncPaused READ syncPaused NOTIFY syncPausedChanged)
    Q_PROPERTY(qint64 uploadingFiles READ uploadingFiles NOTIFY uploadingFilesChanged)
    Q_PROPERTY(qint64 downloadingFiles READ downloadingFiles NOTIFY downloadingFilesChanged)
    Q_PROPERTY(bool updateRequired READ updateRequired WRITE setUpdateRequired NOTIFY updateRequiredChanged)
    Q_PROPERTY(bool signInExpired READ signInExpired NOTIFY signInExpiredChanged)

public:
    enum class Health { ok, signedOut, offline, unpaid, unavailable };
    Q_ENUM(Health)

    // A removal waiting for the user's confirmation; no organization means the whole sign-out.
    struct PendingRemoval {
        std::optional<Organization> org;
        qint64 unsentFiles = 0;
        // False when some domain's count was not known yet: then `unsentFiles` is at least 1
        // and counts only what was known (or last told).
        bool countKnown = true;
    };

    static constexpr Millis pollInterval{30000};
    static constexpr Millis errorUploadInterval{300000};

    explicit DriveModel(RealtimeEnvironment realtime = {}, QObject *parent = nullptr);
    ~DriveModel() override;

    // The process's instance, made on first use and never released.
    static DriveModel &shared();
    // Tests put their own instance in place (it must outlive every task it starts); null goes
    // back to the process's own.
    static void setSharedForTesting(DriveModel *model);

    // ---- published state
    const std::optional<StoredSession> &session() const { return m_session; }
    const QList<Organization> &organizations() const { return m_organizations; }
    const QSet<QString> &connected() const { return m_connected; }
    const QSet<QString> &disabledInMacOS() const { return m_disabledInMacOS; }
    const QString &status() const { return m_status; }
    bool busy() const { return m_busy; }
    bool syncPaused() const { return m_syncPaused; }
    const QSet<QString> &unavailableOrgs() const { return m_unavailableOrgs; }
    const std::optional<QString> &orgsError() const { return m_orgsError; }
    const QHash<QString, Health> &health() const { return m_health; }
    qint64 uploadingFiles() const { return m_uploadingFiles; }
    qint64 downloadingFiles() const { return m_downloadingFiles; }
    const std::optional<PendingRemoval> &pendingRemoval() const { return m_pendingRemoval; }
    const QList<QUrl> &preservedFolders() const { return m_preservedFolders; }
    bool updateRequired() const { return m_updateRequired; }
    bool signInExpired() const { return m_signInExpired; }

    // Written from outside: the app-request handler, the settings window (none cancels), and
    // tests that set up a state.
    void setUpdateRequired(bool required);
    void setPendingRemoval(std::optional<PendingRemoval> removal);
    void setSession(std::optional<StoredSession> session);
    void setOrganizations(QList<Organization> organizations);
    void setConnected(QSet<QString> ids);
    void setDisabledInMacOS(QSet<QString> ids);
    void setStatus(QString status);
    void setSyncPaused(bool paused);
    void setUnavailableOrgs(QSet<QString> ids);
    void setHealth(QHash<QString, Health> health);
    void setSignInExpired(bool expired);
    // The settings window's "Dismiss" takes folders off the list; the folders stay on disk.
    void setPreservedFolders(QList<QUrl> folders);
    // Changed only when different.
    void publishCounts(qint64 uploading, qint64 downloading);

    // ---- internal state, readable
    qint64 pollTicks() const { return m_pollTicks; }
    bool isPolling() const { return bool(m_poller); }
    // Poll ticks started and not yet ended.
    int ticksRunning() const { return m_ticksRunning; }
    struct CursorCheck {
        QString cursor;
        QDateTime at;
    };
    const QHash<QString, CursorCheck> &cursorChecks() const { return m_cursorChecks; }
    const QSet<QString> &watchedDomains() const { return m_watchedDomains; }
    bool promptedThisLaunch() const { return m_promptedThisLaunch; }
    // Moves whenever the session changes hands: a sign-in, an adoption, a session of another
    // user, a sign-out. What an operation learned with the session it started with is dropped
    // when it moved meanwhile.
    quint64 sessionGeneration() const { return m_sessionGeneration; }
    RealtimeNudges &nudges() { return *m_nudges; }

    // The needs-set-up hook, set once by the application at launch.
    std::function<void()> onNeedsSetup;

    // ---- status
    QString statusText() const;
    QString menuStatusLine() const;
    bool hasAvailableOrganization() const;
    bool shouldPromptSetup() const;

    // ---- launch and session hand-over
    // Sets up the session read, the organization load, the poll and the sync-error upload.
    void start();
    // The first step of start(): each realtime change nudges its organization's working set.
    void listenToRealtime();
    QCoro::Task<void> adoptWebSession(std::optional<StoredSession> session);
    void sessionRefreshed(StoredSession session);
    void markSignInExpired();

    // ---- organizations, domains and health
    QCoro::Task<void> loadOrganizations();
    QCoro::Task<void> refreshDomains();
    QCoro::Task<void> checkAvailability();
    QCoro::Task<void> refreshHealth();
    QCoro::Task<void> signalErrorsResolved();
    QCoro::Task<void> setOrganization(QString id, QString name, bool enabled);
    QCoro::Task<void> checkDriveMetadataBuild();
    static QString organizationsErrorMessage(std::exception_ptr error);

    // ---- sign-in, sign-out and removal
    QCoro::Task<void> signIn(QString email, QString password);
    QCoro::Task<void> signOut();
    QCoro::Task<void> confirmPendingRemoval();
    QCoro::Task<void> removeAllDomains(QList<fp::Domain> domains);
    QCoro::Task<void> removeOrganization(QString id, QString name);
    // True when unsent files were kept in a folder; throws fp::Error when the removal failed.
    QCoro::Task<bool> removeDomain(fp::Domain domain);

    // ---- poll and change checks
    void startPoller();
    QCoro::Task<void> pollTick();
    QCoro::Task<void> refreshAll();
    QCoro::Task<void> checkCursors();
    QCoro::Task<void> nudge(QString organizationId);
    void updateNudges();
    void toggleSyncPaused();
    void watchProgress(const QList<fp::Domain> &domains);

signals:
    void sessionChanged();
    void organizationsChanged();
    void connectedChanged();
    void disabledInMacOSChanged();
    void statusTextChanged();
    void busyChanged();
    void syncPausedChanged();
    void unavailableOrgsChanged();
    void orgsErrorChanged();
    void healthChanged();
    void uploadingFilesChanged();
    void downloadingFilesChanged();
    void pendingRemovalChanged();
    void preservedFoldersChanged();
    void updateRequiredChanged();
    void signInExpiredChanged();
    // After any of the above: the status line may read differently.
    void statusChanged();

private:
    QString namesWithHealth(Health health) const;
    void promptSetup();

    std::optional<StoredSession> m_session;
    QList<Organization> m_organizations;
    QSet<QString> m_connected;
    QSet<QString> m_disabledInMacOS;
    QString m_status;
    bool m_busy = false;
    bool m_syncPaused = false;
    QSet<QString> m_unavailableOrgs;
    std::optional<QString> m_orgsError;
    QHash<QString, Health> m_health;
    qint64 m_uploadingFiles = 0;
    qint64 m_downloadingFiles = 0;
    std::optional<PendingRemoval> m_pendingRemoval;
    QList<QUrl> m_preservedFolders;
    bool m_updateRequired = false;
    bool m_signInExpired = false;

    std::unique_ptr<TimerHandle> m_poller;
    qint64 m_pollTicks = 0;
    int m_ticksRunning = 0;
    std::unique_ptr<TimerHandle> m_errorFlusher;
    std::unique_ptr<RealtimeNudges> m_nudges;
    QHash<QString, CursorCheck> m_cursorChecks;
    std::vector<fp::ProgressObservation> m_progressWatches;
    QSet<QString> m_watchedDomains;
    bool m_promptedThisLaunch = false;
    quint64 m_sessionGeneration = 0;
    // Domain listings started and the newest one whose answer was applied.
    quint64 m_domainReads = 0;
    quint64 m_domainReadApplied = 0;
};

// Files of `domain` the system has still to upload; 0 without a manager or progress, none
// while the system has not told the count yet.
std::optional<qint64> unsentUploads(const fp::Domain &domain);
// Opens the place where the user switches each drive on or off.
void openLoginItemsSettings();
// What openLoginItemsSettings() opens: the app's drive switch page, set by the windows'
// library (which links this one); none leaves it logging only.
void setLoginItemsSettingsOpener(std::function<void()> open);

} // namespace vt
