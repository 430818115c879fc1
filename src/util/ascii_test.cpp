/*
 * Runs the character helpers over tables of cases: a row holds an input with the results expected
 * of it, and a loop checks row by row. Classes, folding and comparison each have their own table.
 * Many rows sit just inside or outside an ASCII range, where an off-by-one would show, and others
 * hold bytes from 0x80 up, which are negative where char is signed.
 */
#include "util/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace util::ascii {
namespace {

TEST(AsciiTest, ClassesTakeOnlyTheirAsciiBytes)
{
    const struct Case {
        char c;
        bool alpha, digit, hex, identifier;
        // -1 wherever `hex` is false; otherwise the digit's value, so 'F' gives 'F' - 'A' + 10 =
        // 15.
        int hex_value;
    } cases[] = {
        {'a', true, false, true, true, 10},
        {'f', true, false, true, true, 15},
        {'F', true, false, true, true, 15},
        {'g', true, false, false, true, -1},
        {'Z', true, false, false, true, -1},
        {'0', false, true, true, true, 0},
        {'9', false, true, true, true, 9},
        {'-', false, false, false, true, -1},
        {'_', false, false, false, true, -1},
        {'.', false, false, false, false, -1},
        {'/', false, false, false, false, -1},
        {':', false, false, false, false, -1},
        {'@', false, false, false, false, -1}, // just below 'A'
        {'[', false, false, false, false, -1}, // just above 'Z'
        {'`', false, false, false, false, -1}, // just below 'a'
        {'{', false, false, false, false, -1}, // just above 'z'
        {' ', false, false, false, false, -1},
        {'\0', false, false, false, false, -1},
        {'\xC3', false, false, false, false, -1}, // a UTF-8 lead byte
        {'\xE9', false, false, false, false, -1}, // Latin-1 e-acute
    };
    for (const auto& c : cases) {
        // Through unsigned char first, so that '\xC3' is reported as 195 and not as -61 where char
        // is signed.
        SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(c.c)));
        EXPECT_EQ(is_alpha(c.c), c.alpha);
        EXPECT_EQ(is_digit(c.c), c.digit);
        EXPECT_EQ(is_alnum(c.c), c.alpha || c.digit);
        EXPECT_EQ(is_hex_digit(c.c), c.hex);
        EXPECT_EQ(is_identifier_char(c.c), c.identifier);
        EXPECT_EQ(hex_value(c.c), c.hex_value);
    }
}

TEST(AsciiTest, CaseFoldingChangesOnlyAsciiLetters)
{
    const struct Case {
        // A std::string and not a C string, because the row with an embedded NUL must keep all
        // three bytes.
        std::string input;
        std::string lower;
        std::string upper;
    } cases[] = {
        {"", "", ""},
        {"HALVETS.CMD", "halvets.cmd", "HALVETS.CMD"},
        {"Off", "off", "OFF"},
        {"already lower", "already lower", "ALREADY LOWER"},
        {"@[`{", "@[`{", "@[`{"},
        {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"}, // É and é stay: not ASCII
        {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
        // Folding never changes the length, so one index serves all three strings; a new row must
        // keep them equally long.
        for (std::size_t i = 0; i < c.input.size(); ++i) {
            EXPECT_EQ(to_lower(c.input[i]), c.lower[i]) << c.input << " at " << i;
            EXPECT_EQ(to_upper(c.input[i]), c.upper[i]) << c.input << " at " << i;
        }
    }
}

TEST(AsciiTest, EqualsIgnoringCase)
{
    // '@' is 0x40 and '`' is 0x60, the same 0x20 apart as 'A' and 'a': a comparison that merely
    // ignored that bit would call them equal.
    const struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"git", "GIT", true},
        {".Git", ".gIT", true},
        {"file:", "FILE:", true},
        {"git", "gi", false},
        {"git", "gjt", false},
        {"@", "`", false}, // one apart in the table, not a case pair
        {"\xC3\xA9", "\xC3\x89", false}, // é and É: not ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

} // namespace
} // namespace util::ascii
