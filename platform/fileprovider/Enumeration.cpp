/*
 * Supplies the fallback answers for enumerators without change tracking; both reach the observer
 * or handler before the call returns.
 */
#include "fileprovider/Enumeration.h"

namespace vt::fp {

void Enumerator::enumerateChanges(ChangeObserverPtr observer, const SyncAnchor &fromAnchor)
{
    observer->finishEnumeratingChangesUpToSyncAnchor(fromAnchor, false);
}

void Enumerator::currentSyncAnchor(SyncAnchorHandler completion) { completion(std::nullopt); }

} // namespace vt::fp
