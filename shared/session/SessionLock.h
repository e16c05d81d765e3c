#pragma once

#include "async/WorkerPool.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace vt {

// Opens "session.lock" in `container` (created 0600, close-on-exec so that no child process
// inherits the lock); -1 on failure.
int openSessionLockFile(const QString &container);

// Runs `work` holding the exclusive lock on "session.lock", waiting for it as long as it
// takes; without the lock when there is no container or the file cannot be opened.
// Blocks the calling thread: call it from a worker, never from an event-loop thread.
void withSessionLockBlocking(const std::function<void()> &work);

// As above, on the blocking worker pool; the caller's thread never waits.
template<typename Fn>
auto withSessionLock(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>>
{
    using R = std::invoke_result_t<Fn>;
    // The task is made in its own statement: GCC 12 destroys a capturing lambda that is a
    // temporary of the co_await expression twice.
    if constexpr (std::is_void_v<R>) {
        auto task = runOnPool(Pool::blocking, [fn = std::move(fn)]() mutable { withSessionLockBlocking(fn); });
        co_await task;
    } else {
        auto task = runOnPool(Pool::blocking, [fn = std::move(fn)]() mutable {
            std::optional<R> result;
            withSessionLockBlocking([&] { result.emplace(fn()); });
            return std::move(*result);
        });
        R result = co_await task;
        co_return result;
    }
}

} // namespace vt
