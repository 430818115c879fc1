/*
 * Checks the user PATH code from its pure parts outwards. Entry comparison and planning run as
 * tables of plain strings, while the file and process tests share a fixture that gives each test
 * its own temporary folder and puts the changed environment variables back afterwards. The file
 * tests compare raw text as well as values read back, so writer and reader can't agree on a wrong
 * format unnoticed. Failures are matched by their exact text, system error number included.
 */
#include "bundled_tool/user_path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace bundled_tool {
namespace {

namespace fs = std::filesystem;

TEST(UserPathTest, EntriesEqualWhenTheirNormalFormsDo)
{
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // Case counts, even beyond ASCII, while outer white space and trailing slashes don't. The
    // blank test looks at the first argument only: "" against "" is false, but "/" against "" is
    // true, since "/" isn't blank and loses its slash to become equal to "".
    const Case cases[] = {
        {"/opt/halvets/bin", "/opt/halvets/bin", true},
        {"  /opt/halvets/bin//\t", "/opt/halvets/bin", true},
        {"/opt/halvets/bin", " /opt/halvets/bin/ ", true},
        {"/opt/Halvets/bin", "/opt/halvets/bin", false},
        {"/opt/h\u00e9/bin", "/opt/h\u00c9/bin", false},
        {"", "", false},
        {" \t", "", false},
        {"/", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_entries_equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(UserPathTest, Plans)
{
    struct Case {
        const char* what;
        std::string current;
        std::optional<std::string> shim;
        std::optional<std::string> planned;
    };
    const std::string tool = "/opt/halvets/bin";
    // A planned value of none means there is nothing to write, which differs from an empty text. A
    // move takes the first matching entry only: in the "/a:/s:/b:..." case the tool entry after
    // "/b" goes to the front and the second one, after "/c", stays where it was.
    const Case cases[] = {
        {"empty: the tool alone", "", std::nullopt, tool},
        {"absent: added first", "/usr/local/bin:/x", std::nullopt, tool + ":/usr/local/bin:/x"},
        {"absent, empty entries kept", "/a::/b", std::nullopt, tool + ":/a::/b"},
        {"present: unchanged", "/a:/opt/halvets/bin/:/b", std::nullopt, std::nullopt},
        {"present in other spelling", "/a: /opt/halvets/bin// ", std::nullopt, std::nullopt},
        {"other case is another folder", "/opt/HALVETS/bin", std::nullopt, tool + ":/opt/HALVETS/bin"},
        {"shim folder ahead: moved first", "/a:/s:/b:/opt/halvets/bin:/c:/opt/halvets/bin", "/s",
            "/opt/halvets/bin:/a:/s:/b:/c:/opt/halvets/bin"},
        {"moved keeps its spelling", "/s:/opt/halvets/bin/", "/s/", "/opt/halvets/bin/:/s"},
        {"moved first without leading white space", "/s: \t/opt/halvets/bin ", "/s", "/opt/halvets/bin :/s"},
        {"shim folder after: unchanged", "/opt/halvets/bin:/s", "/s", std::nullopt},
        {"shim folder absent: unchanged", "/a:/opt/halvets/bin", "/s", std::nullopt},
        {"shim folder is the tool folder: unchanged", "/a:/opt/halvets/bin", "/opt/halvets/bin/", std::nullopt},
        {"absent with a shim: added first", "/s", "/s", tool + ":/s"},
    };
    for (const auto& c : cases) {
        // The view borrows the string held in the table, which outlives the call.
        std::optional<std::string_view> shim;
        if (c.shim)
            shim = *c.shim;
        EXPECT_EQ(plan_user_path(c.current, tool, shim), c.planned) << c.what;
    }
}

// Points the file tests at a private folder and guards the process-wide environment, which would
// otherwise leak from one test into the next.
class UserPathFileTest : public ::testing::Test {
protected:
    UserPathFileTest()
    {
        std::string pattern = (fs::temp_directory_path() / "cli_user_path.XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and only afterwards
        // does the text name the real folder.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        for (const char* name : {"PATH", "HOME", "XDG_CONFIG_HOME"}) {
            m_saved.emplace_back(name, platform::environment::get(name));
        }
    }
    ~UserPathFileTest() override
    {
        // A variable that was unset is removed again rather than set to "", because the code under
        // test can tell the two apart.
        for (const auto& [name, value] : m_saved) {
            if (value)
                platform::environment::set(name.c_str(), value->c_str());
            else
                platform::environment::unset(name.c_str());
        }
        // The error code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path file() const { return m_root / "environment.d" / "60-halvets-path.conf"; }

    // Reads the bytes without read_user_path, so that the format on disk is checked on its own. A
    // file that can't be opened gives an empty string.
    std::string read() const
    {
        std::ifstream in(file());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path m_root;
    // Each variable's value before the test, with none for one that was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(UserPathFileTest, LocationFollowsTheConfigHome)
{
    platform::environment::set("XDG_CONFIG_HOME", "/cfg");
    platform::environment::set("HOME", "/home/u");
    EXPECT_EQ(user_path_file(), fs::path("/cfg/environment.d/60-halvets-path.conf"));
    // A relative config home counts as not set, so the path falls back to HOME.
    platform::environment::set("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(user_path_file(), fs::path("/home/u/.config/environment.d/60-halvets-path.conf"));
    platform::environment::unset("XDG_CONFIG_HOME");
    EXPECT_EQ(user_path_file(), fs::path("/home/u/.config/environment.d/60-halvets-path.conf"));
    platform::environment::unset("HOME");
    EXPECT_EQ(user_path_file(), std::nullopt);
}

TEST_F(UserPathFileTest, RendersOneLineAndReadsItBack)
{
    EXPECT_EQ(read_user_path(file()), std::string()) << "a missing file is an empty value";

    // The fixture makes only the root folder, so this write also has to create environment.d.
    ASSERT_TRUE(write_user_path(file(), "/opt/halvets/bin:/home/u/bin"));
    EXPECT_EQ(read(), "PATH=/opt/halvets/bin:/home/u/bin:${PATH}\n");
    EXPECT_EQ(read_user_path(file()), "/opt/halvets/bin:/home/u/bin");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::others_write, fs::perms::none);

    // Both the middle and the trailing empty entry are left out, so "/a::/b:" is stored as
    // "/a:/b".
    ASSERT_TRUE(write_user_path(file(), "/a::/b:"));
    EXPECT_EQ(read(), "PATH=/a:/b:${PATH}\n") << "an empty entry would mean the working folder";
}

TEST_F(UserPathFileTest, EntriesTheFileWouldReadDifferentlyAreRefused)
{
    // Each value would change meaning in the file: a newline, for instance, would start a second
    // assignment. The refusal must come before anything is created on disk.
    for (std::string value : {"/a:/b$HOME", "/a\\b", "/a\"b", "/a'b", "/a\nB=c", " /a", "/a\x7f"}) {
        auto written = write_user_path(file(), value);
        ASSERT_FALSE(written) << value;
        EXPECT_EQ(written.error().message(), "Invalid argument (os error 22)") << value;
        EXPECT_FALSE(fs::exists(file())) << value;
    }
    // Bytes that aren't UTF-8 get an error of their own, 84 instead of 22.
    auto written = write_user_path(file(), "/a:/\xff");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Invalid or incomplete multibyte or wide character (os error 84)");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UserPathFileTest, AFileInAnotherFormIsRefusedNotReplaced)
{
    struct Case {
        std::string contents;
        std::string failure;
    };
    // One departure from the written form per case: no braces, a line before, a blank line after,
    // a "$" in an entry, a byte that isn't UTF-8. The missing final newline in the last two isn't
    // the cause, as the accepted files below lack it too.
    const Case cases[] = {
        {"PATH=/a:$PATH\n", "Failed to read PATH: Invalid argument (os error 22)"},
        {"# mine\nPATH=/a:${PATH}\n", "Failed to read PATH: Invalid argument (os error 22)"},
        {"PATH=/a:${PATH}\n\n", "Failed to read PATH: Invalid argument (os error 22)"},
        {"PATH=/$x:${PATH}", "Failed to read PATH: Invalid argument (os error 22)"},
        {"PATH=/\xff:${PATH}", "Failed to read PATH: Invalid or incomplete multibyte or wide character (os error 84)"},
    };
    for (const auto& c : cases) {
        fs::create_directories(file().parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the read.
        std::ofstream(file()) << c.contents;
        auto read = read_user_path(file());
        ASSERT_FALSE(read) << c.contents;
        EXPECT_EQ(read.error().message(), c.failure) << c.contents;
    }
    // Its empty entries left out, the writer would start the value with white space.
    std::ofstream(file()) << "PATH=: :::u/:${PATH}";
    EXPECT_EQ(read_user_path(file()).error().message(), "Failed to read PATH: Invalid argument (os error 22)");
    // With "/a" in front the blank entry no longer leads, so the value is accepted, and it comes
    // back with its empty entries still in place.
    std::ofstream(file()) << "PATH=/a: :::u/:${PATH}";
    EXPECT_EQ(read_user_path(file()), std::string("/a: :::u/"));
    std::ofstream(file()) << "PATH=:${PATH}";
    EXPECT_EQ(read_user_path(file()), std::string());

    // The regular file has to go first, or no folder could be made under its name. A folder there
    // is a read failure, not a missing file with an empty value.
    fs::remove(file());
    fs::create_directories(file());
    auto read = read_user_path(file());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Failed to read PATH: Is a directory (os error 21)");
}

TEST_F(UserPathFileTest, ProcessPathGetsTheFolderAtTheEnd)
{
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // Entries are compared exactly here, unlike in planning: "/opt/halvets/bin/" doesn't count as
    // present and the folder is appended. An unset or empty PATH becomes the folder alone, with no
    // leading ":", which would add an empty entry.
    const Case cases[] = {
        {std::nullopt, "/opt/halvets/bin"},
        {"", "/opt/halvets/bin"},
        {"/usr/bin", "/usr/bin:/opt/halvets/bin"},
        {"/opt/halvets/bin:/usr/bin", "/opt/halvets/bin:/usr/bin"},
        {"/usr/bin:/opt/HALVETS/bin", "/usr/bin:/opt/HALVETS/bin:/opt/halvets/bin"},
        {"/usr/bin:/opt/halvets/bin/", "/usr/bin:/opt/halvets/bin/:/opt/halvets/bin"},
        {"/usr/\xff:/bin", "/usr/\xff:/bin"},
    };
    for (const auto& c : cases) {
        if (c.before)
            platform::environment::set("PATH", c.before->c_str());
        else
            platform::environment::unset("PATH");
        add_to_process_path("/opt/halvets/bin");
        auto after = platform::environment::get("PATH");
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, c.after) << c.before.value_or("(unset)");
    }
}

} // namespace
} // namespace bundled_tool
