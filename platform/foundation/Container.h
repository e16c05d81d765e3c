#pragma once

#include <QString>

#include <optional>

namespace vt {

// The shared folder of an application group: <root>/<group>, created with mode 0700.
// <root> is $VANTREL_CONTAINER_ROOT, else $XDG_DATA_HOME/vantrel-tavisk, else
// ~/.local/share/vantrel-tavisk. None when VANTREL_NO_CONTAINER is set, when the group name
// is empty or not a plain folder name, or when the folder cannot be made.
std::optional<QString> containerForApplicationGroup(const QString &group);

} // namespace vt
