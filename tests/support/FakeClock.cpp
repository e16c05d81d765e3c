/*
 * Keeps timers as entries in a list and fires them by moving a stored time forward, without
 * waiting. schedule() returns a handle that holds its entry weakly, so the handle may outlive the
 * clock. Stopping only marks an entry inactive; a later firing pass erases it. The event loop is
 * drained after each callback, so timers scheduled by follow-up work compete for the next turn.
 */
#include "tests/support/FakeClock.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>

namespace vt::test {

struct FakeClock::Entry {
    QDateTime deadline;
    quint64 seq = 0;
    Millis interval{0};
    bool repeating = false;
    bool active = true;
    std::function<void()> fn;
};

namespace {

class FakeHandle final : public TimerHandle {
public:
    explicit FakeHandle(std::weak_ptr<FakeClock::Entry> e) : m_entry(std::move(e)) {}
    ~FakeHandle() override { stop(); }
    void stop() override
    {
        if (auto e = m_entry.lock())
            e->active = false;
    }
    bool isActive() const override
    {
        auto e = m_entry.lock();
        return e && e->active;
    }

private:
    std::weak_ptr<FakeClock::Entry> m_entry;
};

} // namespace

FakeClock::FakeClock(QDateTime start) : m_now(std::move(start)) {}

FakeClock::~FakeClock()
{
    if (m_installed)
        Clock::setShared(nullptr);
}

void FakeClock::install()
{
    Clock::setShared(this);
    m_installed = true;
}

std::unique_ptr<TimerHandle> FakeClock::schedule(Millis delay, bool repeating, std::function<void()> fn)
{
    m_requested.push_back(delay);
    auto e = std::make_shared<Entry>();
    e->deadline = m_now.addMSecs(delay.count());
    e->seq = m_seq++;
    e->interval = delay;
    e->repeating = repeating;
    e->fn = std::move(fn);
    m_entries.push_back(e);
    return std::make_unique<FakeHandle>(e);
}

void FakeClock::settle()
{
    // Handling one event can post another, hence several passes; the fixed count ends the loop
    // even if events keep coming.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

bool FakeClock::fireNextDue(const QDateTime &limit)
{
    std::erase_if(m_entries, [](const auto &e) { return !e->active; });
    std::shared_ptr<Entry> next;
    for (const auto &e : m_entries) {
        if (e->deadline > limit)
            continue;
        if (!next || e->deadline < next->deadline || (e->deadline == next->deadline && e->seq < next->seq))
            next = e;
    }
    if (!next)
        return false;
    // setNow() may already have passed this deadline; time must not step back.
    if (next->deadline > m_now)
        m_now = next->deadline;
    if (next->repeating) {
        // Counts from the old deadline, so a 100 ms timer advanced by 250 ms fires at 100 and 200.
        // The 1 ms minimum keeps a zero interval from staying due forever, and the new seq queues
        // it behind equal deadlines.
        next->deadline = next->deadline.addMSecs(std::max<qint64>(1, next->interval.count()));
        next->seq = m_seq++;
    } else {
        next->active = false;
    }
    auto fn = next->fn; // the callback may drop its own handle
    fn();
    settle();
    return true;
}

void FakeClock::advance(Millis d)
{
    settle();
    const QDateTime target = m_now.addMSecs(d.count());
    while (fireNextDue(target)) {
    }
    if (target > m_now)
        m_now = target;
    settle();
}

bool FakeClock::advanceToNext()
{
    settle();
    std::erase_if(m_entries, [](const auto &e) { return !e->active; });
    if (m_entries.empty())
        return false;
    QDateTime earliest = m_entries.front()->deadline;
    for (const auto &e : m_entries)
        earliest = std::min(earliest, e->deadline);
    // Also fires timers that callbacks add at or before this deadline, such as zero delays.
    while (fireNextDue(earliest)) {
    }
    return true;
}

int FakeClock::pendingCount() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const auto &e) { return e->active; }));
}

} // namespace vt::test
