#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <type_traits>
#include <variant>

namespace vt {

enum class Pool {
    compute,  // hashing, part reads, copies
    blocking, // blocking flock waits with the work they guard; never starves `compute`
};

QThreadPool *threadPool(Pool pool);

// Runs `fn` on a worker of `pool` and resumes the caller on its own thread with the result,
// or rethrows what `fn` threw.
template<typename Fn>
auto runOnPool(Pool pool, Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>>
{
    using R = std::invoke_result_t<Fn>;
    if constexpr (std::is_void_v<R>) {
        auto future = QtConcurrent::run(threadPool(pool), [fn = std::move(fn)]() mutable -> std::exception_ptr {
            try {
                fn();
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        });
        std::exception_ptr error = co_await future;
        if (error)
            std::rethrow_exception(error);
    } else {
        using Outcome = std::variant<std::exception_ptr, R>;
        auto future = QtConcurrent::run(threadPool(pool), [fn = std::move(fn)]() mutable -> Outcome {
            try {
                return Outcome(std::in_place_index<1>, fn());
            } catch (...) {
                return Outcome(std::in_place_index<0>, std::current_exception());
            }
        });
        Outcome outcome = co_await future;
        if (outcome.index() == 0)
            std::rethrow_exception(std::get<0>(outcome));
        co_return std::move(std::get<1>(outcome));
    }
}

} // namespace vt
