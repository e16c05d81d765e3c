#pragma once

#include "async/ThreadAnchor.h"

#include <QCoroTask>
#include <QPointer>

#include <memory>
#include <utility>

namespace vt {

namespace detail {

void reportDetachedFailure(const char *what);

template<typename Fn>
QCoro::Task<void> runDetached(Fn fn)
{
    try {
        auto task = fn();
        co_await task;
    } catch (const std::exception &e) {
        reportDetachedFailure(e.what());
    } catch (...) {
        reportDetachedFailure("unknown exception");
    }
}

} // namespace detail

// Starts the task `fn()` on a later turn of the calling thread's loop, never inline. Its
// failures end with it: a started task never fails towards its starter.
template<typename Fn>
void spawn(Fn fn)
{
    auto holder = std::make_shared<Fn>(std::move(fn));
    postTo(threadAnchor(), [holder] { detail::runDetached(std::move(*holder)); });
}

// As above, on `context`'s thread; nothing runs when `context` is gone by then.
template<typename Fn>
void spawn(QObject *context, Fn fn)
{
    auto holder = std::make_shared<Fn>(std::move(fn));
    QPointer<QObject> weak(context);
    postTo(context, [holder, weak] {
        if (weak)
            detail::runDetached(std::move(*holder));
    });
}

} // namespace vt
