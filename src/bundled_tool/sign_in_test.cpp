/*
 * Runs desktop sign-ins against a fake tool whose output, exit and waits each case scripts as JSON
 * rules. A fixture owns the sandbox, a thread pool, a process owner and a service; a test writes a
 * scenario, starts a run, then compares the answer with the recorded calls, the log and the busy
 * flag. A derived fixture reaches the same service through a headless shell and a dispatcher, as
 * the page does. A pending run goes on after its answer, so tests wait for the busy flag to drop
 * before they check how it ended. Time limits run on a manual clock where a case has to reach
 * them.
 */
#include "bundled_tool/sign_in.h"

#include <signal.h>
#include <stdlib.h>

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "bundled_tool/bundled_tool_service.h"
#include "bundled_tool/sign_in_commands.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/manual_clock.h"

namespace bundled_tool {
namespace {

namespace fs = std::filesystem;
using fake::json;
using namespace std::chrono_literals;

constexpr const char* k_unexpected = "The bundled CLI returned an unexpected sign-in response.";
constexpr const char* k_not_in_time = "The bundled CLI did not start sign-in in time.";
constexpr const char* k_pending_line = R"({"event":"device_authorization","userCode":"WDJB-MJHT"})";
// Log records are compared whole, as level, this target, a colon and the text, so a changed target
// breaks the log tests.
constexpr const char* k_target = "halvets_desktop_lib::cli_desktop_sign_in";

// The answer as the page sees it: the state's JSON, or the failure text.
std::string answer_text(const util::Result<records::CliDesktopSignInState>& result)
{
    // A failure stays plain text while a state becomes JSON, so one expected string per table row
    // covers both: `denied` can only be a failure, `{"state":"busy"}` a state.
    return result ? records::to_json_text(*result) : result.error().message();
}

// Holds one sandboxed tool and one service over it. Tests that need a manual clock or another
// resource folder build a second service with service_over() or service(), and that one has its
// own busy flag.
class SignInTest : public ::testing::Test {
protected:
    SignInTest()
    {
        // The member initializers have already built m_cli by now, so the service has to look for
        // the tool when it is used, not when it is constructed.
        m_sandbox.install("resources/bin", "halvets");
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "APPDATA"}) {
            fs::create_directories(m_sandbox.dir() / name);
            platform::environment::set(name, (m_sandbox.dir() / name).c_str());
        }
    }

    // Members still exist while this body runs, so the follower can finish against a live service
    // and sandbox. A test that leaves its tool waiting fails here.
    ~SignInTest() override
    {
        // A pending run still followed would outlive the sandbox.
        EXPECT_TRUE(fake::eventually([this] { return !m_cli->sign_in_busy(); }));
    }

    fs::path resources() const { return m_sandbox.dir() / "resources"; }
    // A rule with `"wait": "file"` keeps the tool running until a test creates this file.
    fs::path release_file() const { return m_sandbox.dir() / "release"; }

    // The sign-in answers with `rule`; the device query answers too.
    void tool(json rule)
    {
        // Names only the first two arguments, although a real call has more after them, so one
        // rule answers whatever URL, user and replace flag a test passes.
        rule["argv"] = {"auth", "login"};
        json device = {{"argv", {"agent", "device", "--json"}}, {"stdout", R"({"ok":true,"installationKey":"k"})"}};
        // Tests that call this repeatedly expect exactly one sign-in call after each run, so they
        // count on a new scenario starting with an empty call record.
        m_sandbox.scenario({{"rules", {rule, device}}});
    }

    util::Result<records::CliDesktopSignInState> sign_in(std::chrono::nanoseconds limit = k_sign_in_first_line_limit,
        std::chrono::nanoseconds drain_limit = k_sign_in_drain_limit)
    {
        return sign_in_with(*m_cli, limit, drain_limit);
    }

    util::Result<records::CliDesktopSignInState> sign_in_with(const BundledToolService& cli,
        std::chrono::nanoseconds limit = k_sign_in_first_line_limit,
        std::chrono::nanoseconds drain_limit = k_sign_in_drain_limit)
    {
        // On a pool thread that outlives the run, as the command runs it: the
        // tool's parent-death signal follows the thread that started it.
        return m_pool
            .submit([&] {
                // Capturing the locals by reference is sound because get() keeps the caller here
                // until the task has ended.
                return start_desktop_sign_in(cli, {"https://api.example.test", "user-7", false}, limit, drain_limit);
            })
            .get();
    }

    // Leaves out the calls that query the agent device, so a count of one means one sign-in
    // whatever else ran the tool.
    std::vector<json> sign_in_calls() const
    {
        std::vector<json> out;
        for (auto& call : m_sandbox.calls()) {
            if (call["argv"][0] == "auth")
                out.push_back(call);
        }
        return out;
    }

    // A service whose tool is in `resources`, over the fixture's process owner.
    std::shared_ptr<BundledToolService> service(const fs::path& resources) const { return service_over(m_owner, resources); }

    // Takes the owner as a parameter because the clock belongs to it: a test that has to control
    // time passes an owner built on a ManualClock.
    static std::shared_ptr<BundledToolService> service_over(
        std::shared_ptr<platform::ProcessOwner> owner, const fs::path& resources)
    {
        return std::make_shared<BundledToolService>(
            std::move(owner), resources, BundledToolAppIdentity{"app.halvets.desktop", "2.19.0"});
    }

    // The order matters: m_cli is built last from the sandbox and the owner. Destruction runs the
    // other way, so the service and this fixture's hold on the owner go first, then the pool whose
    // threads started the tools, and the sandbox last.
    fake::Sandbox m_sandbox;
    // More than one thread, so that two sign-ins submitted together can really overlap.
    util::ThreadPool m_pool{"sign-in-test", 4};
    std::shared_ptr<platform::ProcessOwner> m_owner = std::make_shared<platform::ProcessOwner>();
    std::shared_ptr<BundledToolService> m_cli = service(resources());
};

TEST(SignInLineTest, FirstLineTable)
{
    struct Case {
        const char* line;
        const char* answer;
    };
    // The rows fix the precedence: a signed-in state beats a device authorization, and an
    // authorization with an empty code falls through to `error`. Values are compared exactly, so
    // other case or a trailing space is unexpected, and a user code keeps its spaces. The whole
    // line must be one JSON object: trailing text or a missing brace fails. An empty `error` is
    // still passed on, as an empty message.
    const Case cases[] = {
        {R"({"state":"already_signed_in"})", R"({"state":"already_signed_in"})"},
        {" \t{\"state\":\"already_signed_in\",\"other\":[1]}  ", R"({"state":"already_signed_in"})"},
        {R"({"state":"already_signed_in","event":"device_authorization","userCode":"A"})",
            R"({"state":"already_signed_in"})"},
        {k_pending_line, R"({"state":"pending","userCode":"WDJB-MJHT"})"},
        {R"({"event":"device_authorization","userCode":" x y "})", R"({"state":"pending","userCode":" x y "})"},
        {R"({"error":"Network unreachable"})", "Network unreachable"},
        {R"({"error":""})", ""},
        {R"({"event":"device_authorization","userCode":"","error":"denied"})", "denied"},
        {R"({"event":"device_authorization","userCode":""})", k_unexpected},
        {R"({"event":"device_authorization","userCode":5})", k_unexpected},
        {R"({"event":"device_authorization"})", k_unexpected},
        {R"({"state":"Already_Signed_In"})", k_unexpected},
        {R"({"state":"already_signed_in "})", k_unexpected},
        {R"({"error":7})", k_unexpected},
        {R"({})", k_unexpected},
        {R"(["already_signed_in"])", k_unexpected},
        {R"("already_signed_in")", k_unexpected},
        {"null", k_unexpected},
        {"Halvets CLI 2.1.0", k_unexpected},
        {R"({"state":"already_signed_in"} x)", k_unexpected},
        {R"({"state":"already_signed_in")", k_unexpected},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer_text(parse_cli_sign_in_line(c.line)), c.answer) << c.line;
}

TEST(SignInLineTest, LoggedToolLineLosesControlCharactersAndIsCapped)
{
    EXPECT_EQ(loggable_tool_line("denied"), "denied");
    // Only the control characters go: the escape byte is dropped but its `[31m` stays as plain
    // text. The bytes c2 85 are U+0085, a control character outside ASCII, so the filter has to
    // work on characters, not bytes.
    EXPECT_EQ(loggable_tool_line("a\x1b[31mb\x07\tc\xc2\x85"), "a[31mbc");
    EXPECT_EQ(loggable_tool_line("ünïcode"), "ünïcode");
    std::string at_limit(k_logged_tool_line_limit, 'x');
    EXPECT_EQ(loggable_tool_line(at_limit), at_limit);
    // The mark comes on top of the limit: 501 characters in give 500 and the ellipsis out.
    EXPECT_EQ(loggable_tool_line(at_limit + "y"), at_limit + "…");
    // Control characters are removed before the length is measured, so 500 visible characters and
    // one control character are not marked as cut.
    EXPECT_EQ(loggable_tool_line(at_limit + "\x01"), at_limit);
}

// Puts the command table and argument reading in front of the same service. The shell manages
// m_cli itself, so the busy flag and the recorded calls of the base fixture describe the runs
// started by the command.
class SignInCommandTest : public SignInTest {
protected:
    SignInCommandTest()
    {
        shell::AppFolders folders;
        folders.resources = resources();
        // The shell needs the folders and the dispatcher needs the shell, so both are optionals
        // filled in this order. They are declared in that order too, which destroys the dispatcher
        // before the shell and pools it was given.
        m_shell.emplace(folders);
        m_shell->manage(m_cli);
        m_dispatcher.emplace(*m_shell, k_sign_in_commands, m_pools);
        m_shell->set_invoke_handler([this](shell::InvokeRequest& request) { return m_dispatcher->handle(request); });
    }

    shell::Answer call(json args)
    {
        auto answer = m_shell->invoke("main", "start_cli_desktop_sign_in", std::move(args));
        // get() blocks this thread, so what the shell has queued for it is run first.
        m_shell->run_pending();
        return answer.get();
    }

    dispatch::Pools m_pools;
    std::optional<shell::HeadlessShell> m_shell;
    std::optional<dispatch::Dispatcher> m_dispatcher;
};

TEST_F(SignInCommandTest, ArgumentsArriveAsItemsAndReplaceOnlyWhenTrue)
{
    // A space, a semicolon, a variable and quotes would be split or expanded by a command shell.
    // Finding both values unchanged as single items shows that none stands between the service and
    // the tool.
    const std::string url = "https://api.example.test/a b;$HOME";
    const std::string user = "user \"7\"";
    const json base = {"auth", "login", "--desktop-provision", "--api-url", url, "--desktop-user", user};
    json with_replace = base;
    with_replace.push_back("--desktop-replace");
    struct Case {
        const char* name;
        json replace; // discarded: absent
        json argv;
    };
    const Case cases[] = {
        {"absent", json::value_t::discarded, base},
        {"null", nullptr, base},
        {"false", false, base},
        {"true", true, with_replace},
    };
    for (const auto& c : cases) {
        // The tool prints its line and then waits for ever, so the later check that its process is
        // gone can pass only if the sign-in ended it.
        tool({{"stdout", "{\"state\":\"already_signed_in\"}\n"}, {"wait", "forever"}});
        json args = {{"apiUrl", url}, {"userId", user}};
        // A discarded value means the key is left out altogether, which is a different input from
        // an explicit null.
        if (!c.replace.is_discarded())
            args["replace"] = c.replace;
        auto answer = call(args);
        EXPECT_TRUE(answer.ok) << c.name;
        EXPECT_EQ(answer.json, R"({"state":"already_signed_in"})") << c.name;
        auto calls = sign_in_calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0]["argv"], c.argv) << c.name;
        EXPECT_FALSE(fake::alive(calls[0]["pid"].get<int>())) << c.name;
    }
}

TEST_F(SignInCommandTest, IllTypedArgumentStartsNothing)
{
    // The tool is ready to answer, so an empty call record shows that the arguments were refused
    // before anything was started.
    tool({{"stdout", R"({"state":"already_signed_in"})"}});
    auto answer = call({{"apiUrl", "u"}, {"userId", "v"}, {"replace", "yes"}});
    EXPECT_FALSE(answer.ok);
    // The failure is itself JSON text, a string, hence the leading quote.
    EXPECT_TRUE(answer.json.starts_with("\"invalid args `replace` for command `start_cli_desktop_sign_in`: "))
        << answer.json;
    answer = call({{"apiUrl", "u"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("missing required key userId"), std::string::npos) << answer.json;
    EXPECT_TRUE(sign_in_calls().empty());
    EXPECT_FALSE(m_cli->sign_in_busy());
}

TEST_F(SignInTest, EveryAnswerButPendingEndsTheTool)
{
    struct Case {
        const char* stdout_text;
        const char* answer;
    };
    // Blank lines are skipped and a carriage return is tolerated, so the error in the second row
    // is the first line that counts. A banner does count: the valid state after it in the third
    // row is not looked at.
    const Case cases[] = {
        {"{\"state\":\"already_signed_in\"}\r\n", R"({"state":"already_signed_in"})"},
        {"\n  \n{\"error\":\"Network unreachable\"}\n", "Network unreachable"},
        {"Halvets CLI 2.1.0\n{\"state\":\"already_signed_in\"}\n", k_unexpected},
        {"[1]\n", k_unexpected},
    };
    for (const auto& c : cases) {
        tool({{"stdout", c.stdout_text}, {"wait", "forever"}});
        EXPECT_EQ(answer_text(sign_in()), c.answer) << c.stdout_text;
        // No waiting is needed here: without a follower, the flag has dropped by the time the
        // answer returns.
        EXPECT_FALSE(m_cli->sign_in_busy()) << c.stdout_text;
        auto calls = sign_in_calls();
        ASSERT_EQ(calls.size(), 1u) << c.stdout_text;
        EXPECT_FALSE(fake::alive(calls[0]["pid"].get<int>())) << c.stdout_text;
    }
}

TEST_F(SignInTest, NoLineInTimeIsTheSameFailure)
{
    struct Case {
        const char* name;
        json rule;
        bool hangs;
    };
    // The limit runs on the test's clock, which moves only for a hang, and
    // only once the tool runs; the others end as their output ends.
    const Case cases[] = {
        {"silent exit", {{"exit", 0}}, false},
        {"blank lines, then exit 1", {{"stdout", "\n \r\n\t\n"}, {"exit", 1}}, false},
        {"a line that is not UTF-8", {{"stdout_hex", "7b ff 7d 0a"}, {"wait", "forever"}}, false},
        {"silent hang", {{"wait", "forever"}}, true},
        {"blank line, then hang", {{"stdout", "   \n"}, {"wait", "forever"}}, true},
    };
    // Declared before the service because the owner keeps using the clock for as long as it lives.
    fake::ManualClock clock;
    auto timed_cli = service_over(std::make_shared<platform::ProcessOwner>(clock), resources());
    for (const auto& c : cases) {
        tool(c.rule);
        // The clock moves by the whole limit only when the case hangs and the tool's call is on
        // record. Moved earlier, the limit could pass before the tool had started, and the count
        // of one call would fail. The line that is not UTF-8 fails with the clock standing still,
        // although its tool would wait for ever.
        auto answer = fake::run_moving(
            clock, [&] { return sign_in_with(*timed_cli); }, k_sign_in_first_line_limit,
            [&] { return c.hangs && !sign_in_calls().empty(); });
        EXPECT_EQ(answer_text(answer), k_not_in_time) << c.name;
        EXPECT_FALSE(timed_cli->sign_in_busy()) << c.name;
        auto calls = sign_in_calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_FALSE(fake::alive(calls[0]["pid"].get<int>())) << c.name;
    }
}

TEST_F(SignInTest, MissingOrBrokenToolClearsTheFlag)
{
    auto nowhere = service(m_sandbox.dir() / "nowhere");
    // Called directly rather than through the pool: neither start in this test leaves a process
    // that depends on the thread which started it.
    auto missing = start_desktop_sign_in(*nowhere, {"u", "v", false});
    EXPECT_EQ(answer_text(missing), "Bundled CLI binary not found in app resources.");
    EXPECT_FALSE(nowhere->sign_in_busy());

    fs::create_directories(m_sandbox.dir() / "broken/bin");
    // The file exists, so the search finds it, but it cannot be started. The temporary stream
    // closes at the end of the statement, before the service uses the file.
    std::ofstream(m_sandbox.dir() / "broken/bin/halvets") << "not a program";
    auto broken_cli = service(m_sandbox.dir() / "broken");
    auto broken = start_desktop_sign_in(*broken_cli, {"u", "v", false});
    // Only the beginning is compared, as the rest is the reason for the failed start.
    EXPECT_TRUE(answer_text(broken).starts_with("Failed to run the bundled CLI: ")) << answer_text(broken);
    EXPECT_FALSE(broken_cli->sign_in_busy());
}

TEST_F(SignInTest, OneSignInAtATime)
{
    tool({{"stdout", std::string(k_pending_line) + "\n"}, {"wait", "file"}, {"wait_file", release_file().string()}});

    // Both threads wait here for each other, so the two sign-ins begin as close together as
    // possible.
    std::latch start(2);
    std::string answers[2];
    std::thread callers[2];
    for (int i = 0; i < 2; ++i) {
        callers[i] = std::thread([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own element and the joins come before the reads, so no lock
            // is needed.
            answers[i] = answer_text(sign_in());
        });
    }
    for (auto& caller : callers)
        caller.join();
    // Either caller may win. Sorting puts `busy` before `pending`, which makes the two checks
    // below independent of who did.
    std::sort(std::begin(answers), std::end(answers));
    EXPECT_EQ(answers[0], R"({"state":"busy"})");
    EXPECT_EQ(answers[1], R"({"state":"pending","userCode":"WDJB-MJHT"})");
    EXPECT_EQ(sign_in_calls().size(), 1u);

    // The pending run holds the flag while it waits for the user.
    EXPECT_TRUE(m_cli->sign_in_busy());
    EXPECT_EQ(answer_text(sign_in()), R"({"state":"busy"})");
    EXPECT_EQ(sign_in_calls().size(), 1u);

    // Creating the file lets the tool exit, and its follower then gives the slot back.
    std::ofstream(release_file()) << "";
    ASSERT_TRUE(fake::eventually([this] { return !m_cli->sign_in_busy(); }));
    // Written only after the flag has dropped, so the first run no longer needs the old scenario.
    // The next sign-in is accepted, which shows that the slot can be taken again.
    tool({{"stdout", R"({"state":"already_signed_in"})"}});
    EXPECT_EQ(answer_text(sign_in()), R"({"state":"already_signed_in"})");
    EXPECT_EQ(sign_in_calls().size(), 1u);
}

TEST_F(SignInTest, PendingRunThatSucceedsEmptiesTheDeviceCache)
{
    fake::LogCapture log;
    auto device_reads = [this] {
        std::size_t n = 0;
        for (auto& call : m_sandbox.calls())
            n += call["argv"][0] == "agent";
        return n;
    };

    tool({{"stdout", std::string(k_pending_line) + "\nwaiting for approval\napproved\n"}, {"exit", 0}});
    ASSERT_TRUE(m_cli->read_agent_device(std::nullopt));
    // The second read is answered from the cache, so two reads make one call of the tool.
    ASSERT_TRUE(m_cli->read_agent_device(std::nullopt));
    EXPECT_EQ(device_reads(), 1u);

    EXPECT_EQ(answer_text(sign_in()), R"({"state":"pending","userCode":"WDJB-MJHT"})");
    // The cache and the log are checked straight after this wait, so the follower must empty the
    // one and write to the other before it gives the slot back.
    ASSERT_TRUE(fake::eventually([this] { return !m_cli->sign_in_busy(); }));
    EXPECT_TRUE(m_cli->agent_devices()->empty());
    EXPECT_EQ(log.lines(),
        std::vector<std::string>{"INFO " + std::string(k_target) + ": Terminal CLI signed in as the desktop user"});

    ASSERT_TRUE(m_cli->read_agent_device(std::nullopt));
    // No new scenario was written, so the first call still counts: 1 before the sign-in and 1
    // after it, because the cache was emptied.
    EXPECT_EQ(device_reads(), 2u);
}

TEST_F(SignInTest, PendingRunThatFailsWarnsWithItsLastLine)
{
    fake::LogCapture log;
    struct Case {
        json rule;
        std::string warning;
    };
    const std::string prefix = "WARN " + std::string(k_target) + ": Terminal CLI sign-in exited with ";
    const std::string long_line(k_logged_tool_line_limit + 20, 'x');
    // The second row prints nothing after the pending line, and its warning ends with empty text:
    // the line carrying the user code is not used as the last line. Trailing blank lines are
    // passed over as well, and 520 characters are cut to 500 and marked.
    const Case cases[] = {
        {{{"stdout", "waiting\ndenied\n"}, {"exit", 1}}, prefix + "exit code: 1: denied"},
        {{{"exit", 2}}, prefix + "exit code: 2: "},
        {{{"stdout", "\x1b[31mexpired\x07\r\n\n"}, {"exit", 3}}, prefix + "exit code: 3: [31mexpired"},
        {{{"stdout", long_line}, {"exit", 4}},
            prefix + "exit code: 4: " + long_line.substr(0, k_logged_tool_line_limit) + "…"},
        {{{"stdout", "last words\n"}, {"signal", 15}}, prefix + "signal: 15: last words"},
    };
    for (const auto& c : cases) {
        log.clear();
        // Fills the cache through a callback instead of the tool, so there is an entry whose
        // survival of the failed run can be checked.
        ASSERT_TRUE(m_cli->agent_devices()->read(
            [] { return util::Result<util::Json>(util::Json{{"ok", true}}); }, std::nullopt))
            << c.warning;
        json rule = c.rule;
        // The pending line must come first to get a follower at all; the case's own output follows
        // it, or nothing where the row has none.
        rule["stdout"] = std::string(k_pending_line) + "\n" + rule.value("stdout", "");
        tool(rule);
        EXPECT_EQ(answer_text(sign_in()), R"({"state":"pending","userCode":"WDJB-MJHT"})") << c.warning;
        ASSERT_TRUE(fake::eventually([this] { return !m_cli->sign_in_busy(); })) << c.warning;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.warning});
        EXPECT_FALSE(m_cli->agent_devices()->empty()) << c.warning;
    }
}

TEST_F(SignInTest, ProcessLeftByTheToolDoesNotHoldThePendingRun)
{
    fake::LogCapture log;
    struct Case {
        json rule;
        std::string record;
        bool cache_emptied;
    };
    const Case cases[] = {
        {{{"stdout", "approved\n"}, {"exit", 0}},
            "INFO " + std::string(k_target) + ": Terminal CLI signed in as the desktop user", true},
        {{{"stdout", "waiting\ndenied\n"}, {"exit", 1}},
            "WARN " + std::string(k_target) + ": Terminal CLI sign-in exited with exit code: 1: denied", false},
    };
    // The drain runs on the test's clock, moved only while the follower
    // waits with every line it has read: however slow the machine, the
    // tool's last line is read before the drain ends.
    fake::ManualClock clock;
    auto timed_cli = service_over(std::make_shared<platform::ProcessOwner>(clock), resources());
    auto drained = [&] {
        // Real time, unlike the drain itself: it only keeps a run that does not end from blocking
        // the test for ever.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (timed_cli->sign_in_busy() && std::chrono::steady_clock::now() < give_up) {
            // Advancing in steps of 100 ms reaches the 500 ms drain limit after five steps, and
            // only while something waits on the clock.
            if (clock.awaited())
                clock.advance(100ms);
            std::this_thread::sleep_for(1ms);
        }
        return !timed_cli->sign_in_busy();
    };
    for (const auto& c : cases) {
        log.clear();
        ASSERT_TRUE(timed_cli->agent_devices()->read(
            [] { return util::Result<util::Json>(util::Json{{"ok", true}}); }, std::nullopt))
            << c.record;
        json rule = c.rule;
        rule["stdout"] = std::string(k_pending_line) + "\n" + rule["stdout"].get<std::string>();
        // The process left behind lives for 60 seconds and keeps the tool's output open, so the
        // end of the output cannot be what ends the run.
        rule["grandchild_ms"] = 60000;
        tool(rule);
        EXPECT_EQ(answer_text(sign_in_with(*timed_cli, k_sign_in_first_line_limit, 500ms)),
            R"({"state":"pending","userCode":"WDJB-MJHT"})")
            << c.record;
        // Well within the holder's minute, which the run must not wait for.
        bool ended = drained();
        auto holders = m_sandbox.grandchildren();
        ASSERT_EQ(holders.size(), 1u) << c.record;
        // The holder must still be alive: otherwise its output would have closed, and the run
        // might have ended for that reason instead of the drain limit.
        EXPECT_TRUE(fake::alive(holders[0])) << c.record;
        ::kill(holders[0], SIGKILL);
        // `ended` was recorded before the holder was killed. If the drain did not work, the kill
        // closes the output so that the run can still finish, and the next check reports the
        // failure.
        ASSERT_TRUE(ended || drained()) << c.record;
        EXPECT_TRUE(ended) << c.record;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.record});
        EXPECT_EQ(timed_cli->agent_devices()->empty(), c.cache_emptied) << c.record;
    }
}

TEST_F(SignInTest, ExitTokenEndsAPendingRun)
{
    tool({{"stdout", std::string(k_pending_line) + "\n"}, {"wait", "forever"}});
    EXPECT_EQ(answer_text(sign_in()), R"({"state":"pending","userCode":"WDJB-MJHT"})");
    EXPECT_TRUE(m_cli->sign_in_busy());
    // The tool would wait for ever and nobody confirms the code, so only the owner's exit can end
    // this run.
    m_owner->begin_exit();
    EXPECT_TRUE(fake::eventually([this] { return !m_cli->sign_in_busy(); }));
    auto calls = sign_in_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(fake::alive(calls[0]["pid"].get<int>()));
}

} // namespace
} // namespace bundled_tool
