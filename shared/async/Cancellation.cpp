/*
 * Carries a cancellation from a source to its tokens, their callbacks and child sources through
 * one shared, mutex-guarded state. A source sets the flag once and runs the registered callbacks;
 * a registration takes its callback off the list again. Callbacks run without the mutex held,
 * because they may call back into the same state.
 */
#include "async/Cancellation.h"

#include <QMutex>

#include <vector>

namespace vt {
namespace detail {

struct CancelState {
    QMutex mutex;
    bool cancelled = false;
    quint64 nextId = 1;
    std::vector<std::pair<quint64, std::function<void()>>> callbacks;

    void cancel()
    {
        std::vector<std::pair<quint64, std::function<void()>>> toRun;
        {
            QMutexLocker lock(&mutex);
            if (cancelled)
                return;
            cancelled = true;
            // Taking the list under the lock makes each callback run at most once. A reset() after
            // this point no longer finds its entry and does not stop the callback.
            toRun.swap(callbacks);
        }
        for (auto &entry : toRun)
            entry.second();
    }
};

} // namespace detail

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::CancelState> state, quint64 id)
    : m_state(state), m_id(id)
{
}

CancellationRegistration::CancellationRegistration(CancellationRegistration &&other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id)
{
    // Ids start at 1, so 0 matches no entry.
    other.m_id = 0;
}

CancellationRegistration &CancellationRegistration::operator=(CancellationRegistration &&other) noexcept
{
    if (this != &other) {
        // The callback held so far is unregistered first; overwriting the link would leave it on
        // the list with nobody able to remove it.
        reset();
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset()
{
    if (auto state = m_state.lock()) {
        QMutexLocker lock(&state->mutex);
        auto &cbs = state->callbacks;
        for (auto it = cbs.begin(); it != cbs.end(); ++it) {
            if (it->first == m_id) {
                cbs.erase(it);
                break;
            }
        }
    }
    m_state.reset();
    m_id = 0;
}

bool CancellationToken::isCancelled() const
{
    if (!m_state)
        return false;
    QMutexLocker lock(&m_state->mutex);
    return m_state->cancelled;
}

void CancellationToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancelledError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const
{
    if (!m_state)
        return {};
    {
        QMutexLocker lock(&m_state->mutex);
        // The check and the insertion share one lock, so a cancel() either finds the callback on
        // the list or is seen here, and the callback then runs below.
        if (!m_state->cancelled) {
            const quint64 id = m_state->nextId++;
            m_state->callbacks.emplace_back(id, std::move(callback));
            return CancellationRegistration(m_state, id);
        }
    }
    callback();
    return {};
}

CancellationSource::CancellationSource() : m_state(std::make_shared<detail::CancelState>()) {}

CancellationSource::CancellationSource(const CancellationToken &parent) : CancellationSource()
{
    // The parent's list holds only a weak pointer, so it does not keep a dropped child alive.
    // Copies of the source share the link, and the last one to go unregisters it; a token alone
    // does not hold it. With a parent already cancelled, the child is cancelled within this
    // constructor.
    std::weak_ptr<detail::CancelState> weak = m_state;
    m_parentLink = std::make_shared<CancellationRegistration>(parent.onCancel([weak] {
        if (auto s = weak.lock())
            s->cancel();
    }));
}

void CancellationSource::cancel() const { m_state->cancel(); }

bool CancellationSource::isCancelled() const { return CancellationToken(m_state).isCancelled(); }

} // namespace vt
