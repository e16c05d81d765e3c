/*
 * Shows a window, clears its minimised state while keeping others such as maximised, then raises
 * and activates it.
 */
#include "shell/Windows.h"

#include <QWidget>

namespace vt {

void bringForward(QWidget *window)
{
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

} // namespace vt
