/*
 * Drives the set-up commands end to end through a headless shell, with fake command-line tools, a
 * local HTTPS server for the install script and an opener that records addresses. A test writes
 * the fake tools' rules, adjusts the settings if needed and calls run(), whose body starts an
 * operation by command and polls its status until it ends. The runner's note is left only after
 * the outcome is recorded, so tests wait for it instead of looking once.
 */
#include "ai_tools/tool_setup_operations.h"

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "ai_tools/coding_tools_commands.h"
#include "ai_tools/coding_tools_service.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/command_harness.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/https_test_server.h"
#include "tests/fixtures/recording_opener.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using fake::json;

// Completes `reply` into a fake tool's rule: the program and arguments it answers to are added to
// what it should print and how it should exit.
json rule(const std::string& program, std::vector<std::string> argv, json reply)
{
    reply["program"] = program;
    reply["argv"] = std::move(argv);
    return reply;
}

// Holds what outlasts a single service: the sandbox, the server, the settings and the opener.
// Settings have to be changed before run(), which hands them to the service it builds.
class ToolSetupOperationsTest : public ::testing::Test {
protected:
    ToolSetupOperationsTest()
    {
        m_sandbox.install("bin", "claude");
        m_sandbox.install("bin", "codex");
        fs::create_directories(home());
        fs::create_directories(downloads());
        // Prints its folder, a coloured line with a tab in it, and its PATH, so that one install
        // shows the working directory, the clean-up of output and the search path.
        std::ofstream(m_server.root() / "install.sh")
            << "echo \"installing into $(pwd)\"\nprintf '\\033[32mOK\\033[0m\\tdone\\n'\necho \"PATH=$PATH\"\n";
        m_settings.sign_in_domains = standard_sign_in_domains();
        // Both installers come from the local server; the last two are the pages a plan gives as
        // its docsUrl.
        m_settings.sources = {m_server.url("/install.sh"), m_server.url("/install.sh"), "https://d.example/claude",
            "https://d.example/codex"};
        // Lets the download accept the test server's certificate, while a temporary folder of its
        // own lets tests check that nothing is left behind.
        m_settings.download.ca_file = m_server.ca_file();
        m_settings.download.temp_root = downloads();
        m_settings.handoff.claude_chat_host = "chat.example";
    }

    fs::path bin() const { return m_sandbox.dir() / "bin"; }
    fs::path home() const { return m_sandbox.dir() / "home"; }
    fs::path downloads() const { return m_sandbox.dir() / "downloads"; }
    // The folder is the one that run()'s device record names. The fixture doesn't create it, so
    // the first request has to.
    fs::path note() const { return m_sandbox.dir() / "mailbox" / "check-tools"; }

    // Runs `body` on a thread of its own while a headless shell with the
    // commands, a fresh service and the recording opener runs.
    void run(const std::function<void(shell::HeadlessShell&)>& body)
    {
        // Shell, process owner and service are new on each call, so sequence numbers start at 1
        // again and an operation id can be reused. The note and the opener's list do carry over.
        shell::HeadlessShell shell(shell::AppFolders{});
        auto owner = std::make_shared<platform::ProcessOwner>();
        // The service sees these two variables and no others, so a tool or home folder of the
        // computer running the tests doesn't come into play.
        std::map<std::string, std::string> environment = {{"PATH", bin().string()}, {"HOME", home().string()}};
        auto service = std::make_shared<CodingToolsService>(
            owner,
            [this](std::optional<std::chrono::nanoseconds>) -> util::Result<util::Json> {
                ++m_record_reads;
                return util::Json{{"ok", true}, {"installationKey", "k"},
                    {"announcementMailbox", (m_sandbox.dir() / "mailbox").string()}};
            },
            m_settings,
            [environment](const char* name) -> std::optional<std::string> {
                auto found = environment.find(name);
                if (found == environment.end())
                    return std::nullopt;
                return found->second;
            });
        shell.manage(service);
        shell.manage(std::shared_ptr<platform::Opener>(m_opener));
        // A fatal assertion in `body` leaves only the body; the test goes on after run().
        ASSERT_TRUE(fixtures::run_commands(shell, k_coding_tools_commands, body));
    }

    static shell::Answer call(shell::HeadlessShell& shell, const std::string& command, json args = json::object())
    {
        return fixtures::call_command(shell, command, std::move(args));
    }

    // Answers are JSON text, so a failure sentence arrives in quotes and is parsed before it is
    // compared. Tests that read `.json` directly check the raw text, such as "1" or "null".
    static json value_of(const shell::Answer& answer) { return json::parse(answer.json); }

    // Answers with the sequence number while the run goes on in the background, so the outcome has
    // to be polled for.
    static shell::Answer start(shell::HeadlessShell& shell, const std::string& tool, const std::string& step,
        const std::string& id)
    {
        return call(shell, "agent_tool_setup_start", {{"tool", tool}, {"step", step}, {"operationId", id}});
    }

    static json status(shell::HeadlessShell& shell, const std::string& id)
    {
        return value_of(call(shell, "agent_tool_setup_status", {{"operationId", id}}));
    }

    // The status once the run has ended.
    static json ended(shell::HeadlessShell& shell, const std::string& id)
    {
        json last;
        // Not a fatal assertion, since this function returns a value: if the wait runs out, the
        // last status seen is printed and returned.
        EXPECT_TRUE(fake::eventually([&] {
            last = status(shell, id);
            // An id the service doesn't know gives null, which must not pass for an ended run.
            return last.is_object() && last["status"] != "running";
        })) << last.dump();
        return last;
    }

    fake::Sandbox m_sandbox;
    fixtures::HttpsTestServer m_server;
    CodingToolsSettings m_settings;
    std::shared_ptr<fixtures::RecordingOpener> m_opener = std::make_shared<fixtures::RecordingOpener>();
    std::atomic<int> m_record_reads{0};
};

TEST_F(ToolSetupOperationsTest, InstallRunsTheDownloadedScriptAndKeepsItsLines)
{
    // No rules are needed, as an install runs the downloaded script and not one of the fake tools.
    m_sandbox.scenario({{"rules", json::array()}});
    run([&](shell::HeadlessShell& shell) {
        auto answer = start(shell, "claude_code", "install", "op-install-1");
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, "1");
        auto done = ended(shell, "op-install-1");
        EXPECT_EQ(done["status"], "succeeded") << done.dump();
        // The colour codes are gone and the tab has become a space: "\033[32mOK\033[0m\tdone" is
        // kept as "OK done". The first line shows that the script ran in the home folder, the last
        // that its PATH is the sandbox's bin alone.
        EXPECT_EQ(done["lines"],
            json::array({"installing into " + home().string(), "OK done", "PATH=" + bin().string()}));
        EXPECT_TRUE(done["message"].is_null());
        EXPECT_TRUE(done["signInUrl"].is_null());
        EXPECT_TRUE(done["endedAtMs"].is_number_unsigned());
        EXPECT_TRUE(fake::eventually([&] { return fs::exists(note()); }));
    });
    // The script's temporary file must not outlast the run.
    EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(ToolSetupOperationsTest, AnInstallerThatIsNotAWholeHttpsDownloadNeverRuns)
{
    // The first address is refused for its scheme, with a fixed sentence. The second breaks off
    // during the transfer, so only the start of its message is given here.
    const std::pair<std::string, std::string> sources[] = {
        {"http://127.0.0.1:" + std::to_string(m_server.port()) + "/install.sh",
            "Couldn't download the installer: only https addresses are downloaded"},
        {m_server.url("/truncated/install.sh"), "Couldn't download the installer: "},
    };
    for (const auto& source : sources) {
        const std::string& message = source.second;
        m_settings.sources.codex_installer_url = source.first;
        // A note from the previous round would satisfy the wait below.
        fs::remove(note());
        run([&](shell::HeadlessShell& shell) {
            ASSERT_TRUE(start(shell, "codex", "install", "op-install-2").ok);
            auto done = ended(shell, "op-install-2");
            EXPECT_EQ(done["status"], "failed");
            // rfind from position 0 finds the text only at the very start, which makes this a
            // "starts with" test.
            EXPECT_EQ(done["message"].get<std::string>().rfind(message, 0), 0u) << done.dump();
            // The script prints its folder first, so no lines means that it never started.
            EXPECT_EQ(done["lines"], json::array());
            EXPECT_TRUE(fake::eventually([&] { return fs::exists(note()); }));
        });
        EXPECT_TRUE(fs::is_empty(downloads()));
    }
}

TEST_F(ToolSetupOperationsTest, OutcomesAndTheirMessages)
{
    struct Case {
        std::string name;
        json rule;
        std::string tool, step;
        std::string status;
        json message;
        // Only the hang waits for its limit; the others end by themselves.
        std::chrono::nanoseconds time_limit = std::chrono::seconds(60);
    };
    // The first two cases differ only in printed output, which decides between "above" and the
    // terminal advice. The failed sign-in prints too, but its lines aren't kept, so it gets the
    // terminal advice. The timed-out tool exits with 0 once stopped and still counts as failed.
    const Case cases[] = {
        {"update printed and failed", rule("claude", {"update"}, {{"stdout", "Updating\n"}, {"exit", 1}}),
            "claude_code", "update", "failed", "The update didn't finish. Its output is above."},
        {"update failed silently", rule("claude", {"update"}, {{"exit", 1}}), "claude_code", "update", "failed",
            "The update didn't finish. Try again, or run the command in a terminal to see why."},
        {"update timed out", rule("claude", {"update"}, {{"wait", "cancel"}, {"cancel_exit", 0}}), "claude_code",
            "update", "failed", "The update took too long and was stopped.", std::chrono::seconds(1)},
        {"sign-in failed", rule("codex", {"login"}, {{"stdout", "no\n"}, {"exit", 2}}), "codex", "signin", "failed",
            "Sign-in didn't finish. Try again, or run the command in a terminal to see why."},
        {"no command here", json::object(), "codex", "update", "failed",
            "Halvets has no command for this on this computer."},
        {"update succeeded", rule("claude", {"update"}, {{"stdout", "done\n"}}), "claude_code", "update",
            "succeeded", nullptr},
    };
    for (const auto& c : cases) {
        m_sandbox.scenario({{"rules", json::array({c.rule})}});
        fs::remove(note());
        // Governs installs and updates only; the sign-in case runs under the separate sign-in
        // limit.
        m_settings.install_time_limit = c.time_limit;
        run([&](shell::HeadlessShell& shell) {
            ASSERT_TRUE(start(shell, c.tool, c.step, "op-outcome").ok) << c.name;
            auto done = ended(shell, "op-outcome");
            EXPECT_EQ(done["status"], c.status) << c.name;
            EXPECT_EQ(done["message"], c.message) << c.name;
            EXPECT_TRUE(fake::eventually([&] { return fs::exists(note()); })) << c.name;
        });
    }
    // The last recorded call belongs to the last case, an update, and shows that updates start in
    // the home folder as well.
    auto calls = m_sandbox.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["cwd"], home().string());
}

TEST_F(ToolSetupOperationsTest, SignInFindsTheAddressAndCanBeReopenedAndCancelled)
{
    // The tool prints its address and then waits to be cancelled, which keeps the operation
    // running for the checks below. It exits with 0 after that, so the outcome also shows that a
    // cancel outranks a clean exit.
    m_sandbox.scenario({{"rules",
        json::array({rule("claude", {"auth", "login", "--claudeai"},
            {{"stdout", "\x1b[1mOpen\x1b[0m https://claude.ai/oauth/authorize?code=abc&state=1 to sign in\n"},
                {"wait", "cancel"}, {"cancel_exit", 0}})})}});
    run([&](shell::HeadlessShell& shell) {
        // Nothing has been started yet, so an unknown operation and one without an address get the
        // same sentence.
        EXPECT_EQ(value_of(call(shell, "agent_tool_setup_reopen", {{"operationId", "op-signin-1"}})),
            "The sign-in page isn't known yet.");
        EXPECT_EQ(start(shell, "claude_code", "signin", "op-signin-1").json, "1");
        json running;
        // Waits for the address and not for the end, which doesn't come until the cancel.
        ASSERT_TRUE(fake::eventually([&] {
            running = status(shell, "op-signin-1");
            return running["signInUrl"].is_string();
        })) << running.dump();
        // The address ends at the space before "to sign in", and its query is kept whole.
        EXPECT_EQ(running["signInUrl"], "https://claude.ai/oauth/authorize?code=abc&state=1");
        EXPECT_EQ(running["status"], "running");
        // A sign-in's output is searched for the address but not shown as lines.
        EXPECT_EQ(running["lines"], json::array());

        // The other tool is used on purpose: only one operation may run at a time, whichever tool
        // it belongs to.
        auto second = start(shell, "codex", "install", "op-install-9");
        EXPECT_FALSE(second.ok);
        EXPECT_EQ(value_of(second), "Another install or sign-in is running. Finish or cancel it first.");

        auto reopened = call(shell, "agent_tool_setup_reopen", {{"operationId", "op-signin-1"}});
        EXPECT_TRUE(reopened.ok) << reopened.json;
        EXPECT_EQ(m_opener->opened, std::vector<std::string>{"https://claude.ai/oauth/authorize?code=abc&state=1"});

        // The answer says only that the request was taken; the status changes once the tool has
        // stopped, hence the wait that follows.
        EXPECT_EQ(call(shell, "agent_tool_setup_cancel", {{"operationId", "op-signin-1"}}).json, "null");
        auto done = ended(shell, "op-signin-1");
        EXPECT_EQ(done["status"], "cancelled");
        EXPECT_EQ(done["message"], "Sign-in was cancelled.");
        EXPECT_EQ(done["signInUrl"], "https://claude.ai/oauth/authorize?code=abc&state=1");

        // Cancelling a finished operation changes nothing.
        call(shell, "agent_tool_setup_cancel", {{"operationId", "op-signin-1"}});
        EXPECT_EQ(status(shell, "op-signin-1"), done);

        // This failure comes from the opener, so the command got past the address lookup: a
        // cancelled sign-in keeps its address and can still be reopened.
        m_opener->failure = "no browser";
        EXPECT_EQ(value_of(call(shell, "agent_tool_setup_reopen", {{"operationId", "op-signin-1"}})),
            "Couldn't open your browser.");
        EXPECT_TRUE(fake::eventually([&] { return fs::exists(note()); }));

        // The refused start took a number too.
        EXPECT_EQ(start(shell, "codex", "update", "op-update-3").json, "3");
        EXPECT_EQ(ended(shell, "op-update-3")["message"], "Halvets has no command for this on this computer.");
    });
}

TEST_F(ToolSetupOperationsTest, ALookAlikeDomainIsPassedOver)
{
    // The first host merely begins with a sign-in domain, so a comparison of beginnings would
    // accept it. The second address is genuine and ends in a full stop that belongs to the
    // sentence.
    m_sandbox.scenario({{"rules",
        json::array({rule("codex", {"login"},
            {{"stdout", "Try https://auth.openai.com.evil.example/login or\nhttps://chatgpt.com/auth/x?y=1.\n"}})})}});
    run([&](shell::HeadlessShell& shell) {
        ASSERT_TRUE(start(shell, "codex", "signin", "op-signin-2").ok);
        auto done = ended(shell, "op-signin-2");
        EXPECT_EQ(done["status"], "succeeded");
        // "y=1." has become "y=1": the full stop is not part of the address.
        EXPECT_EQ(done["signInUrl"], "https://chatgpt.com/auth/x?y=1");
    });
}

TEST_F(ToolSetupOperationsTest, NumbersRefusalsAndOnePerTool)
{
    m_sandbox.scenario({{"rules", json::array({rule("claude", {"update"}, {{"stdout", "ok\n"}}),
                                      rule("codex", {"login"}, {{"stdout", "ok\n"}})})}});
    run([&](shell::HeadlessShell& shell) {
        // The first three fail on the tool or step name, which must match exactly. The others fail
        // on the identifier: 7 and 65 characters lie just outside the 8 to 64 allowed, and the
        // rest hold a character that is no ASCII letter, digit or hyphen. The last literal is
        // split because the hex escape would otherwise swallow the letters a to f after it.
        const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refused = {
            {"Codex", "install", "op-abcdefgh", "Not a coding tool setup step."},
            {"claude-code", "install", "op-abcdefgh", "Not a coding tool setup step."},
            {"codex", "sign_in", "op-abcdefgh", "Not a coding tool setup step."},
            {"codex", "install", "1234567", "Not a setup operation."},
            {"codex", "install", std::string(65, 'a'), "Not a setup operation."},
            {"codex", "install", "op_abcdefgh", "Not a setup operation."},
            {"codex", "install", "op.abcdefgh", "Not a setup operation."},
            {"codex", "install", "op abcdefgh", "Not a setup operation."},
            {"codex", "install", "op-\xc3\xa9" "abcdefgh", "Not a setup operation."},
        };
        for (const auto& [tool, step, id, failure] : refused) {
            auto answer = start(shell, tool, step, id);
            EXPECT_FALSE(answer.ok) << id;
            EXPECT_EQ(value_of(answer), failure) << tool << step << id;
        }
        // Still number 1, so starts refused for their arguments take no number. This id has the
        // shortest allowed length and the next one the longest.
        EXPECT_EQ(start(shell, "claude_code", "update", "12345678").json, "1");
        EXPECT_EQ(ended(shell, "12345678")["status"], "succeeded");
        EXPECT_EQ(start(shell, "codex", "signin", std::string(64, 'Z')).json, "2");
        EXPECT_EQ(ended(shell, std::string(64, 'Z'))["status"], "succeeded");
        // Starting Codex again drops the finished Codex operation; Claude Code's stays.
        EXPECT_EQ(start(shell, "codex", "signin", "op-codex-2").json, "3");
        ended(shell, "op-codex-2");
        auto listed = value_of(call(shell, "agent_tool_setup_operations"));
        ASSERT_EQ(listed.size(), 2u) << listed.dump();
        std::map<std::string, json> by_id;
        // Keyed by identifier, so the checks don't depend on the order of the list.
        for (const auto& entry : listed)
            by_id[entry["operationId"]] = entry;
        ASSERT_TRUE(by_id.count("12345678") && by_id.count("op-codex-2")) << listed.dump();
        // Compared as raw text to fix the names and order of the members; the expected part stops
        // before the end time, which differs from run to run.
        auto entry = call(shell, "agent_tool_setup_operations").json;
        EXPECT_NE(entry.find(R"({"operationId":"12345678","tool":"claude_code","step":"update","seq":1,)"
                             R"("status":"succeeded","lines":["ok"],"signInUrl":null,"message":null,"endedAtMs":)"),
            std::string::npos)
            << entry;
        // An operation that was dropped and one that never existed look the same to the page.
        EXPECT_TRUE(status(shell, std::string(64, 'Z')).is_null());
        EXPECT_TRUE(status(shell, "unknown-id").is_null());
    });
}

TEST_F(ToolSetupOperationsTest, PlanCheckAgainAndHandOffThroughTheDispatcher)
{
    run([&](shell::HeadlessShell& shell) {
        auto plan = call(shell, "agent_tool_setup_plan", {{"tool", "codex"}, {"step", "signin"}});
        ASSERT_TRUE(plan.ok) << plan.json;
        // Raw text again, so the order of the plan's members is checked too.
        EXPECT_EQ(plan.json, R"({"available":true,"command":"codex login","source":"Codex's own sign-in with )"
                             R"(ChatGPT, in your browser","docsUrl":"https://d.example/codex"})");
        // The tool's key is "claude_code"; a shortened name is refused.
        EXPECT_EQ(value_of(call(shell, "agent_tool_setup_plan", {{"tool", "claude"}, {"step", "install"}})),
            "Not a coding tool setup step.");

        EXPECT_EQ(call(shell, "agent_tool_check_again").json, "null");
        // Looked at once, without waiting: this command leaves the note before it answers, unlike
        // a set-up run.
        EXPECT_TRUE(fs::exists(note()));

        json request = {{"toolId", "codex_desktop"}, {"rootDir", home().string()}, {"workstreamId", "ws-1"},
            {"workstreamName", "n"}, {"goal", "g"}};
        auto sent = call(shell, "send_workstream_to_ai_tool", {{"request", request}});
        ASSERT_TRUE(sent.ok) << sent.json;
        EXPECT_EQ(value_of(sent)["message"], "Opened a Codex draft");
        // The host equals the claude_chat_host given in the fixture's settings.
        EXPECT_EQ(call(shell, "open_ai_tool_url", {{"url", "claude://chat.example/new?q=x"}}).json, "null");
        EXPECT_EQ(value_of(call(shell, "open_ai_tool_url", {{"url", "file:///etc/passwd"}})),
            "Only verified AI tool protocol URLs can be opened.");
        // The draft was opened first and the chat address second; the refused file address never
        // reached the opener.
        ASSERT_EQ(m_opener->opened.size(), 2u);
        EXPECT_EQ(m_opener->opened[1], "claude://chat.example/new?q=x");
    });
}

} // namespace
} // namespace ai_tools
