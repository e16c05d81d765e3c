#pragma once

#include "async/Clock.h"
#include "async/Random.h"

#include <QDateTime>

#include <memory>
#include <vector>

namespace vt::test {

// Time that only moves when the test says. advance() fires timers and sleeps in deadline
// order, setting now() to each deadline and letting the loop settle after each.
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));
    ~FakeClock() override;

    QDateTime now() const override { return m_now; }
    std::unique_ptr<TimerHandle> schedule(Millis delay, bool repeating, std::function<void()> fn) override;

    void setNow(const QDateTime &t) { m_now = t; }
    void advance(Millis d);
    void advanceSeconds(double s) { advance(Millis(qint64(s * 1000))); }
    // Jumps to the next deadline and fires what is due there; false when nothing is pending.
    bool advanceToNext();
    int pendingCount() const;
    // Delays asked of schedule(), in order: lets tests check back-off rules exactly.
    const std::vector<Millis> &requestedDelays() const { return m_requested; }
    void clearRequestedDelays() { m_requested.clear(); }

    // Installs itself as Clock::shared() for its lifetime.
    void install();

    static void settle();

    struct Entry;

private:
    bool fireNextDue(const QDateTime &limit);

    QDateTime m_now;
    quint64 m_seq = 0;
    std::vector<std::shared_ptr<Entry>> m_entries;
    std::vector<Millis> m_requested;
    bool m_installed = false;
};

class FixedRandom final : public RandomSource {
public:
    explicit FixedRandom(double value = 0) : m_value(value) {}
    double unit() override { return m_value; }
    void set(double v) { m_value = v; }

private:
    double m_value;
};

} // namespace vt::test
