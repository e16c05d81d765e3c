#pragma once

#include "async/Cancellation.h"

#include <QCoroTask>

#include <functional>

namespace vt {

// Runs op(0) .. op(count-1), at most `limit` at a time. The first failure cancels the token
// handed to the others, starts nothing more, awaits those running and is then rethrown.
// A cancelled `parent` ends the group with CancelledError once the running ops are done.
QCoro::Task<void> runBounded(int count, int limit,
                             std::function<QCoro::Task<void>(int index, CancellationToken token)> op,
                             CancellationToken parent = {});

} // namespace vt
