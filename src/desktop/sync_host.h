// The sync host: the hidden window "sync-host" where the front end's sync
// engine runs. It is told of every other window that is destroyed, the
// application ends once it is the only window left, and it is built again
// when it goes away while other windows remain. None of this happens
// while the application is exiting.
//
// Thread-safety: main thread only, except on_sync_host_page_load().
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "shell/app_state.h"
#include "config/window_labels.h"
#include "shell/shell.h"

namespace desktop {

inline constexpr std::string_view k_window_closed_event = "sync-host://window-closed";

// Hidden, 320 x 240, no focus, no taskbar entry, the application's page,
// loaded once the other windows' pages have loaded.
config::WindowConfig sync_host_window_config();

// Builds the sync host unless one exists; a failure is logged, not retried.
void create_sync_host_window(shell::Shell& shell);

// The rules for one destroyed window; nothing happens while `exiting` is
// raised, and a rebuild handed to the main loop checks it again.
void on_sync_host_window_event(shell::Shell& shell, const std::string& label,
    std::shared_ptr<const shell::AppExitingFlag> exiting);

enum class PageLoadPhase { Started, Finished };

// Logs a page load of the sync host.
void on_sync_host_page_load(PageLoadPhase phase, const std::string& url);

} // namespace desktop
