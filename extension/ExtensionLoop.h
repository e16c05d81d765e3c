#pragma once

class QObject;

namespace vt {

// The extension's own thread with its event loop: every request task runs there, so the
// system's threads never wait on the backend. Started on first use; stopped when the
// application object goes away.
QObject *extensionLoop();

// Tests run the tasks on a loop of their own (null: the extension's thread again).
void setExtensionLoopForTesting(QObject *context);

} // namespace vt
