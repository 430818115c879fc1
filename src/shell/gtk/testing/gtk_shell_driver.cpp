/*
 * Lets tests act on the GTK shell's windows and read back their state by reaching into the shell's
 * Impl. Calls that name a window look up its WindowEntry by label and report an unknown one
 * through their result; the folder picker is found among GTK's toplevels instead. Input takes two
 * roads: a close request travels through the X server and arrives once the main loop runs, while
 * key presses, menu picks and picker answers go straight to GTK, whose handlers run inside the
 * call. Snapshots finish later, in a callback.
 */
#include "shell/gtk/testing/gtk_shell_driver.h"

#include <set>

#include "shell/gtk/shell_impl.h"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace shell {

namespace {

// Carries a snapshot's arguments through WebKit's C callback; allocated by snapshot_png and freed
// by on_snapshot.
struct SnapshotCall {
    std::string path;
    std::function<void(Result<std::size_t>)> done;
};

using SurfacePtr = util::Handle<cairo_surface_t, cairo_surface_destroy>;

// Samples every fourth pixel of every fourth row, so the count can miss small details: a 1200 x
// 800 image gives 300 x 200 = 60000 samples. Pixels are compared as whole 32-bit words, alpha
// included.
std::size_t distinct_colours(cairo_surface_t* surface)
{
    // Cairo requires a flush before the pixels are read directly, so that pending drawing has
    // reached them.
    cairo_surface_flush(surface);
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (!data)
        return 0;
    std::set<std::uint32_t> colours;
    for (int y = 0; y < height; y += 4) {
        // The stride counts bytes and may exceed the width's worth of pixels, so it is added
        // before the cast to 32-bit words.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < width; x += 4)
            colours.insert(row[x]);
    }
    return colours.size();
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data)
{
    // Takes back ownership from snapshot_png, so the call is freed on each path out; each path
    // also calls `done` exactly once.
    std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
    g_autoptr(GError) error = nullptr;
    SurfacePtr surface(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error));
    if (!surface) {
        call->done(util::fail(util::Error::internal(error ? error->message : "snapshot failed")));
        return;
    }
    // Only an image surface has pixels to read here; another kind counts as 0 colours but is still
    // written out.
    std::size_t colours
        = cairo_surface_get_type(surface.get()) == CAIRO_SURFACE_TYPE_IMAGE ? distinct_colours(surface.get()) : 0;
    auto status = cairo_surface_write_to_png(surface.get(), call->path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        call->done(util::fail(util::Error::io(cairo_status_to_string(status))));
        return;
    }
    call->done(colours);
}

// The visible file chooser dialog among the application's toplevels, or null. With several open,
// the last one in GTK's list wins. The pointer is borrowed: the list holds no references, and the
// dialog may go once the main loop runs.
GtkFileChooser* open_folder_dialog()
{
    GtkFileChooser* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* at = toplevels; at; at = at->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
            found = GTK_FILE_CHOOSER(at->data);
    }
    g_list_free(toplevels);
    return found;
}

} // namespace

std::optional<std::string> GtkShellDriver::folder_dialog_current() const
{
    GtkFileChooser* chooser = open_folder_dialog();
    if (!chooser)
        return std::nullopt;
    g_autofree char* folder = gtk_file_chooser_get_current_folder(chooser);
    // An empty string means that a picker is open but has no current folder, unlike none, which
    // means no picker.
    return folder ? std::string(folder) : std::string();
}

Result<void> GtkShellDriver::set_folder_dialog_current(const std::string& folder)
{
    GtkFileChooser* chooser = open_folder_dialog();
    if (!chooser)
        return util::fail(util::Error::not_found("no folder picker is open"));
    if (!gtk_file_chooser_set_current_folder(chooser, folder.c_str()))
        return util::fail(util::Error::invalid("the picker cannot show " + folder));
    return {};
}

Result<void> GtkShellDriver::answer_folder_dialog(bool accept)
{
    GtkFileChooser* chooser = open_folder_dialog();
    if (!chooser)
        return util::fail(util::Error::not_found("no folder picker is open"));
    // Emits the dialog's response signal at once, so the shell's handler for it runs before this
    // returns.
    gtk_dialog_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    return {};
}

std::string GtkShellDriver::invoke_key() const { return m_shell.m_impl->invoke_key; }

std::optional<bool> GtkShellDriver::window_visible(std::string_view label) const
{
    WindowEntry* entry = m_shell.m_impl->find(label);
    if (!entry)
        return std::nullopt;
    return gtk_widget_get_visible(entry->window) != FALSE;
}

Result<void> GtkShellDriver::request_close(std::string_view label)
{
    WindowEntry* entry = m_shell.m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    // There is no GdkWindow until the widget is realized, hence the null check.
    GdkWindow* gdk_window = gtk_widget_get_window(entry->window);
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window))
        return util::fail(util::Error::internal("the window has no X window"));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdk_window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes the X server read the payload as `data.l`: the protocol atom first, then a
    // timestamp.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window, which is
    // this process. GDK turns it into a delete event when the loop next reads from the display, so
    // the close has not happened yet on return.
    if (!XSendEvent(display, event.xclient.window, False, NoEventMask, &event))
        return util::fail(util::Error::internal("the close request could not be sent"));
    // Xlib buffers requests; without the flush the message could wait there until something else
    // is sent.
    XFlush(display);
    return {};
}

std::optional<config::WindowIcon> GtkShellDriver::window_icon(std::string_view label) const
{
    WindowEntry* entry = m_shell.m_impl->find(label);
    GdkWindow* gdk_window = entry ? gtk_widget_get_window(entry->window) : nullptr;
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window))
        return std::nullopt;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so at most 1 << 20 of them (4 MiB) are read. A larger icon
    // comes back cut short and is turned down by the size check below.
    int status = XGetWindowProperty(display, GDK_WINDOW_XID(gdk_window), XInternAtom(display, "_NET_WM_ICON", False), 0,
        1 << 20, False, XA_CARDINAL, &type, &format, &count, &after, &data);
    util::Handle<unsigned char, XFree> owned(data);
    // Width and height take two items, so fewer cannot be an icon; this also keeps `count - 2`
    // below from wrapping around.
    if (status != Success || type != XA_CARDINAL || format != 32 || count < 2)
        return std::nullopt;
    // Xlib hands 32-bit items as longs: width, height, then ARGB pixels.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    config::WindowIcon icon;
    icon.width = static_cast<std::uint32_t>(items[0]);
    icon.height = static_cast<std::uint32_t>(items[1]);
    // Widened to 64 bits because the product of two 32-bit sizes can overflow. A 16 x 16 icon
    // needs 256 pixels, so at least 258 items in all.
    if (count - 2 < std::uint64_t {icon.width} * icon.height)
        return std::nullopt;
    for (unsigned long i = 0; i < std::uint64_t {icon.width} * icon.height; ++i) {
        unsigned long argb = items[2 + i];
        // Reorders ARGB into RGBA bytes: 0x80FF4020 becomes FF, 40, 20, 80.
        for (int shift : {16, 8, 0, 24})
            icon.rgba.push_back(static_cast<std::uint8_t>(argb >> shift));
    }
    return icon;
}

// Builds GDK events and hands them to GTK directly, without the X server, so the window needs to
// be realized but not focused. Handlers of the press and the release have run when this returns.
Result<void> GtkShellDriver::send_key_press(std::string_view label, const std::string& accelerator_text)
{
    WindowEntry* entry = m_shell.m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    auto accelerator = parse_accelerator(accelerator_text);
    if (!accelerator)
        return util::fail(util::Error::invalid("not an accelerator: " + accelerator_text));
    guint keyval = accelerator_keyval(accelerator->key);
    GdkWindow* gdk_window = gtk_widget_get_window(entry->window);
    if (!gdk_window)
        return util::fail(util::Error::internal("the window is not realized"));
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    // Stays 0 when the keymap has no key for the value; the event then carries the key value
    // alone.
    guint16 keycode = 0;
    {
        g_autofree GdkKeymapKey* keys = nullptr;
        gint key_count = 0;
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &key_count);
        if (key_count > 0)
            keycode = static_cast<guint16>(keys[0].keycode);
    }
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        util::Handle<GdkEvent, gdk_event_free> event(gdk_event_new(type));
        // gdk_event_free drops a reference to the window, so the event must hold one of its own.
        event->key.window = GDK_WINDOW(g_object_ref(gdk_window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = accelerator_modifiers(*accelerator);
        event->key.keyval = keyval;
        event->key.hardware_keycode = keycode;
        // GTK consults the event's device when it looks for grabs, so a hand-made event needs one.
        gdk_event_set_device(event.get(), gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event.get());
    }
    return {};
}

Result<void> GtkShellDriver::activate_menu_item(std::string_view label, const std::string& id)
{
    WindowEntry* entry = m_shell.m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    auto it = entry->menu.items.find(id);
    // An id can have several widgets; the first stands for all of them. Pop-up menus keep their
    // own maps and are not searched.
    if (it == entry->menu.items.end() || it->second.empty())
        return util::fail(util::Error::not_found("no menu item " + id + " in " + std::string(label)));
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second.front()));
    return {};
}

// For an unknown window `done` runs before this returns; otherwise it runs later from the main
// loop, which the caller has to keep going.
void GtkShellDriver::snapshot_png(std::string_view label, std::string path, std::function<void(Result<std::size_t>)> done)
{
    WindowEntry* entry = m_shell.m_impl->find(label);
    if (!entry) {
        done(util::fail(util::Error::not_found("window not found")));
        return;
    }
    auto* call = new SnapshotCall{std::move(path), std::move(done)};
    webkit_web_view_get_snapshot(entry->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        on_snapshot, call);
}

// Counts widgets rather than ids, over menu bars and the pop-ups still kept, so an id rendered in
// two places counts twice.
std::size_t GtkShellDriver::menu_item_widgets() const
{
    auto count = [](const MenuItemWidgets& items) {
        std::size_t n = 0;
        for (const auto& [id, widgets] : items)
            n += widgets.size();
        return n;
    };
    std::size_t total = 0;
    for (const auto& [label, entry] : m_shell.m_impl->windows) {
        total += count(entry->menu.items);
        for (const auto& popup : entry->menu.popups)
            total += count(popup->items);
    }
    return total;
}

} // namespace shell
