// Bringing the main window back to the user.
//
// Main thread only.
#pragma once

#include "shell/shell.h"

namespace shell {

// Recreates the main window from the configuration when it is gone, then
// unminimizes, shows and focuses it. The failure is a message for the caller.
util::Result<void> activate_main_window(Shell& shell);

} // namespace shell
