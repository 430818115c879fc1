#include "bundled_tool/runner.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "bundled_tool/bundled_tool_service.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/manual_clock.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace bundled_tool {
namespace {

namespace fs = std::filesystem;
using fake::json;
using Args = std::vector<std::string>;

class RunnerTest : public ::testing::Test {
protected:
    // Puts the fake where bundled_cli_path_in looks below resources(), under the name it looks
    // for.
    RunnerTest() { m_sandbox.install("resources/bin", "halvets"); }

    fs::path resources() const { return m_sandbox.dir() / "resources"; }

    Result<Json> run(Args args, EnvPairs env = {}, std::optional<fs::path> cwd = std::nullopt)
    {
        // Takes the overload with the built-in reply check, so a command without a rule fails here
        // even when its reply is good.
        return run_bundled_cli_json_in(m_owner, resources(), std::move(cwd), std::move(args), std::move(env));
    }

    // The tool's run with `args` on the test's clock, which moves while `moving` holds.
    template<typename Moving>
    Result<Json> run_timed(Args args, std::chrono::nanoseconds time_limit, Moving moving)
    {
        // The clock advances in steps of 100 ms, and only while `moving` holds, so a test decides
        // at which point the limit may run out. No reply check is involved, which is why commands
        // such as "hooks" can succeed.
        return fake::run_moving(
            m_clock,
            [&] {
                return run_cli_program_json(m_timed_owner, *bundled_cli_path_in(resources()), std::nullopt,
                    std::move(args), {}, time_limit);
            },
            std::chrono::milliseconds(100), moving);
    }

    fake::Sandbox m_sandbox;
    platform::ProcessOwner m_owner;
    // Declared before the owner that uses it: members are built in this order and destroyed in
    // reverse, so the clock outlives that owner.
    fake::ManualClock m_clock;
    platform::ProcessOwner m_timed_owner{m_clock};
};

TEST_F(RunnerTest, LocatesTheToolInTheResources)
{
    EXPECT_EQ(bundled_cli_path_in(resources()), resources() / "bin" / "halvets");
    // The sandbox folder exists but has no bin/halvets directly below it, which makes it a
    // resource folder without a tool.
    EXPECT_EQ(bundled_cli_path_in(m_sandbox.dir()), std::nullopt);
    EXPECT_EQ(bundled_cli_path_in(""), std::nullopt);

    // Finding the path starts no process, so the service needs no owner for it.
    BundledToolService cli(nullptr, resources(), {"app.halvets.desktop", "2.19.0"});
    EXPECT_EQ(cli.bundled_cli_path(), resources() / "bin" / "halvets");
}

TEST_F(RunnerTest, MissingToolStartsNothing)
{
    // A good answer stands ready, so the empty records at the end show that the program was never
    // started, not that it had nothing to say.
    m_sandbox.answer({{"stdout", R"({"ok":true})"}});
    auto result = run_bundled_cli_json_in(m_owner, m_sandbox.dir(), std::nullopt, {"doctor"}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Bundled CLI binary not found in app resources.");
    EXPECT_TRUE(m_sandbox.records().empty());
}

TEST_F(RunnerTest, ToolThatCannotStartIsAFailureToRun)
{
    fs::create_directories(m_sandbox.dir() / "broken/bin");
    // A file created this way has no execute permission. It passes the check for existence, and
    // the failure comes from the start itself, with the system's words behind the prefix.
    std::ofstream(m_sandbox.dir() / "broken/bin/halvets") << "not a program";
    auto result = run_bundled_cli_json_in(m_owner, m_sandbox.dir() / "broken", std::nullopt, {"doctor"}, {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("Failed to run the bundled CLI: ")) << result.error().message();
    EXPECT_NE(result.error().message().find("Permission denied"), std::string::npos) << result.error().message();
}

TEST_F(RunnerTest, ReplyIsReturnedWholeAndArgumentsArriveAsItems)
{
    // White space around the reply must be trimmed, and members that no check knows must come
    // through unchanged.
    m_sandbox.answer({{"stdin", "lines"}, {"stdout", " \n{\"ok\":true,\"installationKey\":\"k\",\"extra\":{\"a\":1}}\n "}},
        {"CALLER_PAIR"});
    // The fourth item holds spaces, quotes, a semicolon and a variable. A shell would split and
    // expand it, so finding it whole among the recorded arguments shows that none was in between.
    Args args{"agent", "device", "--root", "a b; rm -rf $HOME \"x\"", "--json"};
    auto result = run(args, {{"CALLER_PAIR", "v"}}, m_sandbox.dir());
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(*result, Json::parse(R"({"ok":true,"installationKey":"k","extra":{"a":1}})"));

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["program"], "halvets");
    EXPECT_EQ(calls[0]["argv"], json(args));
    EXPECT_EQ(calls[0]["cwd"], m_sandbox.dir().string());
    EXPECT_EQ(calls[0]["env"]["CALLER_PAIR"], "v");
    // The tool reads its input to the end and gets nothing, since the null device ends at once; an
    // inherited input could leave it waiting.
    EXPECT_EQ(calls[0]["stdin"], json::array());
    // Only the three standard descriptors are open in the child, so nothing else the parent holds
    // leaks into it.
    EXPECT_EQ(calls[0]["fds"], json({0, 1, 2}));
}

TEST_F(RunnerTest, FailureTexts)
{
    struct Case {
        json rule;
        // "doctor" has no reply check, but its rows fail before that stage, so the expected text
        // is from the run itself. The last two rows reach the check with a reply whose `ok` is
        // true.
        Args args;
        std::string text;
    };
    // The size rows sit on both sides of the caps. Exactly 8388608 bytes of standard output count
    // as whole, so the exit status leads on to "word"; one more byte is refused before the exit is
    // looked at. Likewise 65536 bytes of standard error are shown in full, while 65537 are dropped
    // and the exit status is named instead.
    const Case cases[] = {
        {{{"stdout_hex", "7b ff 7d"}, {"stderr", "oops"}, {"exit", 1}}, {"doctor"},
            "Bundled CLI returned non-UTF-8 output."},
        {{{"stdout", R"({"ok":true,"error":"it broke"})"}, {"exit", 2}}, {"doctor"}, "it broke"},
        {{{"stdout", R"({"error":""})"}, {"stderr", "ignored"}, {"exit", 2}}, {"doctor"}, ""},
        {{{"stdout", "not json"}, {"stderr", " \t word \n"}, {"exit", 2}}, {"doctor"}, "word"},
        {{{"stdout", R"({"error":5})"}, {"stderr_hex", "62 ff"}, {"exit", 2}}, {"doctor"}, "b\xEF\xBF\xBD"},
        {{{"exit", 2}}, {"doctor"}, "Bundled CLI exited with status exit code: 2."},
        {{{"stdout_fill", k_bundled_cli_stdout_limit}, {"stderr", "word"}, {"exit", 2}}, {"doctor"}, "word"},
        {{{"stdout_fill", k_bundled_cli_stdout_limit + 1}, {"stderr", "word"}, {"exit", 2}}, {"doctor"},
            "Bundled CLI printed more than Halvets reads."},
        {{{"stdout", R"({"ok":true,"installationKey":"k"})"}, {"stdout_fill", k_bundled_cli_stdout_limit}},
            {"agent", "device"}, "Bundled CLI printed more than Halvets reads."},
        {{{"stderr_fill", k_bundled_cli_stderr_limit}, {"exit", 2}}, {"doctor"},
            std::string(k_bundled_cli_stderr_limit, 'x')},
        {{{"stderr_fill", k_bundled_cli_stderr_limit + 1}, {"exit", 2}}, {"doctor"},
            "Bundled CLI exited with status exit code: 2."},
        {{{"stderr", " \n"}, {"signal", SIGKILL}}, {"doctor"}, "Bundled CLI exited with status signal: 9."},
        {{{"stdout", "[1]"}}, {"doctor"}, "Bundled CLI returned JSON with an invalid shape."},
        {{{"stdout", R"({"ok":"true"})"}}, {"doctor"}, "Bundled CLI JSON response is missing a boolean `ok` field."},
        {{{"stdout", R"({"roots":[]})"}}, {"doctor"}, "Bundled CLI JSON response is missing a boolean `ok` field."},
        {{{"stdout", R"({"ok":false})"}}, {"doctor"}, "Bundled CLI reported that the operation failed."},
        {{{"stdout", R"({"ok":false,"error":7})"}}, {"doctor"}, "Bundled CLI reported that the operation failed."},
        {{{"stdout", R"({"ok":false,"error":"No folder."})"}}, {"doctor"}, "No folder."},
        {{{"stdout", R"({"ok":true})"}}, {"agent", "device", "--json"}, "Bundled CLI device response has an invalid shape."},
        {{{"stdout", R"({"ok":true})"}}, {"agent", "serve"},
            "Halvets has no check for the bundled CLI's `agent serve` response."},
    };
    for (const auto& c : cases) {
        m_sandbox.answer(c.rule);
        auto result = run(c.args);
        // The rule is printed on failure, since the rows have no names of their own.
        ASSERT_FALSE(result) << c.rule.dump();
        EXPECT_EQ(result.error().message(), c.text) << c.rule.dump();
    }
}

TEST_F(RunnerTest, EmptyOutputIsMalformedJson)
{
    // Trimming leaves nothing, so the parser complains about column 0 and not about a place after
    // the blanks.
    m_sandbox.answer({{"stdout", " \n"}});
    auto result = run({"doctor"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Bundled CLI returned malformed JSON: EOF while parsing a value at line 1 column 0")
        << result.error().message();
}

TEST_F(RunnerTest, RunThatNeverEndsIsStopped)
{
    // The descendant would live for a minute on its own, so its early end below shows that it was
    // stopped together with the tool.
    m_sandbox.answer({{"wait", "forever"}, {"grandchild_ms", 60000}});
    // The limit passes only once the tool and its descendant run.
    auto result = run_timed({"doctor"}, std::chrono::seconds(1), [&] { return !m_sandbox.grandchildren().empty(); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Bundled CLI did not finish within 1 second and was stopped.");
    int pid = m_sandbox.calls().at(0)["pid"].get<int>();
    int grandchild = m_sandbox.grandchildren().at(0);
    // Polled, because a killed process may take a moment to disappear after the run has returned.
    EXPECT_TRUE(fake::eventually([&] { return !fake::alive(pid) && !fake::alive(grandchild); }));
    // The run above was given its own limit of one second, so the default is checked separately.
    EXPECT_EQ(std::chrono::minutes(k_bundled_cli_time_limit).count(), 10);
}

TEST_F(RunnerTest, ExitTokenStopsARunLongBeforeItsBound)
{
    m_sandbox.answer({{"wait", "forever"}, {"grandchild_ms", 60000}});
    auto program = *bundled_cli_path_in(resources());
    // A placeholder that the thread replaces; should it survive, its text differs from the one
    // expected below.
    Result<Json> result = util::fail(util::Error::internal("not run"));
    // Runs on the owner with the ordinary clock and the default limit of ten minutes, so only the
    // exit request can end it soon.
    std::thread runner([&] { result = run_cli_program_json(m_owner, program, std::nullopt, {"doctor"}, {}); });
    // Exit must begin while the tool is running. Earlier, the run could be stopped before its
    // start, which gives a different text.
    ASSERT_TRUE(fake::eventually([&] { return !m_sandbox.grandchildren().empty(); }));
    m_owner.begin_exit();
    // Joining also makes it sound to read `result`, which the other thread writes.
    runner.join();
    ASSERT_FALSE(result);
    // The tool printed nothing, so the text falls through to the exit status: it was killed, and
    // the time limit is not blamed.
    EXPECT_EQ(result.error().message(), "Bundled CLI exited with status signal: 9.");
    int pid = m_sandbox.calls().at(0)["pid"].get<int>();
    int grandchild = m_sandbox.grandchildren().at(0);
    EXPECT_TRUE(fake::eventually([&] { return !fake::alive(pid) && !fake::alive(grandchild); }));
}

TEST_F(RunnerTest, WhatTheToolLeavesRunningOutlivesARunThatEndedNormally)
{
    struct Case {
        const char* name;
        // Tells whether the descendant gives up the output pipes it inherited. If it keeps them,
        // the end of the output does not come when the tool exits.
        bool detached;
    } cases[] = {{"lets go of the pipes", true}, {"still holds the pipes", false}};
    for (const auto& c : cases) {
        m_sandbox.answer({{"stdout", R"({"ok":true})"}, {"grandchild_ms", 30000}, {"grandchild_detached", c.detached}});
        // Once the tool has ended, the wait for the output's end runs out for
        // a descendant that holds the pipes; one that lets go of them is
        // waited for as long as it takes.
        auto result = run_timed({"hooks"}, std::chrono::seconds(30), [&] {
            auto calls = m_sandbox.calls();
            // For a descendant that holds the pipes, the clock starts only once the tool itself is
            // gone. Time then runs against the wait for the output and not against the tool, so
            // the run still succeeds.
            return !c.detached && !calls.empty() && !fake::alive(calls[0]["pid"].get<int>());
        });
        ASSERT_THAT(result, IsOk()) << c.name;
        EXPECT_EQ((*result)["ok"], true) << c.name;
        // The latest entry is the one started by this row's run.
        int grandchild = m_sandbox.grandchildren().back();
        // Nothing is claimed about a descendant that kept the pipes; whichever it is, the row ends
        // by killing it so that it does not linger for 30 seconds.
        if (c.detached) {
            EXPECT_TRUE(fake::alive(grandchild)) << c.name << ": a descendant that let go is left alone";
        }
        ::kill(grandchild, SIGKILL);
    }
}

TEST_F(RunnerTest, TheServiceRunsThroughItsOwner)
{
    m_sandbox.answer({{"stdout", R"({"ok":true,"installationKey":"k"})"}});
    BundledToolService without_owner(nullptr, resources(), {"app.halvets.desktop", "2.19.0"});
    // Without an owner nothing can be started, and the service says so with an error in the same
    // form as other failures to run.
    auto missing = without_owner.run_bundled_cli_json(std::nullopt, {"agent", "device", "--json"}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to run the bundled CLI: no process owner is managed");
    BundledToolService cli(std::make_shared<platform::ProcessOwner>(), resources(), {"app.halvets.desktop", "2.19.0"});
    // The reply carries the "installationKey" that the `agent device` rule asks for, so it passes
    // the built-in check and is returned whole.
    auto result = cli.run_bundled_cli_json(std::nullopt, {"agent", "device", "--json"}, {});
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ((*result)["installationKey"], "k");
}

} // namespace
} // namespace bundled_tool
