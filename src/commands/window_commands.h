// The window and web-view commands of the shell ("plugin:window|…",
// "plugin:webview|…"): a page opens windows, works its own and others by
// label, and reads their state. A command that names no `label` acts on the
// calling window.
//
// Main thread only (they touch windows).
#pragma once

#include "dispatch/dispatcher.h"

namespace commands {

// Sent to the calling page when a window it asked for exists
// ({label}) or could not be made ({label, message}).
inline constexpr std::string_view k_window_created_event = "window://created";
inline constexpr std::string_view k_window_error_event = "window://error";

// Whether `label` may name a window: one or more ASCII letters, digits and
// "-", "/", ":", "_".
bool is_valid_window_label(std::string_view label);

dispatch::Outcome create_webview_window(dispatch::Invocation& call);
dispatch::Outcome get_all_windows(dispatch::Invocation& call);
dispatch::Outcome get_all_webviews(dispatch::Invocation& call);
dispatch::Outcome show_window(dispatch::Invocation& call);
dispatch::Outcome hide_window(dispatch::Invocation& call);
dispatch::Outcome focus_window(dispatch::Invocation& call);
dispatch::Outcome unminimize_window(dispatch::Invocation& call);
dispatch::Outcome minimize_window(dispatch::Invocation& call);
dispatch::Outcome maximize_window(dispatch::Invocation& call);
dispatch::Outcome unmaximize_window(dispatch::Invocation& call);
dispatch::Outcome toggle_maximize_window(dispatch::Invocation& call);
dispatch::Outcome center_window(dispatch::Invocation& call);
dispatch::Outcome set_window_fullscreen(dispatch::Invocation& call);
dispatch::Outcome set_window_size(dispatch::Invocation& call);
dispatch::Outcome start_dragging(dispatch::Invocation& call);
dispatch::Outcome start_resize_dragging(dispatch::Invocation& call);
dispatch::Outcome close_window(dispatch::Invocation& call);
dispatch::Outcome destroy_window(dispatch::Invocation& call);
dispatch::Outcome set_window_title(dispatch::Invocation& call);
dispatch::Outcome window_outer_position(dispatch::Invocation& call);
dispatch::Outcome window_outer_size(dispatch::Invocation& call);
dispatch::Outcome window_inner_size(dispatch::Invocation& call);
dispatch::Outcome window_scale_factor(dispatch::Invocation& call);
dispatch::Outcome window_is_maximized(dispatch::Invocation& call);
dispatch::Outcome window_is_minimized(dispatch::Invocation& call);
dispatch::Outcome window_is_fullscreen(dispatch::Invocation& call);
dispatch::Outcome window_is_visible(dispatch::Invocation& call);
dispatch::Outcome window_is_focused(dispatch::Invocation& call);

} // namespace commands
