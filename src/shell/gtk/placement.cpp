// Window placement memory: what each remembered window looked like when it
// went, and putting it back when it comes again.
#include <algorithm>
#include <vector>

#include "shell/gtk/shell_impl.h"
#include "util/log.h"

namespace shell {

namespace {

constexpr std::string_view k_log_target = util::log::target<"shell">;

Rect work_area(GdkMonitor* monitor)
{
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return {area.x, area.y, area.width, area.height};
}

} // namespace

GdkMonitor* primary_monitor(GdkDisplay* display)
{
    // A display without a primary monitor still has a first one.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

std::vector<Rect> work_areas(GdkDisplay* display)
{
    std::vector<Rect> areas;
    GdkMonitor* primary = primary_monitor(display);
    if (!primary)
        return areas;
    areas.push_back(work_area(primary));
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor != primary)
            areas.push_back(work_area(monitor));
    }
    return areas;
}

Rect GtkShell::Impl::current_work_area(WindowEntry& entry) const
{
    GdkDisplay* display = gtk_widget_get_display(entry.window);
    GdkWindow* gdk = gtk_widget_get_window(entry.window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : primary_monitor(display);
    return monitor ? work_area(monitor) : Rect {0, 0, k_max_window_side, k_max_window_side};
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
    Point at;
    gtk_window_get_position(window, &at.x, &at.y);
    placement.position = at;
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

// Gives the window the smallest and largest size its settings ask for, the
// smallest no larger than the primary work area; answers the smallest.
Size GtkShell::Impl::limit_size(WindowEntry& entry, const Rect& primary)
{
    const config::WindowConfig& config = entry.config;
    GdkGeometry hints {};
    int mask = 0;
    Size smallest {1, 1};
    if (config.min_width || config.min_height) {
        smallest.width = fit_side(config.min_width.value_or(1), primary.width);
        smallest.height = fit_side(config.min_height.value_or(1), primary.height);
        hints.min_width = smallest.width;
        hints.min_height = smallest.height;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        int largest_width = fit_side(config.max_width.value_or(k_max_window_side), k_max_window_side);
        int largest_height = fit_side(config.max_height.value_or(k_max_window_side), k_max_window_side);
        hints.max_width = std::max(smallest.width, largest_width);
        hints.max_height = std::max(smallest.height, largest_height);
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask)
        gtk_window_set_geometry_hints(GTK_WINDOW(entry.window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
    return smallest;
}

// Puts the window where it was remembered, else where its settings ask,
// fitted to the screen; then shows and focuses it unless it was remembered
// hidden. The sync host keeps its own settings and is never remembered.
void GtkShell::Impl::restore_placement(WindowEntry& entry)
{
    const config::WindowConfig& config = entry.config;
    GtkWindow* window = GTK_WINDOW(entry.window);
    std::optional<WindowPlacement> placement;
    if (WindowStateStore::is_remembered(entry.label))
        placement = window_state.get(entry.label);
    auto areas = work_areas(gtk_widget_get_display(entry.window));
    Rect primary = areas.empty() ? Rect {0, 0, k_max_window_side, k_max_window_side} : areas.front();
    Size smallest = limit_size(entry, primary);

    Size size {fit_side(config.width, k_max_window_side), fit_side(config.height, k_max_window_side)};
    std::optional<Point> at;
    if (!config.center && config.x && config.y)
        at = Point {saturate_to_int(*config.x), saturate_to_int(*config.y)};
    // Without a position of its own a window goes where the window manager puts it.
    bool move = placement || config.center || at;
    if (placement) {
        if (placement->width > 0 && placement->height > 0)
            size = {placement->width, placement->height};
        // One remembered without a place is centred.
        at = placement->position;
    }
    size = {std::max(size.width, smallest.width), std::max(size.height, smallest.height)};
    // A monitor that is gone, or a smaller screen, would leave the window
    // where nobody sees it, or larger than any screen.
    Rect box = place_window(at, size, areas);
    gtk_window_resize(window, box.width, box.height);
    if (move)
        gtk_window_move(window, box.x, box.y);
    if (placement && placement->maximized)
        gtk_window_maximize(window);
    if (placement && placement->fullscreen)
        gtk_window_fullscreen(window);

    if (!WindowStateStore::is_remembered(entry.label)) {
        if (config.visible)
            gtk_widget_show(entry.window);
        return;
    }
    if (!placement || placement->visible) {
        gtk_widget_show(entry.window);
        gtk_window_present(window);
    }
}

} // namespace shell
