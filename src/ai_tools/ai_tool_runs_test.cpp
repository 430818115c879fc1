/*
 * Checks the run policy by starting a fake tool as a real child process, and checks the mode
 * choice and the fixed limits directly. The sandbox scripts what the fake answers and records how
 * it was called, so a test calls answer() first, then runs, then reads calls() or grandchildren().
 */
#include "ai_tools/ai_tool_runs.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_tool.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace ai_tools {
namespace {

using namespace std::chrono_literals;
using platform::make_cancel_flag;

class AiToolRunsTest : public ::testing::Test {
protected:
    fake::Sandbox m_sandbox;
    ProcessOwner m_owner;
};

TEST_F(AiToolRunsTest, GrandchildHoldingThePipesSurvivesBreakaway)
{
    // The grandchild holds the pipes for 60 s, far beyond the 2 s drain wait, so the run has to
    // return with its output undrained.
    m_sandbox.answer({{"grandchild_ms", 60000}, {"stdout", "{}"}});
    // "mcp configure" runs in breakaway mode.
    auto result = run_supervised_command(m_owner, fake::binary(), {"mcp", "configure", "--dry-run"}, make_cancel_flag());
    ASSERT_THAT(result, IsOk());
    // ok needs a drained run as well as success, so it is false here even though the text written
    // before the wait ended is kept.
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->stdout_text, "{}");
    int grandchild = m_sandbox.grandchildren().at(0);
    // Killed straight after this check, or it would outlive the test by up to a minute.
    EXPECT_TRUE(fake::alive(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST(AiToolRunModeTest, OnlyMcpConfigureOrConnectMayBreakAway)
{
    struct Case {
        std::vector<std::string> args;
        Containment mode;
    };
    // The match is by position and case, and later arguments do not matter. The one-word and empty
    // lists show that the size is checked before args[1] is read.
    const Case cases[] = {
        {{"mcp", "configure"}, Containment::Breakaway},
        {{"mcp", "connect", "--json"}, Containment::Breakaway},
        {{"mcp", "configure", "x", "--dry-run"}, Containment::Breakaway},
        {{"mcp"}, Containment::Contained},
        {{"mcp", "hosts"}, Containment::Contained},
        {{"MCP", "configure"}, Containment::Contained},
        {{"configure", "mcp"}, Containment::Contained},
        {{}, Containment::Contained},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_mode_for(c.args), c.mode) << (c.args.empty() ? "" : c.args[0]) << " " << c.args.size();
}

TEST(AiToolRunLimitsTest, LimitsAreTheFixedOnes)
{
    EXPECT_EQ(k_command_limits.total_time_limit, 210s);
    EXPECT_EQ(k_command_limits.stop_grace, 20s);
    EXPECT_EQ(k_command_limits.drain_wait, 2s);
    EXPECT_EQ(k_command_output_cap, 65'536u);
    EXPECT_EQ(k_sink_stop_grace, 2s);
    EXPECT_EQ(k_variant_drain_wait, 2s);
}

TEST_F(AiToolRunsTest, VariantsPassTheirCommandAndDefaults)
{
    m_sandbox.answer({{"stdout", "hello"}}, {"COMMAND_PAIR"});
    RunRequest command;
    command.command = {fake::binary(), {"a"}, {{"COMMAND_PAIR", "v"}}, m_sandbox.dir()};
    // The cap is below the five bytes of "hello", yet the sink must see them all: the cap does not
    // shorten what the sink receives.
    command.stdout_cap = 2;
    command.stderr_cap = 0;
    command.limits.total_time_limit = 60s;
    std::string seen;
    command.sink = std::make_shared<const std::function<void(std::string_view)>>([&](std::string_view c) { seen += c; });
    command.cancel = make_cancel_flag();
    auto with_sink = run_supervised_with_sink(m_owner, command);
    ASSERT_THAT(with_sink, IsOk());
    EXPECT_EQ(seen, "hello");

    auto short_run = run_supervised_command(m_owner, fake::binary(), {"b"}, make_cancel_flag());
    ASSERT_THAT(short_run, IsOk());
    EXPECT_TRUE(short_run->ok);
    EXPECT_EQ(short_run->stdout_text, "hello");

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["cwd"], m_sandbox.dir().string());
    EXPECT_EQ(calls[0]["env"]["COMMAND_PAIR"], "v");
    // The second run sets no such variable, so null shows that the first run's pair did not leak
    // into it.
    EXPECT_EQ(calls[1]["env"]["COMMAND_PAIR"], nullptr);
}

} // namespace
} // namespace ai_tools
