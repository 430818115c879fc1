/*
 * Builds the application's menu bar, routes clicks on its items and answers requests from windows
 * about it. build_app_menu installs the bar and a handler; handle_app_menu_event then acts on an
 * id itself or sends an event through deliver. With no shell window open, the command waits in
 * PendingMenuCommandSlot while the main window is opened, to be collected through
 * claim_pending_menu_command. AppMenuRegistry holds the current bar, which
 * update_workspace_menu_state edits. The dispatch functions find these shared objects in the
 * shell's managed state, so manage_in has to run before they are called.
 */
#include "app_menu/app_menu.h"

#include <algorithm>
#include <cctype>

#include "shell/activation.h"
#include "config/app_config.h"
#include "config/window_labels.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/path_text.h"

namespace app_menu {

using shell::MenuItem;
using shell::PredefinedItem;

// Membership decides three things: the item starts disabled unless starts_enabled names it,
// update_workspace_menu_state may switch it, and a click is delivered as "menu-command" with the
// id as payload. Keep the array size equal to the number of entries: a larger size would add empty
// ids at the end.
const std::array<std::string_view, 21> k_registered_ids = {
    "show-agents", "new-item", "new-thread", "new-document", "new-table", "new-app", "new-theme",
    "upload-file", "new-halvet", "join-halvet", "mark-halvet-read", "mention-to-ai", "toggle-build-pane",
    "go-home", "go-work", "go-activity", "go-skill", "previous-page", "next-page", "previous-halvet", "next-halvet",
};

namespace {

constexpr std::string_view k_log_target = util::log::target<"app_menu">;

// Registered items that stay enabled when the menu is built.
bool starts_enabled(std::string_view id)
{
    return id == "new-halvet" || id == "join-halvet" || id == "show-agents" || id == "mention-to-ai";
}

bool is_registered(std::string_view id)
{
    return std::find(k_registered_ids.begin(), k_registered_ids.end(), id) != k_registered_ids.end();
}

MenuItem item(std::string id, std::string label, std::string accelerator = {})
{
    // Worked out before `id` is moved from in the next statement. "reload" is not registered and
    // so starts enabled, "go-home" is registered and starts disabled, "show-agents" is registered
    // but listed in starts_enabled.
    bool enabled = !is_registered(id) || starts_enabled(id);
    return MenuItem::item(std::move(id), std::move(label), std::move(accelerator), enabled);
}

// Index of "Go" in the order in which build_menu_bar appends its menus: Halvets 0, File 1, Edit 2,
// View 3, Go 4. Putting a menu in front of it means changing this number too.
constexpr std::size_t k_go_menu = 4;
// Nine keeps the accelerators, which end in the item's number, to a single digit.
constexpr std::size_t k_max_halvet_items = 9;

std::string halvet_item_id(std::size_t n) { return "halvet-" + std::to_string(n); }

// "halvet-" and an unsigned 64-bit decimal: digits, one optional leading "+".
bool is_halvet_item_id(std::string_view id)
{
    // Accepts more than the menu can show: "halvet-12" and "halvet-+3" pass, while "halvet-",
    // "halvet-++3" and "halvet-3a" do not.
    constexpr std::string_view prefix = "halvet-";
    if (!id.starts_with(prefix))
        return false;
    auto digits = id.substr(prefix.size());
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // 18446744073709551615 passes: at its last digit, value is 1844674407370955161 and the
        // limit (UINT64_MAX - 5) / 10 is the same. With a final 6 the limit drops by one and the
        // id is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

void deliver(shell::Shell& shell, PendingMenuCommandSlot& pending, const std::string& event, const util::Json& payload)
{
    // Windows with other labels do not count, so a command is kept for later even while one of
    // those is open.
    bool any_shell_window = false;
    for (const auto& label : shell.window_labels())
        any_shell_window = any_shell_window || is_shell_window_label(label);
    if (any_shell_window) {
        shell.emit_to(menu_target_window(shell), event, payload);
        return;
    }
    // Stored before the window is opened, so that a window which asks early already finds the
    // command. If opening fails, the command stays in the slot until it is claimed, replaced or
    // found to be too old.
    pending.store(std::string(config::k_main_window_label), event, payload);
    if (auto activated = shell::activate_main_window(shell); !activated)
        util::log::warn(util::log::k_target,
            "Failed to open a window for menu command '" + event + "': " + activated.error().message());
}

void deliver_paste_match_style(shell::Shell& shell)
{
    // Looks at all windows, not only those that is_shell_window_label accepts, and does nothing
    // when none has the focus.
    std::optional<std::string> focused;
    for (const auto& label : shell.window_labels()) {
        if (shell.is_window_focused(label)) {
            focused = label;
            break;
        }
    }
    if (!focused)
        return;
    // The label is captured by value, so the text goes to the window that had the focus at the
    // click, even if the focus moves before the clipboard answers. The shell is captured by
    // reference and must outlive the callback.
    shell.read_clipboard_text([&shell, label = *focused](util::Result<std::string> text) {
        if (!text) {
            util::log::info(k_log_target, "Paste and Match Style found no clipboard text: " + text.error().message());
            return;
        }
        shell.emit_to(label, "paste-match-style", util::Json(*text));
    });
}

} // namespace

// Only builds data and touches no shell. The order of the menus matters to k_go_menu, and the ids
// must match those that handle_app_menu_event knows.
shell::MenuBar build_menu_bar()
{
    shell::MenuBar bar;
    bar.menus.push_back(MenuItem::submenu("Halvets",
        {
            MenuItem::predefined_item(PredefinedItem::About),
            item("check-updates", "Check for Updates..."),
            MenuItem::separator(),
            item("settings", "Settings...", "CmdOrCtrl+,"),
            item("show-agents", "Your Agents...", "CmdOrCtrl+Shift+C"),
            MenuItem::separator(),
            MenuItem::predefined_item(PredefinedItem::Hide),
            MenuItem::predefined_item(PredefinedItem::HideOthers),
            MenuItem::predefined_item(PredefinedItem::ShowAll),
            MenuItem::separator(),
            MenuItem::predefined_item(PredefinedItem::Quit),
        }));

    static const std::pair<const char*, const char*> k_new_entries[] = {
        {"new-thread", "Thread"}, {"new-document", "Document"}, {"new-table", "Table"},
        {"new-app", "App or Canvas"}, {"new-theme", "Theme"}, {"upload-file", "Upload File..."},
    };
    std::vector<MenuItem> new_menu;
    for (std::size_t i = 0; i < std::size(k_new_entries); ++i) {
        // Puts a separator in front of "Document" (1) and "Upload File..." (5), which gives three
        // groups: Thread; Document to Theme; Upload File. The indexes refer to k_new_entries and
        // move with its rows.
        if (i == 1 || i == 5)
            new_menu.push_back(MenuItem::separator());
        new_menu.push_back(item(k_new_entries[i].first, k_new_entries[i].second));
    }
    bar.menus.push_back(MenuItem::submenu("File",
        {
            item("new-item", "New...", "CmdOrCtrl+N"),
            MenuItem::submenu("New", std::move(new_menu)),
            item("new-window", "New Window", "CmdOrCtrl+Shift+N"),
            MenuItem::separator(),
            item("new-halvet", "New Halvet...", "CmdOrCtrl+Alt+N"),
            item("join-halvet", "Join Halvet..."),
            item("mark-halvet-read", "Mark Halvet as Read", "Shift+Escape"),
            MenuItem::separator(),
            MenuItem::predefined_item(PredefinedItem::CloseWindow),
        }));

    bar.menus.push_back(MenuItem::submenu("Edit",
        {
            MenuItem::predefined_item(PredefinedItem::Undo),
            MenuItem::predefined_item(PredefinedItem::Redo),
            MenuItem::separator(),
            MenuItem::predefined_item(PredefinedItem::Cut),
            MenuItem::predefined_item(PredefinedItem::Copy),
            MenuItem::predefined_item(PredefinedItem::Paste),
            item("paste-match-style", "Paste and Match Style", "CmdOrCtrl+Shift+V"),
            MenuItem::predefined_item(PredefinedItem::SelectAll),
            MenuItem::separator(),
            item("mention-to-ai", "Mention to AI", "CmdOrCtrl+Shift+M"),
        }));

    bar.menus.push_back(MenuItem::submenu("View",
        {
            item("toggle-build-pane", "Show/Hide Build Pane", "CmdOrCtrl+J"),
            MenuItem::separator(),
            item("zoom-reset", "Actual Size", "CmdOrCtrl+0"),
            item("zoom-in", "Zoom In", "CmdOrCtrl+="),
            item("zoom-out", "Zoom Out", "CmdOrCtrl+-"),
            MenuItem::separator(),
            item("reload", "Reload", "CmdOrCtrl+R"),
        }));

    static const std::array<std::array<const char*, 3>, 4> k_go_rows = {{
        {"go-home", "Home", "CmdOrCtrl+Shift+H"},
        {"go-work", "Work", "CmdOrCtrl+Shift+W"},
        {"go-activity", "Activity", "CmdOrCtrl+Shift+A"},
        {"go-skill", "Skills", "CmdOrCtrl+Shift+S"},
    }};
    std::vector<MenuItem> go = {
        item("open-search", "Search...", "CmdOrCtrl+K"),
        MenuItem::separator(),
        item("nav-back", "Back", "CmdOrCtrl+["),
        item("nav-forward", "Forward", "CmdOrCtrl+]"),
        MenuItem::separator(),
    };
    for (const auto& row : k_go_rows)
        go.push_back(item(row[0], row[1], row[2]));
    // Ends with a separator because the numbered workspace items are appended right after it. Go
    // then has 5 + 4 + 7 = 16 fixed children.
    for (auto&& extra : {
             MenuItem::separator(),
             item("previous-page", "Previous Page", "CmdOrCtrl+Alt+Left"),
             item("next-page", "Next Page", "CmdOrCtrl+Alt+Right"),
             MenuItem::separator(),
             item("previous-halvet", "Previous Halvet", "CmdOrCtrl+Alt+Up"),
             item("next-halvet", "Next Halvet", "CmdOrCtrl+Alt+Down"),
             MenuItem::separator(),
         })
        go.push_back(extra);
    bar.menus.push_back(MenuItem::submenu("Go", std::move(go)));

    bar.menus.push_back(MenuItem::submenu("Window",
        {
            MenuItem::predefined_item(PredefinedItem::Minimize),
            MenuItem::predefined_item(PredefinedItem::Maximize),
            MenuItem::separator(),
            MenuItem::predefined_item(PredefinedItem::CloseWindow),
        }));

    bar.menus.push_back(MenuItem::submenu("Help",
        {
            item("help", "Halvets Help"),
            item("report-issue", "Report an Issue..."),
            MenuItem::separator(),
            MenuItem::submenu("Troubleshooting", {item("open-log-file", "Open Log File")}),
        }));
    return bar;
}

void PendingMenuCommandSlot::store(std::string window_label, std::string event, util::Json payload)
{
    util::MutexLock lock(m_mutex);
    // There is one slot: a newer command replaces an older one that was not claimed, and its age
    // counts from here.
    m_pending = Pending{std::move(window_label), std::move(event), std::move(payload), m_clock()};
}

std::optional<util::Json> PendingMenuCommandSlot::claim(const std::string& window_label, const std::string& event)
{
    auto now = m_clock();
    util::MutexLock lock(m_mutex);
    if (!m_pending)
        return std::nullopt;
    // The age is checked before the label and the event, so any claim clears a command that is too
    // old. At exactly 30 seconds it can still be claimed.
    if (now - m_pending->created > std::chrono::seconds(30)) {
        m_pending.reset();
        return std::nullopt;
    }
    // A claim by the wrong window or for another event leaves the command for its addressee.
    if (m_pending->window_label != window_label || m_pending->event != event)
        return std::nullopt;
    // Moved out before the reset destroys it; emptying the slot makes sure that a command is
    // handed over once. The payload may be JSON null, which differs from the nullopt of an empty
    // slot.
    auto payload = std::move(m_pending->payload);
    m_pending.reset();
    return payload;
}

// Hands over the objects that the dispatch functions look up by type with call.state. The opener
// is not among them, as only the menu handler uses it.
void AppMenuServices::manage_in(shell::Shell& shell) const
{
    shell.manage(registry);
    shell.manage(state);
    shell.manage(zoom_factors);
    shell.manage(pending);
}

util::Result<void> build_app_menu(shell::Shell& shell, const AppMenuServices& menu)
{
    auto& registry = *menu.registry;
    shell::MenuBar bar = build_menu_bar();
    {
        util::MutexLock lock(registry.mutex);
        registry.bar = bar;
        // Remembers where the fixed part of Go ends, 16 with the present entries.
        // update_workspace_menu_state cuts back to this point, so it has to be taken before any
        // workspace item is added.
        registry.halvet_insert_index = registry.bar.menus[k_go_menu].children.size();
    }
    {
        util::MutexLock lock(menu.state->mutex);
        menu.state->menu = bar;
    }
    shell.set_menu(bar);
    // The handler keeps its own copy of `menu`, as it is called long after this function has
    // returned.
    shell.set_menu_handler([menu](shell::Shell& s, const std::string& id) { handle_app_menu_event(s, menu, id); });
    return {};
}

util::Result<void> update_workspace_menu_state(shell::Shell& shell, AppMenuRegistry& registry,
    AppMenuState& kept, const records::WorkspaceMenuStateInput& state)
{
    // Held to the end, so that two updates cannot mix their changes to the bar and to the shell's
    // menu.
    util::MutexLock lock(registry.mutex);
    // An empty bar means that build_app_menu has not filled the registry yet; indexing k_go_menu
    // below would then be out of range.
    if (registry.bar.menus.empty())
        return {};

    for (const auto& [id, enabled] : state.enabled) {
        // Ids outside the registered list are ignored without an error, so a window cannot switch
        // items such as "reload".
        if (!is_registered(id))
            continue;
        shell::MenuItem* menu_item = registry.bar.find(id);
        if (!menu_item || menu_item->enabled == enabled)
            continue;
        // The shell goes first and the registry follows only on success, so a failed item is tried
        // again by the next update. Items switched before the failure stay switched, and the
        // workspace list is not reached.
        TRY(shell.set_menu_item_enabled(id, enabled));
        menu_item->enabled = enabled;
    }

    // Cut to nine before the comparison, so a change from the tenth name on does not cause a new
    // menu.
    std::vector<std::string> names(state.halvets.begin(),
        state.halvets.begin() + static_cast<std::ptrdiff_t>(std::min(state.halvets.size(), k_max_halvet_items)));
    if (names == registry.halvet_items)
        return {};

    auto& go = registry.bar.menus[k_go_menu].children;
    // Drops the numbered items of the last update and keeps the fixed ones. The list never gets
    // shorter than this index, so resize only removes.
    go.resize(registry.halvet_insert_index);
    registry.halvet_items.clear();
    // Counts from 1 because n is also the number in the id and the accelerator. For the names A
    // and B, Go grows from 16 to 18 children: "halvet-1" with CmdOrCtrl+1 and "halvet-2" with
    // CmdOrCtrl+2.
    for (std::size_t n = 1; n <= names.size(); ++n) {
        go.push_back(MenuItem::item(halvet_item_id(n), names[n - 1], "CmdOrCtrl+" + std::to_string(n)));
        registry.halvet_items.push_back(names[n - 1]);
    }
    shell.set_menu(registry.bar);
    // Taken while registry.mutex is still held. Code that needs both locks at once must keep this
    // order, or the two could deadlock.
    util::MutexLock kept_lock(kept.mutex);
    kept.menu = registry.bar;
    return {};
}

bool is_shell_window_label(std::string_view label)
{
    return label == config::k_main_window_label || label == "settings" || label == "team-setup" || label == "account-portal"
        || label.starts_with("workspace-");
}

std::string menu_target_window(const shell::Shell& shell)
{
    for (const auto& label : shell.window_labels()) {
        if (is_shell_window_label(label) && shell.is_window_focused(label))
            return label;
    }
    // The fallback may name a window that is not open; step_workspace_zoom and the reload command
    // check has_window for that reason.
    return std::string(config::k_main_window_label);
}

double next_zoom_factor(double current, std::string_view direction)
{
    static constexpr std::array k_steps = {0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
    // Makes a factor that is off by a rounding error count as the step itself. From 1.0, "in"
    // looks for the first step above 1.001 and gives 1.1; "out" looks for the first below 0.999
    // and gives 0.9. A value between steps works too: 1.2 goes to 1.25 or 1.1.
    constexpr double tolerance = 0.001;
    if (direction == "in") {
        for (double step : k_steps) {
            if (step > current + tolerance)
                return step;
        }
        // Already at or above the largest step, so the factor stays as it is.
        return current;
    }
    if (direction == "out") {
        for (auto it = k_steps.rbegin(); it != k_steps.rend(); ++it) {
            if (*it < current - tolerance)
                return *it;
        }
        return current;
    }
    // Any direction other than "in" and "out", such as "reset", gives the actual size.
    return 1.0;
}

void step_workspace_zoom(shell::Shell& shell, WorkspaceZoomFactors& factors, std::string_view direction)
{
    auto label = menu_target_window(shell);
    if (!shell.has_window(label))
        return;
    // Covers the read, the call to the shell and the write, so that two quick steps build on each
    // other instead of starting from the same factor.
    util::MutexLock lock(factors.mutex);
    auto it = factors.factors.find(label);
    double current = it == factors.factors.end() ? 1.0 : it->second;
    double next = next_zoom_factor(current, direction);
    // Recorded only when the shell took the new factor; otherwise the next step starts from the
    // old one.
    if (shell.set_zoom(label, next))
        factors.factors[label] = next;
}

void handle_app_menu_event(shell::Shell& shell, const AppMenuServices& menu, const std::string& id)
{
    // Comes first because these ids need no handling of their own: the window receives the id and
    // decides what it means.
    if (is_registered(id) || is_halvet_item_id(id)) {
        deliver(shell, *menu.pending, "menu-command", util::Json(id));
        return;
    }
    static const std::map<std::string, std::string, std::less<>> k_signals = {
        {"nav-back", "menu-navigate-back"},
        {"nav-forward", "menu-navigate-forward"},
        {"new-window", "menu-new-window"},
        {"open-search", "menu-open-search"},
        {"check-updates", "menu-check-updates"},
    };
    if (auto signal = k_signals.find(id); signal != k_signals.end()) {
        // The event name says everything, so the payload is null.
        deliver(shell, *menu.pending, signal->second, util::Json(nullptr));
        return;
    }
    if (id == "settings") {
        deliver(shell, *menu.pending, "menu-navigate", util::Json("/settings"));
    } else if (id == "zoom-in" || id == "zoom-out" || id == "zoom-reset") {
        // Cuts off the five characters of "zoom-": "zoom-in" gives "in", and "zoom-reset" gives
        // "reset", which next_zoom_factor turns into 1.0.
        step_workspace_zoom(shell, *menu.zoom_factors, std::string_view(id).substr(5));
    } else if (id == "reload") {
        auto label = menu_target_window(shell);
        if (shell.has_window(label))
            shell.eval_script(label, "location.reload()", [](util::Result<std::string>) {});
    } else if (id == "paste-match-style") {
        deliver_paste_match_style(shell);
    } else if (!menu.opener) {
        // The branches below all need the opener, so without one they do nothing. New ids that do
        // not need it belong above this check.
        return;
    } else if (id == "help") {
        (void)menu.opener->open(config::help_url());
    } else if (id == "report-issue") {
        (void)menu.opener->open(config::report_issue_url());
    } else if (id == "open-log-file") {
        auto file = util::log::resolve_app_log_file(shell.folders().logs);
        if (!file) {
            util::log::error(k_log_target, file.error().message());
            return;
        }
        // The path's own bytes, as open_app_log_file opens it.
        if (auto opened = menu.opener->open(file->native()); !opened)
            util::log::error(k_log_target,
                "Failed to open app log file at " + util::path_text(*file) + ": " + opened.error().message());
    }
}

dispatch::Outcome set_workspace_menu_state(dispatch::Invocation& call)
{
    // TRY ends the call with the failure when a managed object or the argument cannot be had, so
    // nothing is changed in that case.
    auto registry = TRY(call.state<AppMenuRegistry>("registry"));
    auto kept = TRY(call.state<AppMenuState>("menu"));
    auto state = TRY(call.arg<records::WorkspaceMenuStateInput>("state"));
    if (auto applied = update_workspace_menu_state(call.shell(), *registry, *kept, state); !applied)
        return dispatch::fail_message(applied.error().message());
    return dispatch::ok_null();
}

dispatch::Outcome show_app_menu(dispatch::Invocation& call)
{
    auto kept = TRY(call.state<AppMenuState>("menu"));
    util::MutexLock lock(kept->mutex);
    // Without a menu, or when the popup fails, the caller still gets a plain success.
    if (kept->menu)
        (void)call.shell().popup_menu(call.window_label());
    return dispatch::ok_null();
}

dispatch::Outcome claim_pending_menu_command(dispatch::Invocation& call)
{
    auto slot = TRY(call.state<PendingMenuCommandSlot>("slot"));
    auto event = TRY(call.arg<std::string>("event"));
    // The label is taken from the call and not from an argument, so a window can collect only what
    // was stored for it.
    auto payload = slot->claim(call.window_label(), event);
    if (!payload)
        return dispatch::ok_null();
    // Wrapped in a record, so that a command with a null payload can be told from the bare null
    // that means no command.
    return dispatch::ok(records::PendingMenuCommand{std::move(*payload)});
}

dispatch::Outcome zoom_workspace_window(dispatch::Invocation& call)
{
    auto factors = TRY(call.state<WorkspaceZoomFactors>("factors"));
    auto direction = TRY(call.arg<std::string>("direction"));
    // Takes the same path as the zoom items of the menu, so both share the stored factors; the
    // window is picked by menu_target_window, not by the label of the call.
    step_workspace_zoom(call.shell(), *factors, direction);
    return dispatch::ok_null();
}

} // namespace app_menu
