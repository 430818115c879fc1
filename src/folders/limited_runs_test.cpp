/*
 * Runs a scripted fake tool through run_bundled_cli_limited and compares the JSON answers with
 * literal ones. The fixture installs the tool in a sandbox; a test hands it a rule saying what to
 * print and how to exit, runs it, and may then read back what the tool recorded about its start.
 * Time-outs use a service of their own on a manual clock, so they don't depend on how fast the
 * machine is. The last test needs no tool and looks at the failure value alone.
 */
#include "folders/limited_runs.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "bundled_tool/bundled_tool_service.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/manual_clock.h"

namespace folders {
namespace {

namespace fs = std::filesystem;
using fake::json;

// A small output limit, and time enough for any run that ends by itself.
constexpr LimitedRunLimits k_short{10'000, std::chrono::seconds(60)};

class LimitedRunTest : public ::testing::Test {
protected:
    // The tool has to be in place under resources/bin before a test runs, because m_cli is given
    // that resources folder.
    LimitedRunTest() { m_sandbox.install("resources/bin", "halvets"); }

    CliOutcome run(json rule, platform::Command request = {}, LimitedRunLimits limits = k_short,
        const bundled_tool::ReplyCheck& check = {})
    {
        // The rule is handed over before the run starts, since the tool answers from it.
        m_sandbox.answer(std::move(rule), {"CALLER_PAIR"});
        // Tests that don't care about the arguments leave them empty and get this harmless-looking
        // but fixed vector, so that the tool is still called with a real command.
        if (request.args.empty())
            request.args = {"roots", "relocate", "--json"};
        return run_bundled_cli_limited(m_cli, std::move(request), limits, check);
    }

    fake::Sandbox m_sandbox;
    std::shared_ptr<platform::ProcessOwner> m_owner = std::make_shared<platform::ProcessOwner>();
    // Members are initialised in the order they are declared, and this one uses both m_owner and
    // m_sandbox, so it has to stay below them.
    bundled_tool::BundledToolService m_cli{m_owner, m_sandbox.dir() / "resources", {"app.halvets.desktop", "2.19.0"}};
};

TEST_F(LimitedRunTest, RunsTheToolWithTheCallersArgumentsFolderAndEnvironment)
{
    platform::Command request;
    // The id holds a space on purpose: it must reach the tool as one argument, not split in two.
    request.args = {"init", "--halvet", "halvet_a b", "--json"};
    request.working_dir = m_sandbox.dir();
    request.env = {{"CALLER_PAIR", "v"}};
    auto outcome = run({{"stdout", R"({"root":"/r"})"}}, std::move(request));
    // The tool printed no `ok`; the member in the answer was added by the desktop side.
    EXPECT_EQ(outcome, json::parse(R"({"ok":true,"root":"/r"})"));

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], json({"init", "--halvet", "halvet_a b", "--json"}));
    EXPECT_EQ(calls[0]["cwd"], m_sandbox.dir().string());
    EXPECT_EQ(calls[0]["env"]["CALLER_PAIR"], "v");
}

TEST_F(LimitedRunTest, MissingToolStartsNothing)
{
    // Nothing is installed in this folder, while the sandbox still has a tool and a scripted
    // answer, so a start by mistake would leave a record.
    bundled_tool::BundledToolService elsewhere(m_owner, m_sandbox.dir() / "nowhere", {"app.halvets.desktop", "2.19.0"});
    m_sandbox.answer({{"stdout", R"({"ok":true})"}});
    auto outcome = run_bundled_cli_limited(elsewhere, {{}, {"folder", "candidates", "--json"}, {}, {}}, k_short);
    EXPECT_EQ(outcome, json::parse(R"({"ok":false,"code":"cli_missing","message":"The bundled CLI is missing."})"));
    EXPECT_TRUE(m_sandbox.records().empty());
}

TEST_F(LimitedRunTest, RepliesBecomeOutcomes)
{
    struct Case {
        json rule;
        const char* outcome;
    };
    // Each rule is paired with its whole expected answer, so a stray member fails the case too. In
    // {"message":5,"error":"e"} the `message` is found but is no string, which gives the fixed
    // sentence and not "e". The 65,537 bytes of standard error are one more than
    // k_limited_stderr_limit, so that text is cut and the fixed sentence stands in for it.
    const Case cases[] = {
        // Success: exit 0, drained, no "error"; `ok` is the desktop's.
        {{{"stdout", " {\"n\":1} \n"}}, R"({"n":1,"ok":true})"},
        {{{"stdout", R"({"ok":false})"}}, R"({"ok":true})"},
        {{{"stdout", R"({"ok":"x","a":{"b":[1]}})"}}, R"({"ok":true,"a":{"b":[1]}})"},
        // Tool failures keep only code, message and details.
        {{{"stdout", R"({"error":"x"})"}}, R"({"ok":false,"code":"cli_failed","message":"x","details":null})"},
        {{{"stdout", R"({"error":null})"}},
            R"({"ok":false,"code":"cli_failed","message":"The bundled CLI could not finish.","details":null})"},
        {{{"stdout", R"({"root":"/r"})"}, {"exit", 1}},
            R"({"ok":false,"code":"cli_failed","message":"The bundled CLI could not finish.","details":null})"},
        {{{"stdout", R"({"message":5,"error":"e"})"}, {"exit", 1}},
            R"({"ok":false,"code":"cli_failed","message":"The bundled CLI could not finish.","details":null})"},
        {{{"stdout", R"({"code":7,"message":"m"})"}, {"exit", 1}},
            R"({"ok":false,"code":"cli_failed","message":"m","details":null})"},
        {{{"stdout", R"({"code":"","message":"","error":"e","details":[1,{"a":2}],"ok":true})"}, {"exit", 2}},
            R"({"ok":false,"code":"","message":"","details":[1,{"a":2}]})"},
        {{{"stdout", R"({"code":"not_found","error":"gone","details":{"x":{"y":1}}})"}},
            R"({"ok":false,"code":"not_found","message":"gone","details":{"x":{"y":1}}})"},
        // Standard output that is not one object.
        {{{"stdout", R"({"a":1}{"b":2})"}}, R"({"ok":false,"code":"malformed_output","message":"The bundled CLI gave no answer Halvets could read."})"},
        {{{"stdout", R"({"a":1} x)"}, {"stderr", " why \n"}}, R"({"ok":false,"code":"malformed_output","message":"why"})"},
        {{{"stdout", "[1]"}}, R"({"ok":false,"code":"malformed_output","message":"The bundled CLI gave no answer Halvets could read."})"},
        {{{"stderr", "boom\n"}, {"exit", 3}}, R"({"ok":false,"code":"malformed_output","message":"boom"})"},
        {{{"stderr_fill", 65'537}}, R"({"ok":false,"code":"malformed_output","message":"The bundled CLI gave no answer Halvets could read."})"},
        // Invalid UTF-8 reads as U+FFFD.
        {{{"stdout_hex", "7b2261223a22ff227d"}}, R"({"ok":true,"a":"\ufffd"})"},
        {{{"stdout", "x"}, {"stderr_hex", "ff0a"}}, R"({"ok":false,"code":"malformed_output","message":"\ufffd"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.rule), json::parse(c.outcome)) << c.rule.dump();
}

TEST_F(LimitedRunTest, StandardOutputIsReadUpToExactlyTheLimit)
{
    std::string reply = R"({"ok":true})";
    // The reply has 11 bytes, so 9,989 spaces bring it to exactly 10,000, which is still read. One
    // more space is refused, although trimming would have removed it.
    std::string at_limit = reply + std::string(k_short.stdout_limit - reply.size(), ' ');
    EXPECT_EQ(run({{"stdout", at_limit}}), json::parse(R"({"ok":true})"));
    EXPECT_EQ(run({{"stdout", at_limit + " "}}),
        json::parse(R"({"ok":false,"code":"output_too_large","message":"The bundled CLI printed more than Halvets reads."})"));
}

TEST_F(LimitedRunTest, HungRunTimesOutAndTooMuchOutputWinsOverTheTimeOut)
{
    // The limit runs on the test's clock, which moves from the moment the
    // tool runs until it has heard the cancel line: however slow the start,
    // the tool writes what it has before its time is up.
    fake::ManualClock clock;
    // The fixture's owner was built without the manual clock, so this test needs a service whose
    // owner runs on it.
    bundled_tool::BundledToolService cli{
        std::make_shared<platform::ProcessOwner>(clock), m_sandbox.dir() / "resources", {"app.halvets.desktop", "2.19.0"}};
    auto cancelled = [this] {
        auto records = m_sandbox.records();
        return std::any_of(records.begin(), records.end(), [](const json& r) { return r.value("event", "") == "cancel"; });
    };
    // Runs the tool with a limit of one second while the clock moves in steps of 100 ms, so about
    // ten steps use the limit up.
    auto run_hung = [&](json rule) {
        m_sandbox.answer(std::move(rule));
        return fake::run_moving(
            clock,
            [&] {
                return run_bundled_cli_limited(
                    cli, {{}, {"roots", "relocate", "--json"}, {}, {}}, {k_short.stdout_limit, std::chrono::seconds(1)});
            },
            std::chrono::milliseconds(100), [&] { return !m_sandbox.calls().empty() && !cancelled(); });
    };

    // The tool prints a good reply and exits with 0 once cancelled, yet the answer is timed_out: a
    // reply from a run that overran is not used.
    auto timed_out = run_hung({{"wait", "cancel"}, {"cancel_exit", 0}, {"stdout", R"({"ok":true})"}});
    EXPECT_EQ(timed_out, json::parse(R"({"ok":false,"code":"timed_out","message":"The bundled CLI took too long."})"));
    EXPECT_TRUE(cancelled());

    // Both limits are broken here, 20,000 bytes against 10,000 and a hang, and the output limit is
    // the one reported.
    auto both = run_hung({{"stdout_fill", 20'000}, {"wait", "cancel"}});
    EXPECT_EQ(both["code"], "output_too_large");
}

TEST_F(LimitedRunTest, CallersCheckRefusesAReplyAsUnreadable)
{
    // The check's own sentence, "No root.", becomes the message of the malformed_output answer.
    bundled_tool::ReplyCheck check = [](const Json& reply) -> util::Result<void> {
        if (!reply.contains("root"))
            return util::fail(util::Error::invalid("No root."));
        return {};
    };
    EXPECT_EQ(run({{"stdout", R"({"x":1})"}}, {}, k_short, check),
        json::parse(R"({"ok":false,"code":"malformed_output","message":"No root."})"));
    EXPECT_EQ(run({{"stdout", R"({"root":"/r"})"}}, {}, k_short, check), json::parse(R"({"ok":true,"root":"/r"})"));
}

TEST(CliFailureValueTest, HasExactlyOkCodeAndMessage)
{
    EXPECT_EQ(cli_failure_value("not_signed_in", "Sign in."),
        json::parse(R"({"ok":false,"code":"not_signed_in","message":"Sign in."})"));
    // The compact text has its keys in alphabetical order, not in the order they were set.
    EXPECT_EQ(util::to_compact_json(cli_failure_value("c", "m")), R"({"code":"c","message":"m","ok":false})");
}

} // namespace
} // namespace folders
