// The desktop side's commands: window sessions, the badge count,
// notifications and window chrome.
//
// Each runs on the main thread (they are synchronous commands).
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace desktop {

dispatch::Outcome desktop_window_session_list(dispatch::Invocation& call);
dispatch::Outcome desktop_window_session_clear(dispatch::Invocation& call);
dispatch::Outcome desktop_window_session_upsert(dispatch::Invocation& call);
dispatch::Outcome desktop_window_session_forget(dispatch::Invocation& call);
dispatch::Outcome report_app_badge_count(dispatch::Invocation& call);
dispatch::Outcome show_desktop_notification(dispatch::Invocation& call);
dispatch::Outcome dismiss_desktop_notifications(dispatch::Invocation& call);
dispatch::Outcome apply_window_chrome(dispatch::Invocation& call);

inline constexpr std::array k_desktop_commands = {
    dispatch::CommandEntry{"desktop_window_session_list", dispatch::Mode::Sync, desktop_window_session_list},
    dispatch::CommandEntry{"desktop_window_session_clear", dispatch::Mode::Sync, desktop_window_session_clear},
    dispatch::CommandEntry{"desktop_window_session_upsert", dispatch::Mode::Sync, desktop_window_session_upsert},
    dispatch::CommandEntry{"desktop_window_session_forget", dispatch::Mode::Sync, desktop_window_session_forget},
    dispatch::CommandEntry{"report_app_badge_count", dispatch::Mode::Sync, report_app_badge_count},
    dispatch::CommandEntry{"show_desktop_notification", dispatch::Mode::Sync, show_desktop_notification},
    dispatch::CommandEntry{"dismiss_desktop_notifications", dispatch::Mode::Sync, dismiss_desktop_notifications},
    dispatch::CommandEntry{"apply_window_chrome", dispatch::Mode::Sync, apply_window_chrome},
};

} // namespace desktop
