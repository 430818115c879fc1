// The seam between the program and its windows.
//
// A Shell owns the windows (one web view each, known by label), the event
// loop of the main thread, the managed state objects that commands take,
// the plugins' hooks and the application folders. Two backends implement
// it: shell/gtk (the real application) and shell/headless (in-process, for
// tests and the command driver). Everything above this header is backend
// neutral.
//
// Thread-safety: window operations, run() and the hooks belong to the main
// thread. emit_to(), emit_all(), post_to_main(), exit(), fail_setup() and
// the managed state accessors may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/ipc.h"
#include "shell/menu.h"
#include "util/mutex.h"
#include "util/result.h"

namespace config {
struct AppContext;
struct WindowConfig;
} // namespace config

namespace shell {

using util::Result;

// The exit code with which the loop ends when the application restarts itself.
inline constexpr int k_restart_exit_code = 2147483647;

enum class RunEvent {
    Ready,         // the loop's first ready event
    ExitRequested, // something asked the loop to end
    Exit,          // the loop has ended
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized, PageLoadStarted, PageLoadFinished };
    std::string label;
    Kind kind;
    std::string url; // the page's URL, for the page-load kinds
    int width = 0;   // the new inner size in physical pixels, for Resized
    int height = 0;
};

// Events the shell itself sends to a window's page about that window.
inline constexpr std::string_view k_focus_event = "window://focus";
inline constexpr std::string_view k_blur_event = "window://blur";
inline constexpr std::string_view k_resized_event = "window://resized";

struct WindowGeometry {
    int x = 0;      // outer position, physical pixels
    int y = 0;
    int width = 0;  // outer size, physical pixels
    int height = 0;
    int inner_width = 0; // the page's area, physical pixels
    int inner_height = 0;
    double scale_factor = 1.0;
};

struct WindowFlags {
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
};

// The edge or corner a resize drag moves.
enum class ResizeEdge { North, NorthEast, East, SouthEast, South, SouthWest, West, NorthWest };

struct FolderPickerOptions {
    std::string title;
    std::optional<std::string> default_path;
    bool multiple = false;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    // With a cancel label the dialog asks: its answer says which was pressed.
    std::string ok_label = "OK";
    std::optional<std::string> cancel_label;
};

struct AppFolders {
    std::filesystem::path config;
    std::filesystem::path data;
    std::filesystem::path logs;
    std::filesystem::path resources;
    std::filesystem::path cache;

    // The standard folders for `identifier`: XDG config, data and cache
    // homes (under the user's home, from HOME or the user database),
    // "<data>/logs", and "resources" beside the executable (or
    // HALVETS_RESOURCE_DIR). Fails, saying what to change, when
    // HALVETS_RESOURCE_DIR is not absolute (its bin folder goes on the
    // user's PATH, where a relative one would name a different folder in
    // every program) or when there is no home folder to put them in.
    static Result<AppFolders> standard(const std::string& identifier);
};

class Shell;

struct Plugin {
    std::string name;
    std::function<Result<void>(Shell&)> setup;      // while the application is built
    std::function<void(Shell&, RunEvent)> on_event; // on the main thread
};

class Shell {
public:
    using InvokeHandler = std::function<bool(InvokeRequest&)>;
    using WindowEventHandler = std::function<void(Shell&, const WindowEvent&)>;
    using SetupHook = std::function<Result<void>(Shell&)>;

    virtual ~Shell() = default;

    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // --- Building (before run) ---

    void add_plugin(Plugin plugin) { m_plugins.push_back(std::move(plugin)); }
    const std::vector<Plugin>& plugins() const { return m_plugins; }
    // The program's own commands: requests from our own pages only.
    void set_invoke_handler(InvokeHandler handler) { m_invoke_handler = std::move(handler); }
    // The built-in "plugin:" commands: requests from any page, which the
    // handler checks against the permission set.
    void set_plugin_handler(InvokeHandler handler) { m_plugin_handler = std::move(handler); }
    void add_window_event_handler(WindowEventHandler handler) { m_window_handlers.push_back(std::move(handler)); }

    // Builds the application from `context`: runs the plugins' setup hooks,
    // creates the configured windows, runs `setup` at the first ready
    // event, then the loop until exit. Returns the exit code. A failing
    // plugin or setup hook ends the run with a failure.
    Result<int> run(std::shared_ptr<const config::AppContext> context, SetupHook setup);

    // --- Identity and folders ---

    const config::AppContext& context() const { return *m_context; }
    std::shared_ptr<const config::AppContext> context_ptr() const { return m_context; }
    const std::string& identifier() const;
    const AppFolders& folders() const { return m_folders; }

    // --- Windows (main thread) ---

    Result<void> create_window(const config::WindowConfig& window) { return create_window_impl(window); }
    bool has_window(std::string_view label) const { return has_window_impl(label); }
    std::vector<std::string> window_labels() const { return window_labels_impl(); }
    Result<void> show_window(std::string_view label) { return window_op_impl(label, WindowOp::Show); }
    Result<void> hide_window(std::string_view label) { return window_op_impl(label, WindowOp::Hide); }
    Result<void> focus_window(std::string_view label) { return window_op_impl(label, WindowOp::Focus); }
    Result<void> unminimize_window(std::string_view label) { return window_op_impl(label, WindowOp::Unminimize); }
    // Asks the window to close; close-requested handlers run first.
    Result<void> close_window(std::string_view label) { return window_op_impl(label, WindowOp::Close); }
    Result<void> destroy_window(std::string_view label) { return window_op_impl(label, WindowOp::Destroy); }
    Result<void> minimize_window(std::string_view label) { return window_op_impl(label, WindowOp::Minimize); }
    Result<void> maximize_window(std::string_view label) { return window_op_impl(label, WindowOp::Maximize); }
    Result<void> unmaximize_window(std::string_view label) { return window_op_impl(label, WindowOp::Unmaximize); }
    Result<void> toggle_maximize_window(std::string_view label) { return window_op_impl(label, WindowOp::ToggleMaximize); }
    Result<void> center_window(std::string_view label) { return window_op_impl(label, WindowOp::Center); }
    Result<void> set_window_fullscreen(std::string_view label, bool on)
    {
        return window_op_impl(label, on ? WindowOp::EnterFullscreen : WindowOp::ExitFullscreen);
    }
    // Moves the window with the pointer until its button is released.
    Result<void> start_dragging(std::string_view label) { return window_op_impl(label, WindowOp::StartDragging); }
    Result<void> start_resize_dragging(std::string_view label, ResizeEdge edge) { return resize_drag_impl(label, edge); }
    // The inner size, in logical pixels.
    Result<void> set_window_size(std::string_view label, double width, double height)
    {
        return set_size_impl(label, width, height);
    }
    Result<void> set_window_title(std::string_view label, const std::string& title) { return set_title_impl(label, title); }
    Result<WindowGeometry> window_geometry(std::string_view label) const { return geometry_impl(label); }
    Result<WindowFlags> window_flags(std::string_view label) const { return flags_impl(label); }

    // Runs `script` as the body of an async function in the window's page
    // (it may await and return); `done` gets the returned value as JSON
    // text, or the error. On the main thread.
    using ScriptDone = std::function<void(Result<std::string>)>;
    void eval_script(std::string_view label, const std::string& script, ScriptDone done)
    {
        eval_script_impl(label, script, std::move(done));
    }

    // --- Menu, zoom, focus and clipboard (main thread) ---

    // Called on the main thread with the id of a picked menu item.
    using MenuHandler = std::function<void(Shell&, const std::string& id)>;
    void set_menu_handler(MenuHandler handler) { m_menu_handler = std::move(handler); }
    // Shows `bar` as the application menu of every window, present and future.
    void set_menu(const MenuBar& bar) { set_menu_impl(bar); }
    Result<void> set_menu_item_enabled(const std::string& id, bool enabled) { return set_menu_item_enabled_impl(id, enabled); }
    // Pops the application menu up in the window at the pointer.
    Result<void> popup_menu(std::string_view label) { return popup_menu_impl(label); }
    bool is_window_focused(std::string_view label) const { return window_focused_impl(label); }
    Result<void> set_zoom(std::string_view label, double factor) { return set_zoom_impl(label, factor); }
    Result<double> zoom(std::string_view label) const { return zoom_impl(label); }
    // Reads the clipboard's text without running a nested loop; `done` runs
    // on the main thread with the text or why there is none.
    using ClipboardDone = std::function<void(Result<std::string>)>;
    void read_clipboard_text(ClipboardDone done) { read_clipboard_text_impl(std::move(done)); }
    Result<void> write_clipboard_text(const std::string& text) { return write_clipboard_text_impl(text); }

    // --- Dialogs (main thread) ---

    // A folder picker, modal to the window; `done` runs on the main thread
    // with the chosen folders, or none when the user cancelled.
    using FolderPicked = std::function<void(Result<std::optional<std::vector<std::string>>>)>;
    void pick_folder(std::string_view label, const FolderPickerOptions& options, FolderPicked done)
    {
        pick_folder_impl(label, options, std::move(done));
    }
    // A message dialog, modal to the window; `done` gets whether the user
    // confirmed it.
    using MessageDone = std::function<void(Result<bool>)>;
    void show_message(std::string_view label, const MessageDialogOptions& options, MessageDone done)
    {
        message_dialog_impl(label, options, std::move(done));
    }

    // --- Events to pages (any thread) ---

    void emit_to(std::string_view label, std::string_view event, const Json& payload);
    void emit_all(std::string_view event, const Json& payload);
    // The same with a payload already written as JSON text (a record's
    // fields in their declared order, which a JSON value would sort).
    void emit_all_text(std::string_view event, std::string payload_json)
    {
        emit_impl(std::nullopt, std::string(event), std::move(payload_json));
    }

    // --- Main thread (any thread) ---

    void post_to_main(std::function<void()> task) { post_to_main_impl(std::move(task)); }
    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

    // Ends the loop with `code` (after the exit-request run event).
    void exit(int code) { exit_impl(code, false); }
    // Ends the run with `error` as a failing setup hook does, for start-up
    // work that the hook began and that failed after it had returned.
    void fail_setup(util::Error error);
    // Ends the loop with the restart code and marks the process for restart.
    void restart() { exit_impl(k_restart_exit_code, true); }
    bool restart_requested() const { return m_restart_requested; }
    // Restarts into `executable` (an installed update) rather than this
    // program. Main thread.
    void restart_into(std::filesystem::path executable)
    {
        m_restart_executable = std::move(executable);
        restart();
    }
    // What a restart starts; none for this program itself. Main thread.
    const std::optional<std::filesystem::path>& restart_executable() const { return m_restart_executable; }

    // --- Managed state (any thread) ---

    // Keeps the first object of each type; later ones are ignored.
    template<typename T>
    void manage(std::shared_ptr<T> object)
    {
        util::MutexLock lock(m_state_mutex);
        m_state.try_emplace(std::type_index(typeid(T)), std::move(object));
    }

    template<typename T>
    std::shared_ptr<T> state() const
    {
        util::MutexLock lock(m_state_mutex);
        auto it = m_state.find(std::type_index(typeid(T)));
        return it == m_state.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

protected:
    enum class WindowOp {
        Show,
        Hide,
        Focus,
        Unminimize,
        Close,
        Destroy,
        Minimize,
        Maximize,
        Unmaximize,
        ToggleMaximize,
        Center,
        EnterFullscreen,
        ExitFullscreen,
        StartDragging,
    };

    explicit Shell(AppFolders folders) : m_folders(std::move(folders)) { }

    virtual Result<void> create_window_impl(const config::WindowConfig& window) = 0;
    virtual bool has_window_impl(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels_impl() const = 0;
    virtual Result<void> window_op_impl(std::string_view label, WindowOp op) = 0;
    virtual Result<void> set_title_impl(std::string_view label, const std::string& title) = 0;
    virtual Result<WindowGeometry> geometry_impl(std::string_view label) const = 0;
    virtual Result<WindowFlags> flags_impl(std::string_view label) const = 0;
    virtual Result<void> set_size_impl(std::string_view label, double width, double height) = 0;
    virtual Result<void> resize_drag_impl(std::string_view label, ResizeEdge edge) = 0;
    virtual void eval_script_impl(std::string_view label, const std::string& script, ScriptDone done) = 0;
    // Delivers `payload_json` to one window's page (`label` set) or to all.
    virtual void set_menu_impl(const MenuBar& bar) = 0;
    virtual Result<void> set_menu_item_enabled_impl(const std::string& id, bool enabled) = 0;
    virtual Result<void> popup_menu_impl(std::string_view label) = 0;
    virtual bool window_focused_impl(std::string_view label) const = 0;
    virtual Result<void> set_zoom_impl(std::string_view label, double factor) = 0;
    virtual Result<double> zoom_impl(std::string_view label) const = 0;
    virtual void read_clipboard_text_impl(ClipboardDone done) = 0;
    virtual Result<void> write_clipboard_text_impl(const std::string& text) = 0;
    virtual void pick_folder_impl(std::string_view label, const FolderPickerOptions& options, FolderPicked done) = 0;
    virtual void message_dialog_impl(std::string_view label, const MessageDialogOptions& options, MessageDone done) = 0;
    virtual void emit_impl(std::optional<std::string> label, std::string event, std::string payload_json) = 0;
    virtual void post_to_main_impl(std::function<void()> task) = 0;
    virtual void exit_impl(int code, bool restart) = 0;
    // Runs the loop until exit; returns the exit code.
    virtual int run_loop_impl() = 0;

    // For backends: hand a page's request to the invoke handler, or answer
    // "Command <name> not found" when it isn't handled.
    void dispatch_request(InvokeRequest request);
    // For backends: tell the window-event handlers, and the window's page
    // of its focus and size.
    void notify_window_event(const WindowEvent& event);
    void notify_run_event(RunEvent event);
    // For backends: a menu item was picked.
    void menu_item_activated(const std::string& id)
    {
        if (m_menu_handler)
            m_menu_handler(*this, id);
    }
    void mark_restart() { m_restart_requested = true; }
    void set_main_thread() { m_main_thread = std::this_thread::get_id(); }

private:
    AppFolders m_folders;
    std::shared_ptr<const config::AppContext> m_context;
    std::vector<Plugin> m_plugins;
    InvokeHandler m_invoke_handler;
    InvokeHandler m_plugin_handler;
    std::vector<WindowEventHandler> m_window_handlers;
    MenuHandler m_menu_handler;
    std::thread::id m_main_thread = std::this_thread::get_id();
    bool m_restart_requested = false;
    std::optional<std::filesystem::path> m_restart_executable; // main thread
    std::optional<util::Error> m_setup_error;                  // main thread

    mutable util::Mutex m_state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state GUARDED_BY(m_state_mutex);
};

} // namespace shell
