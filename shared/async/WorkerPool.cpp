#include "async/WorkerPool.h"

namespace vt {

QThreadPool *threadPool(Pool pool)
{
    if (pool == Pool::compute)
        return QThreadPool::globalInstance();
    static QThreadPool *blocking = [] {
        auto *p = new QThreadPool();
        // Each waiter holds a thread; many may wait on one lock at once.
        p->setMaxThreadCount(64);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return blocking;
}

} // namespace vt
