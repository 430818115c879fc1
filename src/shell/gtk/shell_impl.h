// The GTK shell's inside, shared by its parts: the window entries and what
// each part adds to them. Only the files of shell/gtk (and its test
// support) include this.
//
// Thread-safety: main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "shell/gtk/compat.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/handles.h"
#include "shell/window_state.h"
#include "util/thread_pool.h"

namespace shell {

// The rendered widgets of each menu item id, within one menu bar or pop-up.
// They live as long as that menu does, and the map is dropped with it.
using MenuItemWidgets = std::map<std::string, std::vector<GtkWidget*>>;

struct PopupMenu {
    GObjectPtr<GtkWidget> widget; // a reference of ours: GTK may destroy it with its window
    MenuItemWidgets items;
    gulong deactivate_handler = 0;
};

// Everything of the application menu that belongs to one window.
struct WindowMenu {
    GtkWidget* bar = nullptr; // a child of the window
    MenuItemWidgets items;
    std::vector<std::unique_ptr<PopupMenu>> popups;
};

// A view's requests in the order they came (bridge.cpp).
struct PageRequests;

struct WindowEntry {
    GtkShell::Impl* impl = nullptr;
    std::string label;
    config::WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr; // owned by the view
    GtkWidget* box = nullptr;
    GtkAccelGroup* accelerators = nullptr; // owned by the window
    WindowMenu menu;
    // Whether the document that runs in the view now is one of ours. Set when
    // a load commits: until then the previous document's scripts still run.
    bool committed_local = false;
    // A load of the view has begun and not finished.
    bool loading = false;
    // The page's load waits for the other windows' (load_after_other_pages).
    bool load_waiting = false;
    // Requests without the invoke key: never answered, released with the view.
    std::vector<ScriptReplyPtr> dropped;
    // Its requests on their way to the dispatcher; requests being read off
    // the main thread know it weakly.
    std::shared_ptr<PageRequests> requests;
    // The inner size last told to the page, physical pixels.
    int reported_width = 0;
    int reported_height = 0;
};

struct GtkShell::Impl {
    GtkShell* shell = nullptr;
    Options options;
    std::string invoke_key;
    GObjectPtr<WebKitWebContext> web_context;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
    WindowStateStore window_state;
    std::optional<MenuBar> menu;
    bool exiting = false;
    int exit_code = 0;
    // Ends the wait of the windows whose load waits; 0 when none does.
    guint load_wait_timer = 0;
    // Serve the custom scheme's requests (Options::serve), and read the
    // pages' large requests, off the main thread. Declared last: they
    // finish their queued work first.
    util::ThreadPool asset_threads {"halvets-assets", 2};
    util::ThreadPool request_threads {"halvets-requests", 2};

    explicit Impl(Options o);

    // The callbacks reach the shell's backend hooks through these.
    void notify(const WindowEvent& event) { shell->notify_window_event(event); }
    void dispatch(InvokeRequest request) { shell->dispatch_request(std::move(request)); }
    void menu_activated(const std::string& id) { shell->menu_item_activated(id); }

    WindowEntry* find(std::string_view label) const
    {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // window.cpp
    Result<void> create_window(const config::WindowConfig& config);
    // Remembers the window's placement before it is torn down, then
    // destroys it.
    void destroy(WindowEntry& entry);
    void on_destroyed(WindowEntry& entry);
    // The icon of every window that has none of its own; ignored when its
    // pixels do not match its size.
    void use_default_icon(const config::WindowIcon& icon);
    void center(WindowEntry& entry);
    // Moves (no edge) or resizes the window with the pointer.
    Result<void> begin_drag(WindowEntry& entry, std::optional<ResizeEdge> edge);
    // Forgets the window's widgets before GTK destroys them.
    void release_window(WindowEntry& entry);
    void begin_load(WindowEntry& entry);
    bool any_page_loading() const;
    // Begins the loads that wait once no other page is loading, or at once
    // when the wait is over.
    void begin_waiting_loads(bool wait_over);

    // placement.cpp
    // REQUIRES: the window is not being destroyed.
    void remember(WindowEntry& entry);
    // Notes every window's placement (main thread, while the windows live).
    void remember_windows();
    // Writes what was noted: once the loop has ended, as the file may wait.
    void save_window_state();
    Size limit_size(WindowEntry& entry, const Rect& primary);
    void restore_placement(WindowEntry& entry);
    // The work area of the monitor that shows the window; the primary
    // monitor's before it is shown.
    Rect current_work_area(WindowEntry& entry) const;

    // bridge.cpp
    void install_bridge(WindowEntry& entry);
    void deliver_event(WindowEntry& entry, const std::string& event, const std::string& payload);

    // dialog.cpp
    void pick_folder(WindowEntry& entry, const FolderPickerOptions& options, Shell::FolderPicked done);
    void show_message(WindowEntry& entry, const MessageDialogOptions& options, Shell::MessageDone done);

    // scheme.cpp
    void register_scheme();

    // menu.cpp
    void render_menu(WindowEntry& entry);
    Result<void> popup_menu(WindowEntry& entry);
    void set_menu_item_enabled(const std::string& id, bool enabled);
    void release_menu(WindowEntry& entry);
    void run_predefined(WindowEntry& entry, PredefinedItem which);
};

// Runs `task` on the main thread, from the default main context; callable
// from any thread, and needs no shell (gtk_shell.cpp).
void run_on_main_context(std::function<void()> task);

// A fresh key for the page bridge (bridge.cpp).
std::string random_invoke_key();

// The URI of a page, as a window config names it: a path is one of ours.
std::string page_url(const std::string& url);
// Whether `uri` is a page of our own origin.
bool is_our_page(const char* uri);

// The display's primary monitor, else its first; none without monitors.
GdkMonitor* primary_monitor(GdkDisplay* display);
// The work areas of the display's monitors, the primary's first.
std::vector<Rect> work_areas(GdkDisplay* display);

// GDK's key value for an accelerator key ("=" is "equal").
guint accelerator_keyval(const std::string& key);
GdkModifierType accelerator_modifiers(const Accelerator& accelerator);

} // namespace shell
