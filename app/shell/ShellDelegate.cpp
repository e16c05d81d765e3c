/*
 * Holds one unowned process-wide pointer, which a delegate's destructor resets only while it still
 * points to that delegate.
 */
#include "shell/ShellDelegate.h"

namespace vt {

namespace {
ShellDelegate *current = nullptr;
}

ShellDelegate::~ShellDelegate()
{
    if (current == this)
        current = nullptr;
}

ShellDelegate *ShellDelegate::shared() { return current; }

void ShellDelegate::setShared(ShellDelegate *delegate) { current = delegate; }

} // namespace vt
