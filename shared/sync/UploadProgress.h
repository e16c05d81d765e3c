#pragma once

#include <QtGlobal>

#include <atomic>

namespace vt {

// The total and completed unit counts an upload reports. Hashing updates it from a worker
// thread, so implementations must be thread-safe. The extension adapts its own progress
// object to this; ProgressCounter is the plain one.
class UploadProgress {
public:
    virtual ~UploadProgress() = default;
    virtual qint64 totalUnitCount() const = 0;
    virtual void setTotalUnitCount(qint64 total) = 0;
    virtual qint64 completedUnitCount() const = 0;
    virtual void setCompletedUnitCount(qint64 completed) = 0;
    virtual void addCompletedUnitCount(qint64 delta) { setCompletedUnitCount(completedUnitCount() + delta); }
};

class ProgressCounter : public UploadProgress {
public:
    qint64 totalUnitCount() const override { return m_total.load(); }
    void setTotalUnitCount(qint64 total) override { m_total.store(total); }
    qint64 completedUnitCount() const override { return m_completed.load(); }
    void setCompletedUnitCount(qint64 completed) override { m_completed.store(completed); }
    void addCompletedUnitCount(qint64 delta) override { m_completed.fetch_add(delta); }

private:
    std::atomic<qint64> m_total{0};
    std::atomic<qint64> m_completed{0};
};

} // namespace vt
