#include "fileprovider/Identifiers.h"

namespace vt::fp {

ItemIdentifier ItemIdentifier::rootContainer()
{
    return ItemIdentifier(QStringLiteral("NSFileProviderRootContainerItemIdentifier"));
}

ItemIdentifier ItemIdentifier::workingSet()
{
    return ItemIdentifier(QStringLiteral("NSFileProviderWorkingSetContainerItemIdentifier"));
}

ItemIdentifier ItemIdentifier::trashContainer()
{
    return ItemIdentifier(QStringLiteral("NSFileProviderTrashContainerItemIdentifier"));
}

// A leading NUL keeps them apart from any page an extension makes from server text.
Page initialPageSortedByName() { return QByteArray("\0initial-page.name", 18); }
Page initialPageSortedByDate() { return QByteArray("\0initial-page.date", 18); }

bool isInitialPage(const Page &page)
{
    return page == initialPageSortedByName() || page == initialPageSortedByDate();
}

} // namespace vt::fp
