#pragma once

#include "fileprovider/Progress.h"
#include "sync/UploadProgress.h"

#include <QMutex>

#include <utility>

namespace vt {

// The request's progress object as an upload sees it: the upload sets its total and moves
// its completed count, and the system watches the same object.
class ProgressAdapter final : public UploadProgress {
public:
    explicit ProgressAdapter(fp::ProgressPtr progress) : m_progress(std::move(progress)) {}

    qint64 totalUnitCount() const override { return m_progress->totalUnitCount(); }
    void setTotalUnitCount(qint64 total) override { m_progress->setTotalUnitCount(total); }
    qint64 completedUnitCount() const override { return m_progress->completedUnitCount(); }
    void setCompletedUnitCount(qint64 completed) override { m_progress->setCompletedUnitCount(completed); }
    // Hashing adds from a worker thread: one addition at a time.
    void addCompletedUnitCount(qint64 delta) override
    {
        QMutexLocker lock(&m_adding);
        m_progress->setCompletedUnitCount(m_progress->completedUnitCount() + delta);
    }

private:
    const fp::ProgressPtr m_progress;
    QMutex m_adding;
};

} // namespace vt
