/*
 * Drives the coding-folder commands end to end against a fake command-line tool. A test scripts
 * the fake's replies, invokes a command through a dispatcher and a headless shell, then compares
 * the page's answer with the runs the fake recorded (arguments, working folder, environment). The
 * fixture shares one sandbox, one credential store behind the vault and one FoldersService between
 * the calls of a test, while each call gets a shell of its own. A new scenario starts the record
 * of runs afresh, so it must be set before the calls that are counted against it. The later tests
 * keep several commands in flight to check that waiting holds no worker and that folder changes
 * keep their order.
 */
#include "folders/folders_commands.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "config/app_context.h"
#include "folders/folders_service.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/log_capture.h"

namespace folders {
namespace {

namespace fs = std::filesystem;
using fake::json;

// The vault is built with this name and the tests write their entries under it; the two must agree
// for a stored session to be found.
constexpr const char* k_service = "app.halvets.desktop";
// The access token in this record is the default token of `scenario`, so a run that receives it is
// recorded as "expected".
const std::string k_credentials =
    R"({"kind":"credentials","version":1,"revision":2,"accessToken":"access-2","refreshToken":"refresh-2"})";
// The record of a sign-out. It carries no token, and it must also keep an older token entry beside
// it from being used.
const std::string k_tombstone = R"({"kind":"tombstone","version":1,"revision":3})";
// The fake writes down the values of these variables, null for one that is not set. The access
// token is left out on purpose: it goes through `secret_env`, which records only whether it
// matched.
const json k_desktop_names = {"HALVETS_DESKTOP_BRIDGE", "HALVETS_DESKTOP_WORKSPACE", "HALVETS_DESKTOP_API_URL",
    "HALVETS_CODEX_BINARY"};
// A reply that passes the check for both init and uninit. Its keys are not in alphabetical order,
// so an answer with sorted keys shows that the reply was parsed and written again.
const std::string k_repository_reply = R"({"ok":true,"root":"/r","changes":[],"warnings":[],"profile":null,"workspace":"w"})";

// What the page receives: the value, or the failure's text.
std::string text_of(const shell::Answer& answer)
{
    // A failure reaches the page as a JSON string, so its quotes and escapes are taken off here:
    // "\"No.\"" becomes "No.". A success stays raw JSON, even if it is a string, and so does a
    // failure that is not a string.
    auto value = util::parse_json(answer.json);
    return !answer.ok && value && value->is_string() ? value->get<std::string>() : answer.json;
}

// The services live as long as the test, not the call: what one command leaves in the config
// folder or the vault is there for the next one.
class FoldersCommandsTest : public ::testing::Test {
protected:
    // The fake tool is installed and the config folder made before the services that are given
    // their paths.
    FoldersCommandsTest()
    {
        m_sandbox.install("resources/bin", "halvets");
        fs::create_directories(m_sandbox.dir() / "config");
        reset_vault();
        // The service gets the resources folder, not the program's path; the fake was installed in
        // the `bin` folder below it.
        auto cli = std::make_shared<bundled_tool::BundledToolService>(std::make_shared<platform::ProcessOwner>(),
            m_sandbox.dir() / "resources", bundled_tool::BundledToolAppIdentity{k_service, "2.19.0"});
        m_folders = std::make_shared<FoldersService>(cli, m_sandbox.dir() / "config");
        if (auto path = platform::environment::get("PATH"))
            m_path = *path;
        // Keeps a codex program installed on the machine from being found, so HALVETS_CODEX_BINARY
        // stays unset unless a test puts its own folder on PATH.
        platform::environment::set("PATH", "/nowhere");
    }
    // PATH belongs to the whole process, so what a test set would otherwise leak into the tests
    // that run after it.
    ~FoldersCommandsTest() override { platform::environment::set("PATH", m_path.c_str()); }

    // Runs `script` on a caller's thread while a headless shell with the
    // folder commands runs its loop.
    void with_shell(const std::function<void(shell::HeadlessShell&)>& script)
    {
        // The shell, pools and dispatcher are new for each use, while the folders service and the
        // vault are the fixture's own and carry their state over.
        shell::HeadlessShell shell(shell::AppFolders{});
        shell.manage(m_folders);
        shell.manage(m_vault);
        dispatch::Pools pools;
        dispatch::Dispatcher dispatcher(shell, k_folder_commands, pools);
        // The handler holds the dispatcher by reference; that holds because the loop has ended
        // before this function returns and destroys it.
        shell.set_invoke_handler([&dispatcher](shell::InvokeRequest& request) { return dispatcher.handle(request); });
        // Declared outside the setup callback, since the thread outlives that callback and is
        // joined only after the loop has ended.
        std::thread caller;
        // The callback only starts the thread and returns, so that the loop can begin. The script
        // blocks on its answers; run here directly, it would hold up the loop that has to deliver
        // them.
        auto ran = shell.run(std::make_shared<config::AppContext>(), [&](shell::Shell&) -> util::Result<void> {
            caller = std::thread([&] {
                script(shell);
                // Ends the loop, and with it `run`. A failed ASSERT in a script only returns from
                // the script, so this line is still reached.
                shell.exit(0);
            });
            return {};
        });
        // If the setup callback was not reached there is no thread, and joining an empty
        // std::thread throws.
        if (caller.joinable())
            caller.join();
        EXPECT_TRUE(ran);
    }

    // Runs one command and waits for its answer. Tests that need several commands in flight at
    // once use `with_shell` directly.
    shell::Answer call(const std::string& command, json args = json::object())
    {
        shell::Answer answer;
        // The answer is written on the script's thread and read only after `with_shell` has joined
        // it, so it needs no lock. Moving `args` is fine because the script runs once.
        with_shell([&](shell::HeadlessShell& shell) { answer = shell.invoke("main", command, std::move(args)).get(); });
        return answer;
    }

    // An empty vault that has seen no revision.
    void reset_vault()
    {
        auto store = std::make_unique<auth::MemoryCredentialStore>();
        // The plain pointer has to be taken before the store moves into the vault. The vault owns
        // the store, so this pointer is valid only as long as that vault and is replaced together
        // with it.
        m_store = store.get();
        m_vault = std::make_shared<auth::AuthVault>(k_service, std::move(store));
    }

    // Writes straight into the store, past the vault. It must come after `reset_vault`, which
    // replaces the store with an empty one.
    void sign_in() { m_store->put(k_service, std::string(auth::k_bundle_key), k_credentials); }

    // The fake answers `rules` and records the desktop names and whether
    // the access token it got is `token`.
    void scenario(json rules, const std::string& token = "access-2")
    {
        // `token` is the value the fake compares with; a run's `secret_env` then reads "expected"
        // for a match and "unset" when the variable was not passed.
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
    fake::LogCapture m_log;
    // Not owned: it points into the store that `m_vault` holds.
    auth::MemoryCredentialStore* m_store = nullptr;
    std::shared_ptr<auth::AuthVault> m_vault;
    // Kept at hand beyond the shell so that a test can read how many commands wait for its change
    // lock.
    std::shared_ptr<FoldersService> m_folders;
    // The PATH the process had before the test, for the destructor to put back.
    std::string m_path;
};

// The list synchronises only when a session, a workspace and an API address are all there. An
// empty text counts as given, a null does not. The codex path is passed independently of this, as
// the last case shows.
TEST_F(FoldersCommandsTest, ListPassesTheSessionOnlyWithWorkspaceAndApiUrl)
{
    auto tools = folder("tools");
    // Only a file with the execute bit counts as a program on PATH, hence the mode set on the next
    // line.
    std::ofstream(tools / "codex") << "#!/bin/sh\n";
    ::chmod((tools / "codex").c_str(), 0755);
    const struct Case {
        const char* name;
        bool signed_in;
        json args;
        bool codex_on_path;
        // What is expected: `--sync` in the arguments and the desktop variables with the token in
        // the environment, or none of them.
        bool sync;
    } cases[] = {
        {"no session", false, {{"workspace", "w"}, {"apiUrl", "https://api"}}, false, false},
        {"no workspace", true, {{"workspace", nullptr}, {"apiUrl", "https://api"}}, false, false},
        {"empty texts", true, {{"workspace", ""}, {"apiUrl", ""}}, false, true},
        {"with codex", true, {{"workspace", "w"}, {"apiUrl", "https://api"}}, true, true},
        {"codex, no session", false, json::object(), true, false},
    };
    for (const auto& c : cases) {
        // A signed-in case must not leave its session to the next one.
        reset_vault();
        if (c.signed_in)
            sign_in();
        // The joined text is a temporary that lives until the end of this whole call, so its
        // `c_str()` is still valid when the variable is set.
        platform::environment::set("PATH", c.codex_on_path ? ("/nowhere:" + tools.string()).c_str() : "/nowhere");
        // A rule matches the first words of the arguments, so "roots list" also covers the flags
        // that follow. The reply's keys `z` and `a` stand out of order to show the sorting in the
        // answer.
        scenario({{{"argv", {"roots", "list"}}, {"stdout", R"({"ok":true,"roots":[],"z":1,"a":2})"}}});

        auto answer = call("list_halvets_roots", c.args);
        ASSERT_TRUE(answer.ok) << c.name << answer.json;
        EXPECT_EQ(answer.json, R"({"a":2,"ok":true,"roots":[],"z":1})") << c.name;
        auto calls = m_sandbox.calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        json argv = c.sync ? json{"roots", "list", "--sync", "--hook-health", "--json"}
                           : json{"roots", "list", "--hook-health", "--json"};
        EXPECT_EQ(calls[0]["argv"], argv) << c.name;
        // The list belongs to no single folder, so it runs in the current folder of the process.
        EXPECT_EQ(calls[0]["cwd"], fs::current_path().string()) << c.name;
        const auto& env = calls[0]["env"];
        EXPECT_EQ(env["HALVETS_DESKTOP_BRIDGE"], c.sync ? json("1") : json(nullptr)) << c.name;
        // The arguments are looked up only in a synchronising case: the last case has no such key,
        // and a const json object must not be indexed with an absent one.
        EXPECT_EQ(env["HALVETS_DESKTOP_WORKSPACE"], c.sync ? c.args["workspace"] : json(nullptr)) << c.name;
        EXPECT_EQ(env["HALVETS_DESKTOP_API_URL"], c.sync ? c.args["apiUrl"] : json(nullptr)) << c.name;
        EXPECT_EQ(calls[0]["secret_env"]["HALVETS_DESKTOP_ACCESS_TOKEN"], c.sync ? "expected" : "unset") << c.name;
        EXPECT_EQ(env["HALVETS_CODEX_BINARY"], c.codex_on_path ? json((tools / "codex").string()) : json(nullptr))
            << c.name;
    }
}

// Both commands hand the root over as it was given, without checking that it exists, and turn a
// bad reply or a failed run into a message for the page.
TEST_F(FoldersCommandsTest, InspectAndDisablePassTheRootAndTheRunnersFailures)
{
    // The first matching rule wins, so a rule for one particular root has to stand before the
    // general rule for the same command.
    scenario({
        {{"argv", {"roots", "inspect", "--root", "rel ative"}}, {"stdout", R"({"ok":true})"}},
        {{"argv", {"roots", "inspect"}}, {"stdout", R"({"ok":true,"root":{"x":1}})"}},
        {{"argv", {"roots", "disable-codex", "--root", "/bad"}}, {"stdout", R"({"ok":true,"results":[{"rootDir":"/a"}]})"}},
        {{"argv", {"roots", "disable-codex"}}, {"stdout", R"({"ok":false,"error":"Codex is busy."})"}, {"exit", 1}},
    });
    // An empty root is not refused: it reaches the tool as an empty argument.
    EXPECT_EQ(call("inspect_halvets_root", {{"rootDir", ""}}).json, R"({"ok":true,"root":{"x":1}})");
    // A reply that says ok but has no `root` is refused, and the page gets a message about the
    // folder instead of the detail of the check.
    EXPECT_EQ(text_of(call("inspect_halvets_root", {{"rootDir", "rel ative"}})),
        "Halvets couldn't inspect this folder because its bundled terminal tool returned an unexpected response. "
        "Update Halvets or retry the terminal tool setup, then try again.");
    // A results entry with only `rootDir` fails the shape check, though the reply itself says ok.
    EXPECT_EQ(text_of(call("disable_halvets_codex", {{"rootDir", "/bad"}})),
        "Bundled CLI tool preference response has an invalid shape.");
    // When the tool exits with 1 and a JSON error, that error's text becomes the answer unchanged.
    EXPECT_EQ(text_of(call("disable_halvets_codex", {{"rootDir", "/p"}})), "Codex is busy.");
    // An argument of the wrong type is refused before the tool is started.
    EXPECT_EQ(text_of(call("disable_halvets_codex", {{"rootDir", 5}})),
        "invalid args `rootDir` for command `disable_halvets_codex`: invalid type: integer `5`, expected a string");

    auto calls = m_sandbox.calls();
    // Five commands were called but four runs recorded: the one with the number as root started
    // nothing.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]["argv"], json({"roots", "inspect", "--root", "", "--json"}));
    EXPECT_EQ(calls[3]["argv"], json({"roots", "disable-codex", "--root", "/p", "--json"}));
    // The root is only an argument here; the run does not move into it.
    EXPECT_EQ(calls[3]["cwd"], fs::current_path().string());
}

// Init runs inside the chosen folder and gets no `--root`; uninit runs in the current folder and
// names its root. Both pass the session's variables.
TEST_F(FoldersCommandsTest, InitAndUninitRunWithTheSessionInTheirFolder)
{
    sign_in();
    auto root = folder("project");
    scenario({{{"argv", {"init"}}, {"stdout", k_repository_reply}}, {{"argv", {"uninit"}}, {"stdout", k_repository_reply}}});
    // The keys are out of order at both levels, and a quote and a space are included, to show how
    // the answers are written into one argument.
    json init_args = {{"rootDir", root.string()}, {"answers", json::parse(R"({"b":[1,{"d":"x y","c":null}],"a":"q\""})")},
        {"workspace", "w"}, {"apiUrl", ""}};
    // A relative root that need not exist: uninit passes it on as text. The empty workspace here
    // and the empty API address above must both arrive as empty, not as unset.
    json uninit_args = {{"rootDir", "rel"}, {"workspace", ""}, {"apiUrl", "https://api"}};
    for (const char* command : {"preview_halvets_init", "apply_halvets_init"}) {
        auto answer = call(command, init_args);
        ASSERT_TRUE(answer.ok) << command << answer.json;
        EXPECT_EQ(answer.json, R"({"changes":[],"ok":true,"profile":null,"root":"/r","warnings":[],"workspace":"w"})");
    }
    for (const char* command : {"preview_halvets_uninit", "apply_halvets_uninit"})
        EXPECT_TRUE(call(command, uninit_args).ok) << command;

    // One scenario served all four calls, so the indexes follow the calling order: preview and
    // apply of init, then preview and apply of uninit.
    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 4u);
    // Object keys are sorted at each level (`a` before `b`, `c` before `d`), while the array keeps
    // its order.
    const std::string answers = R"({"a":"q\"","b":[1,{"c":null,"d":"x y"}]})";
    // A preview differs from its apply in one flag only: `--dry-run` here, `--yes` below.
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
    // Index 2 is the value that follows `init --answers-json`.
    EXPECT_EQ(m_sandbox.calls().back()["argv"][2], "null");
}

// Uninit needs a session and must not start the tool without one. An older token entry serves only
// when no bundle is recorded; a recorded sign-out outranks it.
TEST_F(FoldersCommandsTest, InitRefusesWithoutASessionAndStartsNothing)
{
    using Op = auth::MemoryCredentialStore::Op;
    const struct Case {
        const char* name;
        // What is stored under the bundle key; empty for no entry.
        std::optional<std::string> bundle;
        std::optional<std::string> legacy;
        // The entry is there but reading it fails. That must be told apart from being signed out,
        // so the message carries the error's code.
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
        // An empty `argv` matches any run, so a run that should not have happened would be
        // recorded as well. The expected token here is the older entry's.
        scenario({{{"argv", json::array()}, {"stdout", k_repository_reply}}}, "legacy-token");

        auto answer = call("preview_halvets_uninit", args);
        if (!c.answer) {
            EXPECT_TRUE(answer.ok) << c.name;
            ASSERT_EQ(m_sandbox.calls().size(), 1u) << c.name;
            EXPECT_EQ(m_sandbox.calls()[0]["secret_env"]["HALVETS_DESKTOP_ACCESS_TOKEN"], "expected") << c.name;
            continue;
        }
        EXPECT_EQ(text_of(answer), c.answer) << c.name;
        // The refusal comes before the tool is started, not after a run without a token.
        EXPECT_TRUE(m_sandbox.calls().empty()) << c.name;
    }
}

// The limits and the accepted texts of the three batches, with the order in which they are
// checked.
TEST_F(FoldersCommandsTest, BatchArgumentChecks)
{
    const std::string a = folder("a").string();
    // The same folder 64 times. The limit counts the entries before duplicates are dropped: 64
    // copies pass and give one run, 65 are refused although they name a single folder.
    const std::vector<std::string> sixty_four(64, a);
    auto sixty_five = sixty_four;
    sixty_five.push_back(a);
    const json repair{{"preserveCommandAccess", false}};
    const json issue{{"tool", "codex"}, {"code", "missing_hooks"}};
    // Adds `more` to a copy of `base`, replacing keys that both have, so one base serves many
    // rows: `tool` "codex" becomes "Codex" in one of them.
    auto with = [](json base, json more) {
        base.update(more);
        return base;
    };
    // Some rows break two rules to fix the order of the checks: the number of folders is judged
    // before the network access, and the tool before the code. A code of 40 lower-case letters
    // passes and 41 fail, as do an empty code, a hyphen, an accented letter and a capital.
    const struct Case {
        const char* command;
        json args;
        const char* failure; // null: one run, one record
    } cases[] = {
        {"repair_halvets_codex_hooks", with(repair, {{"rootDirs", json::array()}, {"codexNetworkAccess", "x"}}),
            "Choose at least one coding folder to repair."},
        {"repair_halvets_codex_hooks", with(repair, {{"rootDirs", sixty_five}}),
            "At most 64 coding folders can be repaired at once."},
        {"repair_halvets_codex_hooks", with(repair, {{"rootDirs", sixty_four}}), nullptr},
        {"repair_halvets_codex_hooks", with(repair, {{"rootDirs", {a}}, {"codexNetworkAccess", "Enable"}}),
            "Codex network access must be either enable or preserve when provided."},
        {"approve_halvets_codex_hooks", {{"rootDirs", json::array()}}, "Choose at least one coding folder to approve."},
        {"approve_halvets_codex_hooks", {{"rootDirs", sixty_five}}, "At most 64 coding folders can be approved at once."},
        {"approve_halvets_codex_hooks", {{"rootDirs", sixty_four}}, nullptr},
        {"repair_halvets_folder_issue", with(issue, {{"rootDirs", json::array()}}),
            "Choose at least one coding folder to repair."},
        {"repair_halvets_folder_issue", with(issue, {{"rootDirs", sixty_five}}),
            "At most 64 coding folders can be repaired at once."},
        {"repair_halvets_folder_issue", with(issue, {{"rootDirs", {a}}, {"tool", "Codex"}, {"code", "9"}}),
            "Unknown coding tool."},
        {"repair_halvets_folder_issue", with(issue, {{"rootDirs", {a}}, {"code", std::string(40, 'a')}}), nullptr},
        {"repair_halvets_folder_issue", with(issue, {{"rootDirs", {a}}, {"code", std::string(41, 'a')}}),
            "Unknown folder issue."},
        {"repair_halvets_folder_issue", with(issue, {{"rootDirs", {a}}, {"code", ""}}), "Unknown folder issue."},
        {"repair_halvets_folder_issue", with(issue, {{"rootDirs", {a}}, {"code", "a-b"}}), "Unknown folder issue."},
        {"repair_halvets_folder_issue", with(issue, {{"rootDirs", {a}}, {"code", "\u00e9"}}), "Unknown folder issue."},
        {"repair_halvets_folder_issue", with(issue, {{"rootDirs", {a}}, {"code", "A"}}), "Unknown folder issue."},
        // `preserveCommandAccess` is optional: absent or null is false.
        {"repair_halvets_codex_hooks", {{"rootDirs", {a}}}, nullptr},
        {"repair_halvets_codex_hooks", {{"rootDirs", {a}}, {"preserveCommandAccess", nullptr}}, nullptr},
        {"repair_halvets_codex_hooks", {{"rootDirs", {a}}, {"preserveCommandAccess", "yes"}},
            "invalid args `preserveCommandAccess` for command `repair_halvets_codex_hooks`: invalid type: string "
            "\"yes\", expected a boolean"},
    };
    // The scenario is set again for each row, so that the recorded runs are that row's alone.
    for (const auto& c : cases) {
        scenario({{{"argv", {"hooks", "codex", "repair"}}, {"stdout", R"({"ok":true,"root":"/r","files":[]})"}},
            {{"argv", {"hooks", "codex", "approve"}}, {"stdout", R"({"ok":true,"root":"/r","approvedCount":1})"}},
            {{"argv", {"doctor"}}, {"stdout", R"({"ok":true,"roots":[]})"}}});
        auto answer = call(c.command, c.args);
        if (c.failure) {
            EXPECT_FALSE(answer.ok) << c.command << c.args.dump();
            EXPECT_EQ(text_of(answer), c.failure) << c.command << c.args.dump();
            EXPECT_TRUE(m_sandbox.calls().empty()) << c.command << c.args.dump();
            continue;
        }
        ASSERT_TRUE(answer.ok) << c.command << c.args.dump() << answer.json;
        // One result and one run even for 64 entries, because the accepted rows name just one
        // distinct folder.
        EXPECT_EQ(json::parse(answer.json)["results"].size(), 1u) << c.command;
        EXPECT_EQ(m_sandbox.calls().size(), 1u) << c.command;
    }
}

TEST_F(FoldersCommandsTest, AbsentOrNullPreserveCommandAccessRepairsWithoutTheFlag)
{
    const std::string a = folder("a").string();
    // Absent, null and false must lead to the same run, and a null network access adds no flag
    // either.
    const json cases[] = {
        {{"rootDirs", {a}}},
        {{"rootDirs", {a}}, {"codexNetworkAccess", nullptr}, {"preserveCommandAccess", nullptr}},
        {{"rootDirs", {a}}, {"preserveCommandAccess", false}},
    };
    for (const auto& args : cases) {
        scenario({{{"argv", {"hooks", "codex", "repair"}}, {"stdout", R"({"ok":true,"root":"/r","files":[]})"}}});
        auto answer = call("repair_halvets_codex_hooks", args);
        ASSERT_TRUE(answer.ok) << args.dump() << answer.json;
        // `rootDir` is the root the tool reported, not the folder that was asked for. The batch
        // writes its keys in a fixed order of its own, so the text can be compared directly.
        EXPECT_EQ(answer.json, R"({"ok":true,"results":[{"rootDir":"/r","repaired":true,"files":[],"error":null}]})");
        auto calls = m_sandbox.calls();
        ASSERT_EQ(calls.size(), 1u) << args.dump();
        EXPECT_EQ(calls[0]["argv"], json({"hooks", "codex", "repair", "--json"})) << args.dump();
    }
}

// A text with a NUL would reach the system cut at it: the tool would run
// with "--root /r", in <folder>, with HALVETS_DESKTOP_WORKSPACE=w. Nothing
// starts; each command answers as its Part says for a start failure or a
// folder that is not there.
TEST_F(FoldersCommandsTest, TextsWithANulCharacterStartNothing)
{
    // With a session in place the NUL is the only reason left for a failure.
    sign_in();
    const std::string a = folder("a").string();
    // A real folder that `escaping` would lead to if its `..` were folded as text; the answer must
    // still be that the folder is no longer available.
    fs::create_directories(m_sandbox.dir() / "elsewhere");
    // The length is needed: built from the literal alone, the text would end at the NUL and be
    // empty.
    const std::string nul("\0", 1);
    const std::string start_failed = "Failed to run the bundled CLI: ";
    const json argument = start_failed + "an argument holds a NUL character: Invalid argument";
    const json working_folder = start_failed + "the working folder holds a NUL character: Invalid argument";
    // The message names the variable but not its value.
    auto variable = [&](const char* name) {
        return json(start_failed + "the environment variable " + name + " holds a NUL character: Invalid argument");
    };
    const std::string gone = "The coding folder is no longer available.";
    // The batches do not fail for such a folder: they answer with a result that repeats the
    // folder's text, NUL included.
    auto not_repaired = [&](const std::string& dir) {
        return json{{"ok", false},
            {"results", {{{"rootDir", dir}, {"repaired", false}, {"files", json::array()}, {"error", gone}}}}};
    };
    auto not_approved = [&](const std::string& dir) {
        return json{{"ok", false},
            {"results", {{{"rootDir", dir}, {"approved", false}, {"approvedCount", 0}, {"error", gone}}}}};
    };
    const std::string evil_root = "/r" + nul + "--evil";
    const std::string sub_folder = a + nul + "/sub";
    const std::string escaping = a + nul + "/../elsewhere";
    const json init = {{"rootDir", a}, {"answers", json::object()}, {"workspace", "w"}, {"apiUrl", "u"}};
    const json uninit = {{"rootDir", a}, {"workspace", "w"}, {"apiUrl", "u"}};
    // Takes the base by value, so changing one key leaves the shared `init` and `uninit` arguments
    // as they are.
    auto with = [](json base, const char* key, json value) {
        base[key] = std::move(value);
        return base;
    };
    // The same bad root gives different messages: for init it is the working folder, for uninit an
    // argument. In the batches it is merely a folder that cannot be used, while a NUL in the tool,
    // the code or the network access fails the ordinary check of that text.
    const struct Case {
        const char* command;
        json args;
        json answer; // the failure's text, or the batch
    } cases[] = {
        {"inspect_halvets_root", {{"rootDir", evil_root}}, argument},
        {"disable_halvets_codex", {{"rootDir", evil_root}}, argument},
        {"list_halvets_roots", {{"workspace", "w" + nul + "x"}, {"apiUrl", "u"}},
            variable("HALVETS_DESKTOP_WORKSPACE")},
        {"list_halvets_roots", {{"workspace", "w"}, {"apiUrl", "u" + nul}}, variable("HALVETS_DESKTOP_API_URL")},
        {"preview_halvets_init", with(init, "rootDir", sub_folder), working_folder},
        {"apply_halvets_init", with(init, "rootDir", sub_folder), working_folder},
        {"preview_halvets_init", with(init, "workspace", "w" + nul + "x"), variable("HALVETS_DESKTOP_WORKSPACE")},
        {"apply_halvets_init", with(init, "apiUrl", nul), variable("HALVETS_DESKTOP_API_URL")},
        {"preview_halvets_uninit", with(uninit, "rootDir", evil_root), argument},
        {"apply_halvets_uninit", with(uninit, "rootDir", evil_root), argument},
        {"preview_halvets_uninit", with(uninit, "workspace", nul), variable("HALVETS_DESKTOP_WORKSPACE")},
        {"apply_halvets_uninit", with(uninit, "apiUrl", "u" + nul), variable("HALVETS_DESKTOP_API_URL")},
        {"repair_halvets_codex_hooks", {{"rootDirs", {escaping}}}, not_repaired(escaping)},
        {"repair_halvets_codex_hooks", {{"rootDirs", {a}}, {"codexNetworkAccess", "enable" + nul}},
            "Codex network access must be either enable or preserve when provided."},
        {"approve_halvets_codex_hooks", {{"rootDirs", {a + nul + "tail"}}}, not_approved(a + nul + "tail")},
        {"repair_halvets_folder_issue", {{"rootDirs", {escaping}}, {"tool", "codex"}, {"code", "x"}},
            not_repaired(escaping)},
        {"repair_halvets_folder_issue", {{"rootDirs", {a}}, {"tool", "codex" + nul}, {"code", "x"}},
            "Unknown coding tool."},
        {"repair_halvets_folder_issue", {{"rootDirs", {a}}, {"tool", "codex"}, {"code", "x" + nul}},
            "Unknown folder issue."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        // A rule for any run with a valid reply, so that an empty record means nothing was started
        // and not that no rule matched.
        scenario({{{"argv", json::array()}, {"stdout", k_repository_reply}}});
        auto answer = call(c.command, c.args);
        // An expected object is a batch, which answers as a success even when its own `ok` is
        // false; an expected string is a failure.
        EXPECT_EQ(answer.ok, c.answer.is_object()) << answer.json;
        // Compared as parsed values, so neither the order of keys nor the way the NUL is escaped
        // matters.
        EXPECT_EQ(json::parse(answer.json), c.answer);
        EXPECT_TRUE(m_sandbox.calls().empty());
    }

    // `answers` travels as JSON text, its NUL written as an escape: it runs.
    scenario({{{"argv", {"init"}}, {"stdout", k_repository_reply}}});
    EXPECT_TRUE(call("preview_halvets_init", with(init, "answers", nul)).ok);
    ASSERT_EQ(m_sandbox.calls().size(), 1u);
    // The argument holds the six characters of the escape between quotes and no real NUL, so it
    // can be passed to a program.
    EXPECT_EQ(m_sandbox.calls()[0]["argv"][2], "\"\\u0000\"");
}

// Duplicates are found by comparing the texts, not the folders they lead to. Of the eight entries
// only the second `a` is dropped, which leaves seven results; three are unusable, so four runs
// follow.
TEST_F(FoldersCommandsTest, RepairRunsOncePerDistinctUsableFolderInItsFolder)
{
    const std::string a = folder("a").string();
    // Differs from `a` in case only and must count as another folder.
    const std::string upper = folder("A").string();
    // It exists but is not a folder, so it is reported like a missing one.
    std::ofstream(m_sandbox.dir() / "file") << "x";
    const std::string file = (m_sandbox.dir() / "file").string();
    fs::create_directory_symlink(a, m_sandbox.dir() / "link");
    const std::string link = (m_sandbox.dir() / "link").string();
    scenario({{{"argv", {"hooks", "codex", "repair"}}, {"stdout", R"({"ok":true,"root":"/r","files":["f","g"]})"}}});

    // `a` with a slash and the link both lead to `a`, yet each gets its own run because its text
    // is new. The relative path is refused without being resolved.
    json args = {{"rootDirs", {a, upper, a, a + "/", "relative", file, m_sandbox.dir() / "gone", link}},
        {"codexNetworkAccess", "preserve"}, {"preserveCommandAccess", true}};
    auto answer = call("repair_halvets_codex_hooks", args);
    ASSERT_TRUE(answer.ok) << answer.json;
    const std::string gone = (m_sandbox.dir() / "gone").string();
    const std::string unavailable = R"(,"repaired":false,"files":[],"error":"The coding folder is no longer available."})";
    const std::string repaired = R"({"rootDir":"/r","repaired":true,"files":["f","g"],"error":null})";
    // The results follow the order of the entries, with failures between the successes. A failed
    // entry shows the folder as it was given, a repaired one the root the tool reported. One
    // failure is enough to make the batch's `ok` false.
    EXPECT_EQ(answer.json, R"({"ok":false,"results":[)" + repaired + "," + repaired + "," + repaired
            + R"(,{"rootDir":"relative")" + unavailable + R"(,{"rootDir":)" + json(file).dump() + unavailable
            + R"(,{"rootDir":)" + json(gone).dump() + unavailable + "," + repaired + "]}");

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 4u);
    // The folders of the four runs, in order: `a`, `A`, `a/` and the link.
    const std::vector<std::string> cwds{a, upper, a, a}; // a link runs in its target
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i]["argv"],
            json({"hooks", "codex", "repair", "--json", "--network-access", "preserve", "--preserve-command-access"}));
        // The sandbox's own path may contain links, and the recorded folder is the resolved one,
        // so the expected path is resolved too.
        EXPECT_EQ(calls[i]["cwd"], fs::canonical(cwds[i]).string()) << i;
    }
}

// One folder's failure does not stop the batch: the second folder still gets its run and its own
// error.
TEST_F(FoldersCommandsTest, ApprovalGivesEveryRunTheSameCodexEntryAndRecordsFailures)
{
    auto tools = folder("tools");
    std::ofstream(tools / "codex") << "#!/bin/sh\n";
    ::chmod((tools / "codex").c_str(), 0755);
    // Puts the test's own codex on PATH, in place of the folder set by the fixture.
    platform::environment::set("PATH", tools.c_str());
    const std::string a = folder("a").string();
    const std::string b = folder("b").string();
    const std::string c = folder("c").string();
    // A reply without `root` fails the check: each folder records it.
    scenario({{{"argv", {"hooks", "codex", "approve"}}, {"stdout", R"({"ok":true,"approvedCount":3})"}}});
    auto answer = call("approve_halvets_codex_hooks", {{"rootDirs", {a, b}}});
    ASSERT_TRUE(answer.ok) << answer.json;
    // The reply has no usable root, so each result names the folder that was asked for, and the
    // count is 0 rather than the 3 of the refused reply.
    EXPECT_EQ(answer.json,
        R"({"ok":false,"results":[{"rootDir":)" + json(a).dump()
            + R"(,"approved":false,"approvedCount":0,"error":"Bundled CLI hook approval response has an invalid shape."},{"rootDir":)"
            + json(b).dump()
            + R"(,"approved":false,"approvedCount":0,"error":"Bundled CLI hook approval response has an invalid shape."}]})");
    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call["argv"], json({"hooks", "codex", "approve", "--json"}));
        EXPECT_EQ(call["env"]["HALVETS_CODEX_BINARY"], (tools / "codex").string());
        EXPECT_EQ(call["env"]["HALVETS_DESKTOP_BRIDGE"], nullptr);
    }

    // The same reply with a `root` passes, and now its root and its count of 3 are taken over.
    scenario({{{"argv", {"hooks", "codex", "approve"}}, {"stdout", R"({"ok":true,"root":"/r","approvedCount":3})"}}});
    answer = call("approve_halvets_codex_hooks", {{"rootDirs", {c}}});
    EXPECT_EQ(answer.json, R"({"ok":true,"results":[{"rootDir":"/r","approved":true,"approvedCount":3,"error":null}]})");
}

// A batch should report once, and only from its last run, so `--no-report` goes to the runs before
// it. The last run is found after unusable folders and duplicates are dropped.
TEST_F(FoldersCommandsTest, FolderIssueReportsFromTheLastUsableFolderOnly)
{
    const std::string a = folder("a").string();
    const std::string b = folder("b").string();
    const std::string gone = (m_sandbox.dir() / "gone").string();
    const struct Case {
        std::vector<std::string> dirs;
        // One entry per expected run; true means the run has no `--no-report`. For {b, a, b} the
        // second `b` is a duplicate, so the runs are `b` and `a`, and `a` reports although `b`
        // stands last in the list.
        std::vector<bool> reports; // per run, in order
    } cases[] = {
        {{a, gone, b}, {false, true}},
        {{a, b, gone}, {false, true}},
        {{b, a, b}, {false, true}},
        {{a}, {true}},
        {{gone, gone + "/"}, {}},
    };
    for (const auto& c : cases) {
        scenario({{{"argv", {"doctor"}}, {"stdout", R"({"ok":true,"roots":[{"x":1}],"files":["ignored"]})"}}});
        auto answer = call("repair_halvets_folder_issue", {{"rootDirs", c.dirs}, {"tool", "gemini"}, {"code", "a_b"}});
        ASSERT_TRUE(answer.ok) << answer.json;
        auto batch = json::parse(answer.json);
        // There are as many runs as usable folders, so the batch is ok only if each result had a
        // run. {a, gone, b} has two runs for three results and is not ok.
        EXPECT_EQ(batch["ok"], c.reports.size() == batch["results"].size()) << answer.json;
        for (const auto& result : batch["results"]) {
            // The reply above does contain `files`, but for this command they are not taken over.
            if (result["repaired"])
                EXPECT_EQ(result["files"], json::array());
        }
        auto calls = m_sandbox.calls();
        ASSERT_EQ(calls.size(), c.reports.size()) << answer.json;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            json argv = {"doctor", "--fix", "--tool", "gemini", "--code", "a_b"};
            if (!c.reports[i])
                argv.push_back("--no-report");
            // The optional flag stands before `--json`, so the order of these two additions
            // matters for the comparison.
            argv.push_back("--json");
            EXPECT_EQ(calls[i]["argv"], argv) << i << answer.json;
        }
    }
}

// No worker waits for blocking work: with eight slow runs of the tool in
// flight (each holds until the test releases it), a ninth asynchronous
// command still runs the tool and answers. Were the four workers waiting
// for the runs, the ninth would queue behind them until the release.
TEST_F(FoldersCommandsTest, EightSlowCommandsInFlightLeaveANinthAnswering)
{
    // The slow runs wait until this file exists; the test creates it when it wants them to end.
    const auto release = m_sandbox.dir() / "release";
    scenario({
        {{"argv", {"roots", "list"}}, {"wait", "file"}, {"wait_file", release.string()},
            {"stdout", R"({"ok":true,"roots":[]})"}},
        {{"argv", {"roots", "inspect"}}, {"stdout", R"({"ok":true,"root":{"x":1}})"}},
    });
    // Counts the list runs by their second argument, so the quick inspect is left out. Held runs
    // are counted too, which is how the test knows that they have started.
    auto slow_runs = [&] {
        auto calls = m_sandbox.calls();
        return std::count_if(calls.begin(), calls.end(), [](const json& call) { return call["argv"][1] == "list"; });
    };
    with_shell([&](shell::HeadlessShell& shell) {
        std::vector<std::future<shell::Answer>> slow;
        for (int i = 0; i < 8; ++i)
            slow.push_back(shell.invoke("main", "list_halvets_roots"));
        auto quick = shell.invoke("main", "inspect_halvets_root", {{"rootDir", "/r"}});
        // A safety net, not a measure: nothing is released before it ends.
        bool answered = quick.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // The eight are waited for only if the ninth answered; otherwise the test has already
        // failed and goes on to the release.
        bool eight_in_flight = answered && fake::eventually([&] { return slow_runs() == 8; });
        // Waiting zero seconds only asks whether an answer is there. It has to be asked before the
        // release, after which the runs are free to end.
        bool none_answered = std::none_of(slow.begin(), slow.end(),
            [](auto& answer) { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        // Comes before the expectations, and the results so far are only kept in variables, so
        // that the held runs are let go whatever the outcome.
        std::ofstream(release) << "go";

        EXPECT_TRUE(answered) << "the ninth command waited for the eight";
        if (answered)
            EXPECT_EQ(text_of(quick.get()), R"({"ok":true,"root":{"x":1}})");
        EXPECT_TRUE(eight_in_flight);
        EXPECT_TRUE(none_answered);
        for (auto& answer : slow)
            EXPECT_EQ(text_of(answer.get()), R"({"ok":true,"roots":[]})");
    });
    EXPECT_EQ(slow_runs(), 8);
}

// Reading the session is blocking work too: with the keyring holding every
// read, more lists than there are workers leave an asynchronous command
// answering.
TEST_F(FoldersCommandsTest, ListsWaitingOnTheKeyringHoldNoWorker)
{
    sign_in();
    scenario({
        {{"argv", {"roots", "list"}}, {"stdout", R"({"ok":true,"roots":[]})"}},
        {{"argv", {"roots", "inspect"}}, {"stdout", R"({"ok":true,"root":{"x":1}})"}},
    });
    // From here the store holds each read until the gate is opened. The session is stored first,
    // before the gate closes.
    m_store->close_gate();
    with_shell([&](shell::HeadlessShell& shell) {
        std::vector<std::future<shell::Answer>> held;
        // Workspace and API address are both given, so each list needs the session and has to read
        // the keyring.
        for (int i = 0; i < 8; ++i)
            held.push_back(shell.invoke("main", "list_halvets_roots", {{"workspace", "w"}, {"apiUrl", "https://api"}}));
        // One held read proves that the lists have reached the closed gate; the inspect is sent
        // only then.
        m_store->wait_for_held_calls(1);
        auto quick = shell.invoke("main", "inspect_halvets_root", {{"rootDir", "/r"}});
        // A safety net, not a measure: nothing is released before it ends.
        bool answered = quick.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Must come before the answers of the lists are awaited, as they cannot finish while the
        // gate is closed.
        m_store->open_gate();

        EXPECT_TRUE(answered) << "the lists held the workers while the keyring waited";
        for (auto& answer : held)
            EXPECT_EQ(text_of(answer.get()), R"({"ok":true,"roots":[]})");
    });
}

// One folder change holds the lock while three more queue for it. Commands that do not take the
// lock must answer meanwhile, and the queue must then run in the order of its arrival.
TEST_F(FoldersCommandsTest, FolderChangesWaitTheirTurnWhileOtherCommandsAnswer)
{
    sign_in();
    const std::string a = folder("a").string();
    const auto release = m_sandbox.dir() / "release";
    scenario({
        {{"argv", {"roots", "disable-codex"}}, {"wait", "file"}, {"wait_file", release.string()},
            {"stdout", R"({"ok":true,"results":[]})"}},
        {{"argv", {"roots", "list"}}, {"stdout", R"({"ok":true,"roots":[]})"}},
        {{"argv", {"init"}}, {"stdout", k_repository_reply}},
        {{"argv", {"uninit"}}, {"stdout", k_repository_reply}},
        {{"argv", {"doctor"}}, {"stdout", R"({"ok":true,"roots":[]})"}},
    });
    with_shell([&](shell::HeadlessShell& shell) {
        // Counts the commands queued for the lock, not the one that holds it.
        auto lock_waiters = [&] { return m_folders->change_lock().waiting(); };
        auto disable = shell.invoke("main", "disable_halvets_codex", {{"rootDir", "/p"}});
        // A recorded run means that the first command has the lock; only now is anything sent
        // after it sure to queue.
        ASSERT_TRUE(fake::eventually([&] { return m_sandbox.calls().size() == 1; }));
        // Three queued behind it, in this order.
        std::vector<std::future<shell::Answer>> queued;
        queued.push_back(shell.invoke("main", "apply_halvets_init",
            {{"rootDir", a}, {"answers", json::object()}, {"workspace", "w"}, {"apiUrl", "u"}}));
        // Each command must be seen in the queue before the next is sent. Sent together, they
        // could arrive in any order and the order checked below would mean nothing.
        ASSERT_TRUE(fake::eventually([&] { return lock_waiters() == 1; }));
        queued.push_back(shell.invoke("main", "repair_halvets_folder_issue",
            {{"rootDirs", {a}}, {"tool", "codex"}, {"code", "x"}}));
        ASSERT_TRUE(fake::eventually([&] { return lock_waiters() == 2; }));
        queued.push_back(shell.invoke("main", "disable_halvets_codex", {{"rootDir", "/q"}}));
        ASSERT_TRUE(fake::eventually([&] { return lock_waiters() == 3; }));

        // More than the worker pool's four calls wait, and others still answer.
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(shell.invoke("main", "list_halvets_roots").get().ok);
        // Applying an uninit does not wait for the change lock, so it answers while the first
        // change still holds it.
        EXPECT_TRUE(shell.invoke("main", "apply_halvets_uninit", {{"rootDir", a}, {"workspace", "w"}, {"apiUrl", "u"}})
                        .get()
                        .ok);
        // Lets the first change end, and the queue move on.
        std::ofstream(release) << "go";
        EXPECT_TRUE(disable.get().ok);
        for (auto& answer : queued)
            EXPECT_TRUE(answer.get().ok);
    });
    std::vector<std::string> order;
    for (const auto& call : m_sandbox.calls()) {
        const auto& argv = call["argv"];
        std::string label = argv[0];
        // The two disable runs are told apart by their root, the fourth argument of `roots
        // disable-codex --root /p`.
        if (label == "roots")
            label += " " + argv[1].get<std::string>() + (argv[1] == "disable-codex" ? " " + argv[3].get<std::string>() : "");
        order.push_back(label);
    }
    // The lists and the uninit come before the init, although the init was sent earlier: it was
    // waiting for the lock. After the release the three queued commands follow in the order they
    // were sent.
    EXPECT_EQ(order, (std::vector<std::string>{"roots disable-codex /p", "roots list", "roots list", "roots list",
                         "roots list", "roots list", "uninit", "init", "doctor", "roots disable-codex /q"}));
}

// Preferences go only after an uninit that was applied and succeeded, and only those whose root is
// the same text as the folder's.
TEST_F(FoldersCommandsTest, AppliedUninitForgetsTheFoldersAiToolPreferencesOnly)
{
    sign_in();
    // The service was given this config folder, so it reads and writes the file the test prepares
    // here.
    const auto file = m_sandbox.dir() / "config" / "ai-tools-preferences.json";
    auto preference = [](const char* root) {
        return json{{"rootDir", root}, {"toolId", "codex_cli"}, {"enabled", true}, {"defaulted", true}};
    };
    // Two entries match "/r" exactly; "/R" and "/r/" are near misses that must stay.
    const std::string stored = json{{"version", 1},
        {"preferences", {preference("/r"), preference("/R"), preference("/r/"), preference("/r")}}}.dump(2);
    // Returns the file's raw text, so that even a change of layout would be noticed.
    auto file_text = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const json args{{"rootDir", "/r"}, {"workspace", "w"}, {"apiUrl", "u"}};

    // A failed run, or a folder without preferences, leaves the file as it is.
    std::ofstream(file) << stored;
    scenario({{{"argv", {"uninit"}}, {"stdout", R"({"ok":false,"error":"No."})"}, {"exit", 1}}});
    EXPECT_EQ(text_of(call("apply_halvets_uninit", args)), "No.");
    scenario({{{"argv", {"uninit"}}, {"stdout", k_repository_reply}}});
    // A preview succeeds with the same root and still must not touch the preferences.
    EXPECT_TRUE(call("preview_halvets_uninit", args).ok);
    EXPECT_TRUE(call("apply_halvets_uninit", {{"rootDir", "/other"}, {"workspace", "w"}, {"apiUrl", "u"}}).ok);
    // Three calls have passed: a failed apply, a preview and an apply for another root. The text
    // must be exactly what was stored.
    EXPECT_EQ(file_text(), stored);

    // Only the same text goes; another spelling stays.
    auto answer = call("apply_halvets_uninit", args);
    ASSERT_TRUE(answer.ok) << answer.json;
    // The answer is the tool's reply alone; the cleaning of the preferences adds nothing to it.
    EXPECT_EQ(json::parse(answer.json), json::parse(k_repository_reply));
    auto kept = json::parse(file_text());
    // Four entries less the two with "/r"; the two that stay keep their order.
    EXPECT_EQ(kept["preferences"].size(), 2u);
    EXPECT_EQ(kept["preferences"][0]["rootDir"], "/R");
    EXPECT_EQ(kept["preferences"][1]["rootDir"], "/r/");
    // An entry that is written back has `defaulted` false, although it was stored as true.
    EXPECT_EQ(kept["preferences"][0]["defaulted"], false);

    // A file that cannot be read fails the command after the tool's run.
    std::ofstream(file) << "{";
    answer = call("apply_halvets_uninit", args);
    EXPECT_TRUE(text_of(answer).starts_with("Failed to parse AI tools preferences: ")) << answer.json;
    // Counted since the last scenario: the preview, the apply for "/other" and two applies for
    // "/r". The last one is among them, so the tool had already run when the file failed to parse.
    EXPECT_EQ(m_sandbox.calls().size(), 4u);
}

} // namespace
} // namespace folders
