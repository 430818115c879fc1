/*
 * Runs check_bundled_cli_reply_shape over two tables of argument lists and JSON replies, one whose
 * replies must pass and one whose replies must be refused. Each row's reply is parsed and checked
 * together with its arguments; a refused row also fixes the exact error text. The tables hold all
 * the input, so a new case needs only a new row.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bundled_tool/runner.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace bundled_tool {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

Json reply(std::string_view text) { return Json::parse(text); }

// Puts a space after each argument, the last included, so that the reply can follow directly in a
// failure message: {"skills", "sync"} gives "skills sync ".
std::string join(const Args& args)
{
    std::string out;
    for (const auto& a : args)
        out += a + " ";
    return out;
}

TEST(ReplyShapeTest, AcceptedReplies)
{
    struct Case {
        Args args;
        const char* reply;
    };
    // Members beyond the expected ones don't matter: the device reply passes with "other" in it.
    const Case cases[] = {
        {{"roots", "context", "--json"}, R"({"ok":true})"},
        {{"skills", "sync"}, R"({"builtIn":{"dirs":[],"installed":["a"],"unchanged":[],"removed":[],"preserved":[]},"removed":[],"preserved":["b"]})"},
        {{"agent", "device", "--json"}, R"({"installationKey":"k","other":1})"},
    };
    for (const auto& c : cases) {
        auto checked = check_bundled_cli_reply_shape(reply(c.reply), c.args);
        EXPECT_THAT(checked, IsOk()) << join(c.args) << c.reply;
    }
}

TEST(ReplyShapeTest, RefusedReplies)
{
    struct Case {
        Args args;
        const char* reply;
        std::string text;
    };
    // The command named in the message ends at the first argument that starts with "-": {"mcp",
    // "", "x", "-y", "z"} gives `mcp  x`, where the empty argument leaves two spaces and "z" is
    // dropped along with the option. The two sync rows each lack one "preserved" list, first the
    // inner one, then the outer.
    const Case cases[] = {
        {{"skills", "sync"}, R"({"builtIn":{"dirs":[],"installed":[],"unchanged":[],"removed":[]},"removed":[],"preserved":[]})",
            "Bundled CLI Skill sync response has an invalid shape."},
        {{"skills", "sync"}, R"({"builtIn":{"dirs":[],"installed":[],"unchanged":[],"removed":[],"preserved":[]},"removed":[]})",
            "Bundled CLI Skill sync response has an invalid shape."},
        {{"agent", "device"}, R"({"installationKey":null})", "Bundled CLI device response has an invalid shape."},
        {{"agent", "serve"}, R"({"ok":true})", "Halvets has no check for the bundled CLI's `agent serve` response."},
        {{"hooks", "codex", "list", "--json"}, R"({})", "Halvets has no check for the bundled CLI's `hooks codex list` response."},
        {{"hooks", "codex"}, R"({})", "Halvets has no check for the bundled CLI's `hooks codex` response."},
        {{"skills"}, R"({})", "Halvets has no check for the bundled CLI's `skills` response."},
        {{"mcp", "", "x", "-y", "z"}, R"({})", "Halvets has no check for the bundled CLI's `mcp  x` response."},
        {{}, R"({})", "Halvets has no check for the bundled CLI's `` response."},
        {{"roots"}, R"([])", "Bundled CLI returned JSON with an invalid shape."},
        // The coding-folder commands pass checks of their own.
        {{"roots", "list"}, R"({"roots":[]})", "Halvets has no check for the bundled CLI's `roots list` response."},
        {{"doctor", "--fix"}, R"({"roots":[]})", "Halvets has no check for the bundled CLI's `doctor` response."},
    };
    for (const auto& c : cases) {
        auto checked = check_bundled_cli_reply_shape(reply(c.reply), c.args);
        // Ends the test on an accepted reply, which would have no error for the next line to read.
        ASSERT_FALSE(checked) << join(c.args) << c.reply;
        EXPECT_EQ(checked.error().message(), c.text) << join(c.args) << c.reply;
    }
}

} // namespace
} // namespace bundled_tool
