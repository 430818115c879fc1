/*
 * Runs a table of raw path bytes through path_text and compares the text, from plain ASCII to
 * ill-formed UTF-8.
 */
#include "util/path_text.h"

#include <string>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(PathTextTest, KeepsUtf8AndReplacesEachIllFormedSequence)
{
    const struct Case {
        std::string bytes;
        // The bytes EF BF BD are U+FFFD in UTF-8; FF and FE give one each, as neither can begin a
        // sequence.
        std::string text;
    } cases[] = {
        {"", ""},
        {"/home/user/Notes", "/home/user/Notes"},
        {"relative/dir/", "relative/dir/"},
        {"/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9"},
        {"/tmp/caf\xE9", "/tmp/caf\xEF\xBF\xBD"},               // Latin-1 byte
        {"/tmp/\xC3/x", "/tmp/\xEF\xBF\xBD/x"},                  // cut sequence
        {"/a\xFF\xFE", "/a\xEF\xBF\xBD\xEF\xBF\xBD"},            // two bad bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_text(std::filesystem::path(c.bytes)), c.text) << c.bytes;
}

} // namespace
} // namespace util
