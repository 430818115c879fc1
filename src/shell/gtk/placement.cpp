// Window placement memory: what each remembered window looked like when it
// went, and putting it back when it comes again.
#include <algorithm>
#include <cstdint>

#include "shell/gtk/shell_impl.h"
#include "util/log.h"

namespace shell {

namespace {

constexpr std::string_view k_log_target = util::log::target<"shell">;

// In 64 bits: a remembered position and size may add up beyond int.
bool overlaps(const GdkRectangle& area, std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height)
{
    return x < std::int64_t {area.x} + area.width && area.x < x + width && y < std::int64_t {area.y} + area.height
        && area.y < y + height;
}

// Where a window of this size remembered at (x, y) can be seen: there when
// some monitor shows part of it, else the nearest place inside the primary
// monitor's work area (its top left corner when the window is larger).
GdkPoint visible_position(GdkDisplay* display, int x, int y, int width, int height)
{
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle geometry;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
        if (overlaps(geometry, x, y, width, height))
            return {x, y};
    }
    GdkMonitor* monitor = primary_monitor(display);
    if (!monitor)
        return {x, y};
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return {std::max(area.x, std::min(x, area.x + area.width - width)),
        std::max(area.y, std::min(y, area.y + area.height - height))};
}

} // namespace

GdkMonitor* primary_monitor(GdkDisplay* display)
{
    // A display without a primary monitor still has a first one.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

// Only before the window is torn down: by then it is hidden and unrealized,
// and would be remembered hidden, and nowhere, for good.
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

void GtkShell::Impl::remember_windows()
{
    for (auto& [label, entry] : windows)
        remember(*entry);
}

void GtkShell::Impl::save_window_state()
{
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
        int width = placement->width;
        int height = placement->height;
        if (width > 0 && height > 0)
            gtk_window_resize(window, width, height);
        else
            gtk_window_get_size(window, &width, &height);
        // A monitor that is gone, or a smaller screen, would leave the window where nobody sees it.
        GdkPoint at = visible_position(gtk_widget_get_display(entry.window), placement->x, placement->y, width, height);
        gtk_window_move(window, at.x, at.y);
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
