/*
 * Pins down what the name, folder, id, tool and repository checks accept and refuse, with the
 * exact codes and sentences the page is shown. Most tests walk a table of inputs placed on both
 * sides of a limit, or inputs that break two rules at once, to fix which refusal wins. The folder
 * tests use real entries in a temporary directory; the others work on text and JSON alone. The
 * last tests cover the relocation arguments and the reading of a run's outcome.
 */
#include "folders/link_checks.h"

#include <fstream>

#include <gtest/gtest.h>

#include "folders/testing/support.h"

namespace folders {
namespace {

namespace fs = std::filesystem;

// Repeats a whole piece, which std::string's own fill constructor can't do for characters of
// several bytes.
std::string repeat(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(HalvetNameTest, LengthControlsAndDashInTheirOrder)
{
    const std::string length = std::string(k_halvet_name_length);
    const std::string unusable = std::string(k_halvet_name_unusable);
    struct Case {
        std::string name;
        std::string result; // the trimmed name, or the message
        bool ok;
    };
    // The 80-character rows use letters of one, three and four bytes, which shows that characters
    // are counted and not bytes. White space is trimmed at the ends, but the no-break space inside
    // a name stays. Literals such as "\xc2\xa0" "b" are split because "b" is a hex digit and would
    // otherwise be read as part of the escape. The rows with c2 85 and c2 9f are the control
    // characters U+0085 and U+009F.
    const Case cases[] = {
        {"  My halvet \n", "My halvet", true},
        {"\xc2\xa0\xe3\x80\x80name\xe2\x80\x83", "name", true}, // no-break, ideographic and em spaces trim
        {repeat("a", 80), repeat("a", 80), true},
        {repeat("\xe2\x82\xac", 80), repeat("\xe2\x82\xac", 80), true},                 // 240 bytes
        {repeat("\xf0\x9f\x98\x80", 80), repeat("\xf0\x9f\x98\x80", 80), true},         // 320 bytes
        {"a-b", "a-b", true},
        {"a\xc2\xa0" "b", "a\xc2\xa0" "b", true},
        {repeat("a", 81), length, false},
        {"", length, false},
        {" \t\n", length, false},
        {repeat("a", 80) + "\t" + "b", length, false}, // 82 characters with a control: the length wins
        {"-name", unusable, false},
        {"  -name", unusable, false},
        {"a\tb", unusable, false},
        {"a\nb", unusable, false},
        {"a\x7f" "b", unusable, false},
        {"a\xc2\x85" "b", unusable, false},
        {"a\xc2\x9f" "b", unusable, false},
    };
    for (const auto& c : cases) {
        auto checked = check_halvet_name(c.name);
        // Has to stop the test on a mismatch, because the next line reads either the value or the
        // error depending on `ok`.
        ASSERT_EQ(checked.has_value(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? *checked : checked.error().message(), c.result) << c.name;
    }
}

TEST(ProjectFolderTest, AbsoluteExistingDirectoriesPassUnchanged)
{
    testing::TempDir dir;
    fs::create_directory(dir.path() / "real");
    // The link leads to a real directory, so it passes, and the path that comes back is still the
    // link's and not its target's.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    std::ofstream(dir.path() / "file") << "x";

    for (const std::string& folder : {(dir.path() / "real").string(), (dir.path() / "link").string(),
             dir.path().string() + "//real/../real/", dir.path().string() + "/real/."}) {
        auto checked = check_project_folder(folder);
        ASSERT_TRUE(checked) << folder;
        // Compares the stored text, because comparing two paths goes by their elements and would
        // not notice that "//" had become "/".
        EXPECT_EQ(checked->native(), folder);
    }
    // Drive and network-share forms are refused as not absolute, and so is a good path with a
    // space before it, since the text is not trimmed.
    for (const std::string& folder : {std::string(""), std::string("real"), std::string("./real"),
             std::string("C:/real"), std::string("C:real"), std::string("\\\\server\\share"), " " + dir.path().string()})
        EXPECT_EQ(check_project_folder(folder).error().message(), k_project_folder_not_absolute) << folder;
    // A missing entry and a plain file get the same sentence.
    for (const std::string& folder : {(dir.path() / "missing").string(), (dir.path() / "file").string()})
        EXPECT_EQ(check_project_folder(folder).error().message(), k_project_folder_gone) << folder;
}

TEST(FolderLinkChecksTest, FoldersAreAbsoluteWithoutControlsAndExistWhenAsked)
{
    testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    const std::string here = dir.path().string();
    // The missing folder passes because this check doesn't look at the file system. The last text
    // holds U+2028, a line separator, which doesn't count as a control character.
    for (const std::string& text : {here, here + "/missing", std::string("/"), std::string("/caf\xc3\xa9/\xe2\x80\xa8")})
        EXPECT_TRUE(check_absolute_folder(text, "The old folder")) << text;
    // The NUL is added as a char, so it really is part of the string; inside a plain literal it
    // would have ended the text.
    for (const std::string& text : {std::string(""), std::string("relative"), " " + here, std::string("C:\\x"),
             std::string("C:x"), here + "\tx", here + "\xc2\x85", here + "\x7f", here + '\0'}) {
        auto checked = check_absolute_folder(text, "The old folder");
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error().code, "folder_unavailable");
        EXPECT_EQ(checked.error().message, "The old folder must be an absolute path.");
    }
    EXPECT_TRUE(check_existing_folder(here, "The new folder"));
    for (const std::string& text : {here + "/missing", here + "/file"})
        EXPECT_EQ(check_existing_folder(text, "The new folder").error().message, "The new folder is no longer there.");
    // A relative text fails the absolute check first, so it is not reported as gone.
    EXPECT_EQ(check_existing_folder("rel", "The folder").error().message, "The folder must be an absolute path.");
}

TEST(FolderLinkChecksTest, HalvetIdsAndRepositoryChoicesAtTheirByteLimits)
{
    // "Z9-_" repeated 25 times makes a tail of exactly 100 bytes, the longest allowed, and
    // "halvet_-" shows that a lone dash is enough of a tail.
    for (const std::string& id : {"halvet_" + repeat("a", 1), "halvet_" + repeat("Z9-_", 25), std::string("halvet_-")})
        EXPECT_EQ(check_halvet_id(id).value(), id) << id;
    // One byte too many, a capital in the prefix, a dot, a letter outside ASCII and text before
    // the prefix are each refused with the same code and sentence.
    for (const std::string& id : {std::string("halvet_"), "halvet_" + repeat("a", 101), std::string("Halvet_a"),
             std::string("halvet_a.b"), std::string("halvet_\xc3\xa9"), std::string("xhalvet_a"), std::string("")}) {
        auto checked = check_halvet_id(id);
        ASSERT_FALSE(checked) << id;
        EXPECT_EQ(checked.error().code, "invalid_halvet");
        EXPECT_EQ(checked.error().message, k_halvet_not_linkable);
    }

    for (const std::string& choice : {std::string("none"), "cs_" + repeat("a", 1), "cs_" + repeat("a", 100)})
        EXPECT_EQ(check_repository_choice(choice).value(), choice) << choice;
    // "none" is matched in lower case alone, and an empty choice does not stand for it.
    for (const std::string& choice : {std::string("None"), std::string("NONE"), std::string("cs_"),
             "cs_" + repeat("a", 101), std::string("CS_a"), std::string("cs_a b"), std::string("")}) {
        auto checked = check_repository_choice(choice);
        ASSERT_FALSE(checked) << choice;
        EXPECT_EQ(checked.error().code, "invalid_repository");
        EXPECT_EQ(checked.error().message, k_repository_choice_invalid);
    }
}

TEST(FolderLinkChecksTest, ToolsAreJoinedInOrderAndTheFirstBadOneIsNamed)
{
    struct Case {
        std::vector<std::string> tools;
        // Holds the joined names in the passing table and the expected message in the failing one.
        std::string joined;
    };
    const Case passing[] = {
        {{}, ""},
        {{"claude", "codex"}, "claude,codex"},
        {{"codex", "codex"}, "codex,codex"},
        {{"codex", "copilot", "claude", "cursor", "gemini"}, "codex,copilot,claude,cursor,gemini"},
    };
    for (const auto& c : passing)
        EXPECT_EQ(check_link_tools(c.tools).value(), c.joined) << c.joined;
    // In the second row " cursor" is named with its leading space, hence the two spaces in the
    // message, and "Gemini" is not mentioned because the check stops at the first bad name.
    const Case failing[] = {
        {{"Codex"}, "Halvets doesn't set up a tool named Codex."},
        {{"codex", " cursor", "Gemini"}, "Halvets doesn't set up a tool named  cursor."},
        {{""}, "Halvets doesn't set up a tool named ."},
    };
    for (const auto& c : failing) {
        auto checked = check_link_tools(c.tools);
        ASSERT_FALSE(checked) << c.joined;
        EXPECT_EQ(checked.error().code, "invalid_tools");
        EXPECT_EQ(checked.error().message, c.joined);
    }
}

TEST(FolderLinkChecksTest, RelocationVectorHasThePlanFlagOnlyWhenAsked)
{
    using Args = std::vector<std::string>;
    // The parentheses around Args keep the macro from taking the commas inside the braces as its
    // own separators. The space in "/a b" stays within one argument.
    EXPECT_EQ(build_relocate_args("/a b", "/c", false), (Args {"roots", "relocate", "--from", "/a b", "--to", "/c", "--json"}));
    EXPECT_EQ(build_relocate_args("/a", "/c", true),
        (Args {"roots", "relocate", "--from", "/a", "--to", "/c", "--plan", "--json"}));
}

TEST(FolderLinkReplyTest, OnlyATrueOkPassesAndFailuresKeepCodeAndMessage)
{
    auto json = [](const char* text) { return util::parse_json(text).value(); };
    const auto passing = json(R"({"ok":true,"root":"/r","details":{"a":1}})");
    // A passing outcome comes back whole, `details` included.
    EXPECT_EQ(read_folder_link_reply(passing).value(), passing);
    struct Case {
        const char* outcome;
        const char* code;
        const char* message;
    };
    // These outcomes have an `ok` that is false, a string, a number or absent, and one is an array
    // instead of an object. Empty strings for `code` and `message` are kept, while 5 and null give
    // way to the fallback texts.
    const Case cases[] = {
        {R"({"ok":false})", "cli_failed", "The bundled CLI could not finish."},
        {R"({"code":"timed_out","message":"The bundled CLI took too long.","ok":false})", "timed_out",
            "The bundled CLI took too long."},
        {R"({"ok":"true","code":"","message":""})", "", ""},
        {R"({"ok":1,"code":5,"message":null,"details":[1]})", "cli_failed", "The bundled CLI could not finish."},
        {R"({"code":"x","message":"y"})", "x", "y"},
        {R"([true])", "cli_failed", "The bundled CLI could not finish."},
    };
    for (const auto& c : cases) {
        auto reply = read_folder_link_reply(json(c.outcome));
        ASSERT_FALSE(reply) << c.outcome;
        EXPECT_EQ(reply.error().code, c.code) << c.outcome;
        EXPECT_EQ(reply.error().message, c.message) << c.outcome;
    }
}

} // namespace
} // namespace folders
