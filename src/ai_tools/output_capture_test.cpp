/*
 * Checks the output capture functions with tables of input and expected result, and with longer
 * runs that push each size limit just past its edge. The cleaning and address search cases call a
 * function once on a complete text. The collecting and capturing cases feed chunks one after
 * another into the same ToolSetupOutput, because what matters there is the state carried between
 * calls. Address cases share one domain list, built by the same parser that the real setting goes
 * through.
 */
#include "ai_tools/output_capture.h"

#include <gtest/gtest.h>

namespace ai_tools {
namespace {

const std::vector<std::string> k_domains = sign_in_domains_from(
    "claude.ai,claude.com,anthropic.com,console.anthropic.com,openai.com,auth.openai.com,chatgpt.com");

std::vector<std::string> lines_of(const ToolSetupOutput& output)
{
    // Copies the deque into a vector so that it compares directly with the expected lists.
    return {output.lines.begin(), output.lines.end()};
}

// Feeds the chunks in order and answers the lines.
std::vector<std::string> collect(std::initializer_list<std::string> chunks)
{
    ToolSetupOutput output;
    for (const auto& chunk : chunks)
        collect_output_lines(output, chunk);
    return lines_of(output);
}

std::optional<std::string> capture(std::initializer_list<std::string> chunks)
{
    ToolSetupOutput output;
    // One buffer serves all the chunks, as the pieces of a split address meet only there.
    std::string buffer;
    for (const auto& chunk : chunks)
        capture_sign_in_url(output, buffer, chunk, k_domains);
    return output.sign_in_url;
}

TEST(CleanTerminalLineTest, DropsControlsAndCuts)
{
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // The literal "a\x1b" "Bb" is in two parts because a hex escape takes in every hex digit that
    // follows it, and "B" and "b" are both hex digits. The bytes C2 85 encode the single control
    // character U+0085. The last two cases show that the cut counts characters: the two-byte "é"
    // leaves room for 239 more.
    const Case cases[] = {
        {"\x1b[32mOK\x1b[0m\tdone", "OK done"},
        {"  \x1b[1m \x1b[0m  ", std::nullopt},
        {"", std::nullopt},
        {"a\x1b" "Bb", "ab"},
        {"a\x1b", "a"},
        {"a\x1b[12;3", "a"},
        {"x\x07y\x7fz\xc2\x85w", "xyzw"},
        {std::string(300, 'q'), std::string(240, 'q')},
        {"\xc3\xa9" + std::string(300, 'e'), "\xc3\xa9" + std::string(239, 'e')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_terminal_line(c.in), c.out) << c.in;
}

TEST(CollectOutputLinesTest, JoinsChunksIntoCleanedLines)
{
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // The invalid byte FF comes out as the replacement character U+FFFD, whose bytes are EF BF BD.
    // In the blank-line case, a line holding just a colour reset counts as blank too.
    const Case cases[] = {
        {"crlf and an unfinished last line", {"abc\r\ndef"}, {"abc"}},
        {"a line split across chunks", {"hel", "lo wor", "ld\n"}, {"hello world"}},
        {"colour codes", {"\x1b[32mOK\x1b[0m\tdone\n"}, {"OK done"}},
        {"a character split across chunks", {"caf\xc3", "\xa9\n"}, {"caf\xc3\xa9"}},
        {"invalid bytes", {"a\xff" "b\n"}, {"a\xef\xbf\xbd" "b"}},
        {"blank lines add nothing", {"\n\n  \n\x1b[0m\nx\n"}, {"x"}},
    };
    for (const auto& c : cases) {
        ToolSetupOutput output;
        for (const auto& chunk : c.chunks)
            collect_output_lines(output, chunk);
        EXPECT_EQ(lines_of(output), c.lines) << c.name;
    }
}

TEST(CollectOutputLinesTest, KeepsTheLast200LinesAndTheFirst4096BytesOfALine)
{
    ToolSetupOutput output;
    for (int i = 1; i <= 201; ++i)
        collect_output_lines(output, "line " + std::to_string(i) + "\n");
    // Stops the test here on a wrong size, since front and back need a deque that isn't empty.
    ASSERT_EQ(output.lines.size(), 200u);
    EXPECT_EQ(output.lines.front(), "line 2");
    EXPECT_EQ(output.lines.back(), "line 201");

    ToolSetupOutput long_line;
    collect_output_lines(long_line, std::string(4000, 'a'));
    // The line reaches 5000 bytes: 96 of the "b" bytes still fit below 4096 and 904 are dropped.
    // "next" shows that the dropping ends at the line break.
    collect_output_lines(long_line, std::string(1000, 'b') + "\nnext\n");
    EXPECT_EQ(long_line.partial_line, "");
    ASSERT_EQ(long_line.lines.size(), 2u);
    EXPECT_EQ(long_line.lines[0], std::string(240, 'a'));
    EXPECT_EQ(long_line.lines[1], "next");

    ToolSetupOutput cut;
    // The spaces fill the partial line exactly, so "hidden" is dropped and what remains trims to
    // nothing.
    collect_output_lines(cut, std::string(4096, ' ') + "hidden\n");
    EXPECT_TRUE(cut.lines.empty());
}

TEST(FindSignInUrlTest, TakesTheFirstAllowedAddress)
{
    struct Case {
        std::string text;
        std::optional<std::string> url;
    };
    // The refused hosts differ from an allowed one in a single respect: "evilclaude.ai" ends with
    // the right letters but not at a dot, and "claude.ai.evil.example" has the domain in front
    // instead of at the end. The address with a backslash fails the byte check before it is
    // parsed.
    const Case cases[] = {
        {"Open https://claude.ai/oauth/authorize?code=1. Then", "https://claude.ai/oauth/authorize?code=1"},
        {"(https://auth.openai.com/log-in)", "https://auth.openai.com/log-in"},
        {"<https://chatgpt.com/x>", "https://chatgpt.com/x"},
        {"see:https://console.anthropic.com/a];", "https://console.anthropic.com/a"},
        {"https://deep.sub.claude.com/a", "https://deep.sub.claude.com/a"},
        {"https://claude.ai:443/a", "https://claude.ai:443/a"},
        {"https://CLAUDE.AI/a", "https://CLAUDE.AI/a"},
        {"https://evil.example/a https://openai.com/b", "https://openai.com/b"},
        {"'https://anthropic.com/q'", "https://anthropic.com/q"},
        {"http://claude.ai/a", std::nullopt},
        {"HTTPS://claude.ai/a", std::nullopt},
        {"https://claude.ai.evil.example/a", std::nullopt},
        {"https://evilclaude.ai/a", std::nullopt},
        {"https://user@claude.ai/a", std::nullopt},
        {"https://claude.ai:8443/a", std::nullopt},
        {"https://evil.example\\@claude.ai/a", std::nullopt},
        {"https://claude.ai/\xc3\xa9", std::nullopt},
        {"https://claude.ai%2eevil.example/", std::nullopt},
        {"nothing here", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_sign_in_url(c.text, k_domains), c.url) << c.text;
}

TEST(CaptureSignInUrlTest, WaitsForTheWhiteSpaceAfterAnAddress)
{
    // After the first chunk the last white space is the one behind "Visit", so only that word is
    // searched. The newline in the second chunk releases the joined address.
    EXPECT_EQ(capture({"Visit https://claude.ai/oau", "th?x=1\n"}), "https://claude.ai/oauth?x=1");
    EXPECT_EQ(capture({"Visit https://claude.ai/oauth?x=1"}), std::nullopt);
    // With no white space at all the searched part is empty.
    EXPECT_EQ(capture({"https://claude.ai/a"}), std::nullopt);
    EXPECT_EQ(capture({"first https://claude.ai/1 then https://claude.ai/2 "}), "https://claude.ai/1");

    ToolSetupOutput output;
    std::string buffer;
    capture_sign_in_url(output, buffer, "go https://openai.com/one\n", k_domains);
    // Returns at once because an address is already recorded, so the second one is never looked
    // at.
    capture_sign_in_url(output, buffer, "go https://openai.com/two\n", k_domains);
    EXPECT_EQ(output.sign_in_url, "https://openai.com/one");
    EXPECT_TRUE(output.lines.empty());
}

TEST(CaptureSignInUrlTest, KeepsAtMost2048BytesOnACharacterBoundary)
{
    ToolSetupOutput output;
    std::string buffer;
    // 2047 bytes then a two-byte character that the 2048-byte edge cuts.
    capture_sign_in_url(output, buffer, "x\xc3\xa9" + std::string(2047, 'a'), k_domains);
    // The buffer held 1 + 2 + 2047 = 2050 bytes. A cut at 2 would fall inside "é", so it moves to
    // 3.
    EXPECT_EQ(buffer, std::string(2047, 'a'));
    // Now 2047 + 2 + 2046 = 4095 bytes are cut at 2047, just where "é" starts, so the full 2048
    // stay.
    capture_sign_in_url(output, buffer, "\xc3\xa9" + std::string(2046, 'b'), k_domains);
    EXPECT_EQ(buffer, "\xc3\xa9" + std::string(2046, 'b'));
    EXPECT_LE(buffer.size(), 2048u);

    // An address that began before the kept part is lost; one within it is found.
    capture_sign_in_url(output, buffer, " https://claude.ai/kept ", k_domains);
    EXPECT_EQ(output.sign_in_url, "https://claude.ai/kept");
}

} // namespace
} // namespace ai_tools
