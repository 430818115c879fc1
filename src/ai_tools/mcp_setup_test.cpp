/*
 * Exercises the steps around a set-up without running the command-line tool: naming the client,
 * comparing the endpoint, building the command line, registering a run and taking the host lock.
 * It then checks how detected clients become targets for the page and where the desktop
 * application's folder is looked for. The folder tests build a temporary tree and point
 * LOCALAPPDATA at it; that variable belongs to the whole process, so they must not run at the same
 * time as other code that reads it.
 */
#include "ai_tools/mcp_setup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai_tools/claude_restart.h"
#include "ai_tools/mcp_hosts.h"
#include "platform/environment.h"
#include "records/json_form.h"
#include "util/json_text.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr const char* k_endpoint = "https://halvets.test/mcp";
// Holds a typographic apostrophe (U+2019); a plain one would not compare equal.
constexpr const char* k_mismatch = "The MCP endpoint does not match this application\u2019s environment.";

// Several page words fold into one family, and is_setup_tool must accept exactly the rows that
// have one. Spelling is strict: "claude_code" is known, but "claude_desktop" and "claude_ai" are
// not.
TEST(McpSetupTest, ClientFamilies)
{
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"codex", "codex"}, {"codex-desktop", "codex"}, {"chatgpt-desktop", "codex"}, {"claude_code", "claude-code"},
        {"claude-code", "claude-code"}, {"claude-desktop", "claude-desktop"}, {"cursor", std::nullopt},
        {"Claude-desktop", std::nullopt}, {"claude_desktop", std::nullopt}, {"claude_ai", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [tool, family] : cases) {
        EXPECT_EQ(normalize_mcp_client_id(tool), family) << tool;
        EXPECT_EQ(is_setup_tool(tool), family.has_value()) << tool;
    }
}

// No URL normalization takes place, so a trailing slash, a capital letter or the default port 443
// is enough for a refusal, although such URLs may reach the same server.
TEST(McpSetupTest, EndpointMustBeTheBuildsOwnByteForByte)
{
    EXPECT_TRUE(check_mcp_endpoint(k_endpoint, k_endpoint));
    // Gives the error text, or "accepted" when nothing was refused, so a URL let through shows up
    // as a readable mismatch.
    auto refusal = [](std::string_view url, std::string_view expected) {
        auto checked = check_mcp_endpoint(url, expected);
        return checked ? std::string("accepted") : checked.error().message();
    };
    for (std::string url : {"https://halvets.test/mcp/", "HTTPS://halvets.test/mcp", "https://Halvets.test/mcp",
             "https://halvets.test:443/mcp", " https://halvets.test/mcp", "https://halvets.test/mcp?x", ""})
        EXPECT_EQ(refusal(url, k_endpoint), k_mismatch) << url;
    // A build whose own endpoint is not a plain https URL serves nothing.
    for (std::string odd : {"https://user@halvets.test/mcp", "https://halvets.test/mcp?q", "https://halvets.test/mcp#f",
             "http://halvets.test/mcp", "https://halvets.test:444/mcp"})
        EXPECT_EQ(refusal(odd, odd), "Invalid MCP endpoint") << odd;
}

// The mode only adds a last argument: none for Configure, "--replace" or "--dry-run" for the
// others.
TEST(McpSetupTest, ConfigureCommandLines)
{
    McpSetupRequest request{"claude_code", k_endpoint, "acct", "user"};
    const fs::path cli = "/opt/halvets/resources/bin/halvets";
    const std::vector<std::string> base = {"mcp", "configure", "--client", "claude-code", "--endpoint", k_endpoint,
        "--account-id", "acct", "--user-id", "user", "--executable", cli.string(), "--json"};
    EXPECT_EQ(mcp_configure_args(request, cli, McpSetupMode::Configure), base);
    auto replace = base;
    replace.push_back("--replace");
    EXPECT_EQ(mcp_configure_args(request, cli, McpSetupMode::Replace), replace);
    auto dry = base;
    dry.push_back("--dry-run");
    EXPECT_EQ(mcp_configure_args(request, cli, McpSetupMode::DryRun), dry);

    // Element 3 is the value after "--client". Only "claude_code" is rewritten, to its hyphenated
    // form; "codex-desktop" is not folded into "codex" as normalize_mcp_client_id would do.
    // "cursor" passes too, so callers must check the tool beforehand.
    for (std::string tool : {"chatgpt-desktop", "codex-desktop", "claude-desktop", "cursor", "claude-code"}) {
        request.tool = tool;
        EXPECT_EQ(mcp_configure_args(request, cli, McpSetupMode::Configure).at(3), tool);
    }
}

// The empty string is an ordinary identifier here. A second add is refused whether its identifier
// is new or already registered, and cancelling an unknown one leaves the running flag alone.
TEST(McpSetupTest, OperationsHoldOneRunAndCancelOnlyIt)
{
    McpSetupOperations operations;
    operations.cancel("nobody");
    auto first = operations.add("");
    ASSERT_TRUE(first);
    EXPECT_EQ(operations.add("other").error().message(), "Another setup operation is running");
    EXPECT_EQ(operations.add("").error().message(), "Another setup operation is running");
    operations.cancel("other");
    EXPECT_FALSE((*first)->load());
    operations.cancel("");
    EXPECT_TRUE((*first)->load());
    operations.remove("");
    EXPECT_TRUE(operations.empty());
    // Reusing the identifier must give a lowered flag; the raised one from the first run would
    // cancel the new run at once.
    auto again = operations.add("");
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->load());
}

TEST(McpSetupTest, AHostLockAnExceptionEscapedFromRefusesEveryLaterSetup)
{
    McpHostSetupLock lock;
    // The guard has to be a local of the try block: its release while the exception unwinds is
    // what makes the lock refuse later callers.
    try {
        auto held = lock.lock();
        throw std::runtime_error("escaped");
    } catch (const std::runtime_error&) {
    }
    platform::ProcessOwner owner;
    McpSetupContext context{owner, std::nullopt, k_endpoint};
    McpSetupRequest request{"codex", k_endpoint, "acct", "user"};
    // The second pass shows that the refusal lasts. The context has no tool either, yet the lock's
    // error is the one returned, so the lock is tried before the tool is looked for.
    for (int i = 0; i < 2; ++i) {
        auto state = configure_ai_tool_mcp(context, lock, request, platform::make_cancel_flag(), false);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().message(), "Setup unavailable");
    }
    // A dry run takes no lock.
    EXPECT_EQ(preview_ai_tool_mcp(context, request).error().message(),
        "The Halvets CLI is unavailable. Update or reinstall Halvets, then try Connect again.");
}

// The text must be a valid JSON array.
std::vector<Json> elements(const char* text) { return util::parse_json(text)->get<std::vector<Json>>(); }

// The two codex clients share one configuration group and give one target, the desktop one when it
// is installed. Targets come in a fixed order, whatever the order of the answer. For a repeated
// client the first element decides, so false followed by true gives no target. A connectionId is
// kept for the kind "relay" and dropped for "disabled", and elements that are not objects are
// skipped.
TEST(McpHostsTest, DetectionTable)
{
    struct Case {
        const char* answer;
        const char* targets;
    };
    const Case cases[] = {
        {R"([])", R"([])"},
        {R"([{"client":"codex-desktop","installed":true},{"client":"codex","installed":true}])",
            R"([{"client":"codex-desktop","displayName":"ChatGPT / Codex Desktop and CLI","configurationGroup":"codex",)"
            R"("toolKey":"codex","connectionId":null}])"},
        {R"([{"client":"codex-desktop","installed":false},{"client":"codex","installed":true}])",
            R"([{"client":"codex","displayName":"Codex CLI","configurationGroup":"codex","toolKey":"codex",)"
            R"("connectionId":null}])"},
        {R"([{"client":"codex","installed":true}])",
            R"([{"client":"codex","displayName":"Codex CLI","configurationGroup":"codex","toolKey":"codex",)"
            R"("connectionId":null}])"},
        {R"([{"client":"claude-code","installed":false},{"client":"claude-code","installed":true}])", R"([])"},
        {R"([{"client":"claude-desktop","installed":true,"existing":{"kind":"relay","connectionId":"c-9"}}])",
            R"([{"client":"claude-desktop","displayName":"Claude Desktop","configurationGroup":"claude-desktop",)"
            R"("toolKey":"claude_ai","connectionId":"c-9"}])"},
        {R"([{"client":"claude-desktop","installed":true,"existing":{"kind":"disabled","connectionId":"c-9"}}])",
            R"([{"client":"claude-desktop","displayName":"Claude Desktop","configurationGroup":"claude-desktop",)"
            R"("toolKey":"claude_ai","connectionId":null}])"},
        {R"([{"client":"claude-desktop","installed":"true"},{"client":"cursor","installed":true},)"
         R"({"client":"claude_ai","installed":true},7,null,{"installed":true}])",
            R"([])"},
        {R"([{"client":"claude-code","installed":true},{"client":"claude-desktop","installed":true},)"
         R"({"client":"codex","installed":true},{"client":"codex-desktop","installed":true}])",
            R"([{"client":"codex-desktop","displayName":"ChatGPT / Codex Desktop and CLI","configurationGroup":"codex",)"
            R"("toolKey":"codex","connectionId":null},{"client":"claude-desktop","displayName":"Claude Desktop",)"
            R"("configurationGroup":"claude-desktop","toolKey":"claude_ai","connectionId":null},)"
            R"({"client":"claude-code","displayName":"Claude Code","configurationGroup":"claude-code",)"
            R"("toolKey":"claude_code","connectionId":null}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(records::to_json_text(match_mcp_clients(elements(c.answer))), c.targets) << c.answer;
}

// Gives each test its own empty root for LOCALAPPDATA and puts the earlier value back afterwards.
class ClaudeDesktopDirTest : public ::testing::Test {
protected:
    ClaudeDesktopDirTest()
    {
        std::string pattern = (fs::temp_directory_path() / "claude-dir.XXXXXX").string();
        // mkdtemp overwrites the six X in place and returns the same buffer, so the pattern must
        // be a writable string; m_root keeps a copy.
        m_root = ::mkdtemp(pattern.data());
        m_saved = platform::environment::get("LOCALAPPDATA");
        platform::environment::set("LOCALAPPDATA", m_root.c_str());
    }
    // A variable that was not set before must be unset again, since an empty value is not the same
    // as none. This also undoes changes made by the test body.
    ~ClaudeDesktopDirTest() override
    {
        if (m_saved)
            platform::environment::set("LOCALAPPDATA", m_saved->c_str());
        else
            platform::environment::unset("LOCALAPPDATA");
        fs::remove_all(m_root);
    }

    // Places a file named "Claude" in a folder below the root and returns that folder. The file
    // gets no execute permission, so the search must be satisfied with a regular file.
    fs::path install(const fs::path& folder)
    {
        fs::create_directories(m_root / folder);
        std::ofstream(m_root / folder / "Claude") << "#!/bin/sh\n";
        return m_root / folder;
    }

    fs::path m_root;
    std::optional<std::string> m_saved;
};

// A folder named like the executable does not count, and neither does "Claude.exe" when the name
// asked for is "Claude".
TEST_F(ClaudeDesktopDirTest, NothingInstalled)
{
    EXPECT_EQ(find_claude_desktop_dir("Claude"), std::nullopt);
    fs::create_directories(m_root / "Programs" / "Claude" / "Claude"); // a folder, not the executable
    fs::create_directories(m_root / "Claude" / "app-1");
    std::ofstream(m_root / "Claude.exe") << "";
    std::ofstream(m_root / "Claude" / "app-1" / "Claude.exe") << "";
    EXPECT_EQ(find_claude_desktop_dir("Claude"), std::nullopt);
    // The next install is in a place the search knows, so the empty result can only come from the
    // missing variable.
    platform::environment::unset("LOCALAPPDATA");
    install("Programs/Claude");
    EXPECT_EQ(find_claude_desktop_dir("Claude"), std::nullopt);
    // The byte 0xff is not valid UTF-8; such a root must give no result rather than an exception.
    platform::environment::set("LOCALAPPDATA", "/nonexistent\xff");
    EXPECT_EQ(find_claude_desktop_dir("Claude"), std::nullopt);
}

// Installs from the weakest place to the strongest, so each new find has to displace the one
// before: AnthropicClaude, then a subfolder of Claude, then Programs/Claude.
TEST_F(ClaudeDesktopDirTest, SearchOrder)
{
    install("AnthropicClaude");
    EXPECT_EQ(find_claude_desktop_dir("Claude"), m_root / "AnthropicClaude");
    install("AnthropicClaude/app-0.10.0");
    install("AnthropicClaude/app-0.9.0");
    EXPECT_EQ(find_claude_desktop_dir("Claude"), m_root / "AnthropicClaude");
    install("Claude/app-0.10.0");
    install("Claude/app-0.9.0");
    fs::create_directories(m_root / "Claude" / "app-1.0.0"); // without the executable
    // app-0.9.0 is expected over app-0.10.0, as comparing the names as text gives, because "9"
    // sorts after "1". app-1.0.0 would sort later still but holds no executable.
    EXPECT_EQ(find_claude_desktop_dir("Claude"), m_root / "Claude" / "app-0.9.0");
    install("Programs/Claude");
    EXPECT_EQ(find_claude_desktop_dir("Claude"), m_root / "Programs" / "Claude");
}

// The result is the path through the link, not its target, and the subfolder's name need not begin
// with "app-".
TEST_F(ClaudeDesktopDirTest, LinksAreFollowed)
{
    install("elsewhere");
    fs::create_directories(m_root / "Claude");
    fs::create_symlink(m_root / "elsewhere", m_root / "Claude" / "current");
    EXPECT_EQ(find_claude_desktop_dir("Claude"), m_root / "Claude" / "current");
}

} // namespace
} // namespace ai_tools
