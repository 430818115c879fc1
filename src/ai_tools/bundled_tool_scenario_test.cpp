// The stock scenario answers every call the AI tools make of the workspace's
// command-line tool with what they rely on, and the AI tools' stand-ins
// answer `--version`.
#include <algorithm>

#include <gtest/gtest.h>

#include "ai_tools/testing/world.h"
#include "platform/supervisor.h"
#include "util/json_text.h"
#include "util/text.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using testing::AiToolsWorld;
using Args = std::vector<std::string>;

// Both tests run real copies of the programs, installed into the sandbox's bin folder, and check
// what they print. reply() builds on run() for the calls that must answer with JSON.
class BundledToolScenarioTest : public ::testing::Test {
protected:
    BundledToolScenarioTest() { m_bin = m_world.sandbox().install_copies("bin", {"halvets", "codex", "claude", "cursor-agent"}); }

    // The program is started by its full path in m_bin, so PATH plays no part in the choice. A run
    // that couldn't be supervised is recorded as a failure and gives a default result, so the
    // caller still has something to check.
    platform::SupervisedRun run(const std::string& program, const Args& args)
    {
        platform::RunRequest prepared;
        prepared.command.program = m_bin / program;
        prepared.command.args = args;
        // With no input to wait for, a program that reads to the end of its input, as `agent
        // serve` does below, can finish by itself.
        prepared.stdin_mode = platform::StdinMode::Null;
        prepared.limits = {std::chrono::seconds(30), std::chrono::seconds(1), std::chrono::seconds(2)};
        auto result = platform::supervise_run(m_processes, std::move(prepared));
        EXPECT_TRUE(result) << program;
        return result ? *result : platform::SupervisedRun{};
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns
    // void. Output that doesn't parse gives a default Json, and the caller's own checks then run
    // on that.
    util::Json reply(const Args& args)
    {
        auto done = run("halvets", args);
        EXPECT_TRUE(done.success) << done.stderr_text;
        auto value = util::parse_json(done.stdout_text);
        EXPECT_TRUE(value) << done.stdout_text;
        return value ? *value : util::Json();
    }

    AiToolsWorld m_world;
    platform::ProcessOwner m_processes;
    fs::path m_bin;
};

// True for an empty array as well, since all_of holds over nothing; a value that isn't an array
// gives false.
bool strings(const util::Json& value)
{
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); });
}

TEST_F(BundledToolScenarioTest, EveryCallOfTheCommandLineTool)
{
    auto device = reply({"agent", "device", "--json"});
    EXPECT_EQ(device["ok"], true);
    EXPECT_TRUE(device["installationKey"].is_string());

    auto capabilities = reply({"mcp", "capabilities", "--json"});
    EXPECT_TRUE(capabilities["hostSetup"].is_number_unsigned());
    EXPECT_EQ(capabilities["hostSetup"], 1);

    auto hosts = reply({"mcp", "hosts", "--json"});
    // The loop below needs an array, so anything else ends the test here. The check for emptiness
    // matters because a loop over no hosts would pass without testing a field.
    ASSERT_TRUE(hosts.is_array());
    EXPECT_FALSE(hosts.empty());
    for (const auto& host : hosts) {
        EXPECT_TRUE(host["client"].is_string());
        EXPECT_TRUE(host["installed"].is_boolean());
        EXPECT_TRUE(host["existing"]["kind"].is_string());
    }

    // The two calls differ only in their last argument, and both must give a state and a message.
    for (const char* mode : {"--replace", "--dry-run"}) {
        auto configured = reply({"mcp", "configure", "--client", "claude-desktop", "--endpoint", "https://mcp.example",
            "--account-id", "a", "--user-id", "u", "--executable", "/bin/halvets", "--json", mode});
        EXPECT_TRUE(configured["state"].is_string()) << mode;
        EXPECT_TRUE(configured["message"].is_string()) << mode;
    }

    auto skills = reply({"skills", "sync", "--built-in-only", "--json"});
    EXPECT_EQ(skills["ok"], true);
    // These lists sit under "builtIn"; "removed" and "preserved" must also stand at the top level,
    // which the two checks after the loop cover.
    for (const char* list : {"dirs", "installed", "unchanged", "removed", "preserved"})
        EXPECT_TRUE(strings(skills["builtIn"][list])) << list;
    EXPECT_TRUE(strings(skills["removed"]));
    EXPECT_TRUE(strings(skills["preserved"]));

    EXPECT_EQ(reply({"roots", "context", "--json"})["ok"], true);

    // The agent service reads its input to the end, then ends.
    auto serve = run("halvets", {"agent", "serve", "--desktop-session", "--parent-pid", "1"});
    EXPECT_TRUE(serve.success);
    EXPECT_EQ(serve.stdout_text, "");
}

TEST_F(BundledToolScenarioTest, TheAiToolsAnswerVersion)
{
    // Output is trimmed before the check, so a lone newline doesn't count as a version.
    for (const char* tool : {"codex", "claude", "cursor-agent"}) {
        auto done = run(tool, {"--version"});
        EXPECT_TRUE(done.success) << tool;
        EXPECT_FALSE(util::trim_unicode(done.stdout_text).empty()) << tool;
    }
}

} // namespace
} // namespace ai_tools
