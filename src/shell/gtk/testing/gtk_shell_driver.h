// Test support for the GTK shell: what tests and benchmarks do to its
// windows that the application never does (look at visibility, press keys,
// take screenshots, count menu widgets). Linked by gui tests and
// shell_bench only, never by the application.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "shell/gtk/gtk_shell.h"

namespace shell {

class GtkShellDriver {
public:
    explicit GtkShellDriver(GtkShell& shell) : m_shell(shell) { }

    // Whether the window is shown; none when there is no such window.
    std::optional<bool> window_visible(std::string_view label) const;

    // Asks the window to close as a window manager does: a WM_DELETE_WINDOW
    // client message to its X window. The window must be shown.
    Result<void> request_close(std::string_view label);

    // The first icon of the window's _NET_WM_ICON, as the window manager
    // reads it; none when the window has no such property.
    std::optional<config::WindowIcon> window_icon(std::string_view label) const;

    // Presses and releases `accelerator` ("CmdOrCtrl+Shift+C") in the
    // window as the keyboard would.
    Result<void> send_key_press(std::string_view label, const std::string& accelerator);

    // Picks the menu item `id` of the window's menu bar as a click would.
    Result<void> activate_menu_item(std::string_view label, const std::string& id);

    // Writes a PNG of the window's page; `done` gets the number of distinct
    // colours in it (1 for a blank page).
    void snapshot_png(std::string_view label, std::string path, std::function<void(Result<std::size_t>)> done);

    // The open folder picker, as the user works it: its current folder
    // (none when no picker is open), moving it to `folder`, and pressing
    // Select (accept) or Cancel.
    std::optional<std::string> folder_dialog_current() const;
    Result<void> set_folder_dialog_current(const std::string& folder);
    Result<void> answer_folder_dialog(bool accept);

    // The key our pages' bridge puts in their requests, for a test that
    // writes a request the bridge never would.
    std::string invoke_key() const;

    // How many menu item widgets the shell keeps for all windows' menus.
    std::size_t menu_item_widgets() const;

private:
    GtkShell& m_shell;
};

} // namespace shell
