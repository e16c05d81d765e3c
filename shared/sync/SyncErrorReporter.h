#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace vt {

// Queues failed backend calls in the shared container's "sync-errors.json" for the app to
// upload later: one record per code per ten minutes, at most 200 waiting.
class SyncErrorReporter {
public:
    SyncErrorReporter() = delete;

    static constexpr int maxQueued = 200;
    static constexpr double windowSeconds = 600;
    static constexpr int maxCodeLength = 60;

    struct Queued {
        QString organizationId;
        QString code;
        QString action;
        int httpStatus = 0;
        QString occurredAt; // ISO 8601, UTC, whole seconds

        bool operator==(const Queued &) const = default;
    };

    struct State {
        // code -> seconds since 2001-01-01 UTC of its last recording
        QMap<QString, double> lastRecorded;
        QList<Queued> queue; // oldest first

        QByteArray toJson() const;
        // None when the text does not decode (a missing key, a wrong type).
        static std::optional<State> fromJson(const QByteArray &json);
    };

    // Records one failure; never fails towards the caller. The lock wait and the file work run
    // on the blocking worker pool, so an event-loop thread can await this.
    static QCoro::Task<void> record(QString organizationId, QString code, QString action, int httpStatus);
    // The same on the calling thread, which may wait for "session.lock": workers only.
    static void recordBlocking(const QString &organizationId, const QString &code, const QString &action,
                               int httpStatus);

    // The empty state when there is no container or the file does not read and decode.
    static State load();
    // Writes atomically; no container, encoding and write errors: nothing happens.
    static void save(const State &state);
    // Without the codes recorded 600 s ago or earlier.
    static QMap<QString, double> pruneLastRecorded(const QMap<QString, double> &lastRecorded);
    static QMap<QString, double> pruneLastRecorded(const QMap<QString, double> &lastRecorded, double now);

    // The first 60 user-perceived characters, keeping letters, numbers and "_".
    static QString sanitizeCode(const QString &code);
    static QString filePath(const QString &container);

    // --- the app's upload of the queue

    static constexpr int flushBatchSize = 50;
    // Takes the whole queue under the session lock, sends it per organization in batches, and
    // puts back in front of what was recorded meanwhile what was not sent (a batch refused with
    // 400 is dropped), keeping the newest 200. Never fails; the lock is never held across a call.
    static QCoro::Task<void> flush();
    static QJsonObject row(const Queued &record, const QString &appVersion, const QString &os);
    // Each organization's records in queue order; organizations in the order they first appear.
    static QList<QList<Queued>> groupByOrganization(const QList<Queued> &queue);
};

} // namespace vt
