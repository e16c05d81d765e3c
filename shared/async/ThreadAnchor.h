#pragma once

#include <QObject>

#include <functional>

namespace vt {

// An object living in the calling thread, for queued invocations back onto that thread.
// It lives until the thread ends.
QObject *threadAnchor();

// Runs `fn` on a later turn of `target`'s thread loop; safe from any thread.
void postTo(QObject *target, std::function<void()> fn);

} // namespace vt
