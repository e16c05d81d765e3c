/*
 * Tests timers, sleeps and the conversion to reference seconds. Most tests use a fake clock that
 * moves only through advance(), so deadlines of minutes pass without waiting and the order of
 * events is exact. Two tests use the real clock, for a wake-up from another thread and for a plain
 * short sleep.
 */
#include "async/Clock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestMain.h"

#include <QCoroTask>
#include <QThread>

#include <thread>

using namespace vt;
using namespace std::chrono_literals;

class TestClock : public QObject {
    Q_OBJECT
private slots:
    void fakeFiresTimersAndSleepsInDeadlineOrder()
    {
        test::FakeClock clock;
        const QDateTime start = clock.now();
        QStringList order;
        QList<qint64> firedAt;
        auto a = clock.singleShot(300ms, [&] { order << "timer300"; firedAt << start.msecsTo(clock.now()); });
        auto b = clock.singleShot(100ms, [&] { order << "timer100"; firedAt << start.msecsTo(clock.now()); });
        // Kept in a named variable because the coroutine reaches its captures through the lambda
        // object, which must still exist when the sleep resumes.
        auto sleeper = [&]() -> QCoro::Task<void> {
            co_await clock.sleep(200ms);
            order << "sleep200";
            firedAt << start.msecsTo(clock.now());
        };
        auto task = sleeper();
        // Passes the deadlines at 100 and 200 but not 300; the next 50 ms land exactly on 300,
        // which counts as reached.
        clock.advance(250ms);
        QCOMPARE(order, (QStringList{"timer100", "sleep200"}));
        clock.advance(50ms);
        QCOMPARE(order, (QStringList{"timer100", "sleep200", "timer300"}));
        // Each callback saw its own deadline as the current time, not the end of the step: 100 and
        // 200, although the clock was moved by 250.
        QCOMPARE(firedAt, (QList<qint64>{100, 200, 300}));
        QCOMPARE(start.msecsTo(clock.now()), 300);
    }

    void fakeRepeatingTimerFiresEachIntervalUntilStopped()
    {
        test::FakeClock clock;
        int ticks = 0;
        auto t = clock.repeating(30s, [&] { ++ticks; });
        clock.advance(95s);
        // Due at 30, 60 and 90 s, all inside one step of 95 s. Going on to 155 s would add the
        // ticks at 120 and 150 had the timer not been stopped.
        QCOMPARE(ticks, 3);
        t->stop();
        clock.advance(60s);
        QCOMPARE(ticks, 3);
        QVERIFY(!t->isActive());
    }

    void droppedHandleNeverFires()
    {
        test::FakeClock clock;
        bool fired = false;
        clock.singleShot(1s, [&] { fired = true; }); // handle dropped at once
        clock.advance(2s);
        QVERIFY(!fired);
    }

    void sleepEndsEarlyWhenCancelled()
    {
        test::FakeClock clock;
        CancellationSource source;
        std::optional<SleepOutcome> outcome;
        auto sleeper = [&]() -> QCoro::Task<void> { outcome = co_await clock.sleep(60s, source.token()); };
        auto task = sleeper();
        clock.advance(1s);
        QVERIFY(!outcome);
        const QDateTime cancelledAt = clock.now();
        source.cancel();
        // Lets the cancelled sleeper run on without moving the time.
        test::FakeClock::settle();
        QCOMPARE(outcome, SleepOutcome::cancelled);
        QCOMPARE(clock.now(), cancelledAt); // time did not have to move
    }

    void cancellationFromAnotherThreadResumesOnTheSleepersThread()
    {
        RealClock clock;
        CancellationSource source;
        QThread *resumedOn = nullptr;
        std::thread other([&] {
            // Gives the sleeper time to begin waiting, so that the cancel normally meets a sleep
            // in progress.
            std::this_thread::sleep_for(20ms);
            source.cancel();
        });
        auto sleeper = [&]() -> QCoro::Task<SleepOutcome> {
            auto r = co_await clock.sleep(30s, source.token());
            resumedOn = QThread::currentThread();
            co_return r;
        };
        // waitFor runs an event loop on this thread, so a wake-up asked for by the other thread
        // can be delivered here.
        const SleepOutcome r = QCoro::waitFor(sleeper());
        other.join();
        QCOMPARE(r, SleepOutcome::cancelled);
        QCOMPARE(resumedOn, QThread::currentThread());
    }

    void alreadyCancelledTokenDoesNotSleep()
    {
        test::FakeClock clock;
        CancellationSource source;
        source.cancel();
        bool threw = false;
        auto sleeper = [&]() -> QCoro::Task<void> {
            try {
                co_await clock.sleepOrThrow(10s, source.token());
            } catch (const CancelledError &) {
                threw = true;
            }
        };
        auto task = sleeper();
        test::FakeClock::settle();
        QVERIFY(threw);
        // No timer may stay behind for a sleep that never began.
        QCOMPARE(clock.pendingCount(), 0);
    }

    void realSleepElapses()
    {
        RealClock clock;
        QCOMPARE(QCoro::waitFor(clock.sleep(10ms)), SleepOutcome::elapsed);
    }

    void referenceSeconds_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<double>("seconds");
        QTest::newRow("epoch") << QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC) << 0.0;
        QTest::newRow("one day and a half second")
            << QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC) << 86400.5;
        // One minute before the reference date, so the value is negative.
        QTest::newRow("before") << QDateTime(QDate(2000, 12, 31), QTime(23, 59), Qt::UTC) << -60.0;
        // 25 years with 6 leap days are 9131 days, times 86400 seconds.
        QTest::newRow("2026") << QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC) << 788918400.0;
    }
    void referenceSeconds()
    {
        QFETCH(QDateTime, time);
        QFETCH(double, seconds);
        QCOMPARE(toReferenceSeconds(time), seconds);
        QCOMPARE(fromReferenceSeconds(seconds), time);
    }
};

VT_TEST_MAIN(TestClock)
#include "tst_clock.moc"
