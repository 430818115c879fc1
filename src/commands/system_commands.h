// The plugin commands that reach the desktop rather than a window's
// content: the application's identity ("plugin:app|…"), its folders
// ("plugin:path|…"), dialogs, the clipboard, the notification permission,
// revealing a file and the title bar's snap overlay.
//
// Main thread only, except the notification permission's, which wait for
// the session bus on a worker.
#pragma once

#include "dispatch/dispatcher.h"

namespace commands {

dispatch::Outcome app_version(dispatch::Invocation& call);
dispatch::Outcome app_name(dispatch::Invocation& call);
dispatch::Outcome app_identifier(dispatch::Invocation& call);
dispatch::Outcome app_shell_version(dispatch::Invocation& call);
dispatch::Outcome app_bundle_type(dispatch::Invocation& call);
dispatch::Outcome app_supports_multiple_windows(dispatch::Invocation& call);
// Listeners of platform events (a back button) that this desktop never sends.
dispatch::Outcome app_register_listener(dispatch::Invocation& call);
dispatch::Outcome app_remove_listener(dispatch::Invocation& call);

// A base folder by name ("Home", "AppConfig", "AppData", "AppLocalData",
// "AppLog", "Resource", "Temp"), with an optional relative `path` joined to it.
dispatch::Outcome resolve_directory(dispatch::Invocation& call);

// The folder picker ({options: {directory, multiple, title, defaultPath}});
// answers the folder, the list of folders when `multiple`, or null when
// cancelled. Only folders: a file picker is not offered.
dispatch::Outcome open_dialog(dispatch::Invocation& call);
// A message ({message, title, kind, okButtonLabel, cancelButtonLabel});
// answers whether it was confirmed.
dispatch::Outcome message_dialog(dispatch::Invocation& call);

dispatch::Outcome read_clipboard_text(dispatch::Invocation& call);
dispatch::Outcome write_clipboard_text(dispatch::Invocation& call);

// Granted when a notification service answers on the session bus.
dispatch::Outcome notification_is_permission_granted(dispatch::Invocation& call);
dispatch::Outcome notification_request_permission(dispatch::Invocation& call);

dispatch::Outcome reveal_item_in_dir(dispatch::Invocation& call);

// The title bar's snap layout overlay: there is none to show here.
dispatch::Outcome show_snap_overlay(dispatch::Invocation& call);

} // namespace commands
