#include "shell/window_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace shell {

namespace {

// How many pixels of the title bar of a window `width` wide at `at` lie on
// `area`; none unless all of its height does. In 64 bits: a position and a
// size may add up beyond int.
std::int64_t title_bar_on(const Rect& area, Point at, int width)
{
    std::int64_t top = at.y;
    if (top < area.y || top + k_title_bar_height > std::int64_t {area.y} + area.height)
        return 0;
    std::int64_t left = std::max<std::int64_t>(at.x, area.x);
    std::int64_t right = std::min(std::int64_t {at.x} + width, std::int64_t {area.x} + area.width);
    return std::max<std::int64_t>(0, right - left);
}

} // namespace

int saturate_to_int(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

int fit_side(double value, int limit)
{
    limit = std::max(1, limit);
    // Written so that NaN lands on the smallest side.
    if (!(value >= 1))
        return 1;
    return value >= limit ? limit : static_cast<int>(value);
}

Size fit_size(Size wanted, const Rect& area)
{
    return {fit_side(wanted.width, area.width), fit_side(wanted.height, area.height)};
}

Rect place_window(std::optional<Point> at, Size wanted, std::span<const Rect> areas)
{
    Size bounded = fit_size(wanted, {0, 0, k_max_window_side, k_max_window_side});
    if (areas.empty()) {
        Point where = at.value_or(Point {});
        return {where.x, where.y, bounded.width, bounded.height};
    }
    const Rect& primary = areas.front();
    if (!at) {
        Size size = fit_size(bounded, primary);
        int x = primary.x + (primary.width - size.width) / 2;
        int y = primary.y + (primary.height - size.height) / 2;
        return {x, y, size.width, size.height};
    }
    const Rect* landing = &primary;
    std::int64_t most = 0;
    for (const Rect& area : areas) {
        if (auto on = title_bar_on(area, *at, bounded.width); on > most) {
            most = on;
            landing = &area;
        }
    }
    Size size = fit_size(bounded, *landing);
    std::int64_t on_screen = 0;
    for (const Rect& area : areas)
        on_screen += title_bar_on(area, *at, size.width);
    if (2 * on_screen > size.width)
        return {at->x, at->y, size.width, size.height};
    size = fit_size(bounded, primary);
    // Not std::clamp: an empty work area has its far edge before its near one.
    return {std::max(primary.x, std::min(at->x, primary.x + primary.width - size.width)),
        std::max(primary.y, std::min(at->y, primary.y + primary.height - size.height)), size.width, size.height};
}

} // namespace shell
