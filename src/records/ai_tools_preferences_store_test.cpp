/*
 * Runs the preferences store against real files in a temporary folder. Tests put a file in place,
 * call the store, then compare the result or error text and often the bytes left on disk. Together
 * they cover the missing file, the rewritten form, the case where nothing matches, unreadable
 * content and failing writes. One test stands outside the fixture because it needs no folder.
 */
#include "records/ai_tools_preferences_store.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace records {
namespace {

namespace fs = std::filesystem;

class PreferencesStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        m_dir = fs::temp_directory_path() / ("prefs-store-" + std::to_string(::getpid()) + "-"
                                             + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers but doesn't create the folder, so each test starts without one; `put`
        // creates it on demand.
        fs::remove_all(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path file() const { return m_dir / "ai-tools-preferences.json"; }
    void put(std::string_view text) const
    {
        fs::create_directories(m_dir);
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before the store reads them.
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string contents() const
    {
        std::stringstream out;
        out << std::ifstream(file(), std::ios::binary).rdbuf();
        return out.str();
    }

    fs::path m_dir;
};

TEST_F(PreferencesStoreTest, MissingFileReadsEmptyAndForgettingCreatesNothing)
{
    auto read = read_ai_tools_preferences(m_dir);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 1u);
    EXPECT_TRUE(read->preferences.empty());

    auto forgotten = forget_ai_tool_preferences_for_root(m_dir, "/p/one");
    ASSERT_THAT(forgotten, IsOk());
    // Checks the folder and not merely the file, since the write path would have created both.
    EXPECT_FALSE(fs::exists(m_dir));
}

TEST_F(PreferencesStoreTest, ForgettingOneFolderRewritesTheRestInStoredForm)
{
    // One input for several rules: version 0 must become 1, the `defaulted` flag must be cleared,
    // the scheduler list must go, and "/p/one/" must survive because its trailing slash makes it a
    // different text from "/p/one".
    put(R"({"version":0,"preferences":[
        {"rootDir":"/p/one","toolId":"codex_desktop","enabled":true},
        {"rootDir":"/p/two","toolId":"claude_desktop","enabled":true,"defaulted":true,"scopeKey":"u:a:w"},
        {"rootDir":"/p/one/","toolId":"cursor","enabled":false}],
        "schedulerPreferences":[{"toolId":"codex_desktop","schedulerEnabled":true}]})");

    auto forgotten = forget_ai_tool_preferences_for_root(m_dir, "/p/one");
    ASSERT_THAT(forgotten, IsOk());

    // The last entry had no scope key and gets none, and the text ends without a newline.
    EXPECT_EQ(contents(), "{\n"
                          "  \"version\": 1,\n"
                          "  \"preferences\": [\n"
                          "    {\n"
                          "      \"rootDir\": \"/p/two\",\n"
                          "      \"toolId\": \"claude_desktop\",\n"
                          "      \"enabled\": true,\n"
                          "      \"defaulted\": false,\n"
                          "      \"scopeKey\": \"u:a:w\"\n"
                          "    },\n"
                          "    {\n"
                          "      \"rootDir\": \"/p/one/\",\n"
                          "      \"toolId\": \"cursor\",\n"
                          "      \"enabled\": false,\n"
                          "      \"defaulted\": false\n"
                          "    }\n"
                          "  ]\n"
                          "}");
}

TEST_F(PreferencesStoreTest, NoMatchWritesNothing)
{
    // Compact on purpose: any rewrite would spread the text over several lines, so unchanged bytes
    // prove that nothing was written.
    const std::string original = R"({"version":3,"preferences":[{"rootDir":"/p/one/","toolId":"codex_desktop","enabled":true}]})";
    put(original);
    auto forgotten = forget_ai_tool_preferences_for_root(m_dir, "/p/one");
    ASSERT_THAT(forgotten, IsOk());
    EXPECT_EQ(contents(), original);
}

TEST_F(PreferencesStoreTest, BadFilesFailWithTheirPrefixAndStayUntouched)
{
    struct Case {
        std::string text;
        std::string prefix;
    };
    // The first text is cut short and the second lacks its version, so both fail in parsing. The
    // third is well-formed JSON apart from a byte that isn't valid UTF-8, which is caught one step
    // earlier and carries the read prefix.
    for (const Case& c : {Case{"{\"version\":1,", "Failed to parse AI tools preferences: "},
                          Case{"{\"preferences\":[]}", "Failed to parse AI tools preferences: "},
                          Case{"{\"version\":1,\"x\":\"\xff\"}", "Failed to read AI tools preferences: "}}) {
        put(c.text);
        auto forgotten = forget_ai_tool_preferences_for_root(m_dir, "/p/one");
        ASSERT_FALSE(forgotten) << c.text;
        // rfind with position 0 can match only at the start, which makes this a starts-with test.
        EXPECT_EQ(forgotten.error().message().rfind(c.prefix, 0), 0u) << forgotten.error().message();
        EXPECT_EQ(contents(), c.text);
    }
}

TEST_F(PreferencesStoreTest, FailedWritesNameThePathAndTheSystemError)
{
    // A directory where the file belongs lets the parent folder be created but makes both
    // replacing and reading the file fail with the same system error.
    fs::create_directories(file());
    auto written = write_ai_tools_preferences(m_dir, {.version = 1});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Failed to write AI tools preferences at " + file().string()
                                   + ": Is a directory (os error 21)");
    auto read = read_ai_tools_preferences(m_dir);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Failed to read AI tools preferences: Is a directory (os error 21)");

    // Now a regular file stands in for the folder, so the failure moves to the earlier step of
    // creating the directory. Just the prefix is compared, leaving the system's wording open.
    fs::remove_all(m_dir);
    std::ofstream(m_dir) << "a file where the folder belongs";
    written = write_ai_tools_preferences(m_dir, {.version = 1});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message().rfind("Failed to create AI tools preferences directory at " + m_dir.string() + ": ", 0), 0u)
        << written.error().message();
}

TEST(PreferencesStorePath, UnresolvedConfigFolderIsAFailure)
{
    // `{}` is an empty path, which is refused before any file access.
    auto path = ai_tools_preferences_path({});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message().rfind("Failed to resolve app config directory: ", 0), 0u);
}

} // namespace
} // namespace records
