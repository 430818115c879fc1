// The shell's own commands and those of its plugins
// ("plugin:<plugin>|<command>"): events between pages, windows
// (window_commands.h), the key-value stores (store_commands.h), the
// application's identity, folders, dialogs, clipboard and notification
// permission (system_commands.h), the deep-link plugin's current links, the
// page log and the opener; the updater's commands come from src/updater.
//
// A request passes the permission set before its command runs; a command
// that needs the scopes in force reads them with access_scopes(). Adding a
// command is one entry in k_shell_commands plus its function.
//
// The table's commands run on the main thread (they touch windows), but
// for the few that wait on something outside (Mode::Async).
#pragma once

#include <array>
#include <span>

#include "commands/store_commands.h"
#include "commands/system_commands.h"
#include "commands/window_commands.h"
#include "config/permissions.h"
#include "dispatch/dispatcher.h"

namespace commands {

dispatch::Outcome emit_event(dispatch::Invocation& call);
dispatch::Outcome emit_event_to(dispatch::Invocation& call);
dispatch::Outcome get_current_deep_links(dispatch::Invocation& call);
dispatch::Outcome log_from_page(dispatch::Invocation& call);
dispatch::Outcome open_url(dispatch::Invocation& call);

using dispatch::CommandEntry;
using dispatch::Mode;

inline constexpr std::array k_shell_commands = {
    CommandEntry{"plugin:event|emit", Mode::Sync, emit_event},
    CommandEntry{"plugin:event|emit_to", Mode::Sync, emit_event_to},
    CommandEntry{"plugin:webview|create_webview_window", Mode::Sync, create_webview_window},
    CommandEntry{"plugin:webview|get_all_webviews", Mode::Sync, get_all_webviews},
    CommandEntry{"plugin:window|get_all_windows", Mode::Sync, get_all_windows},
    CommandEntry{"plugin:window|show", Mode::Sync, show_window},
    CommandEntry{"plugin:window|hide", Mode::Sync, hide_window},
    CommandEntry{"plugin:window|set_focus", Mode::Sync, focus_window},
    CommandEntry{"plugin:window|unminimize", Mode::Sync, unminimize_window},
    CommandEntry{"plugin:window|minimize", Mode::Sync, minimize_window},
    CommandEntry{"plugin:window|maximize", Mode::Sync, maximize_window},
    CommandEntry{"plugin:window|unmaximize", Mode::Sync, unmaximize_window},
    CommandEntry{"plugin:window|toggle_maximize", Mode::Sync, toggle_maximize_window},
    CommandEntry{"plugin:window|internal_toggle_maximize", Mode::Sync, toggle_maximize_window},
    CommandEntry{"plugin:window|center", Mode::Sync, center_window},
    CommandEntry{"plugin:window|set_fullscreen", Mode::Sync, set_window_fullscreen},
    CommandEntry{"plugin:window|set_size", Mode::Sync, set_window_size},
    CommandEntry{"plugin:window|start_dragging", Mode::Sync, start_dragging},
    CommandEntry{"plugin:window|start_resize_dragging", Mode::Sync, start_resize_dragging},
    CommandEntry{"plugin:window|close", Mode::Sync, close_window},
    CommandEntry{"plugin:window|destroy", Mode::Sync, destroy_window},
    CommandEntry{"plugin:window|set_title", Mode::Sync, set_window_title},
    CommandEntry{"plugin:window|outer_position", Mode::Sync, window_outer_position},
    CommandEntry{"plugin:window|outer_size", Mode::Sync, window_outer_size},
    CommandEntry{"plugin:window|inner_size", Mode::Sync, window_inner_size},
    CommandEntry{"plugin:window|scale_factor", Mode::Sync, window_scale_factor},
    CommandEntry{"plugin:window|is_maximized", Mode::Sync, window_is_maximized},
    CommandEntry{"plugin:window|is_minimized", Mode::Sync, window_is_minimized},
    CommandEntry{"plugin:window|is_fullscreen", Mode::Sync, window_is_fullscreen},
    CommandEntry{"plugin:window|is_visible", Mode::Sync, window_is_visible},
    CommandEntry{"plugin:window|is_focused", Mode::Sync, window_is_focused},
    CommandEntry{"plugin:app|version", Mode::Sync, app_version},
    CommandEntry{"plugin:app|name", Mode::Sync, app_name},
    CommandEntry{"plugin:app|identifier", Mode::Sync, app_identifier},
    CommandEntry{"plugin:app|vessa_version", Mode::Sync, app_shell_version},
    CommandEntry{"plugin:app|bundle_type", Mode::Sync, app_bundle_type},
    CommandEntry{"plugin:app|supports_multiple_windows", Mode::Sync, app_supports_multiple_windows},
    CommandEntry{"plugin:app|register_listener", Mode::Sync, app_register_listener},
    CommandEntry{"plugin:app|remove_listener", Mode::Sync, app_remove_listener},
    CommandEntry{"plugin:path|resolve_directory", Mode::Sync, resolve_directory},
    CommandEntry{"plugin:store|load", Mode::Sync, store_load},
    CommandEntry{"plugin:store|get_store", Mode::Sync, store_get_store},
    CommandEntry{"plugin:store|get", Mode::Sync, store_get},
    CommandEntry{"plugin:store|set", Mode::Sync, store_set},
    CommandEntry{"plugin:store|has", Mode::Sync, store_has},
    CommandEntry{"plugin:store|delete", Mode::Sync, store_delete},
    CommandEntry{"plugin:store|keys", Mode::Sync, store_keys},
    CommandEntry{"plugin:store|values", Mode::Sync, store_values},
    CommandEntry{"plugin:store|entries", Mode::Sync, store_entries},
    CommandEntry{"plugin:store|length", Mode::Sync, store_length},
    CommandEntry{"plugin:store|clear", Mode::Sync, store_clear},
    CommandEntry{"plugin:store|reset", Mode::Sync, store_reset},
    CommandEntry{"plugin:store|reload", Mode::Sync, store_reload},
    CommandEntry{"plugin:store|save", Mode::Sync, store_save},
    CommandEntry{"plugin:resources|close", Mode::Sync, close_resource},
    CommandEntry{"plugin:dialog|open", Mode::Sync, open_dialog},
    CommandEntry{"plugin:dialog|message", Mode::Sync, message_dialog},
    CommandEntry{"plugin:clipboard-manager|read_text", Mode::Sync, read_clipboard_text},
    CommandEntry{"plugin:clipboard-manager|write_text", Mode::Sync, write_clipboard_text},
    CommandEntry{"plugin:notification|is_permission_granted", Mode::Async, notification_is_permission_granted},
    CommandEntry{"plugin:notification|request_permission", Mode::Async, notification_request_permission},
    CommandEntry{"plugin:notification|permission_state", Mode::Async, notification_request_permission},
    CommandEntry{"plugin:deep-link|get_current", Mode::Sync, get_current_deep_links},
    CommandEntry{"plugin:log|log", Mode::Sync, log_from_page},
    CommandEntry{"plugin:opener|open_url", Mode::Sync, open_url},
    CommandEntry{"plugin:opener|reveal_item_in_dir", Mode::Sync, reveal_item_in_dir},
    CommandEntry{"plugin:marlice|show_snap_overlay", Mode::Sync, show_snap_overlay},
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
