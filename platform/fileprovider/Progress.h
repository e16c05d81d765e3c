#pragma once

#include <QMutex>
#include <QUrl>
#include <QRecursiveMutex>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vt::fp {

class Progress;
using ProgressPtr = std::shared_ptr<Progress>;

// What changed, for observers.
enum class ProgressKey {
    totalUnitCount,
    completedUnitCount,
    fractionCompleted,
    cancelled,
    fileTotalCount,
    fileCompletedCount,
    fileURL,
    // A child was added, or one of the children now names another file (its fileURL).
    children,
};

namespace detail { struct ProgressObserverEntry; }

// Ends its observation when dropped or reset; after that returns, the callback is not running
// and never runs again. Move-only.
class ProgressObservation {
public:
    ProgressObservation() = default;
    explicit ProgressObservation(std::shared_ptr<detail::ProgressObserverEntry> entry);
    ProgressObservation(ProgressObservation &&) noexcept = default;
    ProgressObservation &operator=(ProgressObservation &&other) noexcept;
    ProgressObservation(const ProgressObservation &) = delete;
    ProgressObservation &operator=(const ProgressObservation &) = delete;
    ~ProgressObservation();
    void reset();

private:
    std::shared_ptr<detail::ProgressObserverEntry> m_entry;
};

// A thread-safe unit counter with cancellation and children. A child added with a pending
// unit count stands for that many of the parent's units: its fraction counts towards the
// parent's while it runs, and the pending units join the parent's completed count when it
// finishes. Observers are called on the thread that made the change, without an initial call.
class Progress : public std::enable_shared_from_this<Progress> {
    struct Private {};

public:
    explicit Progress(Private, qint64 totalUnitCount);
    ~Progress();

    // The plain initializer gives 0 units.
    static ProgressPtr make(qint64 totalUnitCount = 0);

    qint64 totalUnitCount() const;
    void setTotalUnitCount(qint64 units);
    qint64 completedUnitCount() const;
    void setCompletedUnitCount(qint64 units);
    // Completed units plus the running children's share, over the total; 0 with no total.
    double fractionCompleted() const;
    // Completed count reached a positive total.
    bool isFinished() const;

    std::optional<qint64> fileTotalCount() const;
    void setFileTotalCount(std::optional<qint64> count);
    std::optional<qint64> fileCompletedCount() const;
    void setFileCompletedCount(std::optional<qint64> count);

    // The file a file-kind progress is about, once it names one.
    std::optional<QUrl> fileURL() const;
    void setFileURL(std::optional<QUrl> url);

    // The children still running (a finished child leaves).
    std::vector<ProgressPtr> children() const;

    bool isCancelled() const;
    // Marks this progress and its children cancelled and runs the cancellation handler, once
    // ever, on the calling thread. Later calls do nothing.
    void cancel();
    // Replaces the handler. When already cancelled, runs `handler` at once on this thread
    // (unless a handler already ran).
    void setCancellationHandler(std::function<void()> handler);

    // `child` stands for `pendingUnitCount` units of this progress. A child added to a
    // cancelled progress is cancelled at once. A child that already has a parent is refused.
    bool addChild(const ProgressPtr &child, qint64 pendingUnitCount);

    [[nodiscard]] ProgressObservation observe(std::function<void(ProgressKey)> callback);

private:
    struct Child {
        ProgressPtr progress;
        qint64 pending;
        ProgressObservation link;
    };

    void notify(std::initializer_list<ProgressKey> keys);
    void childChanged(Progress *child);

    mutable QMutex m_mutex;
    qint64 m_total = 0;
    qint64 m_completed = 0;
    std::optional<qint64> m_fileTotal;
    std::optional<qint64> m_fileCompleted;
    std::optional<QUrl> m_fileURL;
    bool m_cancelled = false;
    bool m_handlerRan = false;
    std::function<void()> m_cancellationHandler;
    std::vector<Child> m_children;
    bool m_hasParent = false;
    std::vector<std::weak_ptr<detail::ProgressObserverEntry>> m_observers;
};

} // namespace vt::fp
