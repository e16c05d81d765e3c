/*
 * Lets several coroutines await one running task. start() launches drive(), which stores the
 * result or the exception in a shared state and then posts a resume to the thread of each waiter.
 * An awaiter that comes after the end takes the stored outcome without suspending. No lock guards
 * the state, so joining and finishing must not overlap on two threads.
 */
#pragma once

#include "async/ThreadAnchor.h"

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace vt {

// One task that any number of awaiters join; each gets the same result or the same error.
// Awaiters are resumed through their own thread's loop, never inline.
template<typename T>
class SharedTask {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

    struct State {
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::pair<QObject *, std::coroutine_handle<>>> waiters;
    };

public:
    SharedTask() = default;

    // Starts `fn()` now (it runs inline up to its first wait).
    template<typename Fn>
    static SharedTask start(Fn fn)
    {
        SharedTask task;
        task.m_state = std::make_shared<State>();
        // The returned task is dropped, yet the coroutine runs on: it holds the state itself, so
        // the work finishes even when no SharedTask is left.
        drive(task.m_state, std::move(fn));
        return task;
    }

    bool isValid() const { return bool(m_state); }
    bool isDone() const { return m_state && m_state->done; }
    // Compares identity, not results: copies of one task are equal, and so are two default ones.
    bool operator==(const SharedTask &other) const { return m_state == other.m_state; }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> h) { state->waiters.emplace_back(threadAnchor(), h); }
            T await_resume()
            {
                if (state->error)
                    std::rethrow_exception(state->error);
                // Each awaiter gets its own copy, so T must be copyable and the stored value stays
                // for the next one.
                if constexpr (!std::is_void_v<T>)
                    return *state->value;
            }
        };
        // The awaiter shares the state, so the SharedTask may go away during the wait. A
        // default-constructed task has no state and must not be awaited.
        return Awaiter{m_state};
    }

private:
    template<typename Fn>
    static QCoro::Task<void> drive(std::shared_ptr<State> state, Fn fn)
    {
        try {
            // fn stays in this coroutine's frame until the end, so a lambda coroutine can use its
            // captures after it suspends.
            auto task = fn();
            if constexpr (std::is_void_v<T>) {
                co_await task;
                state->value = true;
            } else {
                T value = co_await task;
                state->value = std::move(value);
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        // Set before the waiters are taken and only after the outcome is stored: whoever sees done
        // can read the result.
        state->done = true;
        auto waiters = std::move(state->waiters);
        state->waiters.clear();
        for (auto &[home, handle] : waiters) {
            auto h = handle;
            postTo(home, [h] { h.resume(); });
        }
    }

    std::shared_ptr<State> m_state;
};

} // namespace vt
