/*
 * These tests send the folder-link commands through a real dispatcher rig, service and vault, with
 * a scripted fake in place of the bundled tool. The fixture signs in through an in-memory
 * credential store and installs the fake; a test then sets the fake's answer, calls a command and
 * compares both the reply text and the recorded start of the tool. Setting a new answer also
 * clears the recorded calls, so counts refer to the runs since the last one. Refusals are proved
 * by their text together with an empty call list.
 */
#include "folders/link_commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "folders/folders_service.h"
#include "folders/testing/support.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/log_capture.h"

namespace folders {
namespace {

namespace fs = std::filesystem;
using fake::json;
using testing::CommandRig;
using testing::Reply;

constexpr const char* k_service = "app.halvets.desktop";
// The access token here has to match the one `answer` tells the fake to look for, or the session
// checks fail.
const std::string k_credentials =
    R"({"kind":"credentials","version":1,"revision":2,"accessToken":"access-2","refreshToken":"refresh-2"})";
const json k_desktop_names = {"HALVETS_DESKTOP_BRIDGE", "HALVETS_DESKTOP_WORKSPACE", "HALVETS_DESKTOP_API_URL"};
const std::string k_not_signed_in = "Sign in to Halvets again.";

class LinkCommandsTest : public ::testing::Test {
protected:
    LinkCommandsTest()
    {
        m_sandbox.install("resources/bin", "halvets");
        auto store = std::make_unique<auth::MemoryCredentialStore>();
        store->put(k_service, std::string(auth::k_bundle_key), k_credentials);
        // The vault takes ownership of the store below, so the plain pointer is taken before the
        // move; it stays usable as long as the vault lives and lets a test change the session
        // behind the vault's back.
        m_store = store.get();
        m_vault = std::make_shared<auth::AuthVault>(k_service, std::move(store));
        auto cli = std::make_shared<bundled_tool::BundledToolService>(std::make_shared<platform::ProcessOwner>(),
            m_sandbox.dir() / "resources", bundled_tool::BundledToolAppIdentity {k_service, "2.19.0"});
        m_folders = std::make_shared<FoldersService>(cli, m_sandbox.dir() / "config");
        m_rig.shell().manage(m_folders);
        m_rig.shell().manage(m_vault);
        fs::create_directories(project());
        // This default answer serves the tests that don't set one of their own.
        answer({{{"stdout", R"({"root":"/r"})"}}});
    }

    // The fake answers `rules` and records the desktop names and whether
    // it was given the session's access token.
    void answer(json rules)
    {
        // Writing a scenario starts a fresh record of calls, which is why tests that make several
        // runs call this before each one they inspect. The token is compared inside the fake and
        // recorded only as "expected" or "unset", so its text doesn't reach the record.
        m_sandbox.scenario({{"record_env", k_desktop_names},
            {"secret_env", {{"HALVETS_DESKTOP_ACCESS_TOKEN", "access-2"}}}, {"rules", std::move(rules)}});
    }

    // The revision is one above that of the credentials, 3 after 2; a test that signs in again
    // goes on to 4.
    void sign_out() { m_store->put(k_service, std::string(auth::k_bundle_key), R"({"kind":"tombstone","version":1,"revision":3})"); }

    // The space in the name shows that the path arrives as a single argument and working
    // directory, without being split.
    fs::path project() const { return m_sandbox.dir() / "my project"; }

    json link_args() const
    {
        return {{"rootDir", project().string()}, {"halvetId", "halvet_abc"}, {"repository", "cs_r-1"},
            {"tools", {"claude", "codex"}}, {"workspace", "acme"}, {"apiUrl", "https://api.example"}};
    }

    // The one recorded call, checked for the session every such run has.
    json session_call()
    {
        auto calls = m_sandbox.calls();
        // Exactly one run is expected since the last `answer`; with none, an empty object comes
        // back so that the caller's own checks fail instead of indexing an empty list.
        EXPECT_EQ(calls.size(), 1u);
        if (calls.empty())
            return json::object();
        auto call = calls[0];
        EXPECT_EQ(call["env"], json({{"HALVETS_DESKTOP_BRIDGE", "1"}, {"HALVETS_DESKTOP_WORKSPACE", "acme"},
                                   {"HALVETS_DESKTOP_API_URL", "https://api.example"}}));
        EXPECT_EQ(call["secret_env"]["HALVETS_DESKTOP_ACCESS_TOKEN"], "expected");
        return call;
    }

    // Members are destroyed in reverse order, so the rig goes first and the sandbox, whose
    // directory the services use, goes last.
    fake::Sandbox m_sandbox;
    fake::LogCapture m_log;
    auth::MemoryCredentialStore* m_store = nullptr;
    std::shared_ptr<auth::AuthVault> m_vault;
    std::shared_ptr<FoldersService> m_folders;
    CommandRig m_rig {k_folder_link_commands};
};

TEST_F(LinkCommandsTest, LinkRunsInitInTheFolderWithTheSession)
{
    // The tool's output has blanks around it and an "ok" of its own. The blanks are tolerated and
    // the tool's "ok" is replaced by true; the keys come back sorted because the JSON object type
    // keeps them so.
    answer({{{"stdout", R"( {"root":"/r","ok":"tool's own","linked":[1]} )"}}});
    auto reply = m_rig.call("link_halvet_folder", link_args());
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, R"({"linked":[1],"ok":true,"root":"/r"})");
    auto call = session_call();
    EXPECT_EQ(call["argv"],
        json({"init", "--halvet", "halvet_abc", "--yes", "--auth", "desktop", "--tools", "claude,codex",
            "--general-guidance", "off", "--git-hook", "leave", "--codex-network-access", "preserve",
            "--codex-command-access", "preserve", "--repository", "cs_r-1", "--json"}));
    EXPECT_EQ(call["cwd"], project().string());
}

TEST_F(LinkCommandsTest, RelocateAndCodexAppRunWithoutAFolder)
{
    struct Case {
        // The value is wrapped in an array so that "not sent" and "sent as null" stay apart: a
        // bare null leaves the key out, while an array holding null sends the key with a null
        // value.
        json plan; // null: not sent
        bool flag;
    };
    // Absent, null and false all give a command line without --plan; true alone adds it.
    const Case cases[] = {{nullptr, false}, {json::array({nullptr}), false}, {json::array({false}), false},
        {json::array({true}), true}};
    for (const auto& c : cases) {
        // The old folder doesn't exist, which a relocation must accept, while the new one is the
        // real project folder.
        json args = {{"from", "/gone/old place"}, {"to", project().string()}, {"workspace", "acme"},
            {"apiUrl", "https://api.example"}};
        if (!c.plan.is_null())
            args["plan"] = c.plan[0];
        // This resets the recorded calls, so session_call finds one call in each round rather than
        // a growing number.
        answer({{{"stdout", R"({"root":"/r"})"}}});
        ASSERT_EQ(m_rig.call("relocate_halvet_folder", args).text, R"({"ok":true,"root":"/r"})");
        auto call = session_call();
        json argv = {"roots", "relocate", "--from", "/gone/old place", "--to", project().string()};
        if (c.flag)
            argv.push_back("--plan");
        argv.push_back("--json");
        EXPECT_EQ(call["argv"], argv) << c.plan.dump();
        // With no working directory in the run, the tool inherits the one of the test process.
        EXPECT_EQ(call["cwd"], fs::current_path().string());
    }

    answer({{{"stdout", R"({"root":"/r"})"}}});
    EXPECT_EQ(m_rig.call("link_codex_app_halvet_folder",
                      {{"halvetId", "halvet_Z-9"}, {"workspace", "acme"}, {"apiUrl", "https://api.example"}})
                  .text,
        R"({"ok":true,"root":"/r"})");
    auto call = session_call();
    EXPECT_EQ(call["argv"], json({"agent", "halvet-folder", "--halvet", "halvet_Z-9", "--json"}));
    EXPECT_EQ(call["cwd"], fs::current_path().string());
}

TEST_F(LinkCommandsTest, LinkRefusalsComeInTheirOrderAndStartNothing)
{
    // Starts from arguments that would succeed and changes the named ones, so a refusal can only
    // come from those changes.
    auto with = [this](std::initializer_list<std::pair<const char*, json>> changes) {
        json args = link_args();
        for (const auto& [key, value] : changes)
            args[key] = value;
        return args;
    };
    // The scenario file exists but is no directory, so it tests that a plain file is refused in
    // the same words as a missing folder.
    const std::string file = (m_sandbox.dir() / "scenario.json").string();
    struct Case {
        const char* command;
        json args;
        const char* answer;
    };
    // Several cases change two arguments at once to pin which check answers first: a relative
    // folder is reported ahead of the halvet id, and the halvet ahead of the tools. With "codex",
    // "vim" and "emacs", the message names vim, the first one that isn't known.
    const Case cases[] = {
        {"link_halvet_folder", with({{"rootDir", "relative"}, {"halvetId", "bad"}}),
            R"({"code":"folder_unavailable","message":"The folder must be an absolute path."})"},
        {"link_halvet_folder", with({{"rootDir", file}}),
            R"({"code":"folder_unavailable","message":"The folder is no longer there."})"},
        {"link_halvet_folder", with({{"halvetId", "halvet_"}, {"tools", {"Codex"}}}),
            R"({"code":"invalid_halvet","message":"That Halvet can't be linked."})"},
        {"link_halvet_folder", with({{"tools", {"codex", "vim", "emacs"}}, {"repository", "None"}}),
            R"({"code":"invalid_tools","message":"Halvets doesn't set up a tool named vim."})"},
        {"link_halvet_folder", with({{"repository", "cs_"}}),
            R"({"code":"invalid_repository","message":"A folder links to one of the Halvet's repositories, or to none."})"},
        {"relocate_halvet_folder",
            {{"from", "old"}, {"to", "/missing"}, {"workspace", ""}, {"apiUrl", ""}},
            R"({"code":"folder_unavailable","message":"The old folder must be an absolute path."})"},
        {"relocate_halvet_folder",
            {{"from", "/old"}, {"to", "/missing/new"}, {"workspace", ""}, {"apiUrl", ""}},
            R"({"code":"folder_unavailable","message":"The new folder is no longer there."})"},
        {"relocate_halvet_folder",
            {{"from", "/old"}, {"to", file}, {"workspace", ""}, {"apiUrl", ""}},
            R"({"code":"folder_unavailable","message":"The new folder is no longer there."})"},
        {"link_codex_app_halvet_folder", {{"halvetId", "halvet_a.b"}, {"workspace", ""}, {"apiUrl", ""}},
            R"({"code":"invalid_halvet","message":"That Halvet can't be linked."})"},
    };
    // The checks come before the lock: a refusal never waits behind a change.
    auto held = m_folders->change_lock().fair_lock().try_acquire();
    // The permit is kept until the end of the test. A command that queued for the lock before
    // checking its arguments would never get it, and the calls below would not return.
    ASSERT_TRUE(held);
    for (const auto& c : cases) {
        auto reply = m_rig.call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.answer;
        EXPECT_EQ(reply.text, c.answer);
    }
    // A missing argument fails while the arguments are read, before the folder checks, and gives
    // the dispatcher's plain text instead of a code and message.
    auto missing = link_args();
    missing.erase("tools");
    EXPECT_EQ(m_rig.call("link_halvet_folder", missing).text,
        "invalid args `tools` for command `link_halvet_folder`: command link_halvet_folder missing required key tools");
    EXPECT_TRUE(m_sandbox.calls().empty());
}

TEST_F(LinkCommandsTest, OutcomesBecomeLinkErrorsWithoutTheirDetails)
{
    // The tool exits with 3 and puts its text under "error"; the reply keeps the code, moves that
    // text to "message" and drops "details".
    answer({{{"stdout", R"({"code":"halvet_gone","error":"It went.","details":{"id":1}})"}, {"exit", 3}}});
    EXPECT_EQ(m_rig.call("link_halvet_folder", link_args()).text, R"({"code":"halvet_gone","message":"It went."})");
    // Output that isn't JSON gives malformed_output, and the message is the tool's error stream
    // with its surrounding blanks removed, " boom \n" becoming "boom".
    answer({{{"stdout", "not json"}, {"stderr", " boom \n"}}});
    EXPECT_EQ(m_rig.call("link_halvet_folder", link_args()).text, R"({"code":"malformed_output","message":"boom"})");

    // Clears the two calls made above, so the count of zero below speaks for the signed-out
    // command alone.
    answer({{{"stdout", R"({"root":"/r"})"}}});
    sign_out();
    auto refused = m_rig.call("link_halvet_folder", link_args());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, R"({"code":"not_signed_in","message":"Sign in to Halvets again."})");
    EXPECT_EQ(m_sandbox.calls().size(), 0u) << "no tool run without a session";

    // The tool missing from the resources.
    fs::remove(m_sandbox.dir() / "resources" / "bin" / "halvets");
    // Signing in again is needed to reach the missing tool, because the session is checked first
    // and would otherwise answer not_signed_in.
    m_store->put(k_service, std::string(auth::k_bundle_key), R"({"kind":"credentials","version":1,"revision":4,"accessToken":"a"})");
    EXPECT_EQ(m_rig.call("link_codex_app_halvet_folder", {{"halvetId", "halvet_a"}, {"workspace", ""}, {"apiUrl", ""}}).text,
        R"({"code":"cli_missing","message":"The bundled CLI is missing."})");
}

TEST_F(LinkCommandsTest, FolderChangesRunOneAfterAnotherInArrivalOrder)
{
    const fs::path go = m_sandbox.dir() / "go";
    // The relocation is held inside the tool until the file `go` appears, which keeps the change
    // lock taken for as long as the test wants. The empty argv rule answers the other commands at
    // once with step 2.
    answer({{{"argv", {"roots", "relocate"}}, {"stdout", R"({"step":1})"}, {"wait", "file"}, {"wait_file", go.string()}},
        {{"argv", json::array()}, {"stdout", R"({"step":2})"}}});
    auto relocation = m_rig.send("relocate_halvet_folder",
        {{"from", "/old"}, {"to", project().string()}, {"workspace", "acme"}, {"apiUrl", "https://api.example"}});
    // A recorded call means the relocation has started its tool and so holds the lock; sending the
    // link earlier could let it get in front.
    ASSERT_TRUE(fake::eventually([&] { return m_sandbox.calls().size() == 1; }));
    auto link = m_rig.send("link_halvet_folder", link_args());
    // Each command is sent only after the one before it is seen waiting, which fixes the arrival
    // order that the end of the test checks.
    ASSERT_TRUE(fake::eventually([&] { return m_folders->change_lock().waiting() == 1; }));
    auto codex = m_rig.send(
        "link_codex_app_halvet_folder", {{"halvetId", "halvet_a"}, {"workspace", "acme"}, {"apiUrl", "https://api.example"}});
    ASSERT_TRUE(fake::eventually([&] { return m_folders->change_lock().waiting() == 2; }));

    // A first halvet takes no lock: it runs while the others wait.
    EXPECT_EQ(m_rig.call("first_halvets_candidates", json::object()).text, R"({"ok":true,"step":2})");
    // The two calls are the relocation, still running, and the scan; the link and the Codex app
    // command have not started.
    EXPECT_EQ(m_sandbox.calls().size(), 2u);

    // Creating the file lets the relocation finish, and the lock then passes to the link and after
    // it to the Codex app command.
    std::ofstream(go) << "";
    EXPECT_EQ(CommandRig::reply(relocation.get()).text, R"({"ok":true,"step":1})");
    EXPECT_EQ(CommandRig::reply(link.get()).text, R"({"ok":true,"step":2})");
    EXPECT_EQ(CommandRig::reply(codex.get()).text, R"({"ok":true,"step":2})");
    // The record is in order of start: the scan is second because it passed the queue, and the two
    // waiting commands follow in the order they were sent.
    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]["argv"][0], "roots");
    EXPECT_EQ(calls[1]["argv"][0], "folder");
    EXPECT_EQ(calls[2]["argv"][0], "init");
    EXPECT_EQ(calls[3]["argv"][0], "agent");
}

TEST_F(LinkCommandsTest, FirstHalvetRunsWithTheTrimmedNameInTheProjectFolder)
{
    // The bytes c2 a0 are a no-break space in UTF-8, so trimming has to go beyond ASCII blanks.
    // The two spaces inside the name are kept.
    json args = {{"rootDir", project().string()}, {"name", "\xc2\xa0 My  first halvet \n"}, {"workspace", "acme"},
        {"apiUrl", "https://api.example"}};
    EXPECT_EQ(m_rig.call("first_halvets_make", args).text, R"({"ok":true,"root":"/r"})");
    auto call = session_call();
    EXPECT_EQ(call["argv"],
        json({"init", "--new-halvet", "--name", "My  first halvet", "--visibility", "private", "--auth", "desktop",
            "--codex-network-access", "preserve", "--codex-command-access", "preserve", "--git-hook", "leave",
            "--general-guidance", "off", "--needs-setup", "--yes", "--json"}));
    EXPECT_EQ(call["cwd"], project().string());

    // A failed creation is answered, not failed, with the tool's details.
    answer({{{"stdout", R"({"code":"quota","message":"Too many.","details":[1],"extra":true})"}, {"exit", 1}}});
    // The reply is a success of the command with "ok": false inside. Unlike a link error it keeps
    // "details", while the unknown key "extra" is dropped.
    auto failed = m_rig.call("first_halvets_make", args);
    EXPECT_TRUE(failed.ok);
    EXPECT_EQ(failed.text, R"({"code":"quota","details":[1],"message":"Too many.","ok":false})");
}

TEST_F(LinkCommandsTest, FirstHalvetRefusalsAreAnsweredAndStartNothing)
{
    const std::string file = (m_sandbox.dir() / "scenario.json").string();
    struct Case {
        std::string root;
        std::string name;
        const char* answer;
    };
    // The first case has a name of 81 characters, one above the limit, and a relative folder too,
    // which shows that the name is checked first. "C:folder" names a drive but no root, so it
    // isn't absolute on Windows either.
    const Case cases[] = {
        {"relative", std::string(81, 'n'), R"({"code":"invalid_name","message":"A Halvet's name has 1 to 80 characters.","ok":false})"},
        {project().string(), "-x", R"({"code":"invalid_name","message":"That name can't be used for a Halvet.","ok":false})"},
        {"C:folder", "n", R"({"code":"folder_unavailable","message":"The project folder must be an absolute path.","ok":false})"},
        {file, "n", R"({"code":"folder_unavailable","message":"The project folder is no longer there.","ok":false})"},
    };
    for (const auto& c : cases) {
        auto reply = m_rig.call("first_halvets_make", {{"rootDir", c.root}, {"name", c.name}, {"workspace", ""}, {"apiUrl", ""}});
        EXPECT_TRUE(reply.ok) << c.answer;
        EXPECT_EQ(reply.text, c.answer);
    }
    // The arguments that follow are all valid, so the command gets past its checks and the missing
    // session is what stops it.
    sign_out();
    EXPECT_EQ(m_rig.call("first_halvets_make", {{"rootDir", project().string()}, {"name", "n"}, {"workspace", ""}, {"apiUrl", ""}}).text,
        R"({"code":"not_signed_in","message":"Sign in to Halvets again.","ok":false})");
    // This has to come before the scan, which does start the tool and adds the one call counted
    // below.
    EXPECT_TRUE(m_sandbox.calls().empty());

    // The candidate scan passes no session and needs none.
    EXPECT_EQ(m_rig.call("first_halvets_candidates", json::object()).text, R"({"ok":true,"root":"/r"})");
    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], json({"folder", "candidates", "--json"}));
    // A variable the tool was not given is recorded as null, and a secret it was not given as
    // "unset".
    EXPECT_EQ(calls[0]["env"]["HALVETS_DESKTOP_BRIDGE"], nullptr);
    EXPECT_EQ(calls[0]["secret_env"]["HALVETS_DESKTOP_ACCESS_TOKEN"], "unset");
}

// A NUL would cut the folder the checks look at, or the session's texts,
// where the system reads them: the project folder "<folder>\0tail" is not
// there, and a start with such a text is refused before anything runs.
TEST_F(LinkCommandsTest, TextsWithANulCharacterStartNothing)
{
    // The length is passed explicitly; built from the literal alone, the string would end at the
    // NUL and be empty.
    const std::string nul("\0", 1);
    const std::string folder = project().string();
    // A NUL in the workspace or the API address passes the argument checks and is caught only when
    // the tool is to be started, so it is reported as a failed start and not as a bad argument.
    const json not_started = {{"ok", false}, {"code", "cli_interrupted"},
        {"message", "Could not start the assistant command. Check that the app is installed."}};
    const json first = {{"rootDir", folder}, {"name", "n"}, {"workspace", "acme"}, {"apiUrl", "https://api.example"}};
    const json relocate = {{"from", "/old"}, {"to", folder}, {"workspace", "acme"}, {"apiUrl", "https://api.example"}};
    const json codex_app = {{"halvetId", "halvet_abc"}, {"workspace", "acme"}, {"apiUrl", "https://api.example"}};
    auto with = [](json base, const char* key, json value) {
        base[key] = std::move(value);
        return base;
    };
    auto link_error = [](const char* code, const char* message) { return json{{"code", code}, {"message", message}}; };
    struct Case {
        const char* command;
        json args;
        bool ok;      // answered as a success (a CliOutcome)
        json answer;
    };
    // The two families word a NUL in a folder differently: the project folder is "no longer
    // there", while link and relocation say the path must be absolute. In the cases with `nul`
    // alone the text is one character long, not empty.
    const Case cases[] = {
        {"first_halvets_make", with(first, "rootDir", folder + nul + "tail"), true,
            {{"ok", false}, {"code", "folder_unavailable"}, {"message", "The project folder is no longer there."}}},
        {"first_halvets_make", with(first, "name", "n" + nul), true,
            {{"ok", false}, {"code", "invalid_name"}, {"message", "That name can't be used for a Halvet."}}},
        {"first_halvets_make", with(first, "workspace", "acme" + nul + "x"), true, not_started},
        {"first_halvets_make", with(first, "apiUrl", nul), true, not_started},
        {"link_halvet_folder", with(link_args(), "rootDir", folder + nul + "tail"), false,
            link_error("folder_unavailable", "The folder must be an absolute path.")},
        {"link_halvet_folder", with(link_args(), "workspace", "acme" + nul), false,
            link_error("cli_interrupted", "Could not start the assistant command. Check that the app is installed.")},
        {"relocate_halvet_folder", with(relocate, "from", "/old" + nul + "x"), false,
            link_error("folder_unavailable", "The old folder must be an absolute path.")},
        {"relocate_halvet_folder", with(relocate, "to", folder + nul + "tail"), false,
            link_error("folder_unavailable", "The new folder must be an absolute path.")},
        {"relocate_halvet_folder", with(relocate, "apiUrl", nul), false,
            link_error("cli_interrupted", "Could not start the assistant command. Check that the app is installed.")},
        {"link_codex_app_halvet_folder", with(codex_app, "workspace", nul), false,
            link_error("cli_interrupted", "Could not start the assistant command. Check that the app is installed.")},
    };
    for (const auto& c : cases) {
        // The arguments are dumped as JSON, which writes a NUL as an escape, so a failing case
        // stays readable in the trace.
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto reply = m_rig.call(c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok) << reply.text;
        // Both sides are compared as parsed JSON, so the order of keys doesn't matter here, unlike
        // in the text comparisons of the other tests.
        EXPECT_EQ(json::parse(reply.text), c.answer);
        // Checked in each round, so a case that did start the tool is named by its trace.
        EXPECT_TRUE(m_sandbox.calls().empty());
    }
}

} // namespace
} // namespace folders
