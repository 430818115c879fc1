/*
 * Checks how git's error output becomes a failure code and a one-line summary.
 * classify_git_failure picks the code from phrases in the text, while summarize_git_stderr trims
 * lines, drops blank ones and joins up to three with single spaces. The table-driven tests stream
 * the input text into the assertion, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "repository/git.h"

namespace repository {
namespace {

using Code = records::RepositoryPreparationFailureCode;

TEST(GitTextTest, ClassifiesByThePhraseTables)
{
    // The row holding both "Repository not found" and "Could not resolve host" expects Auth, so an
    // access phrase wins over a network phrase. The HTTP status matters too: 403 is Auth, 404
    // stays Unknown.
    struct Case {
        const char* stderr_text;
        Code code;
    } cases[] = {
        {"remote: Authentication Failed for 'https://h/r'", Code::Auth},
        {"fatal: could not read Username for 'https://h': terminal prompts disabled", Code::Auth},
        {"git@h: Permission denied (publickey).", Code::Auth},
        {"Host key verification failed.", Code::Auth},
        {"remote: Repository not found.\nfatal: Could not resolve host: h", Code::Auth},
        {"fatal: unable to access 'https://h/r/': The requested URL returned error: 403", Code::Auth},
        {"fatal: unable to access: Could not resolve host: h.example", Code::Network},
        {"fatal: unable to access: Failed to connect to 127.0.0.1 port 9: Connection refused", Code::Network},
        {"fatal: unable to access: OpenSSL SSL_CONNECT: connection reset", Code::Network},
        {"FATAL: SSL_CONNECT returned", Code::Network},
        {"fetch-pack: unexpected disconnect\nfatal: early EOF", Code::Network},
        {"fatal: unable to access 'https://h/r/': The requested URL returned error: 404", Code::Unknown},
        {"", Code::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_git_failure(c.stderr_text), c.code) << c.stderr_text;
}

// Blank lines don't use up the three places: "one", "two" and "three" are picked across the gaps
// and "four" is dropped. The U+3000 after "three" requires trimming that knows Unicode spaces.
TEST(GitTextTest, SummaryKeepsThreeTrimmedLines)
{
    struct Case {
        std::string stderr_text;
        std::string summary;
    } cases[] = {
        {"", ""},
        {" \n\r\n\t", ""},
        {"  one \r\n\n two\n\n  three\u3000\nfour\nfive", "one two three"},
        {"Cloning into '.'...\nfatal: repository 'x' not found", "Cloning into '.'... fatal: repository 'x' not found"},
        {"last line without a feed", "last line without a feed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summarize_git_stderr(c.stderr_text), c.summary) << c.stderr_text;
}

// A tail may start in the middle of a line, so the text before the first line feed is discarded. A
// tail without any line feed therefore gives an empty summary.
TEST(GitTextTest, SummaryOfATailKeepsItsLastThreeWholeLines)
{
    struct Case {
        std::string stderr_tail;
        std::string summary;
    } cases[] = {
        {"ing objects\nremote: a\n\nremote: b\nfatal: one\r\n  fatal: two  \n", "remote: b fatal: one fatal: two"},
        {"cut\n one \n\n", "one"},
        {"one line longer than the tail", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summarize_git_stderr(c.stderr_tail, StderrKept::Tail), c.summary) << c.stderr_tail;
}

TEST(GitTextTest, SummaryIsCutAtFiveHundredCharacters)
{
    EXPECT_EQ(summarize_git_stderr(std::string(600, 'x')), std::string(500, 'x'));
    // A two-byte character at the cut is kept whole.
    std::string text = std::string(499, 'x') + "\u00e9" + "yyy";
    EXPECT_EQ(summarize_git_stderr(text), std::string(499, 'x') + "\u00e9");
    // The limit counts characters, not bytes: 500 two-byte characters make 1000 bytes.
    std::string wide;
    for (int i = 0; i < 600; ++i)
        wide += "\u00e9";
    EXPECT_EQ(summarize_git_stderr(wide).size(), 1000u);
}

} // namespace
} // namespace repository
