/*
 * Supplies the current time, timers and cancellable sleeps, with a replaceable process-wide clock,
 * and converts between dates, seconds and timer delays. A sleep arms a timer and a cancellation
 * callback; both post to the sleeping thread's loop, and whichever runs there first resumes the
 * coroutine. The thread that sleeps must therefore run an event loop.
 */
#include "async/Clock.h"

#include "async/ThreadAnchor.h"

#include <QTimer>

#include <atomic>
#include <cmath>
#include <coroutine>
#include <limits>

namespace vt {

namespace {

const QDateTime &referenceDate()
{
    static const QDateTime ref(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return ref;
}

class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(Millis delay, bool repeating, std::function<void()> fn)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(!repeating);
        m_timer.setInterval(delay);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(fn));
        m_timer.start();
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

// Shared by the coroutine, the timer's function and the cancellation callback. The state owns the
// timer whose function holds the state, so await_resume() must drop the timer to break that ring.
struct SleepState {
    std::atomic<bool> done{false};
    bool cancelled = false;
    std::unique_ptr<TimerHandle> timer;
    CancellationRegistration registration;
};

class SleepAwaiter {
public:
    SleepAwaiter(Clock &clock, Millis delay, CancellationToken token)
        : m_clock(clock), m_delay(delay), m_token(std::move(token)), m_state(std::make_shared<SleepState>())
    {
    }

    bool await_ready() const noexcept { return m_token.isCancelled(); }

    void await_suspend(std::coroutine_handle<> handle)
    {
        auto state = m_state;
        QObject *home = threadAnchor();
        // Resumption always goes through the loop: the timer's own slot must return before the
        // coroutine goes on and destroys that timer.
        state->timer = m_clock.singleShot(m_delay, [state, handle, home] {
            postTo(home, [state, handle] {
                // The first of the two posted functions sets the flag and resumes. The other must
                // return here, because the coroutine has moved on and its handle may no longer be
                // valid.
                if (state->done.exchange(true))
                    return;
                handle.resume();
            });
        });
        // Registered after the timer is armed: a token cancelled in between runs this callback at
        // once, and the function it posts finds the timer to stop.
        state->registration = m_token.onCancel([state, handle, home] {
            postTo(home, [state, handle] {
                if (state->done.exchange(true))
                    return;
                state->cancelled = true;
                if (state->timer)
                    state->timer->stop();
                handle.resume();
            });
        });
    }

    SleepOutcome await_resume()
    {
        // No timer means that await_ready() saw the cancellation and await_suspend() never ran.
        if (m_token.isCancelled() && !m_state->timer)
            return SleepOutcome::cancelled; // cancelled before it began
        m_state->timer.reset();
        m_state->registration.reset();
        // Tells which side won, not what the token says now: a cancellation that comes after the
        // timer's function has run still gives elapsed.
        return m_state->cancelled ? SleepOutcome::cancelled : SleepOutcome::elapsed;
    }

private:
    Clock &m_clock;
    Millis m_delay;
    CancellationToken m_token;
    std::shared_ptr<SleepState> m_state;
};

std::atomic<Clock *> g_shared{nullptr};

} // namespace

QCoro::Task<SleepOutcome> Clock::sleep(Millis delay, CancellationToken token)
{
    // Named, not a temporary of the co_await expression: GCC 12 may destroy such temporaries twice.
    SleepAwaiter awaiter(*this, delay, std::move(token));
    const SleepOutcome outcome = co_await awaiter;
    co_return outcome;
}

QCoro::Task<void> Clock::sleepOrThrow(Millis delay, CancellationToken token)
{
    // Keep the awaited value in a named variable: GCC 12 mishandles co_await inside a condition.
    auto sleeping = sleep(delay, std::move(token));
    const SleepOutcome outcome = co_await sleeping;
    if (outcome == SleepOutcome::cancelled)
        throw CancelledError();
}

double Clock::nowReferenceSeconds() const { return toReferenceSeconds(now()); }

Clock &Clock::shared()
{
    if (Clock *c = g_shared.load())
        return *c;
    static RealClock real;
    return real;
}

// The pointer is not owned, so the clock must outlive its use here; null brings the real clock
// back.
void Clock::setShared(Clock *clock) { g_shared.store(clock); }

QDateTime RealClock::now() const { return QDateTime::currentDateTimeUtc(); }

std::unique_ptr<TimerHandle> RealClock::schedule(Millis delay, bool repeating, std::function<void()> fn)
{
    return std::make_unique<QtTimerHandle>(delay, repeating, std::move(fn));
}

// Half a second past midnight on 2001-01-01 UTC gives 0.5; earlier times give negative values.
double toReferenceSeconds(const QDateTime &time)
{
    return double(referenceDate().msecsTo(time)) / 1000.0;
}

QDateTime fromReferenceSeconds(double seconds)
{
    return referenceDate().addMSecs(qint64(std::llround(seconds * 1000.0)));
}

Millis secondsToMillis(double seconds)
{
    // Written as a negation so that NaN gives 0 too, like zero and negative durations.
    if (!(seconds > 0))
        return Millis(0);
    const double ms = seconds * 1000.0;
    const double cap = double(std::numeric_limits<int>::max());
    // The cap is compared before rounding, so llround() never gets a value out of its range: 0.25
    // s gives 250 ms, while 3000000 s is held at 2147483647 ms.
    return Millis(qint64(ms >= cap ? cap : std::llround(ms)));
}

} // namespace vt
