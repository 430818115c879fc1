// The seam's hooks on GTK: each forwards to the part of the shell that
// owns the concern (window.cpp, placement.cpp, bridge.cpp, scheme.cpp,
// menu.cpp), or is a one-line GTK call.
#include "shell/gtk/gtk_shell.h"

#include <algorithm>

#include "platform/environment.h"
#include "shell/gtk/shell_impl.h"
#include "util/blocking.h"
#include "util/log.h"

namespace shell {

namespace {

constexpr std::string_view k_log_target = util::log::target<"shell">;

// GLib carries a single pointer for a callback, so the task travels in a heap box that
// free_idle_task() deletes.
struct IdleTask {
    std::function<void()> task;
};

// Exceptions stop here, since they must not unwind through GLib's C frames. A task that throws is
// logged and the loop goes on; G_SOURCE_REMOVE makes each task run once.
gboolean run_idle_task(gpointer data)
{
    auto* idle = static_cast<IdleTask*>(data);
    try {
        idle->task();
    } catch (const std::exception& error) {
        util::log::error(k_log_target, std::string("A main-thread task failed: ") + error.what());
    } catch (...) {
        util::log::error(k_log_target, "A main-thread task failed");
    }
    return G_SOURCE_REMOVE;
}

void free_idle_task(gpointer data) { delete static_cast<IdleTask*>(data); }

struct ScriptCall {
    Shell::ScriptDone done;
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data)
{
    // Owned from the first line, so the early return frees it as well. Until now the pending
    // WebKit call held the only pointer to it.
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    g_autoptr(GError) error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
    if (!value) {
        call->done(util::fail(util::Error::internal(error ? error->message : "script failed")));
        return;
    }
    std::string json = "null";
    // Both undefined and a value with no JSON form reach the caller as "null", so `done` gets JSON
    // text for every script that succeeds.
    if (!jsc_value_is_undefined(value.get())) {
        if (g_autofree char* text = jsc_value_to_json(value.get(), 0))
            json = text;
    }
    call->done(json);
}

} // namespace

// One key is made per shell and goes into the bridge of each of its windows. The state file's path
// is read from the member `options`, as `o` has been moved from by then, so `options` must be
// declared before `window_state`.
GtkShell::Impl::Impl(Options o)
    : options(std::move(o))
    , invoke_key(random_invoke_key())
    , window_state(options.folders.config / k_window_state_file)
{
}

GtkShell::GtkShell(Options options)
    : Shell(options.folders)
    , m_impl(std::make_unique<Impl>(std::move(options)))
{
    // Impl is built without its way back to the shell. The bridge reads this pointer to settle
    // requests, so it is set before any window can exist.
    m_impl->shell = this;
    m_impl->window_state.load();
    // By default WebKit names its storage and cache after the program,
    // which the development and release builds share; these folders are
    // named by the identifier, as the application's own are.
    auto web_data = (m_impl->options.folders.data / "webkit").string();
    auto web_cache = (m_impl->options.folders.cache / "webkit").string();
    // WebKit takes these folders only while the data manager is being constructed, so the context
    // has to be created from a manager that already has them.
    GObjectPtr<WebKitWebsiteDataManager> website_data(webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr));
    m_impl->web_context =
        GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(website_data.get()));
    m_impl->register_scheme();
}

GtkShell::~GtkShell()
{
    // A timer left running would fire into an Impl that no longer exists.
    if (m_impl->load_wait_timer)
        g_source_remove(m_impl->load_wait_timer);
    // Entries stay in the map until their widgets are destroyed, because signal handlers such as
    // the bridge's carry a raw pointer to the entry.
    for (auto& [label, entry] : m_impl->windows) {
        m_impl->release_window(*entry);
        gtk_widget_destroy(entry->window);
    }
    m_impl->windows.clear();
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(Options options)
{
    if (!gtk_init_check(nullptr, nullptr))
        return util::fail(util::Error::internal(
            "cannot open a display (DISPLAY or WAYLAND_DISPLAY names none that answers): start it from a desktop "
            "session, or without one on a virtual display: xvfb-run -a dbus-run-session -- halvets-desktop "
            "(from the source tree, scripts/run does this with a keyring)"));
    // GTK took the launcher's start-up notification id out of the C
    // library's environment so that no child inherits it; children start
    // with the program's environment, so it goes there too.
    platform::environment::forget_unset_in_c_library();
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(options)));
}

Result<void> GtkShell::create_window_impl(const config::WindowConfig& config) { return m_impl->create_window(config); }

bool GtkShell::has_window_impl(std::string_view label) const { return m_impl->find(label) != nullptr; }

std::vector<std::string> GtkShell::window_labels_impl() const
{
    std::vector<std::string> labels;
    for (const auto& [label, entry] : m_impl->windows)
        labels.push_back(label);
    return labels;
}

// Most of these are requests to the window manager, which may carry them out later or not at all.
// Success means that the request was made, so flags_impl() called straight afterwards can still
// report the old state.
Result<void> GtkShell::window_op_impl(std::string_view label, WindowOp op)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    GtkWindow* window = GTK_WINDOW(entry->window);
    switch (op) {
    case WindowOp::Show:
        gtk_widget_show(entry->window);
        return {};
    case WindowOp::Hide:
        gtk_widget_hide(entry->window);
        return {};
    case WindowOp::Focus:
        // Presenting also shows a hidden window and restores a minimized one.
        gtk_window_present(window);
        return {};
    case WindowOp::Unminimize:
        gtk_window_deiconify(window);
        return {};
    case WindowOp::Minimize:
        gtk_window_iconify(window);
        return {};
    case WindowOp::Maximize:
        gtk_window_maximize(window);
        return {};
    case WindowOp::Unmaximize:
        gtk_window_unmaximize(window);
        return {};
    case WindowOp::ToggleMaximize:
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
        return {};
    case WindowOp::Center:
        m_impl->center(*entry);
        return {};
    case WindowOp::EnterFullscreen:
        gtk_window_fullscreen(window);
        return {};
    case WindowOp::ExitFullscreen:
        gtk_window_unfullscreen(window);
        return {};
    case WindowOp::StartDragging:
        // No edge means the whole window is moved; resize_drag_impl() takes the same path with an
        // edge.
        return m_impl->begin_drag(*entry, std::nullopt);
    case WindowOp::Close:
        // Listeners hear of the close while the window is still there, but they can't prevent it:
        // the destroy follows whatever they do. Destroy skips this notice.
        notify_window_event({entry->label, WindowEvent::Kind::CloseRequested});
        m_impl->destroy(*entry);
        return {};
    case WindowOp::Destroy:
        m_impl->destroy(*entry);
        return {};
    }
    return {};
}

Result<void> GtkShell::resize_drag_impl(std::string_view label, ResizeEdge edge)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    return m_impl->begin_drag(*entry, edge);
}

Result<void> GtkShell::set_size_impl(std::string_view label, double width, double height)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    // Never larger than the screen it is on: a web view that size costs its web process gigabytes.
    Rect area = m_impl->current_work_area(*entry);
    // GTK resizes in its own pixels, before the scale factor, whereas geometry_impl() reports
    // sizes multiplied by it. At scale 2, a window resized to 800 wide reads back as an inner
    // width of 1600.
    gtk_window_resize(GTK_WINDOW(entry->window), fit_side(width, area.width), fit_side(height, area.height));
    return {};
}

Result<WindowFlags> GtkShell::flags_impl(std::string_view label) const
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    WindowFlags flags;
    flags.visible = gtk_widget_get_visible(entry->window);
    flags.focused = gtk_window_is_active(GTK_WINDOW(entry->window));
    // There is no GdkWindow until the widget is realized; until then the three state flags keep
    // their defaults.
    if (GdkWindow* gdk = gtk_widget_get_window(entry->window)) {
        auto state = gdk_window_get_state(gdk);
        flags.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
        flags.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
        flags.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    }
    return flags;
}

Result<void> GtkShell::set_title_impl(std::string_view label, const std::string& title)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    gtk_window_set_title(GTK_WINDOW(entry->window), title.c_str());
    return {};
}

// Reports device pixels, while GTK measures in pixels before scaling. At scale 2, an inner size of
// 1200x800 in a frame of 1210x840 at x 100 gives 2400x1600, 2420x1680 and x 200.
Result<WindowGeometry> GtkShell::geometry_impl(std::string_view label) const
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    WindowGeometry geometry;
    int scale = gtk_widget_get_scale_factor(entry->window);
    gtk_window_get_position(GTK_WINDOW(entry->window), &geometry.x, &geometry.y);
    gtk_window_get_size(GTK_WINDOW(entry->window), &geometry.inner_width, &geometry.inner_height);
    // The outer size starts as the inner one, which is what a hidden or unrealized window reports.
    geometry.width = geometry.inner_width;
    geometry.height = geometry.inner_height;
    // The frame adds what the window manager draws around the page.
    if (GdkWindow* gdk = gtk_widget_get_window(entry->window); gdk && gtk_widget_get_visible(entry->window)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        // The outer size never comes out smaller than the inner one, even if the frame's extents
        // do.
        geometry.width = std::max(frame.width, geometry.inner_width);
        geometry.height = std::max(frame.height, geometry.inner_height);
    }
    // Scaling comes last, once every value is in the same unit; scaling before the comparison
    // above would mix the two.
    geometry.inner_width *= scale;
    geometry.inner_height *= scale;
    geometry.x *= scale;
    geometry.y *= scale;
    geometry.width *= scale;
    geometry.height *= scale;
    geometry.scale_factor = scale;
    return geometry;
}

void GtkShell::eval_script_impl(std::string_view label, const std::string& script, ScriptDone done)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry) {
        // An unknown label is answered within this call, other scripts later from the main loop.
        // Callers must cope with `done` running before this method returns.
        done(util::fail(util::Error::not_found("window not found")));
        return;
    }
    // Ownership passes to on_script_finished(), which frees it.
    auto* call = new ScriptCall{std::move(done)};
    webkit_web_view_call_async_javascript_function(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        on_script_finished, call);
}

void GtkShell::emit_impl(std::optional<std::string> label, std::string event, std::string payload_json)
{
    // The strings move into the task, as delivery happens after this call has returned. The label
    // is looked up only then, so an event for a window that has closed meanwhile is dropped
    // without an error. With no label the event is offered to every window, and deliver_event()
    // skips those showing a page from elsewhere.
    post_to_main([this, label = std::move(label), event = std::move(event), payload = std::move(payload_json)] {
        if (label) {
            if (WindowEntry* entry = m_impl->find(*label))
                m_impl->deliver_event(*entry, event, payload);
            return;
        }
        for (auto& [name, entry] : m_impl->windows)
            m_impl->deliver_event(*entry, event, payload);
    });
}

// May be called from any thread, as GLib locks its main context. The task is deferred even when
// the caller is on the main thread, so it never runs inside this call. The default priority puts
// it ahead of GTK's redraws, which an ordinary idle priority would make it wait for.
void run_on_main_context(std::function<void()> task)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, run_idle_task, new IdleTask{std::move(task)}, free_idle_task);
}

void GtkShell::post_to_main_impl(std::function<void()> task) { run_on_main_context(std::move(task)); }

void GtkShell::exit_impl(int code, bool restart)
{
    // Posted, so the command or signal callback that asks for the exit returns before its window
    // is destroyed.
    post_to_main([this, code, restart] {
        // The first exit wins: after exit(3) then exit(0), the second task finds the flag set, and
        // run_loop_impl() returns 3.
        if (m_impl->exiting)
            return;
        notify_run_event(RunEvent::ExitRequested);
        if (restart)
            mark_restart();
        m_impl->exiting = true;
        m_impl->exit_code = code;
        // Noted while the windows still exist, as a destroyed widget has no placement to read.
        // run_loop_impl() saves it once the loop has ended.
        m_impl->remember_windows();
        // Gathered first, so that the loop below doesn't walk the map while a window's destruction
        // may be changing it.
        std::vector<GtkWidget*> widgets;
        for (auto& [label, entry] : m_impl->windows)
            widgets.push_back(entry->window);
        for (auto* widget : widgets)
            gtk_widget_destroy(widget);
        gtk_main_quit();
    });
}

int GtkShell::run_loop_impl()
{
    m_impl->use_default_icon(context().default_window_icon);
    // A polite stop (logout, kill) ends like a quit: placement saved, windows closed.
    auto on_stop = [](gpointer data) -> gboolean {
        static_cast<GtkShell*>(data)->exit(0);
        // The source stays, so a second signal during the exit is caught as well, and its id is
        // still valid for g_source_remove() below. GLib calls this from the main loop and not from
        // inside the signal handler, so ordinary code may run here.
        return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, on_stop, this);
    guint interrupt = g_unix_signal_add(SIGINT, on_stop, this);
    gtk_main();
    g_source_remove(term);
    g_source_remove(interrupt);
    // Only exit_impl() sets the flag, and it has noted the placement by then. A loop that ended in
    // another way saves nothing here.
    if (m_impl->exiting) {
        // No window is left to hold up.
        util::blocking::BlockingAllowed loop_ended;
        m_impl->save_window_state();
    }
    return m_impl->exit_code;
}

void GtkShell::set_menu_impl(const MenuBar& bar)
{
    // The shell keeps its own copy, which set_menu_item_enabled_impl() then changes; a new bar
    // replaces it along with those changes.
    m_impl->menu = bar;
    for (auto& [label, entry] : m_impl->windows)
        m_impl->render_menu(*entry);
}

Result<void> GtkShell::set_menu_item_enabled_impl(const std::string& id, bool enabled)
{
    // With no menu set, any id counts as not found.
    MenuItem* item = m_impl->menu ? m_impl->menu->find(id) : nullptr;
    if (!item)
        return util::fail(util::Error::not_found("menu item not found: " + id));
    // The stored bar is changed as well as the menus on show, so a menu rendered from it later has
    // the same state.
    item->enabled = enabled;
    m_impl->set_menu_item_enabled(id, enabled);
    return {};
}

Result<void> GtkShell::popup_menu_impl(std::string_view label)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    return m_impl->popup_menu(*entry);
}

// An unknown label counts as not focused, where flags_impl() would fail.
bool GtkShell::window_focused_impl(std::string_view label) const
{
    WindowEntry* entry = m_impl->find(label);
    return entry && gtk_window_is_active(GTK_WINDOW(entry->window));
}

Result<void> GtkShell::set_zoom_impl(std::string_view label, double factor)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    // The factor is a ratio: 1.0 is the normal size and 1.5 shows the page at 150%.
    webkit_web_view_set_zoom_level(entry->view, factor);
    return {};
}

Result<double> GtkShell::zoom_impl(std::string_view label) const
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    return webkit_web_view_get_zoom_level(entry->view);
}

Result<void> GtkShell::write_clipboard_text_impl(const std::string& text)
{
    // GTK copies the text, so the caller's string needn't outlive this call. The length is passed
    // along, so GTK doesn't look for a terminator.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    return {};
}

void GtkShell::pick_folder_impl(std::string_view label, const FolderPickerOptions& options, FolderPicked done)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry) {
        // The caller waits for `done`, so an unknown label has to answer through it too. Otherwise
        // `done` moves on to the dialog, which answers when the user does or when its page goes
        // away.
        done(util::fail(util::Error::not_found("window not found")));
        return;
    }
    m_impl->pick_folder(*entry, options, std::move(done));
}

void GtkShell::message_dialog_impl(std::string_view label, const MessageDialogOptions& options, MessageDone done)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry) {
        done(util::fail(util::Error::not_found("window not found")));
        return;
    }
    m_impl->show_message(*entry, options, std::move(done));
}

void GtkShell::read_clipboard_text_impl(ClipboardDone done)
{
    // The text may have to come from another program, so it arrives later through the main loop.
    // GTK calls back whether or not it gets the text, and the callback frees this box in both
    // cases.
    auto* call = new ClipboardDone(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<ClipboardDone> done(static_cast<ClipboardDone*>(data));
            // Null means there was no text to be had, such as when an image was copied. An empty
            // text isn't null and succeeds as "".
            if (!text)
                (*done)(util::fail(util::Error::not_found("the clipboard holds no text")));
            else
                (*done)(std::string(text));
        },
        call);
}

} // namespace shell
