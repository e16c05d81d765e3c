/*
 * Gives each thread one QObject, made on first use, and queues functions onto the loop of a
 * target's thread.
 */
#include "async/ThreadAnchor.h"

#include <QMetaObject>

#include <memory>

namespace vt {

QObject *threadAnchor()
{
    thread_local std::unique_ptr<QObject> anchor;
    if (!anchor)
        anchor = std::make_unique<QObject>();
    return anchor.get();
}

void postTo(QObject *target, std::function<void()> fn)
{
    QMetaObject::invokeMethod(target, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

} // namespace vt
