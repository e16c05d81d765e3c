#pragma once

class QWidget;

namespace vt {

// Shows `window` in front as the active window, restored if it was minimised.
void bringForward(QWidget *window);

} // namespace vt
