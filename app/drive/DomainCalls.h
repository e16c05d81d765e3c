#pragma once

#include "fileprovider/Domain.h"
#include "fileprovider/Error.h"
#include "fileprovider/Identifiers.h"
#include "fileprovider/Manager.h"

#include <QList>
#include <QUrl>

#include <QCoroTask>

#include <optional>

namespace vt::domains {

// The File Provider manager calls of the drive model, each waited for on the caller's thread.

// This app's domains; a failure counts as none.
QCoro::Task<QList<fp::Domain>> list();
QCoro::Task<fp::OptionalError> add(fp::Domain domain);
// The folder of kept files (none when nothing was kept), or the error.
struct Removal {
    std::optional<QUrl> folder;
    fp::OptionalError error;
};
QCoro::Task<Removal> remove(fp::Domain domain, fp::RemoveDomainMode mode);
QCoro::Task<fp::OptionalError> signalEnumerator(fp::ManagerPtr manager, fp::ItemIdentifier container);
QCoro::Task<fp::OptionalError> signalErrorResolved(fp::ManagerPtr manager, fp::Error error);
QCoro::Task<fp::OptionalError> reimport(fp::ManagerPtr manager, fp::ItemIdentifier below);

// `fileTotalCount` minus `fileCompletedCount` (missing counts as 0), never below 0.
qint64 filesLeft(const fp::ProgressPtr &progress);
// The same, or none while the system has not told the counts (an indeterminate progress: a
// negative total unit count, as the daemon's client hands out until the daemon answers).
std::optional<qint64> filesLeftIfKnown(const fp::ProgressPtr &progress);

} // namespace vt::domains
