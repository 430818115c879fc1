// The shell's own small commands: idle state, relaunch, launch deep links,
// notification dismissal and the application log file.
//
// Each runs on the main thread (they are synchronous commands).
#pragma once

#include <filesystem>

#include <array>

#include "dispatch/dispatcher.h"
#include "util/log.h"

namespace commands {

dispatch::Outcome get_system_idle_state(dispatch::Invocation& call);
dispatch::Outcome relaunch_after_update(dispatch::Invocation& call);
dispatch::Outcome take_launch_deep_links(dispatch::Invocation& call);
dispatch::Outcome dismiss_all_desktop_notifications(dispatch::Invocation& call);
dispatch::Outcome open_app_log_file(dispatch::Invocation& call);

inline constexpr std::array k_app_commands = {
    dispatch::CommandEntry{"open_app_log_file", dispatch::Mode::Sync, open_app_log_file},
    dispatch::CommandEntry{"dismiss_all_desktop_notifications", dispatch::Mode::Sync, dismiss_all_desktop_notifications},
    dispatch::CommandEntry{"get_system_idle_state", dispatch::Mode::Sync, get_system_idle_state},
    dispatch::CommandEntry{"relaunch_after_update", dispatch::Mode::Sync, relaunch_after_update},
    dispatch::CommandEntry{"take_launch_deep_links", dispatch::Mode::Sync, take_launch_deep_links},
};

using util::log::resolve_app_log_file;

} // namespace commands
