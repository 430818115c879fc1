// The desktop side's shared state in the shell's managed state, each
// object created on first use, and the hooks that the run function
// installs: the window-event handler and the link that the program's own
// threads reach the shell through.
//
// Thread-safety: any thread; install() and release() on the main thread.
#pragma once

#include <memory>

#include "desktop/app_badge.h"
#include "desktop/shell_link.h"
#include "desktop/window_events.h"
#include "desktop/window_sessions.h"
#include "platform/notifier.h"
#include "shell/shell.h"

namespace desktop {

// Adds the window-event handler and the shell link. Before the run.
void install(shell::Shell& shell);
// Detaches the shell link once the loop has ended: the worker threads
// reach the shell no more.
void release(shell::Shell& shell);

std::shared_ptr<ShellLink> shell_link(shell::Shell& shell);
std::shared_ptr<CloseRequestedWindows> close_requested_windows(shell::Shell& shell);
// The badge shows through the managed platform::Badge, else through the
// launcher-entry signal.
std::shared_ptr<AppBadge> app_badge(shell::Shell& shell);
// The stores are the managed util::KvStores, else the data folder's.
std::shared_ptr<WindowSessions> window_sessions(shell::Shell& shell);
// The managed platform::Notifier, else libnotify.
std::shared_ptr<platform::Notifier> notifier(shell::Shell& shell);

// Whether the application is exiting (the flag is down when not managed).
bool app_exiting(const shell::Shell& shell);

} // namespace desktop
