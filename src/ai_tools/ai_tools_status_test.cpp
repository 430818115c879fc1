/*
 * Checks the status against a temporary world of folders, a registry file, a search path and fake
 * programs. Most expectations are whole JSON texts built by the helpers below, so member order,
 * nulls and row order are checked along with the values. Other tests look at single tools to cover
 * version probes, their time limit and their running side by side. The last one goes through the
 * service to show that a change in the schemes is seen by the next call.
 */
#include "ai_tools/ai_tools_status.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ai_tools/ai_tools_service.h"
#include "ai_tools/testing/world.h"
#include "platform/environment.h"
#include "records/json_form.h"
#include "tests/fixtures/fake_url_schemes.h"
#include "util/log.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using fixtures::FakeUrlSchemes;
using testing::AiToolsWorld;

// The scope key when no scope is given: each of the three parts falls back to "local".
const std::string k_local_key = "user:local:account:local:workspace:local";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, as an empty text matches everywhere and the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Writes the members in the order the serializer is expected to use, because the comparison is by
// text. A null pointer or an empty path becomes JSON null. Nothing is escaped, so the arguments
// must not hold quotes or backslashes.
std::string tool_json(const char* id, const char* label, const char* install, bool prompt, const char* reason,
    const std::string& path, const char* scheme, const char* version)
{
    auto text_or_null = [](const char* text) { return text ? "\"" + std::string(text) + "\"" : std::string("null"); };
    return std::string("{\"toolId\":\"") + id + "\",\"label\":\"" + label + "\",\"installStatus\":\"" + install
        + "\",\"canSendPrompt\":" + (prompt ? "true" : "false") + ",\"unavailableReason\":" + text_or_null(reason)
        + ",\"detectedPath\":" + (path.empty() ? "null" : "\"" + path + "\"") + ",\"protocolScheme\":"
        + text_or_null(scheme) + ",\"version\":" + text_or_null(version) + "}";
}

// Six preferences of one folder; `flags` says which tools are on ("100000":
// only Codex Desktop).
std::string preferences_json(const std::string& root_dir, const std::string& flags, const std::string& key)
{
    // The position in this list is the position in `flags`, so the order must match the order of
    // the rows in the status, and `flags` needs six characters.
    static const char* ids[] = {"codex_desktop", "claude_desktop", "vs_code", "cursor", "codex_cli", "claude_cli"};
    std::string out;
    for (int i = 0; i < 6; ++i) {
        // One flag serves both "enabled" and "defaulted", as the status gives them the same value.
        std::string on = flags[i] == '1' ? "true" : "false";
        out += std::string(out.empty() ? "" : ",") + "{\"rootDir\":\"" + root_dir + "\",\"toolId\":\"" + ids[i]
            + "\",\"enabled\":" + on + ",\"defaulted\":" + on + ",\"scopeKey\":\"" + key + "\"}";
    }
    return out;
}

// Fits only entries that carry no optional members; an entry with a workspace or a binding has to
// be written out in full.
std::string summary_json(const std::string& root_dir, const std::string& display_name, const std::string& config_path,
    bool stale)
{
    return "{\"rootDir\":\"" + root_dir + "\",\"displayName\":\"" + display_name
        + "\",\"workspace\":null,\"profile\":null,\"configPath\":\"" + config_path + "\",\"stale\":"
        + (stale ? "true" : "false")
        + ",\"bindingId\":null,\"halvetId\":null,\"codeSourceId\":null,\"repositorySubpath\":null,"
          "\"bindingRevision\":null}";
}

// Matches a computer where the codex, claude and vscode schemes are registered. It joins with
// k_nothing_else to make the full list of six.
const std::string k_desktop_apps_ready
    = tool_json("codex_desktop", "Codex Desktop", "installed", true, nullptr, "", "codex", nullptr) + ","
    + tool_json("claude_desktop", "Claude Desktop", "installed", true, nullptr, "", "claude", nullptr) + ","
    + tool_json("vs_code", "VS Code", "installed", true, nullptr, "", "vscode", nullptr);
const std::string k_nothing_else = tool_json("cursor", "Cursor", "missing", false, nullptr, "", nullptr, nullptr)
    + "," + tool_json("codex_cli", "Codex CLI", "missing", false, nullptr, "", nullptr, nullptr) + ","
    + tool_json("claude_cli", "Claude CLI", "missing", false, nullptr, "", nullptr, nullptr);

class AiToolsStatusTest : public ::testing::Test {
protected:
    // The generous default limit keeps a slow test machine from turning a working probe into a
    // missing version.
    std::string status_text(const FakeUrlSchemes& schemes, const std::optional<AiToolsPreferenceScope>& scope = {},
        std::chrono::nanoseconds probe_limit = std::chrono::seconds(20))
    {
        DetectionLayers layers{&schemes, &m_processes, probe_limit};
        return records::to_json_text(compute_ai_tools_status(layers, scope));
    }

    AiToolStatus tool(const FakeUrlSchemes& schemes, AiToolId id,
        std::chrono::nanoseconds probe_limit = std::chrono::seconds(20))
    {
        DetectionLayers layers{&schemes, &m_processes, probe_limit};
        // Relies on the ids counting up from zero in the order in which detection returns the
        // tools.
        return detect_ai_tools(layers).at(static_cast<std::size_t>(id));
    }

    // Members are destroyed in reverse order, so the process owner goes first, while the world its
    // programs ran in still exists.
    AiToolsWorld m_world;
    platform::ProcessOwner m_processes;
};

TEST_F(AiToolsStatusTest, WithoutARegistryThereAreSixToolsAndNothingElse)
{
    FakeUrlSchemes none;
    std::string tools_missing = tool_json("codex_desktop", "Codex Desktop", "missing", false, nullptr, "", nullptr,
                                    nullptr)
        + "," + tool_json("claude_desktop", "Claude Desktop", "missing", false, nullptr, "", nullptr, nullptr) + ","
        + tool_json("vs_code", "VS Code", "missing", false, nullptr, "", nullptr, nullptr) + "," + k_nothing_else;
    EXPECT_EQ(status_text(none), "{\"roots\":[],\"tools\":[" + tools_missing + "],\"preferences\":[]}");

    // With these variables gone the answer has to be the same as with a configuration folder that
    // holds no registry.
    platform::environment::unset("APPDATA");
    platform::environment::unset("XDG_CONFIG_HOME");
    platform::environment::unset("HOME");
    EXPECT_EQ(status_text(none), "{\"roots\":[],\"tools\":[" + tools_missing + "],\"preferences\":[]}");
}

TEST_F(AiToolsStatusTest, RootsAndTheirDefaults)
{
    const std::string r = m_world.root().string();
    // An empty `config` writes no configuration file, which is what makes a folder stale.
    auto make = [&](const std::string& name, const std::string& config) {
        auto dir = m_world.folder(name);
        if (!config.empty())
            AiToolsWorld::write(dir / ".halvets" / "config.json", config);
        return dir;
    };
    make("noconfig", "");
    // The marker would name the Codex tools, but the empty list wins, so the expected flags are
    // 000000.
    fs::create_directories(make("empty-list", R"({"integrations":{"enabledTools":[]}})") / ".codex");
    // The repeated word must not repeat rows. Codex CLI is configured too but takes no prompt, so
    // only Codex Desktop is on: 100000.
    make("twice", R"({"integrations":{"enabledTools":["codex","codex"]}})");
    // A file that does not parse still counts as present, so the folder is not stale and its
    // marker decides: 010000.
    fs::create_directories(make("notjson", "not json") / ".claude");
    // Neither a list nor a marker, so the first two ready tools are chosen: 110000.
    make("bare", "{}");
    // Of these items only "copilot" and "cursor" name a tool: "gemini" is unknown, 3 is no string
    // and "Codex" has the wrong case. Cursor takes no prompt, which leaves VS Code alone: 001000.
    make("words", R"({"integrations":{"enabledTools":["copilot","gemini",3,"Codex","cursor"]}})");
    // An integrations object without a list falls through to the markers. They name the Claude
    // tools and Cursor, of which only Claude Desktop is ready: 010000.
    auto claude_md = make("claudemd", R"({"integrations":{}})");
    AiToolsWorld::write(claude_md / "CLAUDE.md", "");
    fs::create_directories(claude_md / ".cursor");
    m_world.folder("given");
    AiToolsWorld::write(m_world.root() / "elsewhere" / "halvets.json", R"({"integrations":{"enabledTools":["claude"]}})");

    // Each "@" stands for the world's root. The eleven entries give ten summaries, because the
    // first has a blank folder and is dropped. The unknown members "futureMember" and "version"
    // must not make the registry fail.
    m_world.write_registry(replace_all(R"({"roots":[
        {"rootDir":"   "},
        {"rootDir":" @/spaced "},
        {"rootDir":"@/noconfig"},
        {"rootDir":"@/empty-list","displayName":"  "},
        {"rootDir":"@/twice","displayName":" Twice "},
        {"rootDir":"@/notjson"},
        {"rootDir":"@/bare/"},
        {"rootDir":"@/words"},
        {"rootDir":"@/claudemd"},
        {"rootDir":"@/given","configPath":"@/elsewhere/halvets.json","workspace":"w1","profile":"p1",
         "bindingId":"b1","halvetId":"h1","codeSourceId":"c1","repositorySubpath":"sub","bindingRevision":7,
         "futureMember":true},
        {"rootDir":"/"}
    ],"version":3})", "@", r));

    // The leading space makes the first path a relative one that does not exist, so it is stale,
    // and its spaces survive in every member. The trailing slash of "bare/" stays in rootDir but
    // is not doubled in configPath. The "/" entry expects a machine without a
    // /.halvets/config.json.
    std::string roots = summary_json(" " + r + "/spaced ", "spaced ", " " + r + "/spaced /.halvets/config.json", true)
        + "," + summary_json(r + "/noconfig", "noconfig", r + "/noconfig/.halvets/config.json", true) + ","
        + summary_json(r + "/empty-list", "empty-list", r + "/empty-list/.halvets/config.json", false) + ","
        + summary_json(r + "/twice", " Twice ", r + "/twice/.halvets/config.json", false) + ","
        + summary_json(r + "/notjson", "notjson", r + "/notjson/.halvets/config.json", false) + ","
        + summary_json(r + "/bare/", "bare", r + "/bare/.halvets/config.json", false) + ","
        + summary_json(r + "/words", "words", r + "/words/.halvets/config.json", false) + ","
        + summary_json(r + "/claudemd", "claudemd", r + "/claudemd/.halvets/config.json", false) + ",{\"rootDir\":\""
        + r + "/given\",\"displayName\":\"given\",\"workspace\":\"w1\",\"profile\":\"p1\",\"configPath\":\"" + r
        + "/elsewhere/halvets.json\",\"stale\":false,\"bindingId\":\"b1\",\"halvetId\":\"h1\",\"codeSourceId\":\"c1\","
          "\"repositorySubpath\":\"sub\",\"bindingRevision\":7},"
        + summary_json("/", "/", "/.halvets/config.json", true);
    // The three stale folders have all their rows too, each switched off.
    std::string preferences = preferences_json(" " + r + "/spaced ", "000000", k_local_key) + ","
        + preferences_json(r + "/noconfig", "000000", k_local_key) + ","
        + preferences_json(r + "/empty-list", "000000", k_local_key) + ","
        + preferences_json(r + "/twice", "100000", k_local_key) + ","
        + preferences_json(r + "/notjson", "010000", k_local_key) + ","
        + preferences_json(r + "/bare/", "110000", k_local_key) + ","
        + preferences_json(r + "/words", "001000", k_local_key) + ","
        + preferences_json(r + "/claudemd", "010000", k_local_key) + ","
        + preferences_json(r + "/given", "010000", k_local_key) + "," + preferences_json("/", "000000", k_local_key);

    FakeUrlSchemes all{"codex", "claude", "vscode"};
    EXPECT_EQ(status_text(all),
        "{\"roots\":[" + roots + "],\"tools\":[" + k_desktop_apps_ready + "," + k_nothing_else
            + "],\"preferences\":[" + preferences + "]}");

    // Without markers or a list, the first two ready tools: here only one.
    FakeUrlSchemes vscode_only{"vscode"};
    // The folder with nothing configured takes the one ready tool, while the one configured for
    // Codex gets nothing: a configured tool that is not ready is not replaced by another.
    auto text = status_text(vscode_only);
    EXPECT_NE(text.find(preferences_json(r + "/bare/", "001000", k_local_key)), std::string::npos) << text;
    EXPECT_NE(text.find(preferences_json(r + "/twice", "000000", k_local_key)), std::string::npos) << text;
}

TEST_F(AiToolsStatusTest, ScopeKeyOfEveryPreference)
{
    m_world.folder("bare");
    AiToolsWorld::write(m_world.root() / "bare" / ".halvets" / "config.json", "{}");
    m_world.write_registry(R"({"roots":[{"rootDir":")" + (m_world.root() / "bare").string() + "\"}]}");
    // Covers the three ways a part is treated: "u1" is kept, " a\t" is trimmed to "a", and the
    // empty workspace becomes "local".
    AiToolsPreferenceScope scope{"u1", " a\t", ""};
    auto text = status_text(FakeUrlSchemes{"claude"}, scope);
    EXPECT_NE(text.find(preferences_json((m_world.root() / "bare").string(), "010000",
                  "user:u1:account:a:workspace:local")),
        std::string::npos)
        << text;
}

TEST_F(AiToolsStatusTest, UnreadableOrMalformedRegistry)
{
    struct Case {
        const char* text;
        bool warns;
    };
    // The first two are sound JSON that lacks a required member, and the last is no JSON. The byte
    // \xff is not valid UTF-8, so that text is turned away before the parser and gives no warning.
    const Case cases[] = {
        {R"({"version":1})", true},
        {R"({"roots":[{"displayName":"x"}]})", true},
        {"{\"roots\":[{\"rootDir\":\"/a\xff\"}]}", false},
        {"[", true},
    };
    for (const auto& c : cases) {
        m_world.write_registry(c.text);
        std::ostringstream out;
        util::log::LoggerOptions options;
        options.folder = m_world.root() / "logs";
        options.out = &out;
        util::log::install(std::make_shared<util::log::Logger>(options));
        auto text = status_text(FakeUrlSchemes{"codex"});
        // Has to come before the end of this round: the logger was given a pointer to `out`, which
        // is destroyed there.
        util::log::install(nullptr);
        // Position 1 is right after the opening brace, so the empty list must be the first member.
        EXPECT_EQ(text.find("\"roots\":[],"), 1u) << c.text;
        std::string warning = "[WARN][halvets_desktop_lib] Failed to parse Halvets local roots registry at "
            + m_world.registry_path().string() + "\n";
        if (c.warns) {
            EXPECT_NE(out.str().find(warning), std::string::npos) << c.text << out.str();
        } else {
            EXPECT_EQ(out.str(), "") << c.text;
        }
    }
}

TEST_F(AiToolsStatusTest, WithoutAppDataTheRegistryIsInTheConfigHome)
{
    platform::environment::unset("APPDATA");
    // With APPDATA gone, the registry is expected in a "halvets" folder below this one.
    platform::environment::set("XDG_CONFIG_HOME", (m_world.root() / "xdg").c_str());
    AiToolsWorld::write(m_world.root() / "xdg" / "halvets" / "local-roots.json", R"({"roots":[{"rootDir":"/nowhere"}]})");
    auto text = status_text(FakeUrlSchemes{});
    // Position 0 ties the check to the start of the answer; what follows the first summary is left
    // open.
    EXPECT_EQ(text.find("{\"roots\":[" + summary_json("/nowhere", "nowhere", "/nowhere/.halvets/config.json", true)),
        0u)
        << text;
}

TEST_F(AiToolsStatusTest, DisplayNames)
{
    struct Case {
        std::string root_dir;
        std::string name;
    };
    // The second and third show that a trailing slash or "." is skipped. From "/" to the \xff byte
    // the last component is missing, "..", blank or not valid text, so the whole path comes back.
    // Outer spaces alone do not make a name blank.
    const Case cases[] = {
        {"/home/u/code/app", "app"},
        {"/home/u/code/app/", "app"},
        {"/home/u/code/app/.", "app"},
        {"relative", "relative"},
        {"/", "/"},
        {"/home/..", "/home/.."},
        {"/home/u/ \t", "/home/u/ \t"},
        {"/home/u/\xff", "/home/u/\xff"},
        {" spaced ", " spaced "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(root_display_name(c.root_dir), c.name) << c.root_dir;
}

TEST_F(AiToolsStatusTest, CursorIsFoundOnThePathOrByItsScheme)
{
    std::string reason(k_cursor_unavailable);
    FakeUrlSchemes cursor_scheme{"cursor"};
    FakeUrlSchemes none;

    // Both programs are there and no scheme is registered: the path must be cursor-agent's, and
    // the scheme is still named.
    auto bin = m_world.put_on_path({"cursor", "cursor-agent"});
    EXPECT_EQ(records::to_json_text(tool(none, AiToolId::Cursor)),
        tool_json("cursor", "Cursor", "installed", false, reason.c_str(), (bin / "cursor-agent").string(), "cursor",
            nullptr));

    // This folder holds only cursor, so the cursor-agent put on the path before must no longer be
    // found.
    bin = m_world.put_on_path({"cursor"}, "only-cursor");
    EXPECT_EQ(tool(none, AiToolId::Cursor).detected_path, (bin / "cursor").string());

    // Nothing can be found on this path, which leaves the scheme as the only evidence: installed
    // without a detected path, or missing.
    platform::environment::set("PATH", (m_world.root() / "empty").c_str());
    EXPECT_EQ(records::to_json_text(tool(cursor_scheme, AiToolId::Cursor)),
        tool_json("cursor", "Cursor", "installed", false, reason.c_str(), "", "cursor", nullptr));
    EXPECT_EQ(records::to_json_text(tool(none, AiToolId::Cursor)),
        tool_json("cursor", "Cursor", "missing", false, nullptr, "", nullptr, nullptr));
}

TEST_F(AiToolsStatusTest, CommandLineToolsWithTheirVersions)
{
    auto bin = m_world.put_on_path({"codex", "claude"});
    FakeUrlSchemes none;
    DetectionLayers layers{&none, &m_processes, std::chrono::seconds(20)};
    // One call covers both tools, which is why exactly two program runs are expected below.
    auto tools = detect_ai_tools(layers);
    EXPECT_EQ(records::to_json_text(tools[4]),
        tool_json("codex_cli", "Codex CLI", "installed", false, std::string(k_codex_cli_unavailable).c_str(),
            (bin / "codex").string(), nullptr, "codex-cli 0.46.0"));
    EXPECT_EQ(records::to_json_text(tools[5]),
        tool_json("claude_cli", "Claude CLI", "installed", false, std::string(k_claude_cli_unavailable).c_str(),
            (bin / "claude").string(), nullptr, "2.0.14 (Claude Code)"));
    auto calls = m_world.sandbox().calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls)
        EXPECT_EQ(call["argv"], fake::json::array({"--version"}));

    // A probe that fails or prints nothing leaves the tool installed.
    m_world.answer_version("codex", {{"stdout", "codex-cli 0.46.0\n"}, {"exit", 3}});
    m_world.answer_version("claude", {{"stdout", " \n\t"}});
    tools = detect_ai_tools(layers);
    EXPECT_EQ(tools[4].install_status, records::AiToolInstallStatus::Installed);
    EXPECT_EQ(tools[4].version, std::nullopt);
    EXPECT_EQ(tools[5].install_status, records::AiToolInstallStatus::Installed);
    EXPECT_EQ(tools[5].version, std::nullopt);

    // Without a process owner nothing runs.
    DetectionLayers no_processes{&none, nullptr, std::chrono::seconds(20)};
    // The check for no calls at the end needs the runs recorded above to be gone first.
    m_world.reset_scenario();
    tools = detect_ai_tools(no_processes);
    // The path is still reported, since searching for a program does not need to run it.
    EXPECT_EQ(tools[4].detected_path, (bin / "codex").string());
    EXPECT_EQ(tools[4].version, std::nullopt);
    EXPECT_TRUE(m_world.sandbox().calls().empty());
}

TEST_F(AiToolsStatusTest, AHungProbeGivesNoVersionWithinItsBound)
{
    m_world.put_on_path({"codex", "claude"});
    // Prints a good version and then hangs, so output that arrived before the limit must not be
    // taken as an answer.
    m_world.answer_version("codex", {{"stdout", "codex-cli 0.46.0\n"}, {"wait", "forever"}});
    auto codex = tool(FakeUrlSchemes{}, AiToolId::CodexCli, std::chrono::milliseconds(300));
    EXPECT_EQ(codex.install_status, records::AiToolInstallStatus::Installed);
    EXPECT_EQ(codex.version, std::nullopt);
    // Giving up on the answer is not enough: the hung program itself has to end. That may take a
    // moment after the call returns, hence the polling.
    EXPECT_TRUE(fake::eventually([&] {
        for (const auto& call : m_world.sandbox().calls()) {
            if (fake::alive(call["pid"].get<int>()))
                return false;
        }
        return true;
    }));
}

TEST_F(AiToolsStatusTest, BothProbesRunAtTheSameTime)
{
    // Each probe waits for a file that the test makes only once it has seen
    // both running: one after the other, the second would never start.
    m_world.put_on_path({"codex", "claude"});
    auto gate = m_world.root() / "gate";
    auto scenario = fake::stock_scenario("ai_tools.json");
    // Only the two version programs are made to wait; the other rules keep their stock answers.
    for (auto& rule : scenario["rules"]) {
        if (rule["program"] == "codex" || rule["program"] == "claude") {
            rule["wait"] = "file";
            rule["wait_file"] = gate.string();
        }
    }
    m_world.sandbox().scenario(scenario);

    bool both_started = false;
    // A second thread is needed because detect_ai_tools blocks this one until the probes finish,
    // and they cannot finish before the gate exists.
    std::thread opener([&] {
        both_started = fake::eventually([&] { return m_world.sandbox().calls().size() == 2; });
        // Written even when the second probe was not seen, so that the programs are let go and the
        // test fails by its check instead of waiting for the limit.
        AiToolsWorld::write(gate, "");
    });
    // The limit has to outlast the wait for the gate, or the probes would be cut off and the
    // versions lost.
    DetectionLayers layers{nullptr, &m_processes, std::chrono::seconds(60)};
    auto tools = detect_ai_tools(layers);
    // Reading both_started is sound only after the join, as the other thread writes it without a
    // lock.
    opener.join();
    EXPECT_TRUE(both_started);
    EXPECT_EQ(tools[4].version, "codex-cli 0.46.0");
    EXPECT_EQ(tools[5].version, "2.0.14 (Claude Code)");
}

TEST_F(AiToolsStatusTest, EnabledToolWords)
{
    using V = std::vector<AiToolId>;
    EXPECT_EQ(parse_enabled_tool("codex"), (V{AiToolId::CodexDesktop, AiToolId::CodexCli}));
    EXPECT_EQ(parse_enabled_tool("claude"), (V{AiToolId::ClaudeDesktop, AiToolId::ClaudeCli}));
    EXPECT_EQ(parse_enabled_tool("copilot"), (V{AiToolId::VsCode}));
    EXPECT_EQ(parse_enabled_tool("cursor"), (V{AiToolId::Cursor}));
    // "vscode" and "codex_desktop" are a scheme and a tool id used elsewhere, but not words of the
    // configuration list. Case and spaces are not forgiven.
    for (const char* word : {"Codex", "vscode", " codex", "", "codex_desktop"})
        EXPECT_TRUE(parse_enabled_tool(word).empty()) << word;
}

TEST_F(AiToolsStatusTest, TheServiceComputesAFreshStatusEachTime)
{
    // The test keeps its own pointer to the object it shares with the service, so clearing the
    // schemes below changes what the service sees.
    auto schemes = std::make_shared<FakeUrlSchemes>(FakeUrlSchemes{"vscode"});
    // A null process owner is enough here, because the checks look only at VS Code, the entry at
    // index 2, which depends on its scheme alone.
    AiToolsService service(nullptr, schemes, m_world.root() / "config");
    EXPECT_EQ(service.status(std::nullopt).tools[2].install_status, records::AiToolInstallStatus::Installed);
    schemes->registered.clear();
    EXPECT_EQ(service.status(std::nullopt).tools[2].install_status, records::AiToolInstallStatus::Missing);
}

} // namespace
} // namespace ai_tools
