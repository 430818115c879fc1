// Window creation: the GtkWindow, its web view and their signals; links
// that leave the application; a window going away.
#include <algorithm>
#include <cstring>

#include "shell/gtk/shell_impl.h"

namespace shell {

namespace {

// Whether `uri` belongs to a scheme that is opened outside the application. The case of the scheme
// does not matter, and the colon is part of the prefix, so "HTTPS:" matches but "httpx:" does not.
// Null counts as not external, so a caller that got true may use the string.
bool is_external_scheme(const char* uri)
{
    if (!uri)
        return false;
    for (const char* prefix : {"http:", "https:", "mailto:", "tel:"}) {
        if (g_ascii_strncasecmp(uri, prefix, std::strlen(prefix)) == 0)
            return true;
    }
    return false;
}

// The placement is noted here because the window is still whole. Returning FALSE lets GTK go on to
// destroy it, which leads to on_window_destroy. The entry is not touched after the notification,
// as a handler may have destroyed the window.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    entry->impl->remember(*entry);
    entry->impl->notify({entry->label, WindowEvent::Kind::CloseRequested});
    return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    entry->impl->on_destroyed(*entry);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    entry->impl->notify({entry->label, WindowEvent::Kind::Focused});
    // FALSE lets GTK's own focus handling go on.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    entry->impl->notify({entry->label, WindowEvent::Kind::Unfocused});
    return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    // GTK sizes are in application pixels and the page is told physical ones: 800 x 600 at scale 2
    // is reported as 1600 x 1200. A changed scale therefore counts as a new size too.
    int scale = gtk_widget_get_scale_factor(widget);
    width *= scale;
    height *= scale;
    // A move configures the window too; only a new size is news to the page.
    if (width != entry->reported_width || height != entry->reported_height) {
        entry->reported_width = width;
        entry->reported_height = height;
        WindowEvent event {entry->label, WindowEvent::Kind::Resized};
        event.width = width;
        event.height = height;
        entry->impl->notify(event);
    }
    return FALSE;
}

GdkWindowEdge gdk_edge(ResizeEdge edge)
{
    switch (edge) {
    case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    }
    // Each case above returns, so this is reached just for a value that no case names.
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    if (load_event == WEBKIT_LOAD_COMMITTED)
        entry->committed_local = is_our_page(webkit_web_view_get_uri(view));
    // Redirects and commits are not passed on. A failed load also ends with FINISHED, so `loading`
    // is cleared for it as well.
    if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED)
        return;
    entry->loading = load_event == WEBKIT_LOAD_STARTED;
    // Before the handlers, which may destroy this window.
    if (!entry->loading)
        entry->impl->begin_waiting_loads(false);
    auto kind = load_event == WEBKIT_LOAD_STARTED ? WindowEvent::Kind::PageLoadStarted : WindowEvent::Kind::PageLoadFinished;
    const char* uri = webkit_web_view_get_uri(view);
    entry->impl->notify({entry->label, kind, uri ? uri : ""});
}

gboolean on_load_wait_over(gpointer data)
{
    auto* impl = static_cast<GtkShell::Impl*>(data);
    // GLib removes this source when the callback returns, so the id is cleared first; otherwise
    // begin_waiting_loads would remove the source itself.
    impl->load_wait_timer = 0;
    impl->begin_waiting_loads(true);
    return G_SOURCE_REMOVE;
}

// Sorts navigations into three. An external address that a plain click opens in a new window, or a
// link clicked with Ctrl or Shift, goes to open_external. Other new windows are refused. The rest
// gets WebKit's default handling, so a plain click on an https link that stays in the same view is
// not diverted, while the same click with Ctrl is.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    guint button = webkit_navigation_action_get_mouse_button(action);
    // Button 0 means that no mouse button took part, and 1 is the main one. A middle click (2) is
    // not plain, so a new window it asks for is refused without open_external being called.
    bool plain_main_click = button <= 1 && !(modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK));
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && plain_main_click;
    bool forced = link && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    if ((new_window || forced) && is_external_scheme(uri)) {
        if (entry->impl->options.open_external)
            entry->impl->options.open_external(uri);
        // Ignored even when no open_external is set: the address then opens nowhere.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages open windows through the shell, never as bare web views.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Returns the window hidden. GTK itself holds the reference to a toplevel, so it lives until
// gtk_widget_destroy.
GtkWidget* new_toplevel(const config::WindowConfig& config)
{
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_accept_focus(window, config.focusable);
    gtk_window_set_focus_on_map(window, config.focus);
    // Asked for before the window is shown, both states are remembered by GTK and applied when it
    // is mapped.
    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);
    return widget;
}

} // namespace

// A full address and about:blank pass unchanged. Anything else is taken as a path on our origin,
// with the leading slash added if missing: "index.html" and "/index.html" give the same page, and
// an empty string gives the root.
std::string page_url(const std::string& url)
{
    if (url.find("://") != std::string::npos || url == "about:blank")
        return url;
    std::string path = url;
    if (path.empty() || path[0] != '/')
        path = "/" + path;
    return std::string(GtkShell::k_origin) + path;
}

bool is_our_page(const char* uri)
{
    if (!uri)
        return false;
    // The slash belongs to the comparison: without it, a longer host or port that merely begins
    // with our origin's text would match.
    std::string origin = std::string(GtkShell::k_origin) + "/";
    return std::strncmp(uri, origin.c_str(), origin.size()) == 0;
}

// Builds the window and its view, begins or postpones the page's load, and files the entry under
// its label. The signal handlers get the entry's raw address, which stays valid when the
// unique_ptr moves into the map. A label already in use is refused before anything is created.
Result<void> GtkShell::Impl::create_window(const config::WindowConfig& config)
{
    if (find(config.label))
        return util::fail(util::Error::invalid("a window with label `" + config.label + "` already exists"));

    auto entry = std::make_unique<WindowEntry>();
    entry->impl = this;
    entry->label = config.label;
    entry->config = config;
    entry->window = new_toplevel(config);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    entry->content = content.get();
    // The view does not exist yet, so `entry->view` is still null while the bridge is installed on
    // the content manager.
    install_bridge(*entry);
    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", entry->content,
        "web-context", web_context.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    // Connected before the load begins, so that its first policy decision and its start are not
    // missed.
    g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
    g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_changed), entry.get());

    GObjectPtr<GtkAccelGroup> accelerators(gtk_accel_group_new());
    // The window takes its own reference below, which keeps this pointer good after the local one
    // is gone.
    entry->accelerators = accelerators.get();
    gtk_window_add_accel_group(GTK_WINDOW(entry->window), entry->accelerators);
    entry->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed at the end and expanding, the view takes all the height that the box's other children
    // leave.
    gtk_box_pack_end(GTK_BOX(entry->box), GTK_WIDGET(entry->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(entry->window), entry->box);
    gtk_widget_show(GTK_WIDGET(entry->view));
    gtk_widget_show(entry->box);
    g_signal_connect(entry->window, "delete-event", G_CALLBACK(on_delete_event), entry.get());
    g_signal_connect(entry->window, "destroy", G_CALLBACK(on_window_destroy), entry.get());
    g_signal_connect(entry->window, "focus-in-event", G_CALLBACK(on_focus_in), entry.get());
    g_signal_connect(entry->window, "focus-out-event", G_CALLBACK(on_focus_out), entry.get());
    g_signal_connect(entry->window, "configure-event", G_CALLBACK(on_configure), entry.get());

    // This entry is not in the map yet, so just the other windows are asked. If none is loading,
    // the page loads at once.
    if (config.load_after_other_pages && any_page_loading()) {
        entry->load_waiting = true;
        // The other pages may never finish; this one loads regardless then.
        if (!load_wait_timer) {
            auto wait = static_cast<guint>(options.load_after_others_wait.count());
            load_wait_timer = g_timeout_add(wait, on_load_wait_over, this);
        }
    } else {
        begin_load(*entry);
    }

    // `entry` is empty after the move into the map, so the steps that follow go through this
    // pointer.
    WindowEntry* raw = entry.get();
    render_menu(*raw);
    windows.emplace(config.label, std::move(entry));
    restore_placement(*raw);
    return {};
}

void GtkShell::Impl::begin_load(WindowEntry& entry)
{
    entry.load_waiting = false;
    // Set now: the view reports the start only once its web process has it.
    entry.loading = true;
    std::string url = page_url(entry.config.url);
    webkit_web_view_load_uri(entry.view, url.c_str());
}

bool GtkShell::Impl::any_page_loading() const
{
    return std::any_of(windows.begin(), windows.end(), [](const auto& other) { return other.second->loading; });
}

// Checks for loading pages once, before the loop: begin_load marks its window as loading, so a
// check inside it would let the first waiting page hold back the next. They all start together.
void GtkShell::Impl::begin_waiting_loads(bool wait_over)
{
    if (!wait_over && any_page_loading())
        return;
    for (auto& [label, entry] : windows) {
        if (entry->load_waiting)
            begin_load(*entry);
    }
    // No window waits any more, so the timer has nothing left to end. It is already 0 when the
    // call comes from the timer itself.
    if (load_wait_timer) {
        g_source_remove(load_wait_timer);
        load_wait_timer = 0;
    }
}

void GtkShell::Impl::use_default_icon(const config::WindowIcon& icon)
{
    // Four bytes per pixel, RGBA: 16 x 16 needs exactly 1024. The product is computed in size_t so
    // that large 32-bit sizes do not wrap before the comparison.
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t {icon.width} * icon.height * 4)
        return;
    // Copies the pixels, so the pixbuf does not depend on `icon` after the call.
    g_autoptr(GBytes) pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(icon.width), static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    // GTK gives it to every window without an icon of its own, open ones and dialogs included.
    gtk_window_set_default_icon(pixbuf.get());
}

void GtkShell::Impl::center(WindowEntry& entry)
{
    GtkWindow* window = GTK_WINDOW(entry.window);
    Rect area = current_work_area(entry);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    // Half of the spare room goes on each side, offset by the area's own origin. An 800 x 600
    // window in a 1920 x 1040 area at (0, 40) lands at (560, 260). A window larger than the area
    // gets a negative share and sticks out on both sides.
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// Hands the drag to the window manager, which follows the pointer from its present position as if
// button 1 were held. Returns as soon as the drag is requested, not when it ends.
Result<void> GtkShell::Impl::begin_drag(WindowEntry& entry, std::optional<ResizeEdge> edge)
{
    if (!gtk_widget_get_visible(entry.window))
        return util::fail(util::Error::invalid("the window is not shown"));
    GdkDisplay* display = gtk_widget_get_display(entry.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer)
        return util::fail(util::Error::not_found("there is no pointer to drag with"));
    int x = 0;
    int y = 0;
    // Root window coordinates, as the begin_*_drag calls expect.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GtkWindow* window = GTK_WINDOW(entry.window);
    // Yields GDK_CURRENT_TIME when no event is being handled.
    guint32 time = gtk_get_current_event_time();
    if (edge)
        gtk_window_begin_resize_drag(window, gdk_edge(*edge), 1, x, y, time);
    else
        gtk_window_begin_move_drag(window, 1, x, y, time);
    return {};
}

void GtkShell::Impl::release_window(WindowEntry& entry)
{
    // Nothing may reach the entry once it is gone.
    g_signal_handlers_disconnect_by_data(entry.window, &entry);
    g_signal_handlers_disconnect_by_data(entry.view, &entry);
    g_signal_handlers_disconnect_by_data(entry.content, &entry);
    entry.dropped.clear();
    release_menu(entry);
}

// The placement has to be read while the window still exists. Destroying it emits "destroy", which
// runs on_destroyed and erases the entry, so `entry` must not be used after this call.
void GtkShell::Impl::destroy(WindowEntry& entry)
{
    remember(entry);
    gtk_widget_destroy(entry.window);
}

void GtkShell::Impl::on_destroyed(WindowEntry& entry)
{
    // Copied because erasing the map's element frees the entry, while the label is still needed
    // for the notification.
    std::string label = entry.label;
    release_window(entry);
    windows.erase(label);
    // A page still loading no longer holds up the pages that wait for it.
    if (!exiting)
        begin_waiting_loads(false);
    // Sent after the erase, so handlers no longer find the window. One of them may open a new
    // window, which is why the check for the last window comes after it.
    notify({label, WindowEvent::Kind::Destroyed});
    // With no window left there is nothing to show: the application ends.
    if (windows.empty() && !exiting)
        shell->exit(0);
}

} // namespace shell
