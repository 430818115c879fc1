/*
 * Drives the set-up commands end to end: a headless shell dispatches them to a real
 * AiSetupService, which starts a fake tool that replies by scripted rules and records its calls.
 * Tests set the rules, run a body against a fresh shell, then compare the answer's JSON and the
 * recorded command lines. Where timing matters, they wait for a recorded call, a release file or
 * the Gate instead of sleeping. The recorded calls outlive a shell, so they can be checked after
 * the body has ended.
 */
#include "ai_tools/ai_setup_commands.h"

#include <stdlib.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "ai_tools/ai_setup_service.h"
#include "bundled_tool/bundled_tool_service.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/command_harness.h"
#include "tests/fixtures/fake_tool.h"
#include "util/mutex.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using fake::json;

// Serves both as the service's configured endpoint and as the page's argument, which have to match
// for a set-up to start.
constexpr const char* k_endpoint = "https://halvets.test/mcp";
constexpr const char* k_too_old = "Update Halvets to a version with AI app setup, then try Connect again.";
constexpr const char* k_unknown = "Connection setup did not finish. Try again or use the connection diagnostics below.";

// Pairs a reply with the arguments it answers. Leading arguments are enough: {"mcp", "configure"}
// also answers the full configure line with its endpoint and account.
json rule(std::vector<std::string> argv, json reply)
{
    reply["argv"] = std::move(argv);
    return reply;
}

// A gate the test opens: the set-up waits at it when it looks the tool up.
class Gate {
public:
    // Announces the arrival before it blocks, so the test knows that the set-up has got this far.
    // Once opened, the gate stays open and later set-ups pass straight through.
    void wait()
    {
        util::MutexLock lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        while (!m_open)
            m_changed.wait(lock);
    }
    // Works in either order: the flag stays set, so an arrival before this call is not missed.
    void await_reached()
    {
        util::MutexLock lock(m_mutex);
        while (!m_reached)
            m_changed.wait(lock);
    }
    void open()
    {
        util::MutexLock lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    util::Mutex m_mutex;
    // Shared by both directions, the test waiting for the arrival and the set-up waiting for the
    // opening. That is why notify_all is used and each waiter rechecks its own flag in a loop.
    util::CondVar m_changed;
    bool m_reached GUARDED_BY(m_mutex) = false;
    bool m_open GUARDED_BY(m_mutex) = false;
};

// Provides the fake tool in a private resources folder, the shell with its service, and argument
// builders whose defaults are valid, so that a test states just what it changes.
class AiSetupCommandsTest : public ::testing::Test {
protected:
    // Copies the fake binary to the place where the service looks for the bundled tool. The
    // default rules let a whole set-up succeed; the line feeds and the space in the capability
    // reply check that whitespace around and inside the JSON is tolerated.
    AiSetupCommandsTest()
    {
        fs::create_directories(resources() / "bin");
        fs::copy_file(fake::binary(), cli());
        m_sandbox.scenario({{"rules",
            {rule({"agent", "device", "--json"},
                 {{"stdout", R"({"ok":true,"installationKey":"k","toolInstalls":{},"unknown":{"a":[1,2]}})"}}),
                rule({"mcp", "capabilities", "--json"}, {{"stdout", "\n{\"hostSetup\": 1}\n"}}),
                rule({"mcp", "configure"},
                    {{"stdout", R"({"state":"authorized","connectionId":"c-1","transport":"stdio"})"}})}}});
    }

    fs::path resources() const { return m_sandbox.dir() / "resources"; }
    fs::path cli() const { return resources() / "bin" / "halvets"; }

    // Runs `body` on a thread of its own while a headless shell with the
    // commands and a fresh service runs.
    void run(const std::function<void(shell::HeadlessShell&)>& body)
    {
        // The shell, the service and the device cache are built anew for each run, so no cached
        // record or registered operation carries over from one run to the next.
        shell::AppFolders folders;
        folders.resources = resources();
        shell::HeadlessShell shell(folders);
        auto owner = std::make_shared<platform::ProcessOwner>();
        auto cli = std::make_shared<bundled_tool::BundledToolService>(owner, resources(), bundled_tool::BundledToolAppIdentity{"app.halvets.desktop", "2.19.0"});
        AiSetupSettings settings;
        settings.mcp_endpoint = k_endpoint;
        // The gate sits in the tool lookup, a point after the operation is registered and before
        // the first child starts. It is read at each lookup, so m_gate has to be set before the
        // set-up is invoked.
        auto service = std::make_shared<AiSetupService>(
            owner, resources(),
            [this, cli] {
                if (m_gate)
                    m_gate->wait();
                return cli->bundled_cli_path();
            },
            [cli](std::optional<std::chrono::nanoseconds> age) { return cli->read_agent_device(age); }, settings);
        shell.manage(service);
        ASSERT_TRUE(fixtures::run_commands(shell, k_ai_setup_commands, body));
    }

    // Returns once the answer is there. A test that must act while a command is still running uses
    // shell.invoke and collects the answer later with get().
    static shell::Answer call(shell::HeadlessShell& shell, const std::string& command, json args = json::object())
    {
        return fixtures::call_command(shell, command, std::move(args));
    }

    static json setup_args(const std::string& tool, const std::string& operation = "op-1", bool replace = false)
    {
        return {{"tool", tool}, {"mcpUrl", k_endpoint}, {"operationId", operation}, {"action", "configure"},
            {"replace", replace}, {"accountId", "acct-1"}, {"userId", "user-1"}};
    }

    // An inspection takes no operation id, action or replace flag.
    static json inspect_args(const std::string& tool)
    {
        return {{"tool", tool}, {"mcpUrl", k_endpoint}, {"accountId", "acct-1"}, {"userId", "user-1"}};
    }

    // The failure text, or the answer's JSON.
    static std::string text_of(const shell::Answer& answer)
    {
        auto value = util::parse_json(answer.json);
        // Just a failure that is a JSON string is unwrapped. A successful answer comes back as raw
        // JSON, so comparisons with it include quotes and member order.
        return !answer.ok && value && value->is_string() ? value->get<std::string>() : answer.json;
    }

    // The argument lists of the recorded tool calls, in order. An empty list proves that no child
    // was started.
    std::vector<std::vector<std::string>> argvs() const
    {
        std::vector<std::vector<std::string>> out;
        for (const auto& call : m_sandbox.calls())
            out.push_back(call["argv"].get<std::vector<std::string>>());
        return out;
    }

    // `last` is the closing flag, such as "--replace" or "--dry-run". An empty one still adds an
    // element, which the caller has to remove.
    std::vector<std::string> configure_line(const std::string& client, const std::string& last) const
    {
        return {"mcp", "configure", "--client", client, "--endpoint", k_endpoint, "--account-id", "acct-1",
            "--user-id", "user-1", "--executable", cli().string(), "--json", last};
    }

    fake::Sandbox m_sandbox;
    // Null unless a test needs it, in which case lookups do not wait.
    std::shared_ptr<Gate> m_gate;
};

TEST_F(AiSetupCommandsTest, AgentPaneDeviceAnswersTheRecordUnchangedAndKeepsIt)
{
    run([&](shell::HeadlessShell& shell) {
        for (int i = 0; i < 2; ++i) {
            auto answer = call(shell, "agent_pane_device");
            ASSERT_TRUE(answer.ok) << answer.json;
            // The keys are in sorted order, unlike in the tool's output, because the parsed JSON
            // object sorts them. The content is the same, down to the member the application does
            // not know.
            EXPECT_EQ(answer.json, R"({"installationKey":"k","ok":true,"toolInstalls":{},"unknown":{"a":[1,2]}})");
        }
    });
    // Two commands, one tool call: the second was answered from the cache.
    EXPECT_EQ(argvs().size(), 1u);
}

TEST_F(AiSetupCommandsTest, AgentPaneDeviceFailureIsTheRunnersText)
{
    // Lacks the installation key, so the output is valid JSON but not an acceptable record.
    m_sandbox.answer({{"stdout", R"({"ok":true})"}});
    run([&](shell::HeadlessShell& shell) {
        auto answer = call(shell, "agent_pane_device");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(text_of(answer), "Bundled CLI device response has an invalid shape.");
    });
    // The next run gets a new service, so the lookup starts over and meets the absent file.
    fs::remove(cli());
    run([&](shell::HeadlessShell& shell) {
        EXPECT_EQ(text_of(call(shell, "agent_pane_device")), "Bundled CLI binary not found in app resources.");
    });
}

TEST_F(AiSetupCommandsTest, SetupRunsTheCapabilityCheckThenTheExactConfigureLine)
{
    run([&](shell::HeadlessShell& shell) {
        // replace = true has to show up as "--replace" on the first configure line below.
        auto answer = call(shell, "run_ai_tool_setup", setup_args("claude-desktop", "op-1", true));
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json,
            R"({"state":"authorized","message":"Configured and authorized. Restart or reopen this app so it loads )"
            R"(Halvets, then run the connection check below. Restart Claude Desktop when your current work is saved.",)"
            R"("connectionId":"c-1","sessionId":null,"transport":"stdio","clientSurface":null})");
        // The underscore name is accepted and becomes "claude-code" on the command line. Reusing
        // op-1 works because the first run has been removed by now.
        auto code = call(shell, "run_ai_tool_setup", setup_args("claude_code", "op-1"));
        ASSERT_TRUE(code.ok) << code.json;
        EXPECT_EQ(code.json.find("Restart Claude Desktop"), std::string::npos);
        // An empty operation id is accepted, and "authorize" produces the same kind of line as
        // "configure".
        auto authorize = setup_args("chatgpt-desktop", "");
        authorize["action"] = "authorize";
        EXPECT_TRUE(call(shell, "run_ai_tool_setup", authorize).ok);
        // A dry run has changed nothing, so its message must not ask for a restart, although the
        // real run for the same application did.
        auto preview = call(shell, "inspect_ai_tool_setup", inspect_args("claude-desktop"));
        ASSERT_TRUE(preview.ok);
        EXPECT_EQ(preview.json.find("Restart Claude Desktop"), std::string::npos);
        EXPECT_TRUE(call(shell, "inspect_ai_tool_setup", inspect_args("cursor")).ok);
        EXPECT_TRUE(call(shell, "inspect_ai_tool_setup", inspect_args("claude_code")).ok);
    });
    // Drops the empty last element that configure_line leaves when there is no closing flag.
    auto configure = [&](const std::string& client, const std::string& last) {
        auto line = configure_line(client, last);
        if (last.empty())
            line.pop_back();
        return line;
    };
    const std::vector<std::string> capabilities = {"mcp", "capabilities", "--json"};
    // Six commands give twelve lines: the capability check is repeated before each configure and
    // not remembered from the earlier ones.
    const std::vector<std::vector<std::string>> expected = {capabilities, configure("claude-desktop", "--replace"),
        capabilities, configure("claude-code", ""), capabilities, configure("chatgpt-desktop", ""), capabilities,
        configure("claude-desktop", "--dry-run"), capabilities, configure("cursor", "--dry-run"), capabilities,
        configure("claude-code", "--dry-run")};
    EXPECT_EQ(argvs(), expected);
}

TEST_F(AiSetupCommandsTest, RefusalsBeforeAnythingRuns)
{
    run([&](shell::HeadlessShell& shell) {
        struct Case {
            std::string command;
            json args;
            std::string failure;
        };
        // Both helpers take the arguments by value, so each row alters its own copy of the valid
        // set.
        auto with = [](json args, const char* key, json value) {
            args[key] = std::move(value);
            return args;
        };
        auto without = [](json args, const char* key) {
            args.erase(key);
            return args;
        };
        const std::string mismatch = "The MCP endpoint does not match this application\u2019s environment.";
        // Actions, tool names and endpoints are compared exactly: a capital letter or one extra
        // slash is enough for a refusal. "cursor" is refused here for a real run, though its
        // preview is allowed. The row without userId shows the dispatcher's own text for a missing
        // argument.
        const std::vector<Case> cases = {
            {"run_ai_tool_setup", with(setup_args("codex"), "action", "Configure"), "Unsupported setup action"},
            {"run_ai_tool_setup", with(setup_args("codex"), "action", "connect"), "Unsupported setup action"},
            {"run_ai_tool_setup", setup_args("cursor"), "Unsupported setup action"},
            {"run_ai_tool_setup", setup_args("Claude-desktop"), "Unsupported setup action"},
            {"run_ai_tool_setup", with(setup_args("codex"), "mcpUrl", std::string(k_endpoint) + "/"), mismatch},
            {"run_ai_tool_setup", with(setup_args("codex"), "mcpUrl", "HTTPS://halvets.test/mcp"), mismatch},
            {"inspect_ai_tool_setup", with(inspect_args("codex"), "mcpUrl", "https://evil\\@halvets.test/mcp"),
                mismatch},
            {"run_ai_tool_setup", without(setup_args("codex"), "userId"),
                "invalid args `userId` for command `run_ai_tool_setup`: command run_ai_tool_setup missing required "
                "key userId"},
            {"restart_ai_mcp_app", {{"tool", "Claude-desktop"}},
                "Restart is unavailable for this app. Restart it after saving your work."},
            {"restart_ai_mcp_app", {{"tool", "claude_desktop"}},
                "Restart is unavailable for this app. Restart it after saving your work."},
            {"restart_ai_mcp_app", {{"tool", "codex"}},
                "Restart is unavailable for this app. Restart it after saving your work."},
        };
        for (const auto& c : cases) {
            auto answer = call(shell, c.command, c.args);
            EXPECT_FALSE(answer.ok) << c.args.dump();
            EXPECT_EQ(text_of(answer), c.failure) << c.args.dump();
        }
    });
    // None of the refusals got as far as the capability check.
    EXPECT_TRUE(argvs().empty());
}

TEST_F(AiSetupCommandsTest, CapabilityCheckWantsTheInteger1)
{
    // The value must be a JSON integer: true, "1" and 1.0 are all refused, and so is the right
    // object inside an array. In the last row the output is correct, but the exit code 1 makes it
    // count as a failure.
    const std::vector<json> replies = {{{"stdout", R"({"hostSetup":true})"}}, {{"stdout", R"({"hostSetup":"1"})"}},
        {{"stdout", R"({"hostSetup":2})"}}, {{"stdout", R"({"hostSetup":1.0})"}}, {{"stdout", R"({})"}},
        {{"stdout", R"([{"hostSetup":1}])"}}, {{"stdout", R"({"hostSetup":1})"}, {"exit", 1}}};
    for (const auto& reply : replies) {
        m_sandbox.scenario({{"rules", {rule({"mcp", "capabilities"}, reply)}}});
        run([&](shell::HeadlessShell& shell) {
            auto answer = call(shell, "run_ai_tool_setup", setup_args("codex"));
            EXPECT_EQ(text_of(answer), k_too_old) << reply.dump();
            EXPECT_EQ(text_of(call(shell, "inspect_ai_tool_setup", inspect_args("codex"))), k_too_old);
        });
        // One capability call for the set-up and one for the preview; neither went on to
        // configure. The count is per reply, as each scenario starts a new record.
        EXPECT_EQ(argvs().size(), 2u) << reply.dump();
    }
}

TEST_F(AiSetupCommandsTest, WithoutTheToolSetupFailsAndDetectionFindsNothing)
{
    // The same absence is a failure with advice for a set-up, but an empty list for detection,
    // which has nothing to report.
    fs::remove(cli());
    run([&](shell::HeadlessShell& shell) {
        EXPECT_EQ(text_of(call(shell, "run_ai_tool_setup", setup_args("codex"))),
            "The Halvets CLI is unavailable. Update or reinstall Halvets, then try Connect again.");
        auto detected = call(shell, "detect_ai_mcp_apps");
        EXPECT_TRUE(detected.ok);
        EXPECT_EQ(detected.json, "[]");
    });
}

TEST_F(AiSetupCommandsTest, UnreadableConfigureOutputIsAState)
{
    // The output is no JSON and the exit code is 3; the text on standard error is the part that
    // points to bad settings. The answer is still a success carrying a "failed" state, so the page
    // can show the advice as the result of the run.
    m_sandbox.scenario({{"rules", {rule({"mcp", "capabilities"}, {{"stdout", R"({"hostSetup":1})"}}),
                                      rule({"mcp", "configure"}, {{"stdout", "Traceback"}, {"stderr", "invalid TOML"},
                                                                     {"exit", 3}})}}});
    run([&](shell::HeadlessShell& shell) {
        auto answer = call(shell, "run_ai_tool_setup", setup_args("codex"));
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(answer.json,
            R"({"state":"failed","message":"This app's configuration file has invalid settings. Repair it, then try )"
            R"(Connect again.","connectionId":null,"sessionId":null,"transport":null,"clientSurface":null})");
    });
}

TEST_F(AiSetupCommandsTest, ASecondSetupIsRefusedWhileOneRunsAndAnInspectionIsNot)
{
    fs::path release = m_sandbox.dir() / "release";
    // The codex configure call blocks until the release file exists, while the general rule after
    // it answers other clients at once.
    m_sandbox.scenario({{"rules",
        {rule({"mcp", "capabilities"}, {{"stdout", R"({"hostSetup":1})"}}),
            rule({"mcp", "configure", "--client", "codex"},
                {{"stdout", R"({"state":"configured"})"}, {"wait", "file"}, {"wait_file", release.string()}}),
            rule({"mcp", "configure"}, {{"stdout", R"({"state":"ready"})"}})}}});
    run([&](shell::HeadlessShell& shell) {
        auto first = shell.invoke("main", "run_ai_tool_setup", setup_args("codex", "op-1"));
        // Two recorded calls mean that the first set-up is past its capability check and inside
        // configure, so it is certainly running for what follows.
        ASSERT_TRUE(fake::eventually([&] { return argvs().size() == 2; }));
        auto second = call(shell, "run_ai_tool_setup", setup_args("claude-code", "op-2"));
        EXPECT_EQ(text_of(second), "Another setup operation is running");
        // Repeating the running id is refused with the same text as a different id: the limit is
        // one set-up at a time, not one per id.
        auto same = call(shell, "run_ai_tool_setup", setup_args("claude-code", "op-1"));
        EXPECT_EQ(text_of(same), "Another setup operation is running");
        auto preview = call(shell, "inspect_ai_tool_setup", inspect_args("claude-code"));
        ASSERT_TRUE(preview.ok);
        EXPECT_NE(preview.json.find(R"("state":"ready")"), std::string::npos);
        // op-2 was refused and is not registered. Cancelling it succeeds without disturbing op-1,
        // which still ends as "configured" below.
        EXPECT_TRUE(call(shell, "cancel_ai_tool_setup", {{"operationId", "op-2"}}).ok);

        std::ofstream(release) << "";
        auto answer = first.get();
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_NE(answer.json.find(R"("state":"configured")"), std::string::npos);
        // Sent right after the first answer with the same id, this succeeds because the
        // registration is removed before the answer goes out.
        auto again = call(shell, "run_ai_tool_setup", setup_args("claude-code", "op-1"));
        ASSERT_TRUE(again.ok) << again.json;
        EXPECT_NE(again.json.find(R"("state":"ready")"), std::string::npos);
    });
    // Two calls each for the first set-up, the preview and the last set-up; the two refused ones
    // add none.
    EXPECT_EQ(argvs().size(), 6u);
}

TEST_F(AiSetupCommandsTest, CancelBeforeTheFirstChildAnswersTheFixedCancelledState)
{
    m_gate = std::make_shared<Gate>();
    run([&](shell::HeadlessShell& shell) {
        auto run = shell.invoke("main", "run_ai_tool_setup", setup_args("codex", "op-1"));
        // Without this wait the cancel could arrive before op-1 is registered, and would then have
        // no effect.
        m_gate->await_reached();
        auto cancel = call(shell, "cancel_ai_tool_setup", {{"operationId", "op-1"}});
        EXPECT_TRUE(cancel.ok);
        EXPECT_EQ(cancel.json, "null");
        m_gate->open();
        auto answer = run.get();
        ASSERT_TRUE(answer.ok) << answer.json;
        // No child ran, so there is no tool output to report: this is the fixed state built by the
        // command itself.
        EXPECT_EQ(answer.json,
            R"({"state":"cancelled","message":"Connection cancelled. Review the current configuration before )"
            R"(retrying.","connectionId":null,"sessionId":null,"transport":null,"clientSurface":null})");
        // Shows that a cancelled run leaves the way free for the next one. The gate is already
        // open, so this one does not wait.
        EXPECT_TRUE(call(shell, "run_ai_tool_setup", setup_args("codex", "op-2")).ok);
    });
    // Both calls belong to op-2; the cancelled run started none.
    EXPECT_EQ(argvs().size(), 2u);
}

TEST_F(AiSetupCommandsTest, CancelDuringTheConfigureRunStopsItThroughItsCancelLine)
{
    // The configure child waits for its cancel request and then exits with 1, printing no state.
    m_sandbox.scenario({{"rules", {rule({"mcp", "capabilities"}, {{"stdout", R"({"hostSetup":1})"}}),
                                      rule({"mcp", "configure"}, {{"wait", "cancel"}, {"cancel_exit", 1}})}}});
    run([&](shell::HeadlessShell& shell) {
        auto run = shell.invoke("main", "run_ai_tool_setup", setup_args("codex", "op-1"));
        ASSERT_TRUE(fake::eventually([&] { return argvs().size() == 2; }));
        EXPECT_TRUE(call(shell, "cancel_ai_tool_setup", {{"operationId", "op-1"}}).ok);
        auto answer = run.get();
        ASSERT_TRUE(answer.ok) << answer.json;
        // Once configure has started, the message differs from the fixed one: the state comes from
        // the ended run, whose output named no cause.
        EXPECT_EQ(answer.json, std::string(R"({"state":"cancelled","message":")") + k_unknown
                + R"(","connectionId":null,"sessionId":null,"transport":null,"clientSurface":null})");
    });
    bool cancel_seen = false;
    // The fake tool logs the request it received, which proves that it was asked to stop and not
    // just killed.
    for (const auto& record : m_sandbox.records())
        cancel_seen = cancel_seen || record.value("event", "") == "cancel";
    EXPECT_TRUE(cancel_seen);
}

TEST_F(AiSetupCommandsTest, DetectionReadsTheHostsAnswer)
{
    // The first row has spaces around the array and an existing relay entry, whose connection id
    // is carried over; "claude-code" gains its display name and the key "claude_code". The others,
    // a bare object, exit code 1 and text that is no JSON, each give an empty list and not a
    // failure.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"stdout", R"( [{"client":"claude-code","installed":true,"existing":{"kind":"relay","connectionId":"c"}}] )"}},
            R"([{"client":"claude-code","displayName":"Claude Code","configurationGroup":"claude-code",)"
            R"("toolKey":"claude_code","connectionId":"c"}])"},
        {{{"stdout", R"({"client":"claude-code","installed":true})"}}, "[]"},
        {{{"stdout", R"([{"client":"claude-code","installed":true}])"}, {"exit", 1}}, "[]"},
        {{{"stdout", "not json"}}, "[]"},
    };
    for (const auto& c : cases) {
        m_sandbox.scenario({{"rules", {rule({"mcp", "hosts", "--json"}, c.first)}}});
        run([&](shell::HeadlessShell& shell) {
            auto answer = call(shell, "detect_ai_mcp_apps");
            ASSERT_TRUE(answer.ok);
            EXPECT_EQ(answer.json, c.second) << c.first.dump();
        });
    }
}

TEST_F(AiSetupCommandsTest, RestartWithoutAnInstallFolder)
{
    std::optional<std::string> saved = platform::environment::get("LOCALAPPDATA");
    // Points to a folder that this test does not create, so no installation can be found there
    // whatever the machine has.
    platform::environment::set("LOCALAPPDATA", (m_sandbox.dir() / "local").c_str());
    run([&](shell::HeadlessShell& shell) {
        auto answer = call(shell, "restart_ai_mcp_app", {{"tool", "claude-desktop"}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(text_of(answer), "Claude Desktop is not installed");
        // A missing argument is reported by name, not as an unavailable application.
        EXPECT_EQ(text_of(call(shell, "restart_ai_mcp_app", json::object())),
            "invalid args `tool` for command `restart_ai_mcp_app`: command restart_ai_mcp_app missing required key "
            "tool");
    });
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was absent is removed again, since an empty value is not the same as none.
    if (saved)
        platform::environment::set("LOCALAPPDATA", saved->c_str());
    else
        platform::environment::unset("LOCALAPPDATA");
}

} // namespace
} // namespace ai_tools
