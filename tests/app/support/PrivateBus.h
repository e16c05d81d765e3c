#pragma once

#include <QString>

namespace vt::test {

// A session bus of this test process alone, so that tests running in parallel never meet
// each other's services. Must run before anything touches D-Bus (before the application
// object): it points DBUS_SESSION_BUS_ADDRESS at a new dbus-daemon that ends with the
// process. Returns the address, empty when no daemon could be started.
QString startPrivateSessionBus();

} // namespace vt::test
