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
        std::ofstream(file) << "{\"main\":{" << fields << "}}";
        WindowStateStore store(file);
        store.load();
        return store.get("main");
    }

    fixtures::ScratchDir m_dir;
};

TEST_F(WindowStateStoreTest, SizeAndPositionBeyondIntCountAsAbsent)
{
    struct Case {
        std::string fields;
        WindowPlacement expected;
    };
    const std::vector<Case> cases = {
        {"\"width\":2147483647,\"height\":1,\"x\":-2147483648,\"y\":2147483647", {2147483647, 1, -2147483648, 2147483647}},
        {"\"width\":4294967396,\"height\":300", {0, 300}},
        {"\"width\":2147483648,\"height\":18446744073709551615", {0, 0}},
        {"\"x\":-2147483649,\"y\":-9223372036854775808", {0, 0, 0, 0}},
        {"\"x\":4294967306,\"y\":20,\"visible\":false", {0, 0, 0, 20, false, false}},
    };
    for (const auto& c : cases) {
        auto placement = load_main(c.fields);
        ASSERT_TRUE(placement) << c.fields;
        EXPECT_EQ(*placement, c.expected) << c.fields;
    }
}

} // namespace
} // namespace shell
