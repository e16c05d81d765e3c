#include "extension/ExtensionLoop.h"

#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QThread>

namespace vt {

namespace {

QMutex g_mutex;
QThread *g_thread = nullptr;
QObject *g_context = nullptr;
QObject *g_testContext = nullptr;

void stopLoop()
{
    // The pointers are taken out under the lock, but the wait happens without it: a task still
    // running may call extensionLoop(), which needs the same mutex, and would otherwise deadlock.
    QThread *thread = nullptr;
    QObject *context = nullptr;
    {
        QMutexLocker lock(&g_mutex);
        thread = g_thread;
        context = g_context;
        g_thread = nullptr;
        g_context = nullptr;
    }
    if (thread) {
        thread->quit();
        thread->wait();
        // The thread has ended: nothing can be running on its objects any more.
        delete context;
        delete thread;
    }
}

} // namespace

QObject *extensionLoop()
{
    QMutexLocker lock(&g_mutex);
    if (g_testContext)
        return g_testContext;
    if (!g_thread) {
        g_thread = new QThread;
        g_thread->setObjectName(QStringLiteral("extension loop"));
        g_context = new QObject;
        g_context->moveToThread(g_thread);
        g_thread->start();
        qAddPostRoutine(stopLoop);
    }
    return g_context;
}

void setExtensionLoopForTesting(QObject *context)
{
    QMutexLocker lock(&g_mutex);
    g_testContext = context;
}

} // namespace vt
