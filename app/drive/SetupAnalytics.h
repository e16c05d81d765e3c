#pragma once

#include "drive/Organization.h"
#include "drive/SystemLog.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace vt {

// How users get through drive set-up. Each event becomes a log line, a time stamp in the app's
// defaults ("driveSetup.<event>"), an entry of the upload queue and a line of the container's
// "drive-setup-events.jsonl". Main thread; never fails.
void track(const QString &event, const QJsonObject &details = {});
// The set-up files ("drive-setup-queue.json", "drive-setup-events.jsonl") are written on a
// worker, in order; this blocks until everything asked for so far is written. The application
// does so by itself as it ends.
void waitForSetupFileWrites();

// Whether "driveSetupSnoozedUntil" holds a time later than now.
bool isSetupSnoozed();
void snoozeSetup(double hours);
// Whole seconds since `event` was last recorded, -1 when it never was.
qint64 secondsSinceEvent(const QString &event);

const SystemLogger &setupLogger();
// The container's "drive-setup-events.jsonl"; none without a container.
std::optional<QString> setupEventsLogURL();

// Who the uploader may send for: the drive model's connected and listed organizations.
struct UploadCandidates {
    QSet<QString> connected;
    QList<Organization> organizations;
};

// The smallest connected id, else the first listed organization, else none.
std::optional<QString> chooseUploadOrganization(const UploadCandidates &candidates);

// The persistent queue of set-up events and its upload through "track". Main thread: its calls
// interleave only where they wait (the delayed flush, the network).
class SetupEventUploader {
public:
    static SetupEventUploader &shared();

    static constexpr int maxQueued = 500;
    static constexpr int batchSize = 50;
    static constexpr qint64 flushDelayMs = 5000;

    struct Queued {
        QString event;
        QString detailsJSON;
        QString occurredAt;
        bool operator==(const Queued &other) const
        {
            return event == other.event && detailsJSON == other.detailsJSON && occurredAt == other.occurredAt;
        }
    };

    QCoro::Task<void> enqueue(QString event, QString detailsJSON, QString occurredAt);
    QCoro::Task<void> flush();

    // The container's "drive-setup-queue.json"; none without a container.
    static std::optional<QString> queueFileURL();
    std::optional<QString> uploadOrganizationId() const;
    static QJsonObject row(const Queued &event);

    // Set by the drive model; until then there is no organization to upload for.
    void setCandidateSource(std::function<UploadCandidates()> source) { m_candidates = std::move(source); }

    // The queue as held in memory (loaded on first need).
    QList<Queued> queue();
    bool isFlushing() const { return m_flushing; }
    bool isFlushScheduled() const { return m_flushScheduled; }

    // Forgets the memory copy and the flags, as a new process would.
    void resetForTesting();

    // Entries of the queue file past these sizes are skipped when it is read.
    static constexpr int maxEventLength = 128;
    static constexpr int maxDetailsLength = 16384;
    static constexpr int maxTimeLength = 64;
    static constexpr qint64 maxQueueFileBytes = 16 << 20;

private:
    SetupEventUploader() = default;

    // In memory each entry has a serial, so that an upload drops exactly what it sent even when
    // the cap trimmed the front meanwhile.
    struct Entry {
        quint64 serial;
        Queued event;
    };
    QCoro::Task<void> delayedFlush();
    void ensureLoaded();
    void persist(QList<Entry> queue);
    static QList<Queued> decodeQueue(const QByteArray &json);

    std::optional<QList<Entry>> m_queue;
    quint64 m_nextSerial = 0;
    bool m_flushing = false;
    bool m_flushScheduled = false;
    std::function<UploadCandidates()> m_candidates;
};

} // namespace vt
