#pragma once

#include "async/ThreadAnchor.h"

#include <QMutex>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace vt::fp {

namespace detail {

template<typename T>
struct CompletionState {
    QMutex mutex;
    std::optional<T> value;
    bool delivered = false;
    std::coroutine_handle<> waiter;
    QObject *home = nullptr;
};

template<typename T>
struct CompletionAwaiter {
    std::shared_ptr<CompletionState<T>> state;
    std::function<void(std::function<void(T)>)> start;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        state->waiter = h;
        state->home = threadAnchor();
        auto s = state;
        start([s](T value) {
            QMutexLocker lock(&s->mutex);
            if (s->delivered)
                return; // a second call of a completion handler is ignored
            s->delivered = true;
            s->value.emplace(std::move(value));
            auto h = s->waiter;
            postTo(s->home, [h] { h.resume(); });
        });
    }
    T await_resume()
    {
        QMutexLocker lock(&state->mutex);
        return std::move(*state->value);
    }
};

} // namespace detail

// Awaits a completion-handler call: `start` is given the handler and starts the work. The
// awaiting coroutine resumes on its own thread on a later turn of its loop, whatever thread
// calls the handler. The handler must be called, or the awaiter never resumes.
//   OptionalError e = co_await awaitCompletion<OptionalError>([&](auto done) {
//       manager->signalEnumerator(ItemIdentifier::workingSet(), done); });
template<typename T>
detail::CompletionAwaiter<T> awaitCompletion(std::function<void(std::function<void(T)>)> start)
{
    return detail::CompletionAwaiter<T>{std::make_shared<detail::CompletionState<T>>(), std::move(start)};
}

} // namespace vt::fp
