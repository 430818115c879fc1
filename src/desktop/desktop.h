// The desktop side's services: what its window-event handler, its threads
// and its commands work on. The application builds each one once, with its
// dependencies named in its constructor, and manages it; commands take
// them from the managed state, the handler and threads are handed them.
//
// Thread-safety: each object is safe from any thread (see its header).
#pragma once

#include <memory>

#include "desktop/app_badge.h"
#include "desktop/shell_link.h"
#include "desktop/window_events.h"
#include "desktop/window_sessions.h"
#include "platform/notifier.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace desktop {

struct DesktopServices {
    std::shared_ptr<shell::AppExitingFlag> exiting;
    // Detached when the run ends: the badge worker and the wake monitor
    // reach the shell no more.
    std::shared_ptr<ShellLink> link;
    std::shared_ptr<CloseRequestedWindows> close_requested;
    std::shared_ptr<AppBadge> badge;
    std::shared_ptr<WindowSessions> sessions;
    std::shared_ptr<platform::Notifier> notifier;

    // Hands each object to the shell's managed state.
    void manage_in(shell::Shell& shell) const;
};

// The window-event handler over `services`, for the shell's listeners.
shell::Shell::WindowEventHandler window_event_handler(DesktopServices services);

} // namespace desktop
