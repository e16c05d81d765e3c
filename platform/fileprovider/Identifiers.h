#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace vt::fp {

// Names an item or a container. Server items use their id text; the three containers use
// fixed texts that no server id takes.
class ItemIdentifier {
public:
    ItemIdentifier() = default;
    explicit ItemIdentifier(QString rawValue) : m_raw(std::move(rawValue)) {}

    const QString &rawValue() const { return m_raw; }
    bool isEmpty() const { return m_raw.isEmpty(); }

    static ItemIdentifier rootContainer();
    static ItemIdentifier workingSet();
    static ItemIdentifier trashContainer();

    bool operator==(const ItemIdentifier &other) const = default;
    bool operator<(const ItemIdentifier &other) const { return m_raw < other.m_raw; }

private:
    QString m_raw;
};

inline size_t qHash(const ItemIdentifier &id, size_t seed = 0) { return qHash(id.rawValue(), seed); }

// Opaque to the system: the extension defines what its pages and anchors hold.
using Page = QByteArray;
using SyncAnchor = QByteArray;

// The two initial pages both mean "from the beginning" of a listing.
Page initialPageSortedByName();
Page initialPageSortedByDate();
bool isInitialPage(const Page &page);

} // namespace vt::fp
