/*
 * Checks the set-up steps from the parsing of their words to the JSON text of the finished plan.
 * The fixture lays out real files and links in a scratch folder and supplies both the PATH and the
 * runner record, so neither is taken from the computer running the tests. Plans are compared as
 * whole JSON texts built by runnable() and docs_only(), so a change of wording or field order
 * shows up as a failure.
 */
#include "ai_tools/tool_setup_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/scratch_dir.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using records::to_json_text;

// Given by position, as in ToolSources: the two scripts, then the two documentation pages. The
// four differ, so a mixed-up address is noticed.
const ToolSources k_sources{"https://i.example/claude.sh", "https://i.example/codex.sh", "https://d.example/claude",
    "https://d.example/codex"};

// The runner record and the noted ages start empty in each test, so a test that sets no record
// sees a runner that fails.
class ToolSetupPlanTest : public ::testing::Test {
protected:
    // An executable file at `relative`, made with its folders.
    fs::path executable(const fs::path& relative, mode_t mode = 0755) const
    {
        auto path = m_dir / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its mode is set. The chmod is needed because a stream creates files without execute
        // bits.
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    // A link at `relative` to `target`.
    fs::path link(const fs::path& relative, const fs::path& target) const
    {
        auto path = m_dir / relative;
        fs::create_directories(path.parent_path());
        fs::create_symlink(target, path);
        return path;
    }

    // The PATH is captured by value but the record is reached through `this`. A test may therefore
    // set m_record after making the lookup, and the lookup must not outlive the fixture.
    ToolLookup lookup(std::optional<std::string> path) const
    {
        return {[path] { return path; },
            [this](std::optional<std::chrono::nanoseconds> age) -> util::Result<util::Json> {
                // Noted before the record is checked, so failed reads count as well.
                m_runner_ages.push_back(age);
                if (!m_record)
                    return util::fail(util::Error::io("no runner"));
                return *m_record;
            }};
    }

    // Each call makes a fresh lookup and detects again, so files added between two calls change
    // the second answer.
    std::string plan(const std::string& path, CodingToolKey tool, ToolSetupStepKind step) const
    {
        return to_json_text(plan_tool_setup_step(lookup(path), k_sources, tool, step));
    }

    std::string bin() const { return (m_dir / "bin").string(); }

    fixtures::ScratchDir m_scratch;
    // Initialised from m_scratch, which therefore has to be declared first.
    const fs::path m_dir = m_scratch.path();
    std::optional<util::Json> m_record;
    // Mutable because the callback made in the const lookup() adds to it.
    mutable std::vector<std::optional<std::chrono::nanoseconds>> m_runner_ages;
};

// The parts are joined without JSON escaping, so they must hold no double quotes or backslashes.
std::string runnable(const std::string& command, const std::string& source, const std::string& docs)
{
    return R"({"available":true,"command":")" + command + R"(","source":")" + source + R"(","docsUrl":")" + docs
        + R"("})";
}

// The missing command and source are expected as null, not left out.
std::string docs_only(const std::string& docs)
{
    return R"({"available":false,"command":null,"source":null,"docsUrl":")" + docs + R"("})";
}

TEST(ParseToolSetupStepTest, TakesTheExactWords)
{
    EXPECT_EQ(parse_tool_setup_step("claude_code", "signin_console").value(),
        std::pair(CodingToolKey::ClaudeCode, ToolSetupStepKind::SignInConsole));
    EXPECT_EQ(parse_tool_setup_step("codex", "install").value(),
        std::pair(CodingToolKey::Codex, ToolSetupStepKind::Install));
    // Near misses: the executable's name instead of the tool's word, wrong case, a hyphen for an
    // underscore, an extra underscore, a trailing space and empty words.
    const std::pair<std::string, std::string> refused[] = {{"claude", "install"}, {"Codex", "install"},
        {"claude-code", "update"}, {"codex", "sign_in"}, {"codex", "Install"}, {"codex ", "install"}, {"", ""}};
    for (const auto& [tool, step] : refused)
        EXPECT_EQ(parse_tool_setup_step(tool, step).error().message(), "Not a coding tool setup step.") << tool << step;
}

TEST(ToolSearchPathTest, KeepsEachPieceOnce)
{
    // The empty piece and the second "/a" go, while "relative" stays, because skipping relative
    // folders is left to the search.
    EXPECT_EQ(tool_search_path("/a::/a:relative:/b"), "/a:relative:/b");
    // "/a" repeats "/a/", "//" strips to nothing, and "/c" repeats "/c//", so two pieces are left
    // in their first spelling.
    EXPECT_EQ(tool_search_path("/a/:/a://:/c//:/c"), "/a/:/c//");
    EXPECT_EQ(tool_search_path(""), "");
    EXPECT_EQ(tool_search_path(std::nullopt), "");
}

TEST_F(ToolSetupPlanTest, FindsTheFirstExecutableFileInAbsoluteFolders)
{
    executable("one/claude", 0644);
    fs::create_directories(m_dir / "two" / "claude");
    auto found = executable("three/claude");
    executable("four/claude");
    // Each earlier folder fails for its own reason: "relative" is not absolute, the file in "one"
    // has no execute bit, and "claude" in "two" is a folder. "three" then wins over "four" by
    // order.
    std::string path = "relative:" + (m_dir / "one").string() + ":" + (m_dir / "two").string() + ":"
        + (m_dir / "three").string() + ":" + (m_dir / "four").string();
    EXPECT_EQ(find_tool_executable(path, "claude"), found);
    EXPECT_EQ(find_tool_executable(path, "codex"), std::nullopt);
    // Joined to folder "one" this name would reach a real executable, so it is the slash that gets
    // it refused.
    EXPECT_EQ(find_tool_executable(path, "../three/claude"), std::nullopt);
}

TEST(ToolInstallSourceTest, ReadsTheLayoutFromThePath)
{
    struct Case {
        CodingToolKey tool;
        std::string path;
        ToolInstallSource source;
    };
    // The paths need not exist, since only their text is read. The less obvious rows are the other
    // tool's npm package, which does not count for this tool, and the lower-case "caskroom", which
    // does not match.
    const Case cases[] = {
        {CodingToolKey::ClaudeCode, "/opt/homebrew/Caskroom/claude-code@latest/2.0/claude",
            ToolInstallSource::HomebrewCaskLatest},
        {CodingToolKey::ClaudeCode, "/opt/homebrew/Caskroom/claude-code/2.0/claude", ToolInstallSource::HomebrewCask},
        {CodingToolKey::ClaudeCode, "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js",
            ToolInstallSource::NpmPackage},
        {CodingToolKey::ClaudeCode, "/usr/lib/node_modules/@openai/codex/bin/codex.js",
            ToolInstallSource::OwnInstaller},
        {CodingToolKey::Codex, "/home/u/.linuxbrew/Caskroom/codex/1/codex", ToolInstallSource::HomebrewCask},
        {CodingToolKey::Codex, "/usr/lib/node_modules/@openai/codex/bin/codex.js", ToolInstallSource::NpmPackage},
        {CodingToolKey::Codex, "/home/u/.local/bin/codex", ToolInstallSource::OwnInstaller},
        {CodingToolKey::Codex, "/x/caskroom/codex/1/codex", ToolInstallSource::OwnInstaller},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_install_source(c.tool, c.path), c.source) << c.path;
}

TEST_F(ToolSetupPlanTest, InstallAlwaysTakesTheVendorsScript)
{
    // Neither an unset PATH nor a folder without the tool may change an install, and the runner
    // has no record here either.
    for (auto path : {std::optional<std::string>(), std::optional<std::string>("/nowhere")}) {
        EXPECT_EQ(to_json_text(plan_tool_setup_step(lookup(path), k_sources, CodingToolKey::ClaudeCode,
                      ToolSetupStepKind::Install)),
            runnable("/bin/sh install.sh (install.sh downloaded over HTTPS from https://i.example/claude.sh)",
                "Anthropic's installer, as you", "https://d.example/claude"));
        EXPECT_EQ(
            to_json_text(plan_tool_setup_step(lookup(path), k_sources, CodingToolKey::Codex, ToolSetupStepKind::Install)),
            runnable("/bin/sh install.sh (install.sh downloaded over HTTPS from https://i.example/codex.sh)",
                "OpenAI's installer, as you", "https://d.example/codex"));
    }
}

TEST_F(ToolSetupPlanTest, NpmLayoutUpdatesThroughNpmWhenNpmIsThere)
{
    auto cli = executable("lib/node_modules/@anthropic-ai/claude-code/cli.js");
    link("bin/claude", cli);
    auto codex = executable("lib/node_modules/@openai/codex/bin/codex.js");
    link("bin/codex", codex);
    // The npm layout is recognised but npm itself is not on the PATH yet, so only the
    // documentation is offered. Adding bin/npm below is the one change that turns this into a
    // command.
    EXPECT_EQ(plan(bin(), CodingToolKey::ClaudeCode, ToolSetupStepKind::Update), docs_only("https://d.example/claude"));
    executable("bin/npm");
    EXPECT_EQ(plan(bin(), CodingToolKey::ClaudeCode, ToolSetupStepKind::Update),
        runnable("npm install -g @anthropic-ai/claude-code@latest", "npm, as you", "https://d.example/claude"));
    EXPECT_EQ(plan(bin(), CodingToolKey::Codex, ToolSetupStepKind::Update),
        runnable("npm install -g @openai/codex", "npm, as you (it installs the newest version)",
            "https://d.example/codex"));
}

TEST_F(ToolSetupPlanTest, HomebrewLayoutsUpdateThroughBrew)
{
    // The version folders lie behind links in bin, so the right answer depends on the links being
    // followed. Only the "@latest" folder name tells which of the two claude-code casks to
    // upgrade.
    auto latest = executable("Caskroom/claude-code@latest/2.0/claude");
    link("bin/claude", latest);
    auto codex = executable("Caskroom/codex/1.0/codex");
    link("bin/codex", codex);
    executable("bin/brew");
    EXPECT_EQ(plan(bin(), CodingToolKey::ClaudeCode, ToolSetupStepKind::Update),
        runnable("brew upgrade claude-code@latest", "Homebrew, as you", "https://d.example/claude"));
    EXPECT_EQ(plan(bin(), CodingToolKey::Codex, ToolSetupStepKind::Update),
        runnable("brew upgrade --cask codex", "Homebrew, as you", "https://d.example/codex"));
}

TEST_F(ToolSetupPlanTest, OwnInstallsSignInAndUpdateThemselves)
{
    // These are plain files in bin, with no Caskroom or node_modules folder of their own, so both
    // count as OwnInstaller. That gives claude its own updater but leaves codex with the
    // documentation for an update.
    executable("bin/claude");
    executable("bin/codex");
    struct Case {
        CodingToolKey tool;
        ToolSetupStepKind step;
        std::string json;
    };
    const std::string claude_sign_in = "Claude Code's own sign-in, in your browser";
    const Case cases[] = {
        {CodingToolKey::ClaudeCode, ToolSetupStepKind::Update,
            runnable("claude update", "Claude Code's own updater", "https://d.example/claude")},
        {CodingToolKey::ClaudeCode, ToolSetupStepKind::SignIn,
            runnable("claude auth login --claudeai", claude_sign_in, "https://d.example/claude")},
        {CodingToolKey::ClaudeCode, ToolSetupStepKind::SignInConsole,
            runnable("claude auth login --console", claude_sign_in, "https://d.example/claude")},
        {CodingToolKey::ClaudeCode, ToolSetupStepKind::SignInSso,
            runnable("claude auth login --sso", claude_sign_in, "https://d.example/claude")},
        {CodingToolKey::Codex, ToolSetupStepKind::SignIn,
            runnable("codex login", "Codex's own sign-in with ChatGPT, in your browser", "https://d.example/codex")},
        {CodingToolKey::Codex, ToolSetupStepKind::Update, docs_only("https://d.example/codex")},
        {CodingToolKey::Codex, ToolSetupStepKind::SignInConsole, docs_only("https://d.example/codex")},
        {CodingToolKey::Codex, ToolSetupStepKind::SignInSso, docs_only("https://d.example/codex")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan(bin(), c.tool, c.step), c.json) << static_cast<int>(c.tool) << static_cast<int>(c.step);
    // The runner was never asked: both tools are on the search path.
    EXPECT_TRUE(m_runner_ages.empty());
}

TEST_F(ToolSetupPlanTest, ARunnerOnlyToolServesLikeOneOnThePath)
{
    // No record is set yet, so both the PATH and the runner come up empty. The same call after the
    // record is set gives the command.
    EXPECT_EQ(plan(bin(), CodingToolKey::ClaudeCode, ToolSetupStepKind::SignIn), docs_only("https://d.example/claude"));
    auto claude = executable("runner/claude");
    // The claude entry names an executable outside bin, and the codex entry names the folder
    // holding it.
    m_record = util::Json{{"ok", true}, {"installationKey", "k"},
        {"toolInstalls", {{"claude", claude.string()}, {"codex", (m_dir / "runner").string()}}}};
    EXPECT_EQ(plan(bin(), CodingToolKey::ClaudeCode, ToolSetupStepKind::SignIn),
        runnable("claude auth login --claudeai", "Claude Code's own sign-in, in your browser",
            "https://d.example/claude"));
    // A folder is no tool.
    EXPECT_EQ(plan(bin(), CodingToolKey::Codex, ToolSetupStepKind::SignIn), docs_only("https://d.example/codex"));
    ASSERT_FALSE(m_runner_ages.empty());
    // Every read has to ask for the same limit of 60 seconds, including the one that failed before
    // the record was set.
    for (const auto& age : m_runner_ages)
        EXPECT_EQ(age, std::chrono::nanoseconds(std::chrono::seconds(60)));

    auto environment = detect_tool_environment(lookup(bin()), CodingToolKey::ClaudeCode);
    auto command = choose_tool_setup_command(
        CodingToolKey::ClaudeCode, ToolSetupStepKind::SignIn, environment, k_sources);
    ASSERT_TRUE(command.runnable);
    // The program is the full path from the record, since "claude" could not be found through the
    // search path, which still holds bin alone.
    EXPECT_EQ(command.runnable->program, claude);
    EXPECT_EQ(command.runnable->arguments, (std::vector<std::string>{"auth", "login", "--claudeai"}));
    EXPECT_EQ(environment.search_path, bin());
}

} // namespace
} // namespace ai_tools
