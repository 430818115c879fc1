// Window placement memory: what each remembered window looked like when it
// went, and putting it back when it comes again.
#include "shell/gtk/shell_impl.h"
#include "util/log.h"

namespace shell {

namespace {

constexpr std::string_view k_log_target = util::log::target<"shell">;

} // namespace

void GtkShell::Impl::remember(WindowEntry& entry)
{
    if (!WindowStateStore::is_remembered(entry.label))
        return;
    GtkWindow* window = GTK_WINDOW(entry.window);
    WindowPlacement placement;
    gtk_window_get_size(window, &placement.width, &placement.height);
    gtk_window_get_position(window, &placement.x, &placement.y);
    placement.visible = gtk_widget_get_visible(entry.window);
    if (GdkWindow* gdk = gtk_widget_get_window(entry.window)) {
        auto state = gdk_window_get_state(gdk);
        placement.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
        placement.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    }
    window_state.set(entry.label, placement);
}

void GtkShell::Impl::save_window_state()
{
    for (auto& [label, entry] : windows)
        remember(*entry);
    if (auto saved = window_state.save(); !saved)
        util::log::warn(k_log_target, "Failed to save the window state: " + saved.error().message());
}

// Restores the remembered placement, then shows and focuses the window
// unless it was remembered hidden. The sync host keeps its own settings.
void GtkShell::Impl::restore_placement(WindowEntry& entry)
{
    if (!WindowStateStore::is_remembered(entry.label)) {
        if (entry.config.visible)
            gtk_widget_show(entry.window);
        return;
    }
    auto placement = window_state.get(entry.label);
    GtkWindow* window = GTK_WINDOW(entry.window);
    if (placement) {
        if (placement->width > 0 && placement->height > 0)
            gtk_window_resize(window, placement->width, placement->height);
        gtk_window_move(window, placement->x, placement->y);
        if (placement->maximized)
            gtk_window_maximize(window);
        if (placement->fullscreen)
            gtk_window_fullscreen(window);
    }
    if (!placement || placement->visible) {
        gtk_widget_show(entry.window);
        gtk_window_present(window);
    }
}

} // namespace shell
