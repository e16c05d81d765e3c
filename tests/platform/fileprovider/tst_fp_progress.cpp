/*
 * Exercises a progress tree in which children fill units of their parent, along with its
 * cancellation and its observers. Completed counts flow upward from child to parent, while
 * cancellation flows downward. Several tests change the same tree from many threads, so they also
 * pin down what must hold without outside locking. Observers last as long as the handle returned
 * by observe() is kept.
 */
#include "fileprovider/Progress.h"
#include "tests/support/TestMain.h"

#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

using namespace vt::fp;

class TestProgress : public QObject {
    Q_OBJECT
private slots:
    void plainInitializerHasNoUnits()
    {
        auto p = Progress::make();
        QCOMPARE(p->totalUnitCount(), 0);
        // With a total of zero the fraction must be 0.0 rather than the result of a division by
        // zero, and no work does not count as finished.
        QCOMPARE(p->fractionCompleted(), 0.0);
        QVERIFY(!p->isFinished());
        p->setTotalUnitCount(4);
        p->setCompletedUnitCount(1);
        QCOMPARE(p->fractionCompleted(), 0.25);
        p->setCompletedUnitCount(4);
        QVERIFY(p->isFinished());
    }

    void childCoversItsPendingUnits()
    {
        auto parent = Progress::make(100);
        auto child = Progress::make(10);
        QVERIFY(parent->addChild(child, 100));
        child->setCompletedUnitCount(5);
        // The child is at 5 of 10 and covers 100 parent units, so it contributes 50 of 100.
        QCOMPARE(parent->fractionCompleted(), 0.5);
        // Parent's own count moves only when the child finishes.
        QCOMPARE(parent->completedUnitCount(), 0);
        child->setCompletedUnitCount(10);
        QCOMPARE(parent->completedUnitCount(), 100);
        QCOMPARE(parent->fractionCompleted(), 1.0);
        // A finished child no longer counts twice.
        child->setCompletedUnitCount(10);
        QCOMPARE(parent->completedUnitCount(), 100);
    }

    void childrenNestAndShareUnits()
    {
        auto root = Progress::make(10);
        auto a = Progress::make(2);
        auto b = Progress::make(4);
        auto grandchild = Progress::make(1);
        QVERIFY(root->addChild(a, 6));
        QVERIFY(root->addChild(b, 4));
        QVERIFY(b->addChild(grandchild, 4));
        QVERIFY(!root->addChild(a, 1)); // already has a parent
        a->setCompletedUnitCount(1);     // 3 of root's units
        // Child a is half done and covers 6 units, which gives 3 of 10.
        QCOMPARE(root->fractionCompleted(), 0.3);
        grandchild->setCompletedUnitCount(1); // b finished through its child
        // The grandchild covers all 4 units of b, so finishing it finishes b, which in turn
        // credits its own 4 units to root.
        QCOMPARE(b->completedUnitCount(), 4);
        QCOMPARE(root->completedUnitCount(), 4);
        // Root adds its 4 completed units to the 3 from the still unfinished a, giving 7 of 10,
        // although its completed count shows only the 4.
        QCOMPARE(root->fractionCompleted(), 0.7);
    }

    void alreadyFinishedChildCountsAtOnce()
    {
        auto parent = Progress::make(3);
        auto child = Progress::make(1);
        child->setCompletedUnitCount(1);
        // The child finished before it was attached, so no later change would report it; addChild
        // itself has to credit the 3 units.
        parent->addChild(child, 3);
        QVERIFY(parent->isFinished());
    }

    void cancellationHandlerRunsOnce()
    {
        auto p = Progress::make(1);
        std::atomic<int> calls{0};
        // The counter is atomic because whichever of the eight threads cancels first may run the
        // handler.
        p->setCancellationHandler([&] { ++calls; });
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([p] { p->cancel(); });
        for (auto &t : threads)
            t.join();
        QCOMPARE(calls.load(), 1);
        QVERIFY(p->isCancelled());
        // A handler set after the first one ran is not run.
        p->setCancellationHandler([&] { ++calls; });
        QCOMPARE(calls.load(), 1);
    }

    void handlerSetAfterCancelRunsAtOnce()
    {
        auto p = Progress::make(1);
        p->cancel();
        int calls = 0;
        p->setCancellationHandler([&] { ++calls; });
        // The handler runs inside setCancellationHandler, since the cancel it waits for has
        // already happened; the second cancel below must not run it again.
        QCOMPARE(calls, 1);
        p->cancel();
        QCOMPARE(calls, 1);
    }

    void cancellationReachesChildren()
    {
        auto parent = Progress::make(2);
        auto before = Progress::make(1);
        parent->addChild(before, 1);
        bool childHandler = false;
        before->setCancellationHandler([&] { childHandler = true; });
        parent->cancel();
        QVERIFY(before->isCancelled());
        QVERIFY(childHandler);
        auto after = Progress::make(1);
        parent->addChild(after, 1);
        // A child attached after the cancel must be cancelled by addChild, because the parent's
        // pass over its children is already over.
        QVERIFY(after->isCancelled());
    }

    void observersSeeChangesOnTheChangingThread()
    {
        auto p = Progress::make(10);
        QList<ProgressKey> keys;
        QThread *seenOn = nullptr;
        auto watch = p->observe([&](ProgressKey k) {
            keys << k;
            seenOn = QThread::currentThread();
        });
        QVERIFY(keys.isEmpty()); // no initial call
        // Joining before the checks makes it sound to read keys and seenOn here without a lock, as
        // the callback wrote them on the other thread.
        std::thread([p] { p->setCompletedUnitCount(3); }).join();
        QVERIFY(keys.contains(ProgressKey::completedUnitCount));
        QVERIFY(seenOn != QThread::currentThread());
        keys.clear();
        p->setTotalUnitCount(20);
        QVERIFY(keys.contains(ProgressKey::totalUnitCount));
        // Dropping the handle ends the observation, so the next change must leave keys empty.
        watch.reset();
        keys.clear();
        p->setCompletedUnitCount(4);
        QVERIFY(keys.isEmpty());
    }

    void observerMayEndItsOwnObservation()
    {
        auto p = Progress::make(10);
        int calls = 0;
        // Declared before observe() so that the callback can capture it by reference and reset it
        // while it is itself being run. The notifying code must therefore survive losing the
        // observer in the middle of a call.
        ProgressObservation watch;
        watch = p->observe([&](ProgressKey) {
            ++calls;
            watch.reset();
        });
        p->setCompletedUnitCount(1);
        p->setCompletedUnitCount(2);
        QCOMPARE(calls, 1);
    }

    void concurrentChildrenAddUp()
    {
        // Many children finishing on many threads while the parent is read and observed.
        constexpr int count = 64;
        // Each of the 64 children covers 2 units, so the parent is full at 128 exactly when all of
        // them have finished.
        auto parent = Progress::make(count * 2);
        std::atomic<int> notices{0};
        auto watch = parent->observe([&](ProgressKey) { ++notices; });
        std::vector<ProgressPtr> children;
        for (int i = 0; i < count; ++i) {
            children.push_back(Progress::make(5));
            parent->addChild(children.back(), 2);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // The index t is captured by value because the loop goes on changing it while threads
            // start.
            threads.emplace_back([&, t] {
                // Stepping by 8 from t gives each thread its own 8 children: thread 1 takes 1, 9,
                // 17 and so on up to 57. No child is shared, so the contention is on the parent.
                for (int i = t; i < count; i += 8) {
                    for (int u = 1; u <= 5; ++u)
                        children[i]->setCompletedUnitCount(u);
                    (void)parent->fractionCompleted();
                }
            });
        }
        for (auto &th : threads)
            th.join();
        // A lost update between two children finishing together would leave this below 128.
        QCOMPARE(parent->completedUnitCount(), count * 2);
        QCOMPARE(parent->fractionCompleted(), 1.0);
        // Only a lower bound is checked, as the number of notices is not part of what this test
        // fixes.
        QVERIFY(notices.load() > 0);
    }

    void fileCountsAreOptional()
    {
        auto p = Progress::make();
        // The file counts start out empty rather than zero, so a progress that does not track
        // files can be told apart from one with none.
        QVERIFY(!p->fileTotalCount());
        QList<ProgressKey> keys;
        auto watch = p->observe([&](ProgressKey k) { keys << k; });
        p->setFileTotalCount(3);
        p->setFileCompletedCount(1);
        QCOMPARE(*p->fileTotalCount(), 3);
        QCOMPARE(*p->fileCompletedCount(), 1);
        // Comparing the whole list also fixes the order and shows that each setter reports its own
        // key once and no other key.
        QCOMPARE(keys, (QList<ProgressKey>{ProgressKey::fileTotalCount, ProgressKey::fileCompletedCount}));
    }
};

VT_TEST_MAIN(TestProgress)
#include "tst_fp_progress.moc"
