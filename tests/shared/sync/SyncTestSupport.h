#pragma once

#include "tests/support/FakeClock.h"
#include "session/SessionStore.h"
#include "tests/support/StubServer.h"
#include "sync/SyncAPI.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <exception>
#include <memory>
#include <optional>

namespace vt::test {

// What one driven task ended with.
template<typename T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    template<typename E>
    std::optional<E> errorAs() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
};

template<>
struct Outcome<void> {
    bool done = false;
    std::exception_ptr error;
    template<typename E>
    std::optional<E> errorAs() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
};

template<typename T>
QCoro::Task<void> captureInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            T v = co_await std::move(task);
            out->value = std::move(v);
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// Runs `task` to its end, moving the fake clock through every back-off sleep as it is asked
// for (and never through a request's 60 s time-out, which would fake a transport failure).
// The real-time budget only bounds a hang: a busy machine moves megabytes over loopback slowly.
template<typename T>
std::shared_ptr<Outcome<T>> runToEnd(QCoro::Task<T> task, FakeClock &clock, int realTimeoutMs = 60000)
{
    auto out = std::make_shared<Outcome<T>>();
    auto driver = captureInto(std::move(task), out);
    std::size_t seen = 0;
    QElapsedTimer timer;
    timer.start();
    while (!out->done && timer.elapsed() < realTimeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto &delays = clock.requestedDelays();
        while (seen < delays.size()) {
            const Millis d = delays[seen++];
            if (d != Millis(60000))
                clock.advance(d);
        }
    }
    return out;
}

// The delays of the back-off sleeps asked of the clock, without request time-outs.
inline std::vector<Millis> backoffDelays(const FakeClock &clock)
{
    std::vector<Millis> out;
    for (Millis d : clock.requestedDelays())
        if (d != Millis(60000))
            out.push_back(d);
    return out;
}

// Hands out sessions "tok-1", "tok-2", ... and counts the asks (one per attempt).
struct SessionSource {
    int asks = 0;
    std::exception_ptr failure; // thrown instead when set
};

inline QCoro::Task<StoredSession> nextSession(std::shared_ptr<SessionSource> source)
{
    ++source->asks;
    if (source->failure)
        std::rethrow_exception(source->failure);
    StoredSession s;
    s.accessToken = QStringLiteral("tok-%1").arg(source->asks);
    s.refreshToken = QStringLiteral("refresh");
    s.userId = QStringLiteral("user-1");
    co_return s;
}

inline SyncAPI testAPI(const std::shared_ptr<SessionSource> &source, const QString &org = QStringLiteral("org-1"))
{
    SyncAPI api(org, QStringLiteral("Test Mac"));
    api.sessionProvider = [source] { return nextSession(source); };
    return api;
}

} // namespace vt::test
