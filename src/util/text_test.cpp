/*
 * Checks the UTF-8 helpers against tables of inputs and expected results, and against sweeps over
 * the code points from 0 to U+10FFFF. The tables concentrate on the edges: the first and last
 * value of an encoded length, the neighbours of the surrogates, and truncated, overlong or stray
 * bytes. k_white_space is shared by the white-space, trimming and blank tests, which build their
 * strings with append_utf8 and so depend on the encoder too. Failure messages pass string inputs
 * through escaped, since ill-formed bytes would not print legibly.
 */
#include "util/text.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace util {
namespace {

// Raw bytes made readable in failure messages.
std::string escaped(std::string_view bytes)
{
    std::string out;
    // Taken as unsigned char because a negative char would be sign-extended, and 0x80 would print
    // as FFFFFF80.
    for (unsigned char b : bytes) {
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
        } else {
            // An escape takes four characters and a terminator, so eight bytes are enough.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            out += buf;
        }
    }
    return out;
}

const std::vector<char32_t> k_white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Encodes one code point through the function under test, so an encoder fault also shows up in the
// tests that use this.
std::string utf8(char32_t c)
{
    std::string out;
    append_utf8(out, c);
    return out;
}

TEST(TextTest, WhiteSpaceIsExactlyTheTwentyFiveCodePoints)
{
    for (char32_t c : k_white_space)
        EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);

    // The 25 listed points were all accepted above, so a total of 25 over the whole range leaves
    // no room for an unlisted one.
    std::size_t count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        count += is_unicode_whitespace(c) ? 1 : 0;
    EXPECT_EQ(count, 25u);

    // Look-alikes that are not White_Space.
    for (char32_t c : {0x0008u, 0x000Eu, 0x001Cu, 0x0084u, 0x180Eu, 0x200Bu, 0x2060u, 0xFEFFu, 0x110000u})
        EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(TextTest, TrimRemovesWhiteSpaceFromBothEnds)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // Literals such as "\xC2\x85" "a" are split because a hex escape takes every hex digit that
    // follows and would swallow the a.
    const std::vector<Case> cases = {
        {"", ""},
        {"a", "a"},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r a \r\n", "a"},
        {"\u3000a\u3000", "a"},
        {"\u00A0a\u00A0", "a"},
        {"\xC2\x85" "a" "\xC2\x85", "a"},
        {"\u1680\u2000\u200A\u2028\u2029\u202F\u205F a \u205F\u202F\u2029\u2028\u200A\u2000\u1680", "a"},
        {"a\u3000b", "a\u3000b"},
        {"\u200Ba\u200B", "\u200Ba\u200B"}, // zero width space is not white space
        {"\u00E9 ", "\u00E9"},
        {" \U0001F600", "\U0001F600"},
        // Invalid bytes at the ends stay, and shield the white space behind them.
        {"\xFF a \xFF", "\xFF a \xFF"},
        {" \x80 a \x80 ", "\x80 a \x80"},
        {"\xE3\x80 a", "\xE3\x80 a"},          // truncated U+3000
        {"a \xE3\x80", "a \xE3\x80"},
        {"a \x80\x80\x80\x80", "a \x80\x80\x80\x80"},
        {"a\xC2\xA0\x80", "a\xC2\xA0\x80"},    // stray continuation after U+00A0
        {"a\xE3\xE3\x80\x80", "a\xE3"},        // valid U+3000 after a lone lead byte
        {"\xC0\xA0" "a", "\xC0\xA0" "a"},      // overlong space
        {"a\xE0\x80\xA0", "a\xE0\x80\xA0"},
    };
    // In a E3 E3 80 80 the step back from the end stops at the second E3, and those three bytes
    // are trimmed as U+3000. The first E3 is then ill-formed by itself and stays.
    for (const Case& c : cases)
        EXPECT_EQ(trim_unicode(c.input), c.expected) << escaped(c.input);

    // Puts each white-space point at both ends, so its encoded form is recognised going forward
    // and stepping back.
    for (char32_t ws : k_white_space) {
        const std::string input = utf8(ws) + "x" + utf8(ws);
        EXPECT_EQ(trim_unicode(input), "x") << escaped(input);
    }
}

TEST(TextTest, TrimReturnsAViewIntoTheInput)
{
    const std::string input = "\u3000 abc \u00A0";
    const std::string_view trimmed = trim_unicode(input);
    EXPECT_EQ(trimmed, "abc");
    // U+3000 takes three bytes and the space one, so abc begins at offset 4. Comparing pointers
    // shows that the result is a view and not a copy.
    EXPECT_EQ(trimmed.data(), input.data() + 4);
}

TEST(TextTest, BlankIsOnlyWhiteSpace)
{
    struct Case {
        std::string input;
        bool blank;
    };
    // The last case ends in the first two bytes of U+3000; a cut-off white-space character does
    // not count as blank.
    const std::vector<Case> cases = {
        {"", true},
        {" ", true},
        {"\t\r\n", true},
        {"\u3000\u00A0\u0085\u2028", true},
        {" . ", false},
        {"\u200B", false},
        {"\xFF", false},
        {" \xE3\x80", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_blank(c.input), c.blank) << escaped(c.input);

    // All 25 points in a row, in encodings of one, two and three bytes, must be consumed without a
    // gap.
    std::string all;
    for (char32_t ws : k_white_space)
        append_utf8(all, ws);
    EXPECT_TRUE(is_blank(all));
    EXPECT_TRUE(trim_unicode(all).empty());
}

TEST(TextTest, ValidUtf8IsAccepted)
{
    // C2 80 and DF BF are the lowest and highest two-byte forms, E0 A0 80 the lowest of three
    // bytes and F0 90 80 80 the lowest of four. The long ASCII text takes the validator through
    // whole eight-byte words.
    const std::vector<std::string> cases = {
        "",
        "plain ascii that is longer than one eight byte word",
        "\x7F",
        "\xC2\x80",
        "\xDF\xBF",
        "\xE0\xA0\x80",
        "\xED\x9F\xBF",         // U+D7FF, just below the surrogates
        "\xEE\x80\x80",         // U+E000, just above them
        "\xEF\xBF\xBF",
        "\xF0\x90\x80\x80",
        "\xF4\x8F\xBF\xBF",     // U+10FFFF
        "caf\u00E9 \u3000 \U0001F600 end",
    };
    for (const std::string& c : cases)
        EXPECT_TRUE(is_valid_utf8(c)) << escaped(c);
}

TEST(TextTest, IllFormedUtf8IsRefused)
{
    // The last case has ten ASCII bytes before a cut-off sequence: eight are skipped as a word and
    // two singly before the decoder sees F0.
    const std::vector<std::string> cases = {
        "\x80",
        "abc\xBF",
        "\xC0\x80",             // overlong NUL
        "\xC1\xBF",
        "\xE0\x9F\xBF",         // overlong U+07FF
        "\xF0\x8F\xBF\xBF",     // overlong U+FFFF
        "\xED\xA0\x80",         // U+D800
        "\xED\xBF\xBF",         // U+DFFF
        "\xF4\x90\x80\x80",     // U+110000
        "\xF5\x80\x80\x80",
        "\xFE",
        "\xFF",
        "\xC2",
        "\xE3\x80",
        "\xF0\x9F\x98",
        "\xC2\x41",
        "\xE3\x80\x41",
        "0123456789\xF0\x9F\x98",
    };
    for (const std::string& c : cases)
        EXPECT_FALSE(is_valid_utf8(c)) << escaped(c);
}

TEST(TextTest, LossyDecodingReplacesEachMaximalSubpart)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string r = "\uFFFD";
    // The count of r is the count of ill-formed parts. F0 9F 98 is a correct beginning that was
    // cut off, so it gives one. ED A0 80 already fails at its second byte, which leaves A0 and 80
    // as strays, so it gives three.
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", "abc"},
        {"caf\u00E9 \U0001F600", "caf\u00E9 \U0001F600"},
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98" "a", r + "a"},
        {"\xC0\xAF", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xE0\x80\x80", r + r + r},
        {"\xE3\x80", r},
        {"\xE3\x80\xE3\x80\x80", r + "\u3000"},
        {"\x80\x80", r + r},
        {"\xFF\xFE", r + r},
        {"a\xC2", "a" + r},
        {"\xC2\x41\xC2", r + "A" + r},
        {"\xF1\x80\x80\xE1\x80\xC2", r + r + r},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const Case& c : cases) {
        const std::string decoded = decode_utf8_lossy(c.input);
        EXPECT_EQ(decoded, c.expected) << escaped(c.input);
        // The output must be well-formed whatever the input was.
        EXPECT_TRUE(is_valid_utf8(decoded)) << escaped(c.input);
    }
}

TEST(TextTest, ControlCharactersAreC0AndC1)
{
    struct Case {
        char32_t c;
        bool control;
    };
    // Values sit on both sides of each edge: 1F and 20, 7E and 7F, 9F and A0. U+2028 is white
    // space but not a control character.
    const std::vector<Case> cases = {
        {0x00, true}, {0x09, true}, {0x1F, true}, {0x20, false}, {0x7E, false},
        {0x7F, true}, {0x85, true}, {0x9F, true}, {0xA0, false}, {0x200B, false},
        {0x2028, false}, {0xFFFD, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_control(c.c), c.control) << std::hex << static_cast<unsigned>(c.c);
}

TEST(TextTest, ContainsControlFindsC0AndC1InText)
{
    struct Case {
        std::string input;
        bool control;
    };
    // The explicit length 3 keeps the text after the NUL, where the plain constructor would stop.
    // U+00A0 is C2 A0, just past the C1 range, and U+00C2 is C3 82, whose 82 does not follow a C2.
    const std::vector<Case> cases = {
        {"", false},
        {"plain text", false},
        {std::string("a\0b", 3), true},
        {"tab\there", true},
        {"line\n", true},
        {"del\x7F", true},
        {"next line \u0085", true},
        {"\u009F", true},
        {"nbsp\u00A0\u00C2", false},
        {"\u3000\U0001F600", false},
        {"\x80\x9F", false},    // stray continuation bytes, not C1 characters
    };
    for (const Case& c : cases)
        EXPECT_EQ(contains_control(c.input), c.control) << escaped(c.input);
}

TEST(TextTest, CountScalarsCountsCodePoints)
{
    struct Case {
        std::string input;
        std::size_t count;
    };
    // 27 is 16 + 1 + 10: two full words of ASCII, one two-byte character, then ten more digits.
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"\u00E9", 1},
        {"\u3000", 1},
        {"\U0001F600", 1},
        {"a\u00E9\u3000\U0001F600b", 5},
        {"0123456789abcdef\u00E90123456789", 27},
        {"\xF0\x9F\x98", 3},    // ill-formed: one per byte, as next_scalar steps
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_scalars(c.input), c.count) << escaped(c.input);
}

TEST(TextTest, NextScalarStepsOverOneScalar)
{
    struct Case {
        std::string input;
        std::vector<char32_t> scalars;
        std::vector<std::size_t> positions; // after each step
    };
    // The encoded lengths 1, 2, 3 and 4 add up to the positions 1, 3, 6 and 10. EF BF BD is a
    // genuine U+FFFD: it returns the same scalar as an error does, but pos moves by three instead
    // of one.
    const std::vector<Case> cases = {
        {"a", {U'a'}, {1}},
        {"a\u00E9\u3000\U0001F600", {U'a', 0xE9, 0x3000, 0x1F600}, {1, 3, 6, 10}},
        {"\xF0\x9F\x98" "a", {0xFFFD, 0xFFFD, 0xFFFD, U'a'}, {1, 2, 3, 4}},
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, {1, 2, 3}},
        {"\xC0\xAF", {0xFFFD, 0xFFFD}, {1, 2}},
        {"\xEF\xBF\xBD", {0xFFFD}, {3}},
    };
    for (const Case& c : cases) {
        std::size_t pos = 0;
        std::vector<char32_t> scalars;
        std::vector<std::size_t> positions;
        // Ends because next_scalar advances pos by at least one byte while pos is inside the text.
        while (pos < c.input.size()) {
            scalars.push_back(next_scalar(c.input, pos));
            positions.push_back(pos);
        }
        EXPECT_EQ(scalars, c.scalars) << escaped(c.input);
        EXPECT_EQ(positions, c.positions) << escaped(c.input);
    }

    // At the end of the text pos must stay put, even though a scalar is returned.
    std::size_t end = 1;
    EXPECT_EQ(next_scalar("a", end), 0xFFFDu);
    EXPECT_EQ(end, 1u);
}

TEST(TextTest, AppendUtf8EncodesEachLength)
{
    struct Case {
        char32_t c;
        std::string expected;
    };
    // First and last value of each encoded length, then two surrogates and a value past U+10FFFF,
    // which are replaced. The NUL is built by count because a "\0" literal would give an empty
    // string.
    const std::vector<Case> cases = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\uFFFD"},
        {0xDFFF, "\uFFFD"},
        {0x110000, "\uFFFD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(c.c), c.expected) << std::hex << static_cast<unsigned>(c.c);
}

TEST(TextTest, EveryScalarRoundTrips)
{
    std::string all;
    std::size_t scalars = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // append_utf8 would write a surrogate as U+FFFD, which could not come back as itself.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        append_utf8(all, c);
        ++scalars;
    }
    // Fatal on failure, as the checks below assume well-formed text.
    ASSERT_TRUE(is_valid_utf8(all));
    EXPECT_EQ(count_scalars(all), scalars);
    EXPECT_EQ(decode_utf8_lossy(all), all);

    std::size_t pos = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        // all holds the points in ascending order, so c is also the value expected next. The check
        // is fatal because one wrong step would shift all later comparisons.
        ASSERT_EQ(next_scalar(all, pos), c) << std::hex << static_cast<unsigned>(c);
    }
    // No bytes may be left over after the last scalar.
    EXPECT_EQ(pos, all.size());
}

} // namespace
} // namespace util
