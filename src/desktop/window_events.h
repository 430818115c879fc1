// Window events and the exit rules. A close request remembers the window
// (unless the application is exiting); a destroyed window loses its badge
// count and, when its close was requested or the application is not
// exiting, its remembered session; then the sync host's rules run. So
// the windows still open when the application exits come back at the next
// start.
//
// Thread-safety: on_window_event() runs on the main thread;
// CloseRequestedWindows may be used from any thread.
#pragma once

#include <string>
#include <vector>

#include "shell/app_state.h"
#include "shell/shell.h"
#include "util/guarded.h"

namespace desktop {

struct DesktopServices;
class WindowSessions;

// The windows whose close was requested while the application was not
// exiting and that have not been destroyed since; each label once.
class CloseRequestedWindows {
public:
    void remember(const std::string& label);
    // Whether `label` was there; it is removed.
    bool take(const std::string& label);
    std::vector<std::string> labels() const;

private:
    // An exception escaped while the lock was held: nothing is
    // remembered, and no window counts as close-requested.
    mutable util::Guarded<std::vector<std::string>, util::OnPoison::Refuse> m_labels;
};

void remember_close_requested_window(const shell::AppExitingFlag& exiting, CloseRequestedWindows& windows,
    const std::string& label);
// Forgets the destroyed window's session entry, in the sessions' turn,
// unless the application is exiting and its close was not requested; a
// failure is only logged.
void forget_closed_window_session(const shell::AppExitingFlag& exiting, CloseRequestedWindows& windows,
    WindowSessions& sessions, const std::string& label);

// The handler that start-up installs for every window.
void on_window_event(shell::Shell& shell, const DesktopServices& services, const shell::WindowEvent& event);

} // namespace desktop
