#include "folders/folders_commands.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "auth/log_capture.h"
#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "config/app_context.h"
#include "folders/folders_service.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/fake_tool.h"

namespace folders {
namespace {

namespace fs = std::filesystem;
using fake::json;

constexpr const char* k_service = "app.halvets.desktop";
const std::string k_credentials =
    R"({"kind":"credentials","version":1,"revision":2,"accessToken":"access-2","refreshToken":"refresh-2"})";
const std::string k_tombstone = R"({"kind":"tombstone","version":1,"revision":3})";
const json k_desktop_names = {"HALVETS_DESKTOP_BRIDGE", "HALVETS_DESKTOP_WORKSPACE", "HALVETS_DESKTOP_API_URL",
    "HALVETS_CODEX_BINARY"};
const std::string k_repository_reply = R"({"ok":true,"root":"/r","changes":[],"warnings":[],"profile":null,"workspace":"w"})";

// What the page receives: the value, or the failure's text.
std::string text_of(const shell::Answer& answer)
{
    auto value = util::parse_json(answer.json);
    return !answer.ok && value && value->is_string() ? value->get<std::string>() : answer.json;
}

class FoldersCommandsTest : public ::testing::Test {
protected:
    FoldersCommandsTest()
    {
        m_sandbox.install("resources/bin", "halvets");
        fs::create_directories(m_sandbox.dir() / "config");
        reset_vault();
        auto cli = std::make_shared<cli::CliService>(std::make_shared<platform::ProcessOwner>(),
            m_sandbox.dir() / "resources", cli::CliAppIdentity{k_service, "2.19.0"});
        m_folders = std::make_shared<FoldersService>(cli, m_sandbox.dir() / "config");
        if (const char* path = ::getenv("PATH"))
            m_path = path;
        ::setenv("PATH", "/nowhere", 1);
    }
    ~FoldersCommandsTest() override { ::setenv("PATH", m_path.c_str(), 1); }

    // Runs `script` on a caller's thread while a headless shell with the
    // folder commands runs its loop.
    void with_shell(const std::function<void(shell::HeadlessShell&)>& script)
    {
        shell::HeadlessShell shell(shell::AppFolders{});
        shell.manage(m_folders);
        shell.manage(m_vault);
        dispatch::Pools pools;
        dispatch::Dispatcher dispatcher(shell, k_folder_commands, pools);
        shell.set_invoke_handler([&dispatcher](shell::InvokeRequest& request) { return dispatcher.handle(request); });
        std::thread caller;
        auto ran = shell.run(std::make_shared<config::AppContext>(), [&](shell::Shell&) -> util::Result<void> {
            caller = std::thread([&] {
                script(shell);
                shell.exit(0);
            });
            return {};
        });
        if (caller.joinable())
            caller.join();
        EXPECT_TRUE(ran);
    }

    shell::Answer call(const std::string& command, json args = json::object())
    {
        shell::Answer answer;
        with_shell([&](shell::HeadlessShell& shell) { answer = shell.invoke("main", command, std::move(args)).get(); });
        return answer;
    }

    // An empty vault that has seen no revision.
    void reset_vault()
    {
        auto store = std::make_unique<auth::MemoryCredentialStore>();
        m_store = store.get();
        m_vault = std::make_shared<auth::AuthVault>(k_service, std::move(store));
    }

    void sign_in() { m_store->put(k_service, std::string(auth::k_bundle_key), k_credentials); }

    // The fake answers `rules` and records the desktop names and whether
    // the access token it got is `token`.
    void scenario(json rules, const std::string& token = "access-2")
    {
        m_sandbox.scenario({{"record_env", k_desktop_names},
            {"secret_env", {{"HALVETS_DESKTOP_ACCESS_TOKEN", token}}}, {"rules", std::move(rules)}});
    }

    fs::path folder(const std::string& name)
    {
        auto dir = m_sandbox.dir() / name;
        fs::create_directories(dir);
        return dir;
    }

    fake::Sandbox m_sandbox;
    auth::testing::LogCapture m_log;
    auth::MemoryCredentialStore* m_store = nullptr;
    std::shared_ptr<auth::AuthVault> m_vault;
    std::shared_ptr<FoldersService> m_folders;
    std::string m_path;
};

TEST_F(FoldersCommandsTest, ListPassesTheSessionOnlyWithWorkspaceAndApiUrl)
{
    auto tools = folder("tools");
    std::ofstream(tools / "codex") << "#!/bin/sh\n";
    ::chmod((tools / "codex").c_str(), 0755);
    const struct Case {
        const char* name;
        bool signed_in;
        json args;
        bool codex_on_path;
        bool sync;
    } cases[] = {
        {"no session", false, {{"workspace", "w"}, {"apiUrl", "https://api"}}, false, false},
        {"no workspace", true, {{"workspace", nullptr}, {"apiUrl", "https://api"}}, false, false},
        {"empty texts", true, {{"workspace", ""}, {"apiUrl", ""}}, false, true},
        {"with codex", true, {{"workspace", "w"}, {"apiUrl", "https://api"}}, true, true},
        {"codex, no session", false, json::object(), true, false},
    };
    for (const auto& c : cases) {
        reset_vault();
        if (c.signed_in)
            sign_in();
        ::setenv("PATH", c.codex_on_path ? ("/nowhere:" + tools.string()).c_str() : "/nowhere", 1);
        scenario({{{"argv", {"roots", "list"}}, {"stdout", R"({"ok":true,"roots":[],"z":1,"a":2})"}}});

        auto answer = call("list_halvets_roots", c.args);
        ASSERT_TRUE(answer.ok) << c.name << answer.json;
        EXPECT_EQ(answer.json, R"({"a":2,"ok":true,"roots":[],"z":1})") << c.name;
        auto calls = m_sandbox.calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        json argv = c.sync ? json{"roots", "list", "--sync", "--hook-health", "--json"}
                           : json{"roots", "list", "--hook-health", "--json"};
        EXPECT_EQ(calls[0]["argv"], argv) << c.name;
        EXPECT_EQ(calls[0]["cwd"], fs::current_path().string()) << c.name;
        const auto& env = calls[0]["env"];
        EXPECT_EQ(env["HALVETS_DESKTOP_BRIDGE"], c.sync ? json("1") : json(nullptr)) << c.name;
        EXPECT_EQ(env["HALVETS_DESKTOP_WORKSPACE"], c.sync ? c.args["workspace"] : json(nullptr)) << c.name;
        EXPECT_EQ(env["HALVETS_DESKTOP_API_URL"], c.sync ? c.args["apiUrl"] : json(nullptr)) << c.name;
        EXPECT_EQ(calls[0]["secret_env"]["HALVETS_DESKTOP_ACCESS_TOKEN"], c.sync ? "expected" : "unset") << c.name;
        EXPECT_EQ(env["HALVETS_CODEX_BINARY"], c.codex_on_path ? json((tools / "codex").string()) : json(nullptr))
            << c.name;
    }
}

TEST_F(FoldersCommandsTest, InspectAndDisablePassTheRootAndTheRunnersFailures)
{
    scenario({
        {{"argv", {"roots", "inspect", "--root", "rel ative"}}, {"stdout", R"({"ok":true})"}},
        {{"argv", {"roots", "inspect"}}, {"stdout", R"({"ok":true,"root":{"x":1}})"}},
        {{"argv", {"roots", "disable-codex", "--root", "/bad"}}, {"stdout", R"({"ok":true,"results":[{"rootDir":"/a"}]})"}},
        {{"argv", {"roots", "disable-codex"}}, {"stdout", R"({"ok":false,"error":"Codex is busy."})"}, {"exit", 1}},
    });
    EXPECT_EQ(call("inspect_halvets_root", {{"rootDir", ""}}).json, R"({"ok":true,"root":{"x":1}})");
    EXPECT_EQ(text_of(call("inspect_halvets_root", {{"rootDir", "rel ative"}})),
        "Halvets couldn't inspect this folder because its bundled terminal tool returned an unexpected response. "
        "Update Halvets or retry the terminal tool setup, then try again.");
    EXPECT_EQ(text_of(call("disable_halvets_codex", {{"rootDir", "/bad"}})),
        "Bundled CLI tool preference response has an invalid shape.");
    EXPECT_EQ(text_of(call("disable_halvets_codex", {{"rootDir", "/p"}})), "Codex is busy.");
    EXPECT_EQ(text_of(call("disable_halvets_codex", {{"rootDir", 5}})),
        "invalid args `rootDir` for command `disable_halvets_codex`: invalid type: integer `5`, expected a string");

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]["argv"], json({"roots", "inspect", "--root", "", "--json"}));
    EXPECT_EQ(calls[3]["argv"], json({"roots", "disable-codex", "--root", "/p", "--json"}));
    EXPECT_EQ(calls[3]["cwd"], fs::current_path().string());
}

TEST_F(FoldersCommandsTest, InitAndUninitRunWithTheSessionInTheirFolder)
{
    sign_in();
    auto root = folder("project");
    scenario({{{"argv", {"init"}}, {"stdout", k_repository_reply}}, {{"argv", {"uninit"}}, {"stdout", k_repository_reply}}});
    json init_args = {{"rootDir", root.string()}, {"answers", json::parse(R"({"b":[1,{"d":"x y","c":null}],"a":"q\""})")},
        {"workspace", "w"}, {"apiUrl", ""}};
    json uninit_args = {{"rootDir", "rel"}, {"workspace", ""}, {"apiUrl", "https://api"}};
    for (const char* command : {"preview_halvets_init", "apply_halvets_init"}) {
        auto answer = call(command, init_args);
        ASSERT_TRUE(answer.ok) << command << answer.json;
        EXPECT_EQ(answer.json, R"({"changes":[],"ok":true,"profile":null,"root":"/r","warnings":[],"workspace":"w"})");
    }
    for (const char* command : {"preview_halvets_uninit", "apply_halvets_uninit"})
        EXPECT_TRUE(call(command, uninit_args).ok) << command;

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 4u);
    const std::string answers = R"({"a":"q\"","b":[1,{"c":null,"d":"x y"}]})";
    EXPECT_EQ(calls[0]["argv"], json({"init", "--answers-json", answers, "--dry-run", "--json"}));
    EXPECT_EQ(calls[1]["argv"], json({"init", "--answers-json", answers, "--yes", "--json"}));
    EXPECT_EQ(calls[2]["argv"], json({"uninit", "--root", "rel", "--dry-run", "--json"}));
    EXPECT_EQ(calls[3]["argv"], json({"uninit", "--root", "rel", "--yes", "--json"}));
    for (int i : {0, 1})
        EXPECT_EQ(calls[i]["cwd"], root.string());
    for (int i : {2, 3})
        EXPECT_EQ(calls[i]["cwd"], fs::current_path().string());
    for (const auto& c : calls) {
        EXPECT_EQ(c["env"]["HALVETS_DESKTOP_BRIDGE"], "1");
        EXPECT_EQ(c["secret_env"]["HALVETS_DESKTOP_ACCESS_TOKEN"], "expected");
        EXPECT_EQ(c["env"]["HALVETS_CODEX_BINARY"], nullptr);
    }
    EXPECT_EQ(calls[0]["env"]["HALVETS_DESKTOP_WORKSPACE"], "w");
    EXPECT_EQ(calls[0]["env"]["HALVETS_DESKTOP_API_URL"], "");
    EXPECT_EQ(calls[2]["env"]["HALVETS_DESKTOP_WORKSPACE"], "");

    // `answers` null reaches the tool as the word null.
    ASSERT_TRUE(call("preview_halvets_init", {{"rootDir", root.string()}, {"answers", nullptr}, {"workspace", "w"},
        {"apiUrl", "a"}}).ok);
    EXPECT_EQ(m_sandbox.calls().back()["argv"][2], "null");
}

TEST_F(FoldersCommandsTest, InitRefusesWithoutASessionAndStartsNothing)
{
    using Op = auth::MemoryCredentialStore::Op;
    const struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<std::string> legacy;
        bool read_fails;
        const char* answer; // a message, or null for a run with the legacy token
    } cases[] = {
        {"legacy entry, nothing recorded", {}, "legacy-token", false, nullptr},
        {"nothing at all", {}, {}, false, "The current desktop session is no longer authenticated."},
        {"a sign-out", k_tombstone, "legacy-token", false, "The current desktop session is no longer authenticated."},
        {"unreadable", k_credentials, {}, true, "Failed to read the current desktop session (READ_FAILED)"},
    };
    json args = {{"rootDir", "/r"}, {"workspace", "w"}, {"apiUrl", "a"}};
    for (const auto& c : cases) {
        reset_vault();
        if (c.bundle)
            m_store->put(k_service, std::string(auth::k_bundle_key), *c.bundle);
        if (c.legacy)
            m_store->put(k_service, std::string(auth::k_access_token_key), *c.legacy);
        if (c.read_fails)
            m_store->script({.op = Op::Read, .key = std::string(auth::k_bundle_key),
                .code = records::AuthVaultErrorCode::ReadFailed});
        scenario({{{"argv", json::array()}, {"stdout", k_repository_reply}}}, "legacy-token");

        auto answer = call("preview_halvets_uninit", args);
        if (!c.answer) {
            EXPECT_TRUE(answer.ok) << c.name;
            ASSERT_EQ(m_sandbox.calls().size(), 1u) << c.name;
            EXPECT_EQ(m_sandbox.calls()[0]["secret_env"]["HALVETS_DESKTOP_ACCESS_TOKEN"], "expected") << c.name;
            continue;
        }
        EXPECT_EQ(text_of(answer), c.answer) << c.name;
        EXPECT_TRUE(m_sandbox.calls().empty()) << c.name;
    }
}

} // namespace
} // namespace folders
