// The shell's own commands and those of its plugins
// ("plugin:<plugin>|<command>"): events between pages, windows, the
// deep-link plugin's current links, the page log and the opener; the
// updater's commands come from src/updater.
//
// A request passes the permission set before its command runs; a command
// that needs the scopes in force reads them with access_scopes(). Adding a
// command is one entry in k_shell_commands plus its function.
//
// Main thread only (they touch windows).
#pragma once

#include <array>
#include <span>

#include "config/permissions.h"
#include "dispatch/dispatcher.h"

namespace commands {

dispatch::Outcome emit_event(dispatch::Invocation& call);
dispatch::Outcome emit_event_to(dispatch::Invocation& call);
dispatch::Outcome create_webview_window(dispatch::Invocation& call);
dispatch::Outcome get_all_windows(dispatch::Invocation& call);
dispatch::Outcome show_window(dispatch::Invocation& call);
dispatch::Outcome hide_window(dispatch::Invocation& call);
dispatch::Outcome focus_window(dispatch::Invocation& call);
dispatch::Outcome unminimize_window(dispatch::Invocation& call);
dispatch::Outcome close_window(dispatch::Invocation& call);
dispatch::Outcome destroy_window(dispatch::Invocation& call);
dispatch::Outcome set_window_title(dispatch::Invocation& call);
dispatch::Outcome window_outer_position(dispatch::Invocation& call);
dispatch::Outcome window_outer_size(dispatch::Invocation& call);
dispatch::Outcome window_scale_factor(dispatch::Invocation& call);
dispatch::Outcome get_current_deep_links(dispatch::Invocation& call);
dispatch::Outcome log_from_page(dispatch::Invocation& call);
dispatch::Outcome open_url(dispatch::Invocation& call);

using dispatch::CommandEntry;
using dispatch::Mode;

inline constexpr std::array k_shell_commands = {
    CommandEntry{"plugin:event|emit", Mode::Sync, emit_event},
    CommandEntry{"plugin:event|emit_to", Mode::Sync, emit_event_to},
    CommandEntry{"plugin:webview|create_webview_window", Mode::Sync, create_webview_window},
    CommandEntry{"plugin:window|get_all_windows", Mode::Sync, get_all_windows},
    CommandEntry{"plugin:window|show", Mode::Sync, show_window},
    CommandEntry{"plugin:window|hide", Mode::Sync, hide_window},
    CommandEntry{"plugin:window|set_focus", Mode::Sync, focus_window},
    CommandEntry{"plugin:window|unminimize", Mode::Sync, unminimize_window},
    CommandEntry{"plugin:window|close", Mode::Sync, close_window},
    CommandEntry{"plugin:window|destroy", Mode::Sync, destroy_window},
    CommandEntry{"plugin:window|set_title", Mode::Sync, set_window_title},
    CommandEntry{"plugin:window|outer_position", Mode::Sync, window_outer_position},
    CommandEntry{"plugin:window|outer_size", Mode::Sync, window_outer_size},
    CommandEntry{"plugin:window|scale_factor", Mode::Sync, window_scale_factor},
    CommandEntry{"plugin:deep-link|get_current", Mode::Sync, get_current_deep_links},
    CommandEntry{"plugin:log|log", Mode::Sync, log_from_page},
    CommandEntry{"plugin:opener|open_url", Mode::Sync, open_url},
};

// The scopes the permission set puts in force for this request; fails
// with "Command <command> not allowed by ACL" when it refuses it.
util::Result<config::ScopeLists> access_scopes(dispatch::Invocation& call);

// Answers a "plugin:" request: the permission set's refusal, or the
// command's answer. False (nothing answered) when the request passes the
// permission set but no such command exists, or before the application
// context is set.
bool handle_shell_command(shell::Shell& shell, shell::InvokeRequest& request, dispatch::Dispatcher& dispatcher);

} // namespace commands
