/*
 * Checks the hand-off functions against a recording opener and real scratch folders. The text
 * functions are tested with fixed inputs and exact outputs. Drafts are tested through
 * open_ai_tool_draft: for the URL that is opened, for refusals that must leave the opener
 * untouched, and for the size limits on both sides of the boundary. The guard on ready-made URLs
 * has a table of its own.
 */
#include "ai_tools/handoff.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/recording_opener.h"
#include "tests/fixtures/scratch_dir.h"
#include "util/testing/result_matchers.h"
#include "util/text.h"

using util::testing::IsOk;

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using records::AiToolId;
using records::SendWorkstreamToAiToolRequest;

HandoffSettings settings() { return {"chat.example"}; }

// Gives each test its own folder and opener. The folder's name has a space, so the expected URLs
// depend on its encoding.
class HandoffTest : public ::testing::Test {
protected:
    HandoffTest() { fs::create_directories(m_root / "My Repo"); }

    // Fills the record in field order: tool, root folder, workstream id, name, goal. The folder
    // exists, so a test that wants the folder check to fail has to replace root_dir.
    SendWorkstreamToAiToolRequest request(AiToolId tool, std::string goal = "Ship it") const
    {
        return {tool, (m_root / "My Repo").string(), "ws-1", "Name", std::move(goal)};
    }

    fixtures::ScratchDir m_scratch;
    // Initialised from m_scratch, which must therefore be declared first.
    const fs::path m_root = m_scratch.path();
    fixtures::RecordingOpener m_opener;
};

TEST(HandoffPromptTest, TrimsAndFallsBackToTheWorkstreamName)
{
    // The goal holds only spaces and a tab, so the name takes its place. The outer spaces of the
    // id, root and name must go too.
    SendWorkstreamToAiToolRequest request{AiToolId::CodexDesktop, " /src/app ", "  ws-9 ", " The name ", "  \t "};
    EXPECT_EQ(handoff_prompt(request),
        "Continue Halvets AI session ws-9 in this repo.\n\nRoot: /src/app\nGoal: The name\n\nStart by running:\n"
        "halvets get --id ws-9 --json\n\nRead the active plan and attached artifacts, follow AGENTS.md and CLAUDE.md, "
        "preserve unrelated user changes, and implement and verify the work.");
}

TEST(PercentEncodeTest, KeepsOnlyUnreservedBytes)
{
    struct Case {
        std::string in, out;
    };
    // "é" is two bytes in UTF-8 and so becomes two escapes. Slash, colon and backslash are encoded
    // as well, since a whole path goes into one query value.
    const Case cases[] = {{"", ""}, {"AZaz09-._~", "AZaz09-._~"}, {"a b/c", "a%20b%2Fc"}, {"é", "%C3%A9"},
        {"C:\\Code\\my app", "C%3A%5CCode%5Cmy%20app"}, {"#?&=%", "%23%3F%26%3D%25"}};
    for (const auto& c : cases)
        EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

TEST(FolderFileUriTest, EncodesEachPiece)
{
    struct Case {
        std::string in, out;
    };
    // The colon survives only straight after the root: "/C:/Work" keeps it, "/x/C:" does not. The
    // backslash becomes "%5C" because it belongs to a name and separates nothing.
    const Case cases[] = {{"/home/u/My Repo", "file:///home/u/My%20Repo"}, {"/", "file:///"},
        {"/C:/Work", "file:///C:/Work"}, {"/a\\b", "file:///a%5Cb"}, {"/x/C:", "file:///x/C%3A"},
        {"rel/dir", "file://rel/dir"}};
    for (const auto& c : cases)
        EXPECT_EQ(folder_file_uri(c.in), c.out) << c.in;
}

TEST_F(HandoffTest, OpensEachToolsDraft)
{
    std::string root = (m_root / "My Repo").string();
    // One prompt serves all the cases because handoff_prompt does not use the tool id.
    auto prompt = percent_encode_component(handoff_prompt(request(AiToolId::CodexDesktop)));
    struct Case {
        AiToolId tool;
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {AiToolId::CodexDesktop, "codex://new?path=" + percent_encode_component(root) + "&prompt=" + prompt,
            "Opened a Codex draft"},
        {AiToolId::ClaudeDesktop, "claude://code/new?q=" + prompt + "&folder=" + percent_encode_component(root),
            "Opened a Claude Code draft"},
        {AiToolId::VsCode,
            "vscode://agents/new?prompt=" + prompt + "&workspace="
                + percent_encode_component(folder_file_uri(root)),
            "Opened a VS Code agent draft"},
    };
    for (const auto& c : cases) {
        // Cleared so that the comparison below sees this case's URL alone and would catch a second
        // opening.
        m_opener.opened.clear();
        auto result = open_ai_tool_draft(m_opener, settings(), request(c.tool));
        ASSERT_THAT(result, IsOk());
        EXPECT_TRUE(result->opened);
        EXPECT_EQ(result->message, c.message);
        EXPECT_EQ(result->url, c.url);
        EXPECT_EQ(m_opener.opened, std::vector<std::string>{c.url});
    }
    auto vscode = open_ai_tool_draft(m_opener, settings(), request(AiToolId::VsCode));
    EXPECT_NE(vscode->url->find("&workspace=file%3A%2F%2F%2F"), std::string::npos);
}

TEST_F(HandoffTest, RefusesWithoutOpening)
{
    // Cursor has no draft form, yet the expected sentence is about the folder: the folder check
    // comes before the choice of tool.
    auto missing = request(AiToolId::Cursor);
    missing.root_dir = (m_root / "nope").string();
    // An ordinary file: the path exists but is not a directory.
    std::ofstream(m_root / "file");
    auto file = request(AiToolId::CodexDesktop);
    file.root_dir = (m_root / "file").string();
    // The folder check would look only up to the NUL and find the folder.
    auto cut = request(AiToolId::CodexDesktop);
    // The length is given because the literal would otherwise end at its NUL and leave just the
    // scratch folder's path. 14 counts the NUL and the 13 characters after it.
    cut.root_dir = m_root.string() + std::string("\0/../elsewhere", 14);
    struct Case {
        SendWorkstreamToAiToolRequest request;
        std::string failure;
    };
    const Case cases[] = {
        {missing, "The selected root directory does not exist: " + missing.root_dir},
        {file, "The selected root directory does not exist: " + file.root_dir},
        {cut, "The selected root directory does not exist: " + cut.root_dir},
        {request(AiToolId::Cursor), "Cursor prompt and cwd deep links have not been verified yet."},
        {request(AiToolId::CodexCli), "Codex CLI terminal launch is not wired yet."},
        {request(AiToolId::ClaudeCli), "Claude CLI terminal launch is not wired yet."},
    };
    for (const auto& c : cases) {
        auto result = open_ai_tool_draft(m_opener, settings(), c.request);
        ASSERT_FALSE(result) << c.failure;
        EXPECT_EQ(result.error().message(), c.failure);
    }
    // One check after the loop is enough, since an opening in any of the cases would have left an
    // entry.
    EXPECT_TRUE(m_opener.opened.empty());
}

TEST_F(HandoffTest, LimitsHoldFromBothSides)
{
    // Each "a" of the goal adds one byte to the URL and one character to
    // the prompt.
    auto codex_base = open_ai_tool_draft(m_opener, settings(), request(AiToolId::CodexDesktop, "a"))->url->size() - 1;
    // codex_base is the URL's length without a goal, so a goal of 8000 - codex_base letters lands
    // exactly on the limit, and one letter more gives 8001.
    auto at_limit = open_ai_tool_draft(m_opener, settings(),
        request(AiToolId::CodexDesktop, std::string(k_codex_url_limit - codex_base, 'a')));
    ASSERT_THAT(at_limit, IsOk());
    EXPECT_EQ(at_limit->url->size(), 8000u);
    auto over = open_ai_tool_draft(m_opener, settings(),
        request(AiToolId::CodexDesktop, std::string(k_codex_url_limit - codex_base + 1, 'a')));
    EXPECT_EQ(over.error().message(), "Codex handoff URL is too long (8001 bytes; limit is 8000).");

    // The same method in characters of the prompt instead of bytes of the URL. Letters stay one
    // byte when encoded, so the URL limit does not interfere.
    auto prompt_base = util::count_scalars(handoff_prompt(request(AiToolId::ClaudeDesktop, "a"))) - 1;
    auto claude_at = open_ai_tool_draft(m_opener, settings(),
        request(AiToolId::ClaudeDesktop, std::string(k_claude_prompt_limit - prompt_base, 'a')));
    EXPECT_TRUE(claude_at);
    // Forgets the drafts opened so far, so that the last check covers the two refusals that
    // follow.
    m_opener.opened.clear();
    auto claude_over = open_ai_tool_draft(m_opener, settings(),
        request(AiToolId::ClaudeDesktop, std::string(k_claude_prompt_limit - prompt_base + 1, 'a')));
    EXPECT_EQ(claude_over.error().message(), "Claude handoff prompt is too long (14001 characters; limit is 14000).");
    // Three bytes, nine encoded, one character: the URL limit is reached first.
    std::string euros;
    // 3600 signs take 3600 * 9 = 32400 bytes once encoded, over the URL limit of 32000, while the
    // prompt stays far below 14000 characters.
    for (int i = 0; i < 3600; ++i)
        euros += "\xe2\x82\xac";
    auto claude_wide = open_ai_tool_draft(m_opener, settings(), request(AiToolId::ClaudeDesktop, euros));
    ASSERT_FALSE(claude_wide);
    // rfind at position 0 tests for a prefix. The byte count is not compared because it varies
    // with the length of the scratch path.
    EXPECT_EQ(claude_wide.error().message().rfind("Claude Code handoff URL is too long (", 0), 0u)
        << claude_wide.error().message();
    EXPECT_TRUE(m_opener.opened.empty());
}

TEST(OpenVerifiedUrlTest, OnlyVerifiedFullyEncodedUrlsWithinTheLimit)
{
    const std::string verified = "Only verified AI tool protocol URLs can be opened.";
    const std::string encoded = "AI tool URLs must be fully encoded.";
    struct Case {
        std::string url;
        std::string failure; // empty: opened
    };
    const Case cases[] = {
        {"codex://new?path=a", ""},
        {"claude://code/new?q=x", ""},
        {"claude://chat.example/new?q=x", ""},
        {"vscode://agents/new?prompt=x", ""},
        {"codex://new?" + std::string(32000 - 12, 'a'), ""},
        {"codex://new?", verified},
        {"https://example.com/", verified},
        {"CODEX://new?x", verified},
        {"claude://claude.example/new?q=x", verified},
        {"codex://new?a b", encoded},
        {"codex://new?a#b", encoded},
        {"codex://new?a\x7f", encoded},
        {"codex://new?\xc3\xa9", encoded},
        {"codex://new? " + std::string(32000 - 12, 'a'), "AI tool URL is too long (32001 bytes; limit is 32000)."},
    };
    for (const auto& c : cases) {
        fixtures::RecordingOpener opener;
        auto opened = open_verified_ai_tool_url(opener, settings(), c.url);
        if (c.failure.empty()) {
            EXPECT_TRUE(opened) << c.url.substr(0, 40);
            EXPECT_EQ(opener.opened, std::vector<std::string>{c.url});
        } else {
            ASSERT_FALSE(opened) << c.url.substr(0, 40);
            EXPECT_EQ(opened.error().message(), c.failure) << c.url.substr(0, 40);
            EXPECT_TRUE(opener.opened.empty());
        }
    }
    // The URL is valid here, so the failure can only come from the opener, whose message must end
    // the sentence.
    fixtures::RecordingOpener failing;
    failing.failure = "no handler";
    EXPECT_EQ(open_verified_ai_tool_url(failing, settings(), "codex://new?x").error().message(),
        "Failed to open AI tool URL: no handler");
}

} // namespace
} // namespace ai_tools
