/*
 * Exercises the coroutine helpers one behaviour per test: spawning on the event loop, sharing one
 * task among several joiners, hopping to a worker pool and back, and running a bounded group. Most
 * tests start a coroutine that writes to local variables, move a fake clock or settle the loop,
 * then check those variables, so timing is exact and no test waits for real seconds. The pool
 * tests use real threads and block in QCoro::waitFor instead.
 */
#include "async/BoundedGroup.h"
#include "tests/support/FakeClock.h"
#include "async/SharedTask.h"
#include "async/Spawn.h"
#include "tests/support/TestMain.h"
#include "async/WorkerPool.h"

#include <QThread>

#include <stdexcept>

using namespace vt;
using namespace std::chrono_literals;

namespace {

// A type of its own, so a catch of Boom cannot be satisfied by some other runtime error.
struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};

QCoro::Task<void> setFlag(bool *flag)
{
    *flag = true;
    co_return;
}

// Resumes its waiter inline when set, so a test controls the exact moment.
struct ManualEvent {
    // Holds one waiter: a second wait before set() would overwrite the first handle, which would
    // then never be resumed.
    std::coroutine_handle<> waiter;
    bool ready = false;
    struct Awaiter {
        ManualEvent *event;
        bool await_ready() const noexcept { return event->ready; }
        void await_suspend(std::coroutine_handle<> h) { event->waiter = h; }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{this}; }
    void set()
    {
        ready = true;
        // The handle is taken out before resuming, because the resumed coroutine may wait again or
        // finish; ready is already true by then, so a new wait does not suspend.
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

} // namespace

// Qt Test runs each private slot as a test. The coroutine lambdas capture locals by reference, and
// those captures live in the closure object, so closures are kept in named variables that outlast
// the suspended coroutine.
class TestTasks : public QObject {
    Q_OBJECT
private slots:
    void spawnStartsOnALaterTurn()
    {
        bool ran = false;
        spawn([&ran] { return setFlag(&ran); });
        QVERIFY(!ran);
        test::FakeClock::settle();
        QVERIFY(ran);
    }

    void spawnWithAGoneContextDoesNothing()
    {
        bool ran = false;
        auto *context = new QObject;
        spawn(context, [&ran] { return setFlag(&ran); });
        // Deleted before the loop turns, so the spawned work is still pending when its context
        // goes.
        delete context;
        test::FakeClock::settle();
        QVERIFY(!ran);
    }

    void spawnedFailureStaysInTheTask()
    {
        bool after = false;
        spawn([]() -> QCoro::Task<void> {
            throw Boom();
            // Never reached, but it makes the lambda a coroutine; without it the throw would leave
            // the call itself instead of being stored in the task.
            co_return;
        });
        spawn([&after] { return setFlag(&after); });
        test::FakeClock::settle();
        QVERIFY(after);
    }

    void sharedTaskRunsOnceAndEveryJoinerGetsTheResult()
    {
        test::FakeClock clock;
        int runs = 0;
        auto shared = SharedTask<int>::start([&]() -> QCoro::Task<int> {
            ++runs;
            co_await clock.sleep(5s);
            co_return 42;
        });
        QList<int> got;
        // The shared task is passed by value, so each joiner's coroutine frame holds its own
        // handle to it.
        auto joiner = [&](SharedTask<int> t) -> QCoro::Task<void> { got << co_await t; };
        auto j1 = joiner(shared);
        auto j2 = joiner(shared);
        // One second short of the 5 s sleep, so neither joiner may have a result yet.
        clock.advance(4s);
        QVERIFY(got.isEmpty());
        clock.advance(1s);
        QCOMPARE(got, (QList<int>{42, 42}));
        QCOMPARE(runs, 1);
        QVERIFY(shared.isDone());
        // A joiner arriving after the end gets the same result at once.
        auto j3 = joiner(shared);
        // Neither the clock nor the loop has moved since j3 began, so its result came without
        // suspending.
        QCOMPARE(got.size(), 3);
    }

    void sharedTaskErrorReachesEveryJoiner()
    {
        test::FakeClock clock;
        auto shared = SharedTask<void>::start([&]() -> QCoro::Task<void> {
            co_await clock.sleep(1s);
            throw Boom();
        });
        int failures = 0;
        auto joiner = [&](SharedTask<void> t) -> QCoro::Task<void> {
            try {
                co_await t;
            } catch (const Boom &) {
                ++failures;
            }
        };
        auto j1 = joiner(shared);
        auto j2 = joiner(shared);
        clock.advance(1s);
        QCOMPARE(failures, 2);
    }

    void sharedTaskResumesJoinersThroughTheLoop()
    {
        ManualEvent event;
        bool resumed = false;
        auto shared = SharedTask<int>::start([&]() -> QCoro::Task<int> {
            co_await event.wait();
            co_return 1;
        });
        auto joiner = [&]() -> QCoro::Task<void> {
            co_await shared;
            resumed = true;
        };
        auto j = joiner();
        event.set(); // finishes the shared task right here, on this stack
        QVERIFY(shared.isDone());
        // The joiner must not run inside set(): its resumption is queued and happens only once the
        // loop turns.
        QVERIFY(!resumed);
        test::FakeClock::settle();
        QVERIFY(resumed);
    }

    void poolRunsElsewhereAndResumesHere()
    {
        QThread *workerThread = nullptr;
        QThread *resumedOn = nullptr;
        auto task = [&]() -> QCoro::Task<int> {
            // The worker writes a local of this coroutine's caller; the co_await ends after that
            // write, so it is read only afterwards.
            const int v = co_await runOnPool(Pool::compute, [&] {
                workerThread = QThread::currentThread();
                return 7;
            });
            resumedOn = QThread::currentThread();
            co_return v;
        };
        QCOMPARE(QCoro::waitFor(task()), 7);
        QVERIFY(workerThread && workerThread != QThread::currentThread());
        QCOMPARE(resumedOn, QThread::currentThread());
    }

    void poolRethrowsTheWorkersException()
    {
        auto task = []() -> QCoro::Task<QString> {
            try {
                co_await runOnPool(Pool::blocking, []() -> void { throw Boom(); });
            } catch (const Boom &) {
                co_return QStringLiteral("boom");
            }
            co_return QStringLiteral("nothing");
        };
        QCOMPARE(QCoro::waitFor(task()), QStringLiteral("boom"));
    }

    void boundedGroupNeverExceedsItsLimit()
    {
        test::FakeClock clock;
        int inFlight = 0, peak = 0, done = 0;
        bool finished = false;
        auto run = [&]() -> QCoro::Task<void> {
            co_await runBounded(10, 4, [&](int i, CancellationToken) -> QCoro::Task<void> {
                ++inFlight;
                peak = std::max(peak, inFlight);
                // Each item sleeps a different time, 100 to 190 ms, so slots free up one by one:
                // items 0 to 3 end at 100, 110, 120 and 130 ms, and each end lets a waiting item
                // in.
                co_await clock.sleep(Millis(100 + 10 * i));
                --inFlight;
                ++done;
            });
            finished = true;
        };
        auto t = run();
        // Stops as well when advanceToNext() returns false, so a stuck group fails the check below
        // instead of looping forever.
        while (!finished && clock.advanceToNext()) {
        }
        QVERIFY(finished);
        QCOMPARE(done, 10);
        QCOMPARE(peak, 4);
    }

    void boundedGroupFirstFailureCancelsAndAwaitsTheRest()
    {
        test::FakeClock clock;
        QList<int> started, cancelledSeen;
        bool rethrown = false, finished = false;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await runBounded(20, 4, [&](int i, CancellationToken token) -> QCoro::Task<void> {
                    started << i;
                    if (i == 1) {
                        co_await clock.sleep(1s);
                        throw Boom();
                    }
                    // This sleep reports cancellation as a value rather than throwing, which
                    // leaves room for cleanup first.
                    const SleepOutcome outcome = co_await clock.sleep(60s, token);
                    if (outcome == SleepOutcome::cancelled) {
                        // Takes no token, since the group's is already cancelled and would cut the
                        // cleanup short.
                        co_await clock.sleep(2s); // cleanup that the group must wait for
                        cancelledSeen << i;
                        throw CancelledError();
                    }
                });
            } catch (const Boom &) {
                rethrown = true;
            }
            finished = true;
        };
        auto t = run();
        // Item 1 throws at 1 s, and items 0, 2 and 3 then clean up until 3 s.
        clock.advance(1s);
        QVERIFY(!finished); // still awaiting the others' cleanup
        clock.advance(2s);
        QVERIFY(finished);
        QVERIFY(rethrown);
        // Items 4 to 19 never start, though slots were freed after the failure.
        QCOMPARE(started, (QList<int>{0, 1, 2, 3}));
        // The order in which the cleanups end is not part of what is checked.
        std::sort(cancelledSeen.begin(), cancelledSeen.end());
        QCOMPARE(cancelledSeen, (QList<int>{0, 2, 3}));
    }

    void boundedGroupEndsCancelledWhenItsParentIs()
    {
        test::FakeClock clock;
        CancellationSource parent;
        bool cancelled = false;
        int started = 0;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await runBounded(8, 2, [&](int, CancellationToken token) -> QCoro::Task<void> {
                    ++started;
                    co_await clock.sleepOrThrow(10s, token);
                }, parent.token());
            } catch (const CancelledError &) {
                cancelled = true;
            }
        };
        auto t = run();
        clock.advance(1s);
        parent.cancel();
        // The clock stays at 1 s of the 10 s sleeps, so only the cancellation can end the group.
        test::FakeClock::settle();
        QVERIFY(cancelled);
        QCOMPARE(started, 2);
    }
};

VT_TEST_MAIN(TestTasks)
#include "tst_tasks.moc"
