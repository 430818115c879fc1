/*
 * Checks what survives the trip between a state file and WindowPlacement, in both directions. One
 * test feeds hand-written JSON through load_main() and compares the whole placement, so fields
 * that should have kept their defaults are checked as well. The other saves with one store and
 * loads with a second, so the values can only have come through the file.
 */
#include "shell/window_state.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/scratch_dir.h"

namespace shell {
namespace {

class WindowStateStoreTest : public ::testing::Test {
protected:
    // The placement of "main" read back from a file holding `fields`.
    std::optional<WindowPlacement> load_main(const std::string& fields)
    {
        auto file = m_dir.path() / k_window_state_file;
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before load() opens it.
        std::ofstream(file) << "{\"main\":{" << fields << "}}";
        WindowStateStore store(file);
        store.load();
        return store.get("main");
    }

    fixtures::ScratchDir m_dir;
};

// A placement of that size and position, neither maximized nor full screen.
WindowPlacement placed(int width, int height, std::optional<Point> position, bool visible = true)
{
    WindowPlacement placement;
    placement.width = width;
    placement.height = height;
    placement.position = position;
    placement.visible = visible;
    return placement;
}

TEST_F(WindowStateStoreTest, UnusableSizesAndPositionsCountAsAbsent)
{
    struct Case {
        std::string fields;
        WindowPlacement expected;
    };
    // Many values sit at or just past the edges of int. 4294967396 is 2^32 + 100: cut to 32 bits
    // it would pass as a width of 100, but it must read as 0 while the height of 300 beside it is
    // kept. One bad coordinate drops the other too, as with 1e20 and 100.
    const std::vector<Case> cases = {
        {"\"width\":2147483647,\"height\":1,\"x\":-2147483648,\"y\":2147483647",
            placed(2147483647, 1, Point {-2147483648, 2147483647})},
        {"\"width\":900.0,\"height\":700.0,\"x\":-20.0,\"y\":0.0", placed(900, 700, Point {-20, 0})},
        {"\"width\":4294967396,\"height\":300", placed(0, 300, std::nullopt)},
        {"\"width\":2147483648,\"height\":18446744073709551615", placed(0, 0, std::nullopt)},
        {"\"width\":900.5,\"height\":2147483648.0", placed(0, 0, std::nullopt)},
        {"\"width\":0,\"height\":-600", placed(0, 0, std::nullopt)},
        {"\"width\":\"900\",\"height\":null", placed(0, 0, std::nullopt)},
        {"\"visible\":true", placed(0, 0, std::nullopt)},
        {"\"x\":1e20,\"y\":100", placed(0, 0, std::nullopt)},
        {"\"x\":100,\"y\":100.5", placed(0, 0, std::nullopt)},
        {"\"x\":100", placed(0, 0, std::nullopt)},
        {"\"x\":-2147483649,\"y\":-9223372036854775808", placed(0, 0, std::nullopt)},
        {"\"x\":4294967306,\"y\":20,\"visible\":false", placed(0, 0, std::nullopt, false)},
    };
    for (const auto& c : cases) {
        auto placement = load_main(c.fields);
        // Bad fields must not remove the entry itself; stopping here also keeps the dereference
        // below from an empty optional.
        ASSERT_TRUE(placement) << c.fields;
        EXPECT_EQ(*placement, c.expected) << c.fields;
    }
}

TEST_F(WindowStateStoreTest, SavedPlacementsReadBackTheSame)
{
    auto file = m_dir.path() / k_window_state_file;
    WindowStateStore store(file);
    store.set("main", placed(1200, 800, Point {-40, 30}));
    // visible = false differs from the default, so reading it back shows that the flag was really
    // stored.
    store.set("settings", placed(900, 700, std::nullopt, false));
    ASSERT_TRUE(store.save());

    WindowStateStore again(file);
    again.load();
    EXPECT_EQ(again.get("main"), placed(1200, 800, Point {-40, 30}));
    EXPECT_EQ(again.get("settings"), placed(900, 700, std::nullopt, false));
}

} // namespace
} // namespace shell
