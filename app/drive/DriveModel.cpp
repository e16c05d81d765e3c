/*
 * Keeps the state of the user's drives on the main thread and turns it into status text, setup
 * prompts and calls to the sync server and the File Provider system. Control enters through
 * start(), session hand-over, user actions, realtime changes and a poll timer; most paths lead to
 * loadOrganizations() or refreshAll(), which list the domains first and then check health.
 * Coroutines interleave at each co_await, so long operations compare a session generation, a user
 * id or a listing number after waiting, and drop answers that no longer apply. Setters only store
 * and signal; updateNudges() must be called separately after the session, the connected set or the
 * pause changes.
 */
#include "drive/DriveModel.h"

#include "foundation/Bundle.h"
#include "drive/DomainCalls.h"
#include "sync/SyncErrorReporter.h"
#include "net/HttpClient.h"
#include "drive/OrganizationList.h"
#include "drive/SetupAnalytics.h"
#include "async/Spawn.h"
#include "sync/SyncAPI.h"
#include "sync/SyncAPIError.h"
#include "async/ThreadAnchor.h"
#include "defaults/UserDefaults.h"

#include <QDir>
#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcDriveModel, "vantrel.drive.model")

// Coroutine calls with arguments are made into a named task first and awaited after: GCC 12
// may destroy temporaries of a co_await expression twice.

namespace vt {

namespace {

// Not owned. shared() reads it on each call, so callbacks that look the model up late follow a
// switch of instance.
DriveModel *g_testModel = nullptr;

// menuStatusLine() compares statusText() with this very text to decide whether file counts may
// take its place, so both must go on using the one constant.
const QString driveIsOn = QStringLiteral("Drive is on");

SyncAPI apiFor(const QString &organizationId) { return SyncAPI(organizationId, SyncAPI::localDeviceName()); }

// Only an answer from the server with one of the listed codes counts. An unreachable server or an
// expired sign-in says nothing about the organization itself.
bool isUnavailable(const SyncAPIError &e)
{
    return e.is(SyncAPIError::Case::server) && unavailableCodes().contains(e.code());
}

// The error's text for the user: its own description where it has one, else the system's.
QString describe(std::exception_ptr error)
{
    // Rethrowing brings back the type behind the pointer. Handlers are tried in order, so the
    // general ones must stay last or they would take errors that have a better text of their own.
    try {
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        return e.errorDescription();
    } catch (const AuthError &e) {
        return e.description();
    } catch (const fp::Error &e) {
        return e.localizedDescription();
    } catch (const TransportError &e) {
        return e.message().isEmpty() ? QString::fromUtf8(e.what()) : e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("The operation could not be completed.");
    }
}

QString countPhrase(qint64 n)
{
    // 1 gives "1 file…" and 3 gives "3 files…". Callers ask only for counts of at least 1.
    return (n == 1 ? QStringLiteral("1 file") : QString::number(n) + QStringLiteral(" files")) + QChar(0x2026);
}

QSet<QString> identifiers(const QList<fp::Domain> &domains)
{
    // A set drops the order of the listing, which lets watchProgress() compare two listings by
    // plain equality.
    QSet<QString> ids;
    for (const fp::Domain &d : domains)
        ids.insert(d.identifier());
    return ids;
}

// Plain numbers, so that totals taken on a progress object's thread can be copied into the closure
// posted to the main thread.
struct Counts {
    qint64 uploading = 0;
    qint64 downloading = 0;
};

Counts countsOf(const std::vector<fp::ProgressPtr> &up, const std::vector<fp::ProgressPtr> &down)
{
    Counts c;
    for (const auto &p : up)
        c.uploading += domains::filesLeft(p);
    for (const auto &p : down)
        c.downloading += domains::filesLeft(p);
    return c;
}

// What the upload count of `domain` said when it was last known.
qint64 lastToldUnsent(const fp::Domain &domain)
{
    // May be out of date or 0, so callers raise the total they show to at least 1 and mark it as
    // not known.
    const fp::ManagerPtr manager = fp::Manager::forDomain(domain);
    return manager ? domains::filesLeft(manager->globalProgress(fp::ProgressKind::uploading)) : 0;
}

void publishLater(Counts counts)
{
    // The counts travel by value and the members are written only when the posted closure runs,
    // which keeps the model's state on its own thread.
    postTo(&DriveModel::shared(), [counts] { DriveModel::shared().publishCounts(counts.uploading, counts.downloading); });
}

} // namespace

// statusText() and menuStatusLine() are computed on demand, so views learn of a new text only
// through statusChanged. Anything new that those two methods read needs its signal in this list,
// or bound views keep the old line. Signals they do not depend on, such as busyChanged, are left
// out.
DriveModel::DriveModel(RealtimeEnvironment realtime, QObject *parent)
    : QObject(parent), m_nudges(std::make_unique<RealtimeNudges>(std::move(realtime)))
{
    // Every published change may change the status line.
    for (auto signal : {&DriveModel::sessionChanged, &DriveModel::organizationsChanged, &DriveModel::connectedChanged,
                        &DriveModel::disabledInMacOSChanged, &DriveModel::syncPausedChanged, &DriveModel::healthChanged,
                        &DriveModel::uploadingFilesChanged, &DriveModel::downloadingFilesChanged,
                        &DriveModel::updateRequiredChanged, &DriveModel::signInExpiredChanged})
        connect(this, signal, this, &DriveModel::statusChanged);
}

DriveModel::~DriveModel() = default;

DriveModel &DriveModel::shared()
{
    if (g_testModel)
        return *g_testModel;
    // Held by pointer and not deleted, so no destructor runs at process exit while timers or tasks
    // may still refer to the model.
    static DriveModel *instance = new DriveModel;
    return *instance;
}

void DriveModel::setSharedForTesting(DriveModel *model) { g_testModel = model; }

// ---- setters: one change signal per assignment

void DriveModel::setUpdateRequired(bool required)
{
    m_updateRequired = required;
    emit updateRequiredChanged();
}
void DriveModel::setPendingRemoval(std::optional<PendingRemoval> removal)
{
    m_pendingRemoval = std::move(removal);
    emit pendingRemovalChanged();
}
void DriveModel::setPreservedFolders(QList<QUrl> folders)
{
    m_preservedFolders = std::move(folders);
    emit preservedFoldersChanged();
}
void DriveModel::setSession(std::optional<StoredSession> session)
{
    // Must run before the move below overwrites the old session. Signing out or changing from user
    // A to user B moves the generation; renewed tokens for A do not, so operations under way for A
    // carry on. Callers that also count up themselves do no harm, because the number is only
    // compared for equality.
    if (bool(session) != bool(m_session) || (session && session->userId != m_session->userId))
        ++m_sessionGeneration;
    m_session = std::move(session);
    emit sessionChanged();
}
void DriveModel::setOrganizations(QList<Organization> organizations)
{
    m_organizations = std::move(organizations);
    emit organizationsChanged();
}
void DriveModel::setConnected(QSet<QString> ids)
{
    m_connected = std::move(ids);
    emit connectedChanged();
}
void DriveModel::setDisabledInMacOS(QSet<QString> ids)
{
    m_disabledInMacOS = std::move(ids);
    emit disabledInMacOSChanged();
}
void DriveModel::setStatus(QString status)
{
    m_status = std::move(status);
    emit statusTextChanged();
}
void DriveModel::setSyncPaused(bool paused)
{
    m_syncPaused = paused;
    emit syncPausedChanged();
}
void DriveModel::setUnavailableOrgs(QSet<QString> ids)
{
    m_unavailableOrgs = std::move(ids);
    emit unavailableOrgsChanged();
}
void DriveModel::setHealth(QHash<QString, Health> health)
{
    m_health = std::move(health);
    emit healthChanged();
}
void DriveModel::setSignInExpired(bool expired)
{
    m_signInExpired = expired;
    emit signInExpiredChanged();
}
void DriveModel::publishCounts(qint64 uploading, qint64 downloading)
{
    // Progress notices can repeat the same totals, so each count is stored and signalled only when
    // it differs.
    if (uploading != m_uploadingFiles) {
        m_uploadingFiles = uploading;
        emit uploadingFilesChanged();
    }
    if (downloading != m_downloadingFiles) {
        m_downloadingFiles = downloading;
        emit downloadingFilesChanged();
    }
}

// ---- status

QString DriveModel::namesWithHealth(Health health) const
{
    // Goes by the connected set, so a leftover health entry of a disconnected organization is not
    // named. An id missing from the organization list still appears, under a general name. The
    // sort is needed because a QSet has no fixed order and the text would otherwise vary.
    QStringList names;
    for (const QString &id : m_connected) {
        const auto it = m_health.constFind(id);
        if (it == m_health.cend() || it.value() != health)
            continue;
        const auto org = std::find_if(m_organizations.cbegin(), m_organizations.cend(),
                                      [&id](const Organization &o) { return o.id == id; });
        names.append(org != m_organizations.cend() ? org->name : QStringLiteral("an organization"));
    }
    // Plain UTF-16 order equals scalar order except across surrogates; compare by scalars.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });
    return names.join(QStringLiteral(", "));
}

QString DriveModel::statusText() const
{
    // The first match wins, so the order is the priority. With syncing paused and one organization
    // offline, the line reads "Syncing paused". The session comes first because without one the
    // other states cannot be acted on.
    if (!m_session)
        return m_connected.isEmpty() ? QStringLiteral("Sign in to turn on the drive")
                                     : QStringLiteral("Drive paused \u2014 sign in again");
    if (m_updateRequired)
        return QStringLiteral("Please update Vantrel Tavisk");
    // An organization without a health entry counts as free of trouble, so a drive just turned on
    // reads as on until its first check.
    const auto anyConnected = [this](Health h) {
        return std::any_of(m_connected.cbegin(), m_connected.cend(), [this, h](const QString &id) {
            const auto it = m_health.constFind(id);
            return it != m_health.cend() && it.value() == h;
        });
    };
    if (m_signInExpired || anyConnected(Health::signedOut))
        return QStringLiteral("Sign-in expired \u2014 sign in again");
    if (!m_disabledInMacOS.isEmpty())
        return QStringLiteral("Turned off in macOS settings");
    if (m_syncPaused)
        return QStringLiteral("Syncing paused");
    if (anyConnected(Health::offline))
        return QStringLiteral("Offline \u2014 syncs when Vantrel is reachable");
    if (anyConnected(Health::unpaid))
        return QStringLiteral("Storage unpaid \u2014 uploads paused for ") + namesWithHealth(Health::unpaid);
    if (anyConnected(Health::unavailable))
        return QStringLiteral("Not available for ") + namesWithHealth(Health::unavailable);
    if (!m_connected.isEmpty())
        return driveIsOn;
    return QStringLiteral("No organization turned on");
}

QString DriveModel::menuStatusLine() const
{
    const QString text = statusText();
    // Any trouble text outranks the file counts. Otherwise uploads go before downloads: 2 up and 5
    // down reads "Uploading 2 files…".
    if (text != driveIsOn)
        return text;
    if (m_uploadingFiles >= 1)
        return QStringLiteral("Uploading ") + countPhrase(m_uploadingFiles);
    if (m_downloadingFiles >= 1)
        return QStringLiteral("Downloading ") + countPhrase(m_downloadingFiles);
    return driveIsOn;
}

bool DriveModel::hasAvailableOrganization() const
{
    // False for an empty list. An organization that has not been asked about yet counts as
    // available.
    return std::any_of(m_organizations.cbegin(), m_organizations.cend(),
                       [this](const Organization &o) { return !m_unavailableOrgs.contains(o.id); });
}

bool DriveModel::shouldPromptSetup() const
{
    // Two cases call for setup: nothing is turned on although something could be, or a drive is
    // switched off in the system settings. The second holds however many other drives work.
    return m_session && ((m_connected.isEmpty() && hasAvailableOrganization()) || !m_disabledInMacOS.isEmpty());
}

void DriveModel::promptSetup()
{
    // Set even when no hook is installed. loadOrganizations() respects this flag, while
    // setOrganization() prompts regardless of it.
    m_promptedThisLaunch = true;
    if (onNeedsSetup)
        onNeedsSetup();
}

// ---- launch and session hand-over

void DriveModel::listenToRealtime()
{
    // Captures no model and looks it up when a change arrives. The id is passed by value, so the
    // task keeps its own copy after this call has returned.
    m_nudges->onChange = [](const QString &organizationId) {
        spawn([organizationId] { return DriveModel::shared().nudge(organizationId); });
    };
}

void DriveModel::start()
{
    listenToRealtime();
    SetupEventUploader::shared().setCandidateSource([] {
        const DriveModel &m = DriveModel::shared();
        return UploadCandidates{m.connected(), m.organizations()};
    });
    QPointer<DriveModel> self(this);
    spawn([self]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        // The session has to be in place before the load, which goes no further than the domain
        // listing without one. The poller comes last, so this sequence adds no ticks while the
        // first load is running.
        self->setSession(SessionStore::shared().loadSession());
        co_await self->loadOrganizations();
        co_await self->checkDriveMetadataBuild();
        self->startPoller();
    });
    // 300000 ms is five minutes. This timer is separate from the poller, so pausing sync does not
    // stop it.
    m_errorFlusher = Clock::shared().repeating(errorUploadInterval, [] {
        // The upload touches no model state.
        spawn([] { return SyncErrorReporter::flush(); });
    });
}

QCoro::Task<void> DriveModel::adoptWebSession(std::optional<StoredSession> session)
{
    // An empty session ends only one whose source is "web"; a session from elsewhere stays.
    // Domains are not removed here, so while any is connected the status line changes to "Drive
    // paused — sign in again".
    if (!session) {
        if (!m_session || m_session->source != QStringLiteral("web"))
            co_return;
        co_await SessionStore::shared().clearWebSession();
        // A native sign-in meanwhile is not the page's to end.
        if (!m_session || m_session->source != QStringLiteral("web"))
            co_return;
        setSession(std::nullopt);
        setOrganizations({});
        updateNudges();
        co_return;
    }
    StoredSession saved = *session;
    saved.source = QStringLiteral("web");
    auto saving = SessionStore::shared().saveSessionLocked(saved);
    co_await std::move(saving);
    // Both flags are worked out before the setters below overwrite the session and the expired
    // mark they look at, but after the save, since the state may change during that wait.
    const bool sameUser = m_session && m_session->userId == session->userId;
    const bool resolve = !m_session || m_signInExpired
                         || std::any_of(m_health.cbegin(), m_health.cend(), [](Health h) { return h == Health::signedOut; });
    // A new session, even of the same user: answers to the old one's tokens are not its own.
    ++m_sessionGeneration;
    setSession(*session);
    setSignInExpired(false);
    if (resolve)
        co_await signalErrorsResolved();
    // The same user with a list already loaded needs no new load. Another user, or an empty list,
    // does.
    if (sameUser && !m_organizations.isEmpty())
        co_return;
    co_await loadOrganizations();
}

void DriveModel::sessionRefreshed(StoredSession session)
{
    // Renewed tokens of the same user leave the generation alone, so running operations are not
    // cut off. The rest is needed only if the sign-in had been marked expired: the mark goes, and
    // the system is told that the errors are over.
    setSession(std::move(session));
    if (!m_signInExpired)
        return;
    setSignInExpired(false);
    QPointer<DriveModel> self(this);
    spawn([self]() -> QCoro::Task<void> {
        if (self)
            co_await self->signalErrorsResolved();
    });
}

void DriveModel::markSignInExpired()
{
    // Without a session there is nothing to expire, and statusText() already asks for a sign-in.
    // Repeated reports of the same expiry send a single signal.
    if (m_session && !m_signInExpired)
        setSignInExpired(true);
}

// ---- organizations, domains and health

QCoro::Task<void> DriveModel::loadOrganizations()
{
    // Done even when signed out, because the status line depends on whether drives are connected.
    // The checks further down also use the connected set, so it has to be fresh before they start.
    co_await refreshDomains();
    if (!m_session)
        co_return;
    // Each wait may end in another session, which runs a load of its own: this one ends there.
    const quint64 generation = m_sessionGeneration;
    try {
        auto fetching = fetchOrganizations();
        QList<Organization> list = co_await std::move(fetching);
        if (m_sessionGeneration != generation)
            co_return;
        setOrganizations(std::move(list));
        m_orgsError.reset();
        emit orgsErrorChanged();
    } catch (...) {
        if (m_sessionGeneration != generation)
            co_return;
        // The previous organization list stays in place on a failure, and the checks below still
        // run against it.
        m_orgsError = organizationsErrorMessage(std::current_exception());
        emit orgsErrorChanged();
        track(QStringLiteral("sync_error"), {{QStringLiteral("where"), QStringLiteral("organizations")}});
    }
    co_await checkAvailability();
    if (m_sessionGeneration != generation)
        co_return;
    co_await refreshHealth();
    if (m_sessionGeneration != generation)
        co_return;
    // Comes after the availability check because shouldPromptSetup() reads its result; asked
    // earlier, it could prompt for organizations that cannot use the drive.
    if (shouldPromptSetup() && !m_promptedThisLaunch)
        promptSetup();
}

QString DriveModel::organizationsErrorMessage(std::exception_ptr error)
{
    // Only these two cases get advice of their own. Other errors, including the remaining
    // SyncAPIError cases, fall through to the general text at the end.
    try {
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        if (e.is(SyncAPIError::Case::unreachable))
            return QStringLiteral("Vantrel is not reachable. Check your internet connection, then press Refresh.");
        if (e.is(SyncAPIError::Case::notSignedIn))
            return QStringLiteral("Your sign-in expired. Sign in again inside Vantrel Tavisk.");
    } catch (...) {
    }
    return QStringLiteral("Your organizations could not be loaded. Press Refresh to try again.");
}

QCoro::Task<void> DriveModel::refreshDomains()
{
    // Listings can overlap. If runs 1 and 2 are both waiting and 2 answers first, the applied
    // number becomes 2 and run 1 is dropped since 1 < 2. If 1 answers first, it is applied and 2
    // then replaces it.
    const quint64 run = ++m_domainReads;
    const QList<fp::Domain> list = co_await domains::list();
    // A listing started later already answered: this older one would undo it.
    if (run < m_domainReadApplied)
        co_return;
    m_domainReadApplied = run;
    setConnected(identifiers(list));
    QSet<QString> off;
    for (const fp::Domain &d : list)
        if (!d.userEnabled())
            off.insert(d.identifier());
    setDisabledInMacOS(std::move(off));
    // Has to follow setConnected(), since it hands that set to the realtime sockets.
    updateNudges();
    watchProgress(list);
}

QCoro::Task<void> DriveModel::checkAvailability()
{
    const quint64 generation = m_sessionGeneration;
    // Built from nothing on each run, so an organization that has become available loses its mark.
    // Errors other than an unavailable code leave it unmarked, which counts as available.
    QSet<QString> marked;
    // A copy, because m_organizations may be replaced while a request is awaited, and that would
    // invalidate the loop. Connected organizations are skipped here; refreshHealth() asks about
    // those.
    const QList<Organization> list = m_organizations;
    for (const Organization &org : list) {
        if (m_connected.contains(org.id))
            continue;
        try {
            const SyncAPI api = apiFor(org.id);
            auto asking = api.whoami();
            co_await std::move(asking);
        } catch (const SyncAPIError &e) {
            if (isUnavailable(e))
                marked.insert(org.id);
        } catch (...) {
        }
    }
    // Answers to another session's questions.
    if (m_sessionGeneration != generation)
        co_return;
    setUnavailableOrgs(std::move(marked));
}

QCoro::Task<void> DriveModel::refreshHealth()
{
    if (!m_session) {
        setHealth({});
        co_return;
    }
    const quint64 generation = m_sessionGeneration;
    const QHash<QString, Health> previous = m_health;
    QHash<QString, Health> result;
    const QSet<QString> snapshot = m_connected;
    for (const QString &id : snapshot) {
        // Starts from the last known health, so an error that fits none of the cases below keeps
        // the earlier verdict. An organization never checked before starts as ok.
        Health h = previous.value(id, Health::ok);
        try {
            const SyncAPI api = apiFor(id);
            auto asking = api.whoami();
            const Whoami w = co_await std::move(asking);
            // A status other than "active" is taken as unpaid.
            h = w.status == QStringLiteral("active") ? Health::ok : Health::unpaid;
        } catch (const SyncAPIError &e) {
            if (e.is(SyncAPIError::Case::unreachable))
                h = Health::offline;
            else if (e.is(SyncAPIError::Case::notSignedIn))
                h = Health::signedOut;
            else if (isUnavailable(e))
                h = Health::unavailable;
        } catch (...) {
        }
        result.insert(id, h);
    }
    // The session changed while the checks ran (a sign-out emptied the map, another sign-in
    // runs checks of its own): these answers were for the old one.
    if (m_sessionGeneration != generation)
        co_return;
    setHealth(result);
    const auto troubled = [](const QHash<QString, Health> &m) {
        return std::any_of(m.cbegin(), m.cend(), [](Health h) { return h == Health::signedOut || h == Health::offline; });
    };
    // Only signedOut and offline count as trouble, matching the two errors signalErrorsResolved()
    // clears. One organization going from offline to ok triggers the signal; if a second one is
    // still offline, it waits until that has recovered too.
    if (troubled(previous) && !troubled(result))
        co_await signalErrorsResolved();
}

QCoro::Task<void> DriveModel::signalErrorsResolved()
{
    const QList<fp::Domain> list = co_await domains::list();
    for (const fp::Domain &d : list) {
        const fp::ManagerPtr manager = fp::Manager::forDomain(d);
        if (!manager)
            continue;
        // Both errors are signalled for each domain, since nothing here records which of them the
        // system is holding back on.
        for (const fp::ErrorCode code : {fp::ErrorCode::notAuthenticated, fp::ErrorCode::serverUnreachable}) {
            auto signalling = domains::signalErrorResolved(manager, fp::Error(code));
            co_await std::move(signalling);
        }
    }
}

QCoro::Task<void> DriveModel::setOrganization(QString id, QString name, bool enabled)
{
    const fp::Domain domain(id, name);
    if (!enabled) {
        // Turning off has three outcomes. A count of 0 removes the drive at once, a count of 3
        // asks the user with that number, and an unknown count asks with the last told number,
        // raised to at least 1 and marked as not known.
        const std::optional<qint64> unsent = unsentUploads(domain);
        if (unsent && *unsent < 1) {
            auto removing = removeOrganization(id, name);
            co_await std::move(removing);
        } else if (unsent) {
            setPendingRemoval(PendingRemoval{Organization{id, name}, *unsent});
        } else {
            // Not knowing is not zero: the user is asked as for unsent files.
            setPendingRemoval(PendingRemoval{Organization{id, name}, std::max<qint64>(1, lastToldUnsent(domain)), false});
        }
        co_return;
    }
    // The user id is kept instead of the generation, so a renewed session of the same user does
    // not cancel the request. Asking while signed out leaves this empty, which matches no user
    // later.
    const std::optional<QString> user = m_session ? std::optional<QString>(m_session->userId) : std::nullopt;
    std::exception_ptr failure;
    try {
        const SyncAPI api = apiFor(id);
        // Listing the top folder first makes sure the server answers for this organization before
        // a drive appears in Finder.
        auto probing = api.listFolder(std::nullopt);
        co_await std::move(probing);
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler, and the failure
        // path below has to wait for a load.
        failure = std::current_exception();
    }
    if (!failure) {
        // Signed out, or in as someone else, while the probe ran: the probe spoke for the
        // user who asked, and no drive is added for anybody else.
        if (!m_session || m_session->userId != user)
            co_return;
        auto adding = domains::add(domain);
        if (fp::OptionalError error = co_await std::move(adding))
            failure = std::make_exception_ptr(*error);
    }
    if (failure) {
        setStatus(describe(failure));
        try {
            std::rethrow_exception(failure);
        } catch (const SyncAPIError &e) {
            if (isUnavailable(e)) {
                QSet<QString> ids = m_unavailableOrgs;
                ids.insert(id);
                setUnavailableOrgs(std::move(ids));
            }
        } catch (...) {
        }
        co_await loadOrganizations();
        co_return;
    }
    setStatus(name + QStringLiteral(" is now in the Finder sidebar under Locations."));
    track(QStringLiteral("organization_turned_on"));
    // Refreshed before the test below, because a drive just added may be switched off in the
    // system settings. The user is then prompted even if a prompt was already shown this launch.
    co_await refreshDomains();
    if (!m_disabledInMacOS.isEmpty() && shouldPromptSetup())
        promptSetup();
    co_await loadOrganizations();
}

QCoro::Task<void> DriveModel::checkDriveMetadataBuild()
{
    const QVariant value = Bundle::main().info.value(QStringLiteral("CFBundleVersion"));
    // A missing version, or one that is not a string, counts as build "0".
    const QString build = value.typeId() == QMetaType::QString ? value.toString() : QStringLiteral("0");
    if (UserDefaults::standard().string(QStringLiteral("driveMetadataBuild")) == build)
        co_return;
    const QList<fp::Domain> list = co_await domains::list();
    for (const fp::Domain &d : list) {
        if (const fp::ManagerPtr manager = fp::Manager::forDomain(d)) {
            auto reimporting = domains::reimport(manager, fp::ItemIdentifier::rootContainer());
            co_await std::move(reimporting);
        }
    }
    // Written only after the loop has ended, so a launch cut short during the reimport starts it
    // again next time. With no domains the build is simply recorded.
    UserDefaults::standard().setString(QStringLiteral("driveMetadataBuild"), build);
}

namespace {
std::function<void()> &loginItemsSettingsOpener()
{
    // Created on first use, so the setter works no matter in which order static objects are
    // initialized.
    static std::function<void()> opener;
    return opener;
}
} // namespace

void setLoginItemsSettingsOpener(std::function<void()> open) { loginItemsSettingsOpener() = std::move(open); }

void openLoginItemsSettings()
{
    // The daemon's switch of each drive stands in for the system's extension settings.
    if (const auto &open = loginItemsSettingsOpener()) {
        open();
        return;
    }
    qCInfo(lcDriveModel) << "no drive switch page to open";
}

// ---- sign-in, sign-out and removal

QCoro::Task<void> DriveModel::signIn(QString email, QString password)
{
    m_busy = true;
    emit busyChanged();
    // Stays empty when the sign-in fails; the existing session is then left untouched and only the
    // status text changes.
    std::optional<StoredSession> signedIn;
    try {
        auto signing = SessionStore::shared().signIn(std::move(email), std::move(password));
        StoredSession s = co_await std::move(signing);
        signedIn = std::move(s);
    } catch (...) {
        setStatus(describe(std::current_exception()));
    }
    if (signedIn) {
        // setSession() would not count a second sign-in by the same user as a change, so the
        // generation is moved here explicitly.
        ++m_sessionGeneration;
        setSession(std::move(signedIn));
        setSignInExpired(false);
        setStatus(QString());
        co_await signalErrorsResolved();
        co_await loadOrganizations();
    }
    // Cleared only after the organizations have loaded, so the model stays busy for the whole
    // sign-in and not just the request.
    m_busy = false;
    emit busyChanged();
}

QCoro::Task<void> DriveModel::signOut()
{
    const QList<fp::Domain> list = co_await domains::list();
    qint64 unsent = 0;
    bool known = true;
    for (const fp::Domain &d : list) {
        if (const auto n = unsentUploads(d)) {
            unsent += *n;
        } else {
            known = false;
            unsent += lastToldUnsent(d);
        }
    }
    // One domain with 4 files and another with an unknown count last told as 0 gives 4 with known
    // false; a single unknown domain last told as 0 gives 1. Signing out goes ahead unasked only
    // when the counts are known and come to 0.
    if (unsent > 0 || !known) {
        setPendingRemoval(PendingRemoval{std::nullopt, std::max<qint64>(1, unsent), known});
        co_return;
    }
    auto removing = removeAllDomains(list);
    co_await std::move(removing);
}

QCoro::Task<void> DriveModel::confirmPendingRemoval()
{
    if (!m_pendingRemoval)
        co_return;
    const PendingRemoval removal = *m_pendingRemoval;
    // Cleared before the first wait, so a second confirmation finds nothing pending and returns.
    // The copy above is what the rest works from.
    setPendingRemoval(std::nullopt);
    if (removal.org) {
        auto removing = removeOrganization(removal.org->id, removal.org->name);
        co_await std::move(removing);
        co_return;
    }
    // Listed anew, since domains may have come or gone while the question was open.
    const QList<fp::Domain> list = co_await domains::list();
    auto removing = removeAllDomains(list);
    co_await std::move(removing);
}

QCoro::Task<void> DriveModel::removeAllDomains(QList<fp::Domain> domainList)
{
    QStringList failed;
    bool kept = false;
    for (const fp::Domain &d : domainList) {
        // Each domain has its own try, so one failure neither stops the others nor the sign-out;
        // its name is collected for the message.
        try {
            auto removing = removeDomain(d);
            if (co_await std::move(removing))
                kept = true;
        } catch (...) {
            failed.append(d.displayName());
        }
    }
    co_await SessionStore::shared().clearSession();
    // Moves the generation, so loads and checks still waiting drop their answers and do not refill
    // the state emptied below.
    setSession(std::nullopt);
    setOrganizations({});
    setConnected({});
    setDisabledInMacOS({});
    setHealth({});
    updateNudges();
    // A failed removal outranks kept files, because only one message is shown. With no domains at
    // all there is nothing to report and the text is cleared.
    if (!failed.isEmpty())
        setStatus(QStringLiteral("Signed out, but ") + failed.join(QStringLiteral(", "))
                  + QStringLiteral(" could not be removed from Finder. Its files are still on this Mac."));
    else if (kept)
        setStatus(QStringLiteral("Signed out. Files that had not finished uploading were kept on this Mac (see below)."));
    else if (!domainList.isEmpty())
        setStatus(QStringLiteral("Signed out. Every file had finished uploading to Vantrel."));
    else
        setStatus(QString());
}

QCoro::Task<void> DriveModel::removeOrganization(QString id, QString name)
{
    try {
        auto removing = removeDomain(fp::Domain(id, name));
        const bool kept = co_await std::move(removing);
        setStatus(name + (kept ? QStringLiteral(" removed from Finder. Files that had not finished uploading were kept on this Mac (see below).")
                               : QStringLiteral(" removed from Finder. Every file had finished uploading to Vantrel.")));
    } catch (...) {
        setStatus(name + QStringLiteral(" could not be removed from Finder: ") + describe(std::current_exception()));
    }
    // Runs after a failure as well, so the connected set follows what the system lists and not
    // what the removal was expected to do.
    co_await loadOrganizations();
}

QCoro::Task<bool> DriveModel::removeDomain(fp::Domain domain)
{
    // This mode has the system keep files that were not uploaded and report the folder it put them
    // in.
    auto removing = domains::remove(domain, fp::RemoveDomainMode::preserveDirtyUserData);
    const domains::Removal removal = co_await std::move(removing);
    if (removal.error)
        throw *removal.error;
    if (!removal.folder)
        co_return false;
    // Only a folder that can be read and is found empty, hidden and system entries included,
    // counts as nothing kept. In case of doubt it is listed for the user.
    const QDir folder(removal.folder->toLocalFile());
    // An unreadable folder counts as holding files.
    if (folder.exists() && folder.isReadable()
        && folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty())
        co_return false;
    if (!m_preservedFolders.contains(*removal.folder)) {
        m_preservedFolders.append(*removal.folder);
        emit preservedFoldersChanged();
    }
    co_return true;
}

std::optional<qint64> unsentUploads(const fp::Domain &domain)
{
    const fp::ManagerPtr manager = fp::Manager::forDomain(domain);
    // No manager gives 0 and not an empty result, so callers do not ask the user about such a
    // domain.
    return manager ? domains::filesLeftIfKnown(manager->globalProgress(fp::ProgressKind::uploading)) : 0;
}

// ---- poll and change checks

void DriveModel::startPoller()
{
    // Safe to call repeatedly: a running timer is kept. While paused nothing starts, and
    // toggleSyncPaused() calls again on resuming.
    if (m_poller || m_syncPaused)
        return;
    m_poller = Clock::shared().repeating(pollInterval, [] {
        spawn([] { return DriveModel::shared().pollTick(); });
    });
}

QCoro::Task<void> DriveModel::pollTick()
{
    // The timer spawns ticks without waiting for earlier ones, so several can be running at once;
    // this counts them.
    ++m_ticksRunning;
    const qint64 n = ++m_pollTicks;
    if (n % 30 == 0)
        co_await checkCursors();
    // Another tick may have counted while the cursors were read.
    const bool live = m_nudges->isLive();
    // Live sockets report changes themselves, so a full refresh then comes every 30th tick, or 15
    // minutes at 30 seconds a tick. Without them it comes every 4th, or 2 minutes. Liveness is
    // read after the cursor check, which may have replaced a socket.
    const qint64 ticks = m_pollTicks;
    if (live ? ticks % 30 == 0 : ticks % 4 == 0)
        co_await refreshAll();
    --m_ticksRunning;
}

QCoro::Task<void> DriveModel::refreshAll()
{
    co_await refreshDomains();
    if (!m_session)
        co_return;
    // Spawned, not awaited, so a slow analytics upload does not delay the refresh.
    spawn([] { return SetupEventUploader::shared().flush(); });
    // Health is asked again only while some connected organization is unchecked or not ok, but
    // then for all of them.
    if (std::any_of(m_connected.cbegin(), m_connected.cend(),
                    [this](const QString &id) { return !m_health.contains(id) || m_health.value(id) != Health::ok; }))
        co_await refreshHealth();
    const QList<fp::Domain> list = co_await domains::list();
    for (const fp::Domain &d : list) {
        if (const fp::ManagerPtr manager = fp::Manager::forDomain(d)) {
            // Signalling the working set makes the system ask the provider for changes in that
            // domain.
            auto signalling = domains::signalEnumerator(manager, fp::ItemIdentifier::workingSet());
            co_await std::move(signalling);
        }
    }
}

QCoro::Task<void> DriveModel::checkCursors()
{
    // This check finds sockets that have gone quiet without closing: the server's cursor moved,
    // yet the socket heard nothing.
    if (!m_session || m_syncPaused)
        co_return;
    const QSet<QString> snapshot = m_connected;
    for (const QString &id : snapshot) {
        QString cursor;
        try {
            const SyncAPI api = apiFor(id);
            auto reading = api.currentCursor();
            QString c = co_await std::move(reading);
            cursor = std::move(c);
        } catch (...) {
            // The earlier record stays, so the next successful read is compared across the longer
            // gap.
            continue;
        }
        const auto previous = m_cursorChecks.constFind(id);
        if (previous != m_cursorChecks.cend() && previous->cursor != cursor) {
            const auto socket = m_nudges->sockets.find(id);
            if (socket != m_nudges->sockets.end()) {
                const auto heard = socket->second->lastBroadcast();
                // Say the last check was at 10:00 and the cursor has changed by 10:15. A broadcast
                // heard at 10:05 explains the change and the socket stays; one last heard at 9:50,
                // or none ever, means it missed the change and it is replaced. A first reading has
                // nothing to compare with and is only recorded.
                if (!heard || *heard < previous->at) {
                    m_nudges->stale.insert(id);
                    socket->second->stop();
                    socket->second = m_nudges->makeSocket(id);
                }
            }
        }
        // Must follow the comparison, which needs the previous cursor and time.
        m_cursorChecks.insert(id, CursorCheck{cursor, Clock::shared().now()});
    }
    // Forgets organizations that were turned off, so one turned on again is not measured against
    // an old cursor.
    for (auto it = m_cursorChecks.begin(); it != m_cursorChecks.end();)
        it = m_connected.contains(it.key()) ? std::next(it) : m_cursorChecks.erase(it);
}

QCoro::Task<void> DriveModel::nudge(QString organizationId)
{
    // A change that arrives during a pause is made up for on resuming, when refreshAll() signals
    // each domain.
    if (m_syncPaused || !m_session)
        co_return;
    const QList<fp::Domain> list = co_await domains::list();
    for (const fp::Domain &d : list) {
        if (d.identifier() != organizationId)
            continue;
        if (const fp::ManagerPtr manager = fp::Manager::forDomain(d)) {
            auto signalling = domains::signalEnumerator(manager, fp::ItemIdentifier::workingSet());
            co_await std::move(signalling);
        }
    }
}

// Without a session an empty set is passed, so no organization is listened to even though its
// drive may still be connected.
void DriveModel::updateNudges() { m_nudges->update(m_session ? m_connected : QSet<QString>(), m_syncPaused); }

void DriveModel::toggleSyncPaused()
{
    setSyncPaused(!m_syncPaused);
    updateNudges();
    if (m_syncPaused) {
        // Ends further ticks; one already running goes on to its end.
        m_poller.reset();
        return;
    }
    // Works only because the pause flag was cleared above; startPoller() refuses while it is set.
    startPoller();
    QPointer<DriveModel> self(this);
    spawn([self]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        co_await self->signalErrorsResolved();
        if (self)
            co_await self->refreshAll();
    });
}

void DriveModel::watchProgress(const QList<fp::Domain> &domainList)
{
    const QSet<QString> ids = identifiers(domainList);
    // Called after each applied listing, so unchanged domains keep their observers and are not
    // subscribed again.
    if (ids == m_watchedDomains)
        return;
    m_watchedDomains = ids;
    m_progressWatches.clear();
    std::vector<fp::ProgressPtr> up, down;
    for (const fp::Domain &d : domainList) {
        if (const fp::ManagerPtr manager = fp::Manager::forDomain(d)) {
            up.push_back(manager->globalProgress(fp::ProgressKind::uploading));
            down.push_back(manager->globalProgress(fp::ProgressKind::downloading));
        }
    }
    // A manager may have no progress object, and the loop below calls observe() on each entry.
    std::erase(up, nullptr);
    std::erase(down, nullptr);
    // Notices come on the progress objects' threads; they only read the counts and post them.
    // The daemon moves file counts on their own as well, so they count as changes too.
    const auto onChange = [up, down](fp::ProgressKey key) {
        // The closure holds both lists, so a notice from one domain recomputes the totals: with 2
        // and 3 files left to upload, 5 is published.
        if (key != fp::ProgressKey::fractionCompleted && key != fp::ProgressKey::cancelled)
            publishLater(countsOf(up, down));
    };
    for (const auto *list : {&up, &down})
        for (const fp::ProgressPtr &p : *list)
            m_progressWatches.push_back(p->observe(onChange));
    // Publishes the totals without waiting for a notice. When the last domain is gone no observer
    // is left to report, and this is what brings both counts back to 0.
    publishLater(countsOf(up, down));
}

} // namespace vt
