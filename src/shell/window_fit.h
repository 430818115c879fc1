// Fitting windows to the screen. Every size a window gets, remembered or
// asked for by a page, fits the work area it lands on: a web view as large
// as the numbers allow makes its web process grow by gigabytes. A window
// whose title bar could not be reached comes back onto the primary monitor.
//
// Logical pixels throughout. Pure functions: any thread.
#pragma once

#include <optional>
#include <span>

namespace shell {

struct Point {
    int x = 0;
    int y = 0;

    bool operator==(const Point&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;

    bool operator==(const Size&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const Rect&) const = default;
};

// The height of the strip at a window's top by which the user moves it.
inline constexpr int k_title_bar_height = 32;

// The largest side GDK takes for a window.
inline constexpr int k_max_window_side = 32767;

// `value` rounded toward zero and saturated to int's range; NaN is 0.
int saturate_to_int(double value);

// A side of a window asked for in `value` pixels: clamped to [1, `limit`].
int fit_side(double value, int limit);

// Each side of `wanted` clamped to [1, the area's side].
Size fit_size(Size wanted, const Rect& area);

// Where a window of size `wanted` asked for at `at` goes, among monitors
// whose work areas are `areas`, the primary first:
// - no position: centred on the primary work area;
// - at `at` when more than half of its title bar lies on the work areas;
// - otherwise at the nearest place inside the primary work area.
// The size is fitted to the work area that holds most of its title bar, the
// primary's when none does. Without work areas, only the size is bounded
// (by k_max_window_side).
Rect place_window(std::optional<Point> at, Size wanted, std::span<const Rect> areas);

} // namespace shell
