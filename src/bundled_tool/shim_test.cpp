/*
 * Exercises the search and the removal on real files in a fresh temporary folder. The fixture
 * points LOCALAPPDATA into that folder, make_shim lays out a complete installation there, and the
 * tests then spoil or extend it before calling the code. Results are judged by what is left on
 * disk and, where logging matters, by the complete list of captured lines. The path-entry tests
 * need neither files nor the environment.
 */
#include "bundled_tool/shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "tests/fixtures/log_capture.h"

namespace bundled_tool {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place, so `pattern` must be writable and afterwards holds the
// real folder name.
fs::path make_temp_dir()
{
    std::string pattern = (fs::temp_directory_path() / "cli_shim.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Creates missing parent folders and replaces existing text. The temporary stream closes at the
// end of its statement, so the text is written out before the code under test reads it.
void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The environment belongs to the whole process, so the destructor puts LOCALAPPDATA back as it
// was, telling an unset variable from one with a value.
class ShimTest : public ::testing::Test {
protected:
    ShimTest()
    {
        m_saved = platform::environment::get("LOCALAPPDATA");
        platform::environment::set("LOCALAPPDATA", (m_root / "local").c_str());
    }
    ~ShimTest() override
    {
        if (m_saved)
            platform::environment::set("LOCALAPPDATA", m_saved->c_str());
        else
            platform::environment::unset("LOCALAPPDATA");
        // The error_code form reports a failed clean-up without throwing; an exception leaving the
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path shim_folder() const { return m_root / "local" / "Halvets" / "CLI"; }
    fs::path command_file() const { return m_root / "tools" / "halvets.cmd"; }

    // A complete shim: shim-path naming `command`, whose text mentions the folder.
    void make_shim(const std::string& named, const fs::path& command)
    {
        // `named` is written as given and needn't equal `command`, so a test can pad it, make it
        // relative or point it at a link.
        write(shim_folder() / "shim-path", named);
        write(command, "@echo off\r\n\"" + shim_folder().string() + "/halvets.exe\" %*\r\n");
    }

    // Set before the constructor body runs, which builds LOCALAPPDATA from it.
    fs::path m_root = make_temp_dir();
    std::optional<std::string> m_saved;
};

TEST(PathEntryTest, NormalisedForm)
{
    struct Case {
        std::string entry;
        std::string normalized;
    };
    // In the second row the newline has to go before the slashes are at the end. A backslash is an
    // ordinary character here and stays, even at the end.
    const Case cases[] = {
        {"/opt/tools", "/opt/tools"},
        {" \t/opt/tools//\n", "/opt/tools"},
        {"\u00a0/opt/tools\u3000", "/opt/tools"},
        {"///", ""},
        {"/Opt/Tools", "/Opt/Tools"},
        {"/opt\\tools\\", "/opt\\tools\\"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_path_entry(c.entry), c.normalized) << c.entry;
}

// The log texts expected further down contain this same form, such as "(os error 21)".
TEST(PathEntryTest, SystemErrorText)
{
    EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST_F(ShimTest, SameFileComparesCanonicalPathsOrTheGivenOnes)
{
    write(m_root / "a" / "file", "x");
    fs::create_symlink(m_root / "a" / "file", m_root / "link");
    // realpath walks through "b" in the second row, so it must exist. Otherwise the paths would be
    // compared as text, where ".." is kept and the two differ.
    fs::create_directories(m_root / "b");
    const std::string r = m_root.string();

    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // The rows under /no/such can't be resolved and so test the comparison of the paths as given;
    // the last one differs only in being relative.
    const Case cases[] = {
        {r + "/a/file", r + "/link", true},
        {r + "/a/file", r + "//b/./../a/file", true},
        {r + "/a/file", r + "/b", false},
        {"/no/such/a/b", "/no//such/./a/b/", true},
        {"/no/such/a/b", "/no/such/A/b", false},
        {"/no/such/a\\b", "/no/such/a/b", false},
        {"/no/such/a", "no/such/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_file_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST_F(ShimTest, ShimIsFoundWhenEveryPartHolds)
{
    // The spaces in front and the line ending behind must be trimmed off the name.
    make_shim("  " + command_file().string() + "\r\n", command_file());
    auto shim = standalone_cli_shim();
    ASSERT_TRUE(shim);
    EXPECT_EQ(shim->shim_folder, shim_folder());
    EXPECT_EQ(shim->command_file, command_file());

    // This overwrites shim-path, so the first command file still exists but is no longer named.
    // The file name matches in any letter case, while the returned path keeps the case it was
    // given.
    fs::path upper = m_root / "Upper" / "HALVETS.CMD";
    make_shim(upper.string(), upper);
    ASSERT_TRUE(standalone_cli_shim());
    EXPECT_EQ(standalone_cli_shim()->command_file, upper);
}

TEST_F(ShimTest, NoShimWhenAPartIsMissingOrWrong)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // A row leaves out or spoils one part of an otherwise complete shim, so that nothing else can
    // explain the refusal.
    const Case cases[] = {
        {"no LOCALAPPDATA",
            [&] {
                make_shim(command_file().string(), command_file());
                platform::environment::unset("LOCALAPPDATA");
            }},
        {"empty LOCALAPPDATA",
            [&] {
                make_shim(command_file().string(), command_file());
                platform::environment::set("LOCALAPPDATA", "");
            }},
        {"no shim-path", [&] { write(command_file(), shim_folder().string()); }},
        {"shim-path not UTF-8", [&] { make_shim(command_file().string() + "\xff", command_file()); }},
        {"command file missing", [&] { write(shim_folder() / "shim-path", command_file().string()); }},
        {"halvets.bat", [&] { make_shim((m_root / "halvets.bat").string(), m_root / "halvets.bat"); }},
        {"longer name", [&] { make_shim((m_root / "xhalvets.cmd").string(), m_root / "xhalvets.cmd"); }},
        {"relative name", [&] {
             // The command file itself is complete; only the missing leading "/" in shim-path
             // rules it out.
             make_shim("tools/halvets.cmd", command_file());
         }},
        {"text without the folder", [&] {
             make_shim(command_file().string(), command_file());
             write(command_file(), "@echo off\r\nhalvets.exe %*\r\n");
         }},
        {"folder in other letter case", [&] {
             make_shim(command_file().string(), command_file());
             std::string upper = shim_folder().string();
             // The cast matters because std::toupper is undefined for negative values, which a
             // plain char may hold.
             for (auto& ch : upper)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             write(command_file(), upper);
         }},
        {"command file is a link", [&] {
             // The real script has the right name and text, so only the link standing at the named
             // path is at fault. make_shim doesn't create the folder for that link, hence the next
             // line.
             make_shim(command_file().string(), m_root / "real" / "halvets.cmd");
             fs::create_directories(command_file().parent_path());
             fs::create_symlink(m_root / "real" / "halvets.cmd", command_file());
         }},
    };
    for (const auto& c : cases) {
        // Each row starts from an empty root and a fresh variable. Without this, the shim-path
        // left by an earlier row would complete the "no shim-path" row, and the variable emptied
        // by the second row would hide the shim from all later ones.
        std::error_code ec;
        fs::remove_all(m_root, ec);
        fs::create_directories(m_root);
        platform::environment::set("LOCALAPPDATA", (m_root / "local").c_str());
        c.arrange();
        EXPECT_FALSE(standalone_cli_shim()) << c.what;
    }
}

TEST_F(ShimTest, RemovalDeletesCommandCompanionAndFolder)
{
    fake::LogCapture log;
    make_shim(command_file().string(), command_file());
    write(command_file().parent_path() / "halvets", "#!/bin/sh\nexec \"" + shim_folder().string() + "/halvets\" \"$@\"\n");
    // A file two folders down makes the removal recurse before it can delete the outer folders.
    write(shim_folder() / "bin" / "deep" / "halvets", "binary");
    auto shim = standalone_cli_shim();
    ASSERT_TRUE(shim);

    remove_standalone_cli_shim(*shim);

    EXPECT_FALSE(fs::exists(command_file()));
    EXPECT_FALSE(fs::exists(command_file().parent_path() / "halvets"));
    EXPECT_FALSE(fs::exists(shim_folder()));
    // Only the CLI folder goes; its parent stays.
    EXPECT_TRUE(fs::exists(m_root / "local" / "Halvets"));
    // Comparing the whole list also proves that no warning was logged.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO halvets_desktop_lib::windows_cli_adoption: Adopted the "
                                                     "standalone halvets CLI: removed "
        + command_file().string() + " and " + shim_folder().string()}));
    EXPECT_FALSE(standalone_cli_shim());
}

TEST_F(ShimTest, CompanionThatDoesNotMatchIsLeftAlone)
{
    // In turn: "#!" without the folder, the folder without "#!", and a text too short to hold
    // "#!".
    const std::string companion_texts[] = {"#!/bin/sh\necho other\n", "echo " + shim_folder().string(), "#"};
    for (const auto& text : companion_texts) {
        // The removal in the previous round deleted the command file and folder, so the shim is
        // built anew each time.
        make_shim(command_file().string(), command_file());
        write(command_file().parent_path() / "halvets", text);
        remove_standalone_cli_shim(*standalone_cli_shim());
        EXPECT_TRUE(fs::exists(command_file().parent_path() / "halvets")) << text;
        EXPECT_FALSE(fs::exists(shim_folder())) << text;
    }
}

TEST_F(ShimTest, RemovalNeverFollowsALink)
{
    write(m_root / "outside" / "keep", "precious");
    make_shim(command_file().string(), command_file());
    fs::create_directories(shim_folder() / "nested");
    // One link sits a level down and one directly in the folder, so both the recursive call and
    // the first one meet a link to a folder.
    fs::create_directory_symlink(m_root / "outside", shim_folder() / "nested" / "to-outside");
    fs::create_directory_symlink(m_root / "outside", shim_folder() / "to-outside");
    // The companion is a link to a matching script elsewhere: not read through.
    write(m_root / "elsewhere" / "script", "#!/bin/sh\n" + shim_folder().string());
    fs::create_symlink(m_root / "elsewhere" / "script", command_file().parent_path() / "halvets");

    remove_standalone_cli_shim(*standalone_cli_shim());

    EXPECT_FALSE(fs::exists(shim_folder()));
    EXPECT_TRUE(fs::exists(m_root / "outside" / "keep"));
    // is_symlink looks at the link itself, where exists would look at its target.
    EXPECT_TRUE(fs::is_symlink(command_file().parent_path() / "halvets"));
    EXPECT_TRUE(fs::exists(m_root / "elsewhere" / "script"));
}

TEST_F(ShimTest, ShimFolderThatIsALinkLosesOnlyTheLink)
{
    write(m_root / "outside" / "keep", "precious");
    // The search reads shim-path through the linked folder, so the file has to lie in the link's
    // target.
    write(m_root / "outside" / "shim-path", command_file().string());
    fs::create_directories(shim_folder().parent_path());
    fs::create_directory_symlink(m_root / "outside", shim_folder());
    // The text names the link's own path, since the search compares with the path built from
    // LOCALAPPDATA and doesn't resolve it.
    write(command_file(), shim_folder().string());

    remove_standalone_cli_shim(*standalone_cli_shim());

    // symlink_status doesn't follow the link, so even a dangling one would count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(shim_folder())));
    EXPECT_TRUE(fs::exists(m_root / "outside" / "keep"));
}

TEST_F(ShimTest, FailuresDeferTheRestAndAreLogged)
{
    fake::LogCapture log;
    make_shim(command_file().string(), command_file());
    // A folder where the command file should be can't be unlinked, even by root.
    remove_standalone_cli_shim({shim_folder(), m_root / "tools"});
    // The folder survives because the first failure ends the removal.
    EXPECT_TRUE(fs::exists(shim_folder()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN halvets_desktop_lib: Deferred removing the standalone "
                                                     "halvets CLI: Could not remove the standalone halvets shim at "
        + (m_root / "tools").string() + ": Is a directory (os error 21)"}));

    // The list checked below must hold only the lines of the second removal.
    log.clear();
    write(m_root / "plain", "x");
    // A path below a plain file fails with ENOTDIR, not ENOENT, so it is an error and doesn't
    // count as already gone. The command file comes first and is deleted all the same.
    remove_standalone_cli_shim({m_root / "plain" / "CLI", command_file()});
    EXPECT_FALSE(fs::exists(command_file()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN halvets_desktop_lib: Deferred removing the standalone "
                                                     "halvets CLI: Could not remove the standalone halvets CLI at "
        + (m_root / "plain" / "CLI").string() + ": Not a directory (os error 20)"}));
}

TEST_F(ShimTest, AShimWhoseCommandIsGoneIsNotFoundAgainAndStays)
{
    make_shim(command_file().string(), command_file());
    fs::remove(command_file());
    EXPECT_FALSE(standalone_cli_shim());
    EXPECT_TRUE(fs::exists(shim_folder()));
}

} // namespace
} // namespace bundled_tool
