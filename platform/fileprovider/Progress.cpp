/*
 * Keeps unit and file counts in a tree of progresses and tells observers which values changed.
 * Setters change a field under the lock and call notify after releasing it, so that callbacks can
 * read the progress back. A parent observes each child by the same mechanism: childChanged folds a
 * finished child's units into the parent and announces the change, which carries it further up.
 * Cancellation runs the other way, from parent to children.
 */
#include "fileprovider/Progress.h"

#include <algorithm>

namespace vt::fp {

namespace detail {

// Shared by the ProgressObservation, which owns it, and the Progress, which holds it weakly.
// `mutex` guards `alive` and is held while the callback runs.
struct ProgressObserverEntry {
    // Recursive: an observer may end its own observation from inside its callback.
    QRecursiveMutex mutex;
    bool alive = true;
    std::function<void(ProgressKey)> callback;
};

} // namespace detail

ProgressObservation::ProgressObservation(std::shared_ptr<detail::ProgressObserverEntry> entry)
    : m_entry(std::move(entry))
{
}

ProgressObservation &ProgressObservation::operator=(ProgressObservation &&other) noexcept
{
    // Without this check, assigning an observation to itself would end it.
    if (this != &other) {
        reset();
        m_entry = std::move(other.m_entry);
    }
    return *this;
}

ProgressObservation::~ProgressObservation() { reset(); }

// Waits for a callback running on another thread, so none starts or is still running there once
// this returns. Don't call it while holding a lock that the callback needs.
void ProgressObservation::reset()
{
    if (!m_entry)
        return;
    {
        QMutexLocker lock(&m_entry->mutex);
        m_entry->alive = false;
    }
    m_entry.reset();
}

Progress::Progress(Private, qint64 totalUnitCount) : m_total(totalUnitCount) {}

Progress::~Progress() = default;

// Shared ownership is required, because addChild relies on weak_from_this.
ProgressPtr Progress::make(qint64 totalUnitCount)
{
    return std::make_shared<Progress>(Private{}, totalUnitCount);
}

qint64 Progress::totalUnitCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_total;
}

void Progress::setTotalUnitCount(qint64 units)
{
    {
        QMutexLocker lock(&m_mutex);
        m_total = units;
    }
    notify({ProgressKey::totalUnitCount, ProgressKey::fractionCompleted});
}

qint64 Progress::completedUnitCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_completed;
}

void Progress::setCompletedUnitCount(qint64 units)
{
    {
        QMutexLocker lock(&m_mutex);
        m_completed = units;
    }
    notify({ProgressKey::completedUnitCount, ProgressKey::fractionCompleted});
}

// Own units plus each child's fraction of its pending units. With total 10, completed 2 and a
// half-done child worth 4, this gives (2 + 0.5 * 4) / 10 = 0.4. Children are copied out first so
// that no child is locked under this lock. A total of 0 or less gives 0.
double Progress::fractionCompleted() const
{
    qint64 total, completed;
    std::vector<std::pair<ProgressPtr, qint64>> children;
    {
        QMutexLocker lock(&m_mutex);
        total = m_total;
        completed = m_completed;
        for (const auto &c : m_children)
            children.emplace_back(c.progress, c.pending);
    }
    if (total <= 0)
        return 0;
    double done = double(completed);
    for (const auto &[child, pending] : children)
        done += std::clamp(child->fractionCompleted(), 0.0, 1.0) * double(pending);
    return std::clamp(done / double(total), 0.0, 1.0);
}

// Counts completed units only, so children still under way add nothing. A total of 0 is never
// finished, even with nothing to do.
bool Progress::isFinished() const
{
    QMutexLocker lock(&m_mutex);
    return m_total > 0 && m_completed >= m_total;
}

std::optional<qint64> Progress::fileTotalCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_fileTotal;
}

void Progress::setFileTotalCount(std::optional<qint64> count)
{
    {
        QMutexLocker lock(&m_mutex);
        m_fileTotal = count;
    }
    notify({ProgressKey::fileTotalCount});
}

std::optional<qint64> Progress::fileCompletedCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_fileCompleted;
}

void Progress::setFileCompletedCount(std::optional<qint64> count)
{
    {
        QMutexLocker lock(&m_mutex);
        m_fileCompleted = count;
    }
    notify({ProgressKey::fileCompletedCount});
}

std::optional<QUrl> Progress::fileURL() const
{
    QMutexLocker lock(&m_mutex);
    return m_fileURL;
}

void Progress::setFileURL(std::optional<QUrl> url)
{
    {
        QMutexLocker lock(&m_mutex);
        m_fileURL = std::move(url);
    }
    notify({ProgressKey::fileURL});
}

std::vector<ProgressPtr> Progress::children() const
{
    QMutexLocker lock(&m_mutex);
    std::vector<ProgressPtr> result;
    result.reserve(m_children.size());
    for (const auto &c : m_children)
        result.push_back(c.progress);
    return result;
}

bool Progress::isCancelled() const
{
    QMutexLocker lock(&m_mutex);
    return m_cancelled;
}

// Later calls return early, so the handler runs at most once. Handler and children are called
// outside the lock, since they may call back into this progress.
void Progress::cancel()
{
    std::function<void()> handler;
    std::vector<ProgressPtr> children;
    {
        QMutexLocker lock(&m_mutex);
        if (m_cancelled)
            return;
        // Set in the same locked section that copies the children: a child added concurrently is
        // either in that copy or cancelled by addChild.
        m_cancelled = true;
        if (m_cancellationHandler) {
            handler = std::move(m_cancellationHandler);
            m_cancellationHandler = nullptr;
            m_handlerRan = true;
        }
        for (const auto &c : m_children)
            children.push_back(c.progress);
    }
    if (handler)
        handler();
    for (const auto &child : children)
        child->cancel();
    notify({ProgressKey::cancelled});
}

// Before cancellation this replaces the handler. Afterwards the first handler given runs at once
// on the caller's thread, unless one ran already; further ones are dropped.
void Progress::setCancellationHandler(std::function<void()> handler)
{
    {
        QMutexLocker lock(&m_mutex);
        if (!m_cancelled) {
            m_cancellationHandler = std::move(handler);
            return;
        }
        if (m_handlerRan || !handler)
            return;
        m_handlerRan = true;
    }
    handler();
}

// Refuses null, itself, and a child that has ever had a parent: the mark stays set after
// childChanged removes a finished child.
bool Progress::addChild(const ProgressPtr &child, qint64 pendingUnitCount)
{
    if (!child || child.get() == this)
        return false;
    {
        QMutexLocker lock(&child->m_mutex);
        if (child->m_hasParent)
            return false;
        // Tested and set under one lock, so of two parents racing for a child one wins.
        child->m_hasParent = true;
    }
    // Weak, because the parent owns the link and the link owns this callback; a strong pointer
    // would keep the parent alive for good.
    std::weak_ptr<Progress> weakSelf = weak_from_this();
    Progress *raw = child.get();
    ProgressObservation link = child->observe([weakSelf, raw](ProgressKey key) {
        // Reported as `children`, a key this callback ignores in turn, so a file URL change climbs
        // one level only.
        if (key == ProgressKey::fileURL) {
            if (auto self = weakSelf.lock())
                self->notify({ProgressKey::children});
            return;
        }
        if (key != ProgressKey::completedUnitCount && key != ProgressKey::totalUnitCount
            && key != ProgressKey::fractionCompleted)
            return;
        if (auto self = weakSelf.lock())
            self->childChanged(raw);
    });
    bool cancelled;
    {
        // Changes the child reported before this point found no entry and were skipped; the
        // childChanged call below catches up with them.
        QMutexLocker lock(&m_mutex);
        cancelled = m_cancelled;
        m_children.push_back(Child{child, pendingUnitCount, std::move(link)});
    }
    if (cancelled)
        child->cancel();
    // A child that is already done counts at once.
    childChanged(raw);
    notify({ProgressKey::children, ProgressKey::fractionCompleted});
    return true;
}

void Progress::childChanged(Progress *child)
{
    const bool finished = child->isFinished();
    std::optional<Child> removed;
    {
        QMutexLocker lock(&m_mutex);
        auto it = std::find_if(m_children.begin(), m_children.end(),
                               [child](const Child &c) { return c.progress.get() == child; });
        // Not added yet, or already folded in by an earlier key or another thread. Returning here
        // keeps the pending units from counting twice.
        if (it == m_children.end())
            return;
        if (finished) {
            // With 2 of 10 units completed and a child worth 4, completed becomes 6 and the child
            // leaves the list, so fractionCompleted no longer adds its share.
            m_completed += it->pending;
            removed.emplace(std::move(*it));
            m_children.erase(it);
        }
    }
    // The link is dropped outside our lock: it may be the callback that is running now.
    removed.reset();
    if (finished)
        notify({ProgressKey::completedUnitCount, ProgressKey::fractionCompleted});
    else
        notify({ProgressKey::fractionCompleted});
}

// Observation lasts as long as the returned object, so discarding the result ends it at once.
// Expired entries are swept here, when a new one is added.
ProgressObservation Progress::observe(std::function<void(ProgressKey)> callback)
{
    auto entry = std::make_shared<detail::ProgressObserverEntry>();
    entry->callback = std::move(callback);
    QMutexLocker lock(&m_mutex);
    m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                                     [](const auto &w) { return w.expired(); }),
                      m_observers.end());
    m_observers.push_back(entry);
    return ProgressObservation(entry);
}

// Call without m_mutex held, as it is taken here. Callbacks run on the calling thread in the order
// of registration; observers added meanwhile miss this round.
void Progress::notify(std::initializer_list<ProgressKey> keys)
{
    std::vector<std::shared_ptr<detail::ProgressObserverEntry>> observers;
    {
        QMutexLocker lock(&m_mutex);
        for (const auto &w : m_observers)
            if (auto e = w.lock())
                observers.push_back(std::move(e));
    }
    for (const auto &entry : observers) {
        // Held across all the keys, so a reset on another thread waits for the whole round.
        QMutexLocker lock(&entry->mutex);
        for (ProgressKey key : keys) {
            // The callback may have ended its observation a key ago.
            if (!entry->alive)
                break;
            entry->callback(key);
        }
    }
}

} // namespace vt::fp
