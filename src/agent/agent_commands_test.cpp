/*
 * Drives the agent commands through a headless shell, with a fake command-line tool in a sandbox
 * folder and an in-memory credential store. A test sets the fake's reply with tool, signs in if
 * the command needs it, then uses call for a single command or run for several in one shell. Each
 * run builds a new shell and a new AgentService, while the vault, the stores and the process owner
 * belong to the fixture and carry over. Checks look at the answer text, the calls the fake
 * recorded and the state left in the last service.
 */
#include "agent/agent_commands.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_service.h"
#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "bundled_tool/bundled_tool_service.h"
#include "config/app_context.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/command_harness.h"
#include "tests/fixtures/fake_tool.h"
#include "util/json_text.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using fake::json;

// The identifier selects the build: with the development one, the skills sync is skipped and Login
// Items is refused.
constexpr const char* k_production = "app.halvets.desktop";
constexpr const char* k_development = "app.halvets.desktop.dev";
// Holds a field the sync does not know, extra, and keys out of alphabetical order, to show that
// the answer keeps unknown fields and comes back with sorted keys.
constexpr const char* k_sync_reply = R"({"preserved":[],"ok":true,"removed":["old"],"extra":{"b":1,"a":2},)"
                                     R"("builtIn":{"dirs":["d"],"installed":["s1"],"unchanged":[],"removed":[],"preserved":[]}})";

// The answer as the page sees it: the JSON, or the failure text.
std::string text_of(const shell::Answer& answer)
{
    // Only a failure that is a JSON string is unquoted. A success stays raw JSON, so an empty
    // result reads as null.
    auto value = util::parse_json(answer.json);
    return !answer.ok && value && value->is_string() ? value->get<std::string>() : answer.json;
}

// Members are built in the order they are declared, and m_stores takes its folder from m_sandbox,
// so the sandbox must stay above it. The service comes last and is destroyed first, before the
// things it was given.
class AgentCommandsTest : public ::testing::Test {
protected:
    // Installs the fake where the tool service will look for it, under the resources folder that
    // run passes on. HOME points into the sandbox so that nothing touches the real home folder;
    // the old value must be read before it is replaced.
    AgentCommandsTest()
    {
        m_sandbox.install("resources/bin", "halvets");
        fs::create_directories(m_sandbox.dir() / "home");
        m_old_home = platform::environment::get("HOME");
        platform::environment::set("HOME", (m_sandbox.dir() / "home").c_str());
    }
    ~AgentCommandsTest() override
    {
        // A HOME that was not set is removed again rather than left empty, so later tests in this
        // process see the environment they started with.
        m_old_home ? platform::environment::set("HOME", *m_old_home) : platform::environment::unset("HOME");
    }

    // Replaces the fake's scenario with a single rule. The names in record_env are the variables
    // the fake notes down with each call.
    void tool(json rule, json record_env = json::array())
    {
        m_sandbox.scenario({{"record_env", record_env}, {"rules", {rule}}});
    }

    // Writes to the fixture's vault, so the sign-in lasts over every later run in the test. A
    // failed ASSERT here leaves only this helper; the test itself goes on.
    void sign_in(const std::string& token)
    {
        ASSERT_TRUE(auth::write_auth_credentials_bundle(
            *m_vault, {token, std::string("refresh-1"), 0, records::WriteAuthCredentialsReason::Login}));
    }

    // Runs `body` against a running headless shell whose dispatcher holds the
    // agent commands and whose state holds the services.
    void run(const std::string& identifier, const std::function<void(shell::HeadlessShell&)>& body)
    {
        shell::AppFolders folders;
        folders.resources = m_sandbox.dir() / "resources";
        shell::HeadlessShell shell(folders);
        // The runner asks for the executable through a closure, so a test can change m_executable
        // and affect the service. m_agent is kept after the shell is gone, which lets tests
        // inspect what the commands left behind.
        m_agent = std::make_shared<AgentService>(m_stores, identifier, m_owner, platform::steady_clock(),
            BackgroundRunner::Environment{[this] { return m_executable; }, [] { return std::chrono::system_clock::now(); }});
        shell.manage(m_agent);
        shell.manage(std::make_shared<bundled_tool::BundledToolService>(m_owner, folders.resources, bundled_tool::BundledToolAppIdentity{identifier, "2.19.0"}));
        shell.manage(m_vault);
        auto context = std::make_shared<config::AppContext>();
        context->config.identifier = identifier;
        EXPECT_TRUE(fixtures::run_commands(shell, k_agent_commands, body, context));
    }

    // One command's answer text, with its success.
    std::pair<bool, std::string> call(const std::string& identifier, const std::string& command, json args = json::object())
    {
        std::pair<bool, std::string> out;
        // Builds a whole shell for one command. What the service holds in memory is therefore lost
        // between two calls; only what went to the vault or the stores remains.
        run(identifier, [&](shell::HeadlessShell& shell) {
            auto answer = shell.invoke("main", command, args).get();
            out = {answer.ok, text_of(answer)};
        });
        return out;
    }

    // Needs an earlier run or call, since m_agent is null until then. It shows the target of the
    // latest service only.
    std::optional<DesktopSessionTarget> remembered() const { return m_agent->delegation().desktop_session_target(); }

    fake::Sandbox m_sandbox;
    std::optional<std::string> m_old_home;
    std::optional<std::string> m_executable = "/opt/halvets/halvets-desktop";
    std::shared_ptr<platform::ProcessOwner> m_owner = std::make_shared<platform::ProcessOwner>();
    std::shared_ptr<auth::AuthVault> m_vault
        = std::make_shared<auth::AuthVault>(k_production, std::make_unique<auth::MemoryCredentialStore>());
    std::shared_ptr<util::KvStores> m_stores = std::make_shared<util::KvStores>(m_sandbox.dir() / "data");
    std::shared_ptr<AgentService> m_agent;
};

TEST_F(AgentCommandsTest, BackgroundRunnerCommands)
{
    const std::string status = R"({"status":"unsupported","wanted":false,"runnerAccount":null,)"
                               R"("accountKnown":false,"backgroundFailed":false,"terminalService":null})";
    EXPECT_EQ(call(k_production, "agent_background_status"), std::make_pair(true, status));
    // Asking for the status must not create the settings file.
    EXPECT_FALSE(fs::exists(m_sandbox.dir() / "data" / "agent-background.json"));
    auto enabled = call(k_production, "agent_background_enable");
    EXPECT_TRUE(enabled.first);
    EXPECT_NE(enabled.second.find(R"("wanted":true)"), std::string::npos);
    // The same text as before enabling, so disabling takes back the wanted flag in full.
    EXPECT_EQ(call(k_production, "agent_background_disable"), std::make_pair(true, status));
    EXPECT_EQ(call(k_production, "open_login_items_settings"),
        std::make_pair(false, std::string("Login Items needs macOS 13 or later.")));
    EXPECT_EQ(call(k_development, "open_login_items_settings"),
        std::make_pair(false, std::string("Halvets Dev has no Login Items entry.")));
    // With no known executable, enabling must fail with the advice to move the app.
    m_executable = std::nullopt;
    EXPECT_EQ(call(k_production, "agent_background_enable"), std::make_pair(false, std::string(k_move_to_applications)));
}

// Covers two layers: the argument types, checked before the service is reached, and the run id and
// sequence rules of the queue.
TEST_F(AgentCommandsTest, AnnouncementArguments)
{
    const std::string refused(k_not_a_pane_run);
    struct Case {
        json args;
        bool ok;
        std::string text; // the whole answer, or the start of an argument error
    };
    // The accepted ids have 1 to 64 characters after the prefix: 64 pass, 65 fail, and so do none
    // at all or a dot. The sequence runs from 1 to 4294967295. Zero is refused by the queue, while
    // 4294967296 does not fit the type and gives an argument error instead.
    const Case cases[] = {
        {{{"runId", "aprun_a1"}, {"instructionSeq", 1}}, true, "null"},
        {{{"runId", "aprun_" + std::string(64, 'z')}, {"instructionSeq", 4294967295u}}, true, "null"},
        {{{"runId", "aprun_"}, {"instructionSeq", 1}}, false, refused},
        {{{"runId", "aprun_" + std::string(65, 'z')}, {"instructionSeq", 1}}, false, refused},
        {{{"runId", "aprun_a.b"}, {"instructionSeq", 1}}, false, refused},
        {{{"runId", "aprun_a1"}, {"instructionSeq", 0}}, false, refused},
        {{{"runId", "aprun_a1"}, {"instructionSeq", -1}}, false, "invalid args `instructionSeq` for command `announce_agent_pane_run`"},
        {{{"runId", "aprun_a1"}, {"instructionSeq", 1.5}}, false, "invalid args `instructionSeq` for command `announce_agent_pane_run`"},
        {{{"runId", "aprun_a1"}, {"instructionSeq", 4294967296u}}, false, "invalid args `instructionSeq` for command `announce_agent_pane_run`"},
        {{{"instructionSeq", 1}}, false, "invalid args `runId` for command `announce_agent_pane_run`"},
    };
    // All cases share one run, because a new service would start with its own queue and the count
    // below would mean nothing.
    run(k_production, [&](shell::HeadlessShell& shell) {
        for (const auto& c : cases) {
            auto answer = shell.invoke("main", "announce_agent_pane_run", c.args).get();
            EXPECT_EQ(answer.ok, c.ok) << c.args.dump();
            EXPECT_TRUE(text_of(answer).starts_with(c.text)) << c.args.dump() << " -> " << text_of(answer);
        }
    });
    auto queued = m_agent->delegation().announcements().entries();
    // Two of the ten cases are accepted, so a refused one must leave no entry, and the first
    // accepted stays first.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], (PaneAnnouncement{"aprun_a1", 1}));
}

TEST_F(AgentCommandsTest, SkillsSyncRunsTheToolWithTheSession)
{
    tool({{"argv", {"skills", "sync"}}, {"stdout", k_sync_reply}},
        {"HALVETS_DESKTOP_BRIDGE", "HALVETS_DESKTOP_ACCESS_TOKEN", "HALVETS_DESKTOP_WORKSPACE", "HALVETS_DESKTOP_API_URL"});
    json args = {{"workspace", ""}, {"apiUrl", "https://api.example.test"}};

    // Not signed in yet: the command must fail before the tool starts, as the empty call list
    // shows, yet still remember its target.
    EXPECT_EQ(call(k_production, "sync_halvets_skills", args),
        std::make_pair(false, std::string(k_skill_sync_needs_session)));
    EXPECT_TRUE(m_sandbox.calls().empty());
    EXPECT_EQ(remembered(), (DesktopSessionTarget{"", "https://api.example.test"}));

    sign_in("tok-1");
    auto answer = call(k_production, "sync_halvets_skills", args);
    // Compared with the reply parsed and printed again, since the answer is rebuilt from JSON and
    // its keys come out sorted.
    EXPECT_EQ(answer, std::make_pair(true, util::parse_json(k_sync_reply)->dump()));
    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], json({"skills", "sync", "--built-in-only", "--json"}));
    // The command names no folder, so the tool runs in the directory of this process.
    EXPECT_EQ(calls[0]["cwd"], fs::current_path().string());
    EXPECT_EQ(calls[0]["env"],
        json({{"HALVETS_DESKTOP_BRIDGE", "1"}, {"HALVETS_DESKTOP_ACCESS_TOKEN", "tok-1"}, {"HALVETS_DESKTOP_WORKSPACE", ""},
            {"HALVETS_DESKTOP_API_URL", "https://api.example.test"}}));
}

// The tool has a rule and a session exists, so only the build kind can explain the skipped answer.
// The target must be remembered all the same.
TEST_F(AgentCommandsTest, SkillsSyncSkipsInADevelopmentBuild)
{
    tool({{"argv", {"skills", "sync"}}, {"stdout", k_sync_reply}});
    sign_in("tok-1");
    EXPECT_EQ(call(k_development, "sync_halvets_skills", {{"workspace", "acme"}, {"apiUrl", "https://a.test"}}),
        std::make_pair(true, std::string(R"({"ok":true,"skipped":true})")));
    EXPECT_TRUE(m_sandbox.calls().empty());
    EXPECT_EQ(remembered(), (DesktopSessionTarget{"acme", "https://a.test"}));
}

TEST_F(AgentCommandsTest, SkillsSyncRunsOneAtATime)
{
    // The fake holds its reply until this file exists, which lets the test decide when the first
    // sync ends.
    fs::path release = m_sandbox.dir() / "release";
    tool({{"argv", {"skills", "sync"}}, {"wait", "file"}, {"wait_file", release.string()}, {"stdout", k_sync_reply}});
    sign_in("tok-1");
    json args = {{"workspace", "acme"}, {"apiUrl", "https://a.test"}};
    run(k_production, [&](shell::HeadlessShell& shell) {
        auto first = shell.invoke("main", "sync_halvets_skills", args);
        // The fake records its call before it waits.
        ASSERT_TRUE(fake::eventually([&] { return m_sandbox.calls().size() == 1; }));
        // Sent while the first sync holds the lock. Waiting for its answer here works only because
        // a busy lock is skipped, not waited for: the release file is not written yet.
        auto second = shell.invoke("main", "sync_halvets_skills", args).get();
        EXPECT_EQ(text_of(second), R"({"ok":true,"skipped":true})");
        std::ofstream(release) << "go";
        EXPECT_TRUE(first.get().ok);
        // Shows that the lock is free again by the time the first answer arrives. The builtIn
        // field tells a real tool reply from a skipped one.
        auto third = shell.invoke("main", "sync_halvets_skills", args).get();
        EXPECT_TRUE(third.ok);
        EXPECT_NE(text_of(third).find("builtIn"), std::string::npos);
    });
    // The first and the third call ran the tool; the second never reached it.
    EXPECT_EQ(m_sandbox.calls().size(), 2u);
}

// Pairs a reply of the tool with the answer the page gets, for the shape checks of the sync and
// for the failures of the agent context.
TEST_F(AgentCommandsTest, ToolRepliesForSkillsSyncAndAgentContext)
{
    sign_in("tok-1");
    json sync_args = {{"workspace", "acme"}, {"apiUrl", "https://a.test"}};
    const std::string shape = "Bundled CLI Skill sync response has an invalid shape.";
    struct Case {
        const char* command;
        json rule;
        std::pair<bool, std::string> answer;
    };
    // The first sync reply lacks installed inside builtIn, and the second has a number in removed
    // where the valid reply has text. A failure with its own error text passes that text on; one
    // without it gets a general message. The accepted context reply comes back with its keys
    // sorted at both levels.
    const Case cases[] = {
        {"sync_halvets_skills", {{"stdout", R"({"ok":true,"builtIn":{"dirs":[],"unchanged":[],"removed":[],"preserved":[]},"removed":[],"preserved":[]})"}},
            {false, shape}},
        {"sync_halvets_skills", {{"stdout", R"({"ok":true,"builtIn":{"dirs":[],"installed":[],"unchanged":[],"removed":[],"preserved":[]},"removed":[1],"preserved":[]})"}},
            {false, shape}},
        {"sync_halvets_skills", {{"stdout", R"({"ok":false,"error":"Sign in again."})"}}, {false, "Sign in again."}},
        {"halvets_agent_context", {{"stdout", R"({"ok":true,"z":1,"a":{"y":2,"b":3}})"}}, {true, R"({"a":{"b":3,"y":2},"ok":true,"z":1})"}},
        {"halvets_agent_context", {{"stdout", R"({"ok":false,"error":"No roots."})"}}, {false, "No roots."}},
        {"halvets_agent_context", {{"stdout", R"({"ok":false})"}}, {false, "Bundled CLI reported that the operation failed."}},
        {"halvets_agent_context", {{"exit", 4}}, {false, "Bundled CLI exited with status exit code: 4."}},
        {"halvets_agent_context", {{"stdout", "[1]"}}, {false, "Bundled CLI returned JSON with an invalid shape."}},
    };
    for (const auto& c : cases) {
        json rule = c.rule;
        // An empty list fits the arguments of either command, so one rule serves all the cases.
        rule["argv"] = json::array();
        tool(rule);
        // The context command reads no arguments, and an extra one must not make it fail.
        json args = std::string(c.command) == "sync_halvets_skills" ? sync_args : json({{"ignored", true}});
        EXPECT_EQ(call(k_production, c.command, args), c.answer) << c.command << " " << c.rule.dump();
        auto calls = m_sandbox.calls();
        // One call per case, although the loop runs several: setting a new scenario starts a new
        // call record.
        ASSERT_EQ(calls.size(), 1u);
        if (std::string(c.command) == "halvets_agent_context")
            EXPECT_EQ(calls[0]["argv"], json({"roots", "context", "--json"}));
    }
}

// The counterpart of the one-at-a-time sync test: this command has no lock, so two calls must be
// able to run together.
TEST_F(AgentCommandsTest, AgentContextCallsRunSideBySide)
{
    fs::path release = m_sandbox.dir() / "release";
    tool({{"argv", {"roots", "context"}}, {"wait", "file"}, {"wait_file", release.string()}, {"stdout", R"({"ok":true})"}});
    run(k_production, [&](shell::HeadlessShell& shell) {
        auto first = shell.invoke("main", "halvets_agent_context");
        auto second = shell.invoke("main", "halvets_agent_context");
        // Both wait at once: each records its call before it waits.
        EXPECT_TRUE(fake::eventually([&] { return m_sandbox.calls().size() == 2; }));
        // Reached even if the expectation above failed, as that one does not end the body. Without
        // this file both calls would go on waiting and the gets below would block.
        std::ofstream(release) << "go";
        EXPECT_EQ(text_of(first.get()), R"({"ok":true})");
        EXPECT_EQ(text_of(second.get()), R"({"ok":true})");
    });
    // Neither call was skipped or answered from the other's reply.
    EXPECT_EQ(m_sandbox.calls().size(), 2u);
}

} // namespace
} // namespace agent
