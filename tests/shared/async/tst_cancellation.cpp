/*
 * Exercises cancellation through sources, the tokens they hand out and the registrations that tie
 * a callback to a token. A callback lives as long as its registration, so the tests hold on to
 * each one for as long as it should count. The last test repeats the exactly-once rule with
 * several threads.
 */
#include "async/Cancellation.h"
#include "tests/support/TestMain.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace vt;

class TestCancellation : public QObject {
    Q_OBJECT
private slots:
    void callbackRunsOnceAndLateRegistrationRunsAtOnce()
    {
        CancellationSource source;
        int calls = 0;
        auto reg = source.token().onCancel([&] { ++calls; });
        QVERIFY(!source.token().isCancelled());
        source.cancel();
        // The second cancel must change nothing: calls stays at 1.
        source.cancel();
        QCOMPARE(calls, 1);
        int late = 0;
        auto reg2 = source.token().onCancel([&] { ++late; });
        QCOMPARE(late, 1);
        QVERIFY_THROWS_EXCEPTION(CancelledError, source.token().throwIfCancelled());
    }

    void droppedRegistrationIsNotCalled()
    {
        CancellationSource source;
        int calls = 0;
        {
            // The registration is destroyed at the end of this block, before the cancel.
            auto reg = source.token().onCancel([&] { ++calls; });
        }
        source.cancel();
        QCOMPARE(calls, 0);
    }

    void childFollowsParentButNotTheOtherWay()
    {
        CancellationSource parent;
        CancellationSource child(parent.token());
        // Shows that cancelling one child does not spread through the shared parent.
        CancellationSource sibling(parent.token());
        child.cancel();
        QVERIFY(child.isCancelled());
        QVERIFY(!parent.isCancelled());
        QVERIFY(!sibling.isCancelled());
        parent.cancel();
        QVERIFY(sibling.isCancelled());
    }

    void defaultTokenIsNeverCancelled()
    {
        CancellationToken token;
        QVERIFY(!token.isCancelled());
        QVERIFY(!token.canBeCancelled());
        bool called = false;
        auto reg = token.onCancel([&] { called = true; });
        QVERIFY(!called);
    }

    void concurrentCancelAndRegisterCallEachCallbackExactlyOnce()
    {
        for (int round = 0; round < 50; ++round) {
            CancellationSource source;
            std::atomic<int> calls{0};
            // Made before the threads start and kept until the count is read, so no registration
            // is dropped early.
            std::vector<CancellationRegistration> regs(64);
            std::thread registrar([&] {
                for (auto &r : regs)
                    r = source.token().onCancel([&] { ++calls; });
            });
            std::vector<std::thread> cancellers;
            for (int i = 0; i < 4; ++i)
                cancellers.emplace_back([&] { source.cancel(); });
            registrar.join();
            for (auto &t : cancellers)
                t.join();
            // Some callbacks run from a cancel and others at once on registering, depending on
            // timing. Either way the sum is 64: less means one was lost, more means one ran twice.
            QCOMPARE(calls.load(), 64);
        }
    }
};

VT_TEST_MAIN(TestCancellation)
#include "tst_cancellation.moc"
