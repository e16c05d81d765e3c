#pragma once

#include <QList>
#include <QString>

namespace vt {

// An organization the signed-in user belongs to; its id is also its drive's domain identifier.
struct Organization {
    QString id;
    QString name;

    bool operator==(const Organization &) const = default;
};

} // namespace vt
