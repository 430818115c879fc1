// The application menu: its content, the registry of items the page
// switches on and off, the per-halvet items of the Go menu, and the routing
// of picked items to the page or to the desktop side's own actions.
//
// Main thread only, except where a type says otherwise.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "platform/opener.h"
#include "records/shell.h"
#include "shell/menu.h"
#include "shell/shell.h"
#include "util/mutex.h"

namespace app_menu {

// The page-controlled items, in the order of the menus.
extern const std::array<std::string_view, 21> k_registered_ids;

// The menu bar as built, with every item in its starting state.
shell::MenuBar build_menu_bar();

// The items the page controls and the per-halvet items of the Go menu.
// Thread-safety: guarded by `mutex`.
struct AppMenuRegistry {
    util::Mutex mutex;
    shell::MenuBar bar GUARDED_BY(mutex);                    // the menu as shown
    std::vector<std::string> halvet_items GUARDED_BY(mutex); // labels of the per-halvet items, in order
    std::size_t halvet_insert_index GUARDED_BY(mutex) = 0;   // items of the Go menu before the first per-halvet item
};

// The menu the setup hook keeps for `show_app_menu`.
struct AppMenuState {
    util::Mutex mutex;
    std::optional<shell::MenuBar> menu GUARDED_BY(mutex);
};

// Web-view zoom factors by window label; a missing label counts as 1.0.
struct WorkspaceZoomFactors {
    util::Mutex mutex;
    std::map<std::string, double> factors GUARDED_BY(mutex);
};

// The one menu command that waited for a window, for up to 30 seconds.
class PendingMenuCommandSlot {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit PendingMenuCommandSlot(Clock clock = [] { return std::chrono::steady_clock::now(); })
        : m_clock(std::move(clock))
    {
    }

    void store(std::string window_label, std::string event, util::Json payload);
    // The payload when the slot holds `event` for `window_label` and is at
    // most 30 s old; a stale command is dropped.
    std::optional<util::Json> claim(const std::string& window_label, const std::string& event);

private:
    struct Pending {
        std::string window_label;
        std::string event;
        util::Json payload;
        std::chrono::steady_clock::time_point created;
    };

    Clock m_clock;
    util::Mutex m_mutex;
    std::optional<Pending> m_pending GUARDED_BY(m_mutex);
};

// The menu's state objects. The application builds each once and manages
// it; the commands take them from the managed state, and the menu handler
// is handed them.
struct AppMenuServices {
    std::shared_ptr<AppMenuRegistry> registry;
    std::shared_ptr<AppMenuState> state;
    std::shared_ptr<WorkspaceZoomFactors> zoom_factors;
    std::shared_ptr<PendingMenuCommandSlot> pending;
    // The application's opener, for the help, issue and log file items;
    // managed with the platform layers, not by manage_in. None opens nothing.
    std::shared_ptr<platform::Opener> opener;

    // Hands each of the menu's own objects to the shell's managed state.
    void manage_in(shell::Shell& shell) const;
};

// Builds the menu into `menu`'s registry and kept state, shows it, and
// routes picked items to handle_app_menu_event.
util::Result<void> build_app_menu(shell::Shell& shell, const AppMenuServices& menu);

// Applies the page's menu state: enabled flags of registered items, and the
// per-halvet items (at most nine) when their names changed. Nothing before
// the menu is built.
util::Result<void> update_workspace_menu_state(shell::Shell& shell, AppMenuRegistry& registry, AppMenuState& kept,
    const records::WorkspaceMenuStateInput& state);

// Routes one picked item (by id) to its action.
void handle_app_menu_event(shell::Shell& shell, const AppMenuServices& menu, const std::string& id);

bool is_shell_window_label(std::string_view label);
// The focused shell window, else "main".
std::string menu_target_window(const shell::Shell& shell);
// One zoom step of the target window: "in", "out", anything else resets.
void step_workspace_zoom(shell::Shell& shell, WorkspaceZoomFactors& factors, std::string_view direction);
// The next zoom factor from `current`.
double next_zoom_factor(double current, std::string_view direction);

dispatch::Outcome set_workspace_menu_state(dispatch::Invocation& call);
dispatch::Outcome show_app_menu(dispatch::Invocation& call);
dispatch::Outcome claim_pending_menu_command(dispatch::Invocation& call);
dispatch::Outcome zoom_workspace_window(dispatch::Invocation& call);

inline constexpr std::array k_menu_commands = {
    dispatch::CommandEntry{"show_app_menu", dispatch::Mode::Sync, show_app_menu},
    dispatch::CommandEntry{"set_workspace_menu_state", dispatch::Mode::Sync, set_workspace_menu_state},
    dispatch::CommandEntry{"zoom_workspace_window", dispatch::Mode::Sync, zoom_workspace_window},
    dispatch::CommandEntry{"claim_pending_menu_command", dispatch::Mode::Sync, claim_pending_menu_command},
};

} // namespace app_menu
