/*
 * Checks number saturation, side fitting and window placement against tables of inputs with exact
 * expected results. Each test walks its table with EXPECT_EQ, so one wrong row does not hide the
 * rows after it, and streams the row's input into the message. The placement rows go through
 * place_window, which brings in size fitting and the title bar count.
 */
#include "shell/window_fit.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace shell {

// GoogleTest finds this by argument-dependent lookup when it prints a Rect, so it sits in shell
// itself; from the unnamed namespace below it would not be found, and a failure would show raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Rect& r)
{
    return out << "(" << r.x << ", " << r.y << ") " << r.width << " x " << r.height;
}

namespace {

constexpr int k_int_max = std::numeric_limits<int>::max();
constexpr int k_int_min = std::numeric_limits<int>::min();

TEST(WindowFitTest, PixelNumbersSaturate)
{
    struct Case {
        double value;
        int expected;
    };
    // Fractions drop toward zero, so -5.7 gives -5, not -6. 2147483647.0 is exactly int's maximum,
    // and the value one above it must give the same result.
    const std::vector<Case> cases = {
        {1e300, k_int_max}, {-1e300, k_int_min}, {std::nan(""), 0}, {-5.7, -5}, {900.9, 900},
        {2147483647.0, k_int_max}, {2147483648.0, k_int_max}, {-2147483649.0, k_int_min},
    };
    for (const auto& c : cases)
        EXPECT_EQ(saturate_to_int(c.value), c.expected) << c.value;
}

TEST(WindowFitTest, SidesFitBetweenOneAndTheLimit)
{
    struct Case {
        double value;
        int limit;
        int expected;
    };
    // A limit below 1 counts as 1, so 5 within 0 gives 1. 0.5 also gives 1, where plain truncation
    // would give 0.
    const std::vector<Case> cases = {
        {1e300, 1280, 1280}, {-1e300, 1280, 1}, {std::nan(""), 1280, 1}, {0.5, 1280, 1}, {-5, 1280, 1},
        {900.9, 1280, 900}, {1280, 1280, 1280}, {1281, 1280, 1280}, {1e9, 1024, 1024}, {5, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_side(c.value, c.limit), c.expected) << c.value << " within " << c.limit;
}

TEST(WindowFitTest, WindowsLandWithTheirTitleBarOnScreenAndFitTheirWorkArea)
{
    const std::vector<Rect> screen = {{0, 0, 1280, 1024}};
    const std::vector<Rect> two = {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
    const std::vector<Rect> panel = {{0, 32, 1280, 992}};
    struct Case {
        std::vector<Rect> areas;
        std::optional<Point> at;
        Size wanted;
        Rect expected;
    };
    // Staying put takes strictly more than half of the title bar. At x = -399 an 800 wide window
    // shows 401 pixels, and 802 > 800 keeps it; at -400 it shows 400, and 800 > 800 fails.
    // Vertically the whole strip must fit: y = 992 ends at 992 + 32 = 1024, the screen's edge,
    // while 993 counts as nothing. Across two monitors the parts add up: from x = 1000, 280 + 520
    // = 800.
    const std::vector<Case> cases = {
        // Without a position: centred, and no larger than the work area.
        {screen, std::nullopt, {1200, 800}, {40, 112, 1200, 800}},
        {screen, std::nullopt, {32767, 32767}, {0, 0, 1280, 1024}},
        {screen, std::nullopt, {100000, 100000}, {0, 0, 1280, 1024}},
        {panel, std::nullopt, {1200, 800}, {40, 128, 1200, 800}},
        {screen, std::nullopt, {0, -5}, {639, 511, 1, 1}},
        // Most of the title bar on screen: left where it is, fitted.
        {screen, Point {700, 300}, {800, 600}, {700, 300, 800, 600}},
        {screen, Point {0, 0}, {3840, 2160}, {0, 0, 1280, 1024}},
        {screen, Point {100, 100}, {3840, 2160}, {100, 100, 1280, 1024}},
        {screen, Point {100, 992}, {800, 600}, {100, 992, 800, 600}},
        {screen, Point {-399, 50}, {800, 600}, {-399, 50, 800, 600}},
        // Half of it or less: moved onto the primary work area.
        {screen, Point {880, 300}, {800, 600}, {480, 300, 800, 600}},
        {screen, Point {-400, 50}, {800, 600}, {0, 50, 800, 600}},
        {screen, Point {100, 993}, {800, 600}, {100, 424, 800, 600}},
        {screen, Point {1279, 1023}, {800, 600}, {480, 424, 800, 600}},
        {screen, Point {1100, 900}, {820, 610}, {460, 414, 820, 610}},
        {screen, Point {-3000, 50}, {900, 650}, {0, 50, 900, 650}},
        {screen, Point {100, -2000}, {850, 620}, {100, 0, 850, 620}},
        {screen, Point {3000, 2500}, {32767, 32767}, {0, 0, 1280, 1024}},
        {screen, Point {k_int_max, k_int_min}, {800, 600}, {480, 0, 800, 600}},
        {screen, Point {k_int_min, k_int_max}, {k_int_max, k_int_max}, {0, 0, 1280, 1024}},
        {panel, Point {100, 0}, {800, 600}, {100, 32, 800, 600}},
        // Several monitors: the one holding the title bar bounds the size.
        {two, Point {1500, 100}, {2000, 1200}, {1500, 100, 1920, 1080}},
        {two, Point {1000, 100}, {800, 600}, {1000, 100, 800, 600}},
        {two, Point {3000, 100}, {800, 600}, {480, 100, 800, 600}},
        // No monitor known: bounded by what GDK takes.
        {{}, Point {5, 5}, {100000, -3}, {5, 5, 32767, 1}},
    };
    for (const auto& c : cases) {
        Rect placed = place_window(c.at, c.wanted, c.areas);
        EXPECT_EQ(placed, c.expected) << (c.at ? c.at->x : -1) << ", " << (c.at ? c.at->y : -1) << " " << c.wanted.width
                                      << " x " << c.wanted.height << " on " << c.areas.size() << " area(s)";
    }
}

} // namespace
} // namespace shell
