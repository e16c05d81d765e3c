#pragma once

#include "async/Cancellation.h"

#include <QCoroTask>
#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace vt {

using Millis = std::chrono::milliseconds;

class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

enum class SleepOutcome { elapsed, cancelled };

// The only source of wall time and timers. Timer callbacks run on the thread that scheduled
// them; a handle must be destroyed on that thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    virtual std::unique_ptr<TimerHandle> schedule(Millis delay, bool repeating, std::function<void()> fn) = 0;

    std::unique_ptr<TimerHandle> singleShot(Millis delay, std::function<void()> fn)
    {
        return schedule(delay, false, std::move(fn));
    }
    std::unique_ptr<TimerHandle> repeating(Millis interval, std::function<void()> fn)
    {
        return schedule(interval, true, std::move(fn));
    }

    // Waits `delay`, or less when `token` is cancelled first. Never throws.
    QCoro::Task<SleepOutcome> sleep(Millis delay, CancellationToken token = {});
    // As sleep(), but a cancellation throws CancelledError.
    QCoro::Task<void> sleepOrThrow(Millis delay, CancellationToken token = {});

    double nowReferenceSeconds() const;

    // The process-wide clock: the real one unless a test installed another.
    static Clock &shared();
    static void setShared(Clock *clock);
};

class RealClock final : public Clock {
public:
    QDateTime now() const override;
    std::unique_ptr<TimerHandle> schedule(Millis delay, bool repeating, std::function<void()> fn) override;
};

// Seconds since 2001-01-01 00:00:00 UTC, the time format of local state files.
double toReferenceSeconds(const QDateTime &time);
QDateTime fromReferenceSeconds(double seconds);

// Milliseconds from a duration in seconds, clamped to what a timer can hold.
Millis secondsToMillis(double seconds);

} // namespace vt
