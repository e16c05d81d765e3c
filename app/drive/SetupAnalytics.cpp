/*
 * Records set-up events and uploads them in batches, and keeps the snooze time and event stamps in
 * the user defaults. track() hands each event to the uploader, which appends it to a list in
 * memory, asks the file writer for a fresh snapshot and schedules one delayed flush. flush() sends
 * the oldest entries first and removes them only after a successful send. Queue snapshots and
 * event log lines share one job list, guarded by a mutex and emptied by a worker. The uploader's
 * own state has no lock, because it is touched on the main thread alone.
 */
#include "drive/SetupAnalytics.h"

#include "async/AtomicFile.h"
#include "async/Clock.h"
#include "sync/EventUpload.h"
#include "sync/JsonRead.h"
#include "session/SharedConfig.h"
#include "async/Spawn.h"
#include "sync/SyncAPI.h"
#include "defaults/UserDefaults.h"
#include "async/WorkerPool.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMutex>
#include <QWaitCondition>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

// Coroutine calls with arguments are made into a named task first and awaited after: GCC 12
// destroys the by-value arguments of a call inside a co_await expression twice.

namespace vt {

namespace {

// Joined with the event name, so "setup_shown" is kept under "driveSetup.setup_shown". track()
// writes that key and secondsSinceEvent() reads it, so both must build it the same way.
const QString stampPrefix = QStringLiteral("driveSetup.");
// Has no dot after "driveSetup", so no event stamp can land on this key.
const QString snoozeKey = QStringLiteral("driveSetupSnoozedUntil");

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Without a container there is no path, and callers carry on without the file: track() skips the
// line, ensureLoaded() starts empty and persist() keeps the queue in memory only.
std::optional<QString> containerFile(const char *name)
{
    const auto container = appGroupContainerURL();
    if (!container)
        return std::nullopt;
    return *container + QLatin1Char('/') + QLatin1String(name);
}

// Appends one line, creating the file owner-only when it is missing; an existing file is never
// replaced, whatever made the open fail.
void appendLine(const QString &path, const QByteArray &line)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st{};
    // The mode given to open() counts only when the file is created, so an existing file with,
    // say, 0644 is narrowed here. The mask drops the file type bits before comparing.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600)
        ::fchmod(fd, 0600);
    QByteArray data = line;
    data += '\n';
    qsizetype written = 0;
    // write() may take fewer bytes than offered: if it takes 100 of 300, the next round continues
    // at offset 100.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    ::close(fd);
}

// The set-up files are written on a worker, one write at a time and in the order they were
// asked for, so that no event makes the main thread wait for the disk. A queue file snapshot
// not yet written gives way to a newer one. Whatever is still to be written when the
// application goes is written before the process ends.
class SetupFileWriter {
public:
    static SetupFileWriter &shared()
    {
        static SetupFileWriter *writer = [] {
            auto *w = new SetupFileWriter; // lives for the process
            // Qt runs the routine while the application object is being destroyed. It takes a
            // plain function pointer, so the lambda captures nothing and finds the writer through
            // shared().
            if (QCoreApplication::instance())
                qAddPostRoutine([] { SetupFileWriter::shared().waitUntilWritten(); });
            return w;
        }();
        return *writer;
    }

    void replace(const QString &path, QByteArray data) { add(Job{Job::replace, path, std::move(data)}); }
    void append(const QString &path, QByteArray line) { add(Job{Job::append, path, std::move(line)}); }

    // Both conditions are needed: the list is already empty while the last job is still being
    // written, and m_running stays true until drain() finds nothing more. Calling this from
    // drain() would never return.
    void waitUntilWritten()
    {
        QMutexLocker lock(&m_mutex);
        while (m_running || !m_jobs.empty())
            m_idle.wait(&m_mutex);
    }

private:
    // A replace job carries the file's whole content, an append job one line without its line
    // break, which appendLine() adds.
    struct Job {
        enum Kind { replace, append } kind;
        QString path;
        QByteArray data;
    };

    void add(Job job)
    {
        QMutexLocker lock(&m_mutex);
        if (job.kind == Job::replace) {
            // Only waiting jobs can match, since drain() takes a job off the list before writing
            // it. The newer snapshot takes the older one's place in line, which loses nothing
            // because each snapshot holds the whole queue.
            const auto waiting = std::find_if(m_jobs.begin(), m_jobs.end(), [&job](const Job &j) {
                return j.kind == Job::replace && j.path == job.path;
            });
            if (waiting != m_jobs.end()) {
                waiting->data = std::move(job.data);
                return;
            }
        }
        m_jobs.push_back(std::move(job));
        if (m_running)
            return;
        // Set under the lock before the worker starts, so that a second add() does not start a
        // second drain() and break the one-at-a-time order.
        m_running = true;
        threadPool(Pool::compute)->start([this] { drain(); });
    }

    void drain()
    {
        for (;;) {
            Job job;
            {
                QMutexLocker lock(&m_mutex);
                // The check and the clearing of m_running happen under one hold of the lock. An
                // add() therefore either leaves its job where this loop still sees it, or finds
                // m_running false and starts a new worker.
                if (m_jobs.empty()) {
                    m_running = false;
                    m_idle.wakeAll();
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // The lock is released by now, so an add() on the main thread does not wait for the
            // disk.
            if (job.kind == Job::replace)
                writeFileAtomically(job.path, job.data, 0600);
            else
                appendLine(job.path, job.data);
        }
    }

    // Guards m_jobs and m_running.
    QMutex m_mutex;
    QWaitCondition m_idle;
    std::deque<Job> m_jobs;
    bool m_running = false;
};

// Refuses a text that is too long instead of cutting it, since cut details would no longer parse
// as JSON. The length counts UTF-16 units, not bytes.
std::optional<QString> boundedText(const QJsonObject &o, const char *key, int maxLength)
{
    auto text = jsonText(o.value(QLatin1String(key)));
    if (!text || text->size() > maxLength)
        return std::nullopt;
    return text;
}

} // namespace

const SystemLogger &setupLogger()
{
    static const SystemLogger logger(QStringLiteral("com.vantrel.tavisk.mac"), QStringLiteral("drive-setup"));
    return logger;
}

std::optional<QString> setupEventsLogURL() { return containerFile("drive-setup-events.jsonl"); }

void track(const QString &event, const QJsonObject &details)
{
    const QDateTime now = Clock::shared().now();
    const QString at = now.toUTC().toString(Qt::ISODate);

    QJsonObject payload = details;
    // These four keys replace details of the same name, but only in the log file's line; the
    // uploader and the system log get the details as passed.
    payload.insert(QStringLiteral("event"), event);
    payload.insert(QStringLiteral("at"), at);
    payload.insert(QStringLiteral("app_version"), appVersion());
    payload.insert(QStringLiteral("macos"), operatingSystemVersionString());

    const QString detailsJSON = compact(details);
    setupLogger().info(event + QLatin1Char(' ') + detailsJSON);
    UserDefaults::standard().setDate(stampPrefix + event, now);
    // The strings are captured by value, so the task does not depend on this call's locals.
    spawn([event, detailsJSON, at] { return SetupEventUploader::shared().enqueue(event, detailsJSON, at); });

    if (const auto log = setupEventsLogURL())
        SetupFileWriter::shared().append(*log, QJsonDocument(payload).toJson(QJsonDocument::Compact));
}

void waitForSetupFileWrites() { SetupFileWriter::shared().waitUntilWritten(); }

bool isSetupSnoozed()
{
    const auto until = UserDefaults::standard().date(snoozeKey);
    return until && *until > Clock::shared().now();
}

void snoozeSetup(double hours)
{
    const double ms = hours * 3600.0 * 1000.0;
    // Far beyond any date the store can hold: ten thousand years.
    const double cap = 3.2e14;
    // NaN and infinity leave the present snooze as it is. The clamp comes before the cast because
    // converting a double outside qint64's range is undefined. 24 hours become 86,400,000 ms.
    if (!std::isfinite(ms))
        return;
    UserDefaults::standard().setDate(snoozeKey, Clock::shared().now().addMSecs(qint64(std::clamp(ms, -cap, cap))));
}

qint64 secondsSinceEvent(const QString &event)
{
    const auto stamp = UserDefaults::standard().date(stampPrefix + event);
    if (!stamp)
        return -1;
    return stamp->msecsTo(Clock::shared().now()) / 1000; // truncated toward zero
}

std::optional<QString> chooseUploadOrganization(const UploadCandidates &candidates)
{
    // A QSet has no stable order, so taking the smallest id keeps the choice the same between
    // runs: of "b2" and "a7" it is "a7".
    if (!candidates.connected.isEmpty())
        return *std::min_element(candidates.connected.cbegin(), candidates.connected.cend());
    if (!candidates.organizations.isEmpty())
        return candidates.organizations.first().id;
    return std::nullopt;
}

// ---- uploader -------------------------------------------------------------------------------

SetupEventUploader &SetupEventUploader::shared()
{
    // Never deleted, so the `this` that a waiting delayed flush holds stays valid.
    static SetupEventUploader *instance = new SetupEventUploader(); // lives for the process
    return *instance;
}

std::optional<QString> SetupEventUploader::queueFileURL() { return containerFile("drive-setup-queue.json"); }

// Content that is not an array gives an empty queue, while a malformed entry is skipped and its
// neighbours kept. The array runs from oldest to newest, so trimming takes from the front: of 520
// valid entries the first 20 go.
QList<SetupEventUploader::Queued> SetupEventUploader::decodeQueue(const QByteArray &json)
{
    QList<Queued> out;
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isArray())
        return out;
    const QJsonArray entries = doc.array();
    for (const QJsonValue &v : entries) {
        const auto o = jsonObject(v);
        if (!o)
            continue;
        auto event = boundedText(*o, "event", maxEventLength);
        auto details = boundedText(*o, "detailsJSON", maxDetailsLength);
        auto at = boundedText(*o, "occurredAt", maxTimeLength);
        if (event && details && at)
            out.append(Queued{*event, *details, *at});
    }
    if (out.size() > maxQueued)
        out.remove(0, out.size() - maxQueued);
    return out;
}

// An unset m_queue means not loaded yet, an empty list means loaded with nothing in it, so the
// file is read once even when it yields nothing. Serials are not stored in the file; entries get
// new ones here in file order.
void SetupEventUploader::ensureLoaded()
{
    if (m_queue)
        return;
    QList<Entry> entries;
    if (const auto path = queueFileURL()) {
        QFile f(*path);
        // The size is checked before reading, so an oversized file is never pulled into memory.
        if (f.open(QIODevice::ReadOnly) && f.size() <= maxQueueFileBytes) {
            for (Queued &q : decodeQueue(f.readAll()))
                entries.append(Entry{m_nextSerial++, std::move(q)});
        }
    }
    m_queue = std::move(entries);
}

QList<SetupEventUploader::Queued> SetupEventUploader::queue()
{
    ensureLoaded();
    QList<Queued> out;
    for (const Entry &e : *m_queue)
        out.append(e.event);
    return out;
}

// Memory changes first and the file follows later on the worker.
void SetupEventUploader::persist(QList<Entry> queue)
{
    m_queue = std::move(queue);
    const auto path = queueFileURL();
    if (!path)
        return;
    QJsonArray entries;
    for (const Entry &e : *m_queue)
        entries.append(QJsonObject{{QStringLiteral("event"), e.event.event},
                                   {QStringLiteral("detailsJSON"), e.event.detailsJSON},
                                   {QStringLiteral("occurredAt"), e.event.occurredAt}});
    SetupFileWriter::shared().replace(*path, QJsonDocument(entries).toJson(QJsonDocument::Compact));
}

// Nothing in the body waits, so loading, appending and trimming finish before any other uploader
// call can run. At the cap, the 501st entry pushes out the oldest.
QCoro::Task<void> SetupEventUploader::enqueue(QString event, QString detailsJSON, QString occurredAt)
{
    ensureLoaded();
    QList<Entry> next = *m_queue;
    next.append(Entry{m_nextSerial++, Queued{event, detailsJSON, occurredAt}});
    if (next.size() > maxQueued)
        next.remove(0, next.size() - maxQueued);
    persist(std::move(next));
    // A burst of events shares one flush, timed from the first of them.
    if (!m_flushScheduled) {
        m_flushScheduled = true;
        spawn([this] { return delayedFlush(); });
    }
    co_return;
}

QCoro::Task<void> SetupEventUploader::delayedFlush()
{
    auto waiting = Clock::shared().sleep(Millis(flushDelayMs));
    co_await std::move(waiting);
    // Cleared before flushing, so that an event arriving while the upload waits for the network
    // can schedule a flush of its own.
    m_flushScheduled = false;
    auto flushing = flush();
    co_await std::move(flushing);
}

std::optional<QString> SetupEventUploader::uploadOrganizationId() const
{
    return chooseUploadOrganization(m_candidates ? m_candidates() : UploadCandidates{});
}

// The details are parsed back so that the row carries a JSON object, not a string of JSON;
// anything that is not an object becomes an empty one.
QJsonObject SetupEventUploader::row(const Queued &event)
{
    const QJsonDocument details = QJsonDocument::fromJson(event.detailsJSON.toUtf8());
    return {{QStringLiteral("event"), event.event},
            {QStringLiteral("occurred_at"), event.occurredAt},
            {QStringLiteral("details"), details.isObject() ? details.object() : QJsonObject()}};
}

QCoro::Task<void> SetupEventUploader::flush()
{
    // A second flush can be called while the first waits for the network, and would send the same
    // batch again.
    if (m_flushing)
        co_return;
    ensureLoaded();
    if (m_queue->isEmpty())
        co_return;
    m_flushing = true;
    // Chosen once, so every batch of this run goes to the same organization. Without one the queue
    // stays untouched. 120 entries go out as 50, 50 and 20.
    const auto organization = uploadOrganizationId();
    while (organization) {
        ensureLoaded();
        const QList<Entry> batch = m_queue->mid(0, batchSize);
        if (batch.isEmpty())
            break;
        QJsonArray rows;
        for (const Entry &e : batch)
            rows.append(row(e.event));
        auto sending = sendEventBatch(*organization, rows);
        const bool done = co_await std::move(sending);
        if (!done)
            break; // the queue stays for a later flush
        // Events enqueued meanwhile stay behind; any the cap trimmed stay trimmed.
        const quint64 lastSent = batch.last().serial;
        // Starts from the queue as it is after the wait, not as it was when the batch was copied.
        // Say serials 10 to 59 were sent while the cap trimmed 10 to 12 and 60 to 62 arrived:
        // removing the first 50 would lose 60 to 62 unsent, whereas comparing serials, which only
        // rise, keeps them.
        QList<Entry> rest = *m_queue;
        rest.removeIf([lastSent](const Entry &e) { return e.serial <= lastSent; });
        persist(std::move(rest));
    }
    m_flushing = false;
}

// The candidate source and the serial counter are kept, and writes already asked for still happen.
void SetupEventUploader::resetForTesting()
{
    m_queue.reset();
    m_flushing = false;
    m_flushScheduled = false;
}

} // namespace vt
