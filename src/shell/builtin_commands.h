// The shell's own commands ("plugin:<plugin>|<command>"): events between
// pages, windows, the deep-link plugin's current links, the page log and
// the opener. They pass the permission set first.
//
// Main thread only.
#pragma once

#include "shell/ipc.h"

namespace shell {

class Shell;

// Answers a "plugin:" request; false when no such built-in command exists.
bool handle_builtin_command(Shell& shell, InvokeRequest& request);

} // namespace shell
