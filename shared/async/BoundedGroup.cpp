/*
 * Runs numbered operations through a few worker coroutines that draw the next index from one
 * shared state until the indexes run out, an error is stored or the group is cancelled.
 * runBounded() starts the workers, awaits them and only then reports the outcome. The state has no
 * lock, so the workers must all resume on one thread.
 */
#include "async/BoundedGroup.h"

#include <exception>
#include <memory>
#include <vector>

namespace vt {

namespace {

struct GroupState {
    int next = 0;
    int count = 0;
    std::exception_ptr firstError;
    CancellationSource source;
    std::function<QCoro::Task<void>(int, CancellationToken)> op;
    explicit GroupState(const CancellationToken &parent) : source(parent) {}
};

QCoro::Task<void> worker(std::shared_ptr<GroupState> g)
{
    while (!g->firstError && !g->source.isCancelled() && g->next < g->count) {
        const int index = g->next++;
        try {
            auto task = g->op(index, g->source.token());
            co_await task;
        } catch (const CancelledError &) {
            // a consequence of the cancellation, not a failure of its own
            if (!g->source.isCancelled() && !g->firstError)
                g->firstError = std::current_exception();
        } catch (...) {
            if (!g->firstError)
                g->firstError = std::current_exception();
            // Cancelled only after the error is stored, so the CancelledError that other
            // operations then end with cannot take its place.
            g->source.cancel();
        }
    }
}

} // namespace

QCoro::Task<void> runBounded(int count, int limit, std::function<QCoro::Task<void>(int, CancellationToken)> op,
                             CancellationToken parent)
{
    auto g = std::make_shared<GroupState>(parent);
    g->count = count;
    g->op = std::move(op);
    std::vector<QCoro::Task<void>> workers;
    // A limit of 0 with 5 operations still gives one worker; with a count of 0 the loop below
    // starts none.
    const int n = std::max(1, std::min(limit, count));
    for (int i = 0; i < n && count > 0; ++i)
        workers.push_back(worker(g));
    for (auto &w : workers)
        co_await w;
    if (g->firstError)
        std::rethrow_exception(g->firstError);
    if (parent.isCancelled())
        throw CancelledError();
}

} // namespace vt
