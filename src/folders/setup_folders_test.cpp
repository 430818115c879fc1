/*
 * Tests the folder name rule, the home folder lookup, the Markdown count and the two setup
 * commands against real temporary folders. The free functions are called directly; the fixture
 * also points HOME into a temporary folder and sends commands through a CommandRig, so their
 * replies are compared as JSON text or failure messages. HOME and USERPROFILE belong to the whole
 * process, so each change goes through ScopedEnv, which puts the old value back. Some tests need a
 * file system that tells upper from lower case.
 */
#include "folders/setup_folders.h"

#include <fstream>

#include <gtest/gtest.h>

#include "folders/folder_state_commands.h"
#include "folders/testing/support.h"

namespace folders {
namespace {

namespace fs = std::filesystem;
using testing::CommandRig;
using testing::ScopedEnv;
using testing::TempDir;

// Creates missing parents too, so a test lays out a tree by naming its files. The content doesn't
// matter: the code under test goes by names and file types.
void touch(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

// `count` files named prefix0.ext, prefix1.ext, ... in `folder`.
void fill(const fs::path& folder, const std::string& prefix, const std::string& ext, int count)
{
    for (int i = 0; i < count; ++i)
        touch(folder / (prefix + std::to_string(i) + ext));
}

TEST(SetupFolderNameTest, ValidNamesAtTheirBoundaries)
{
    // 63 bytes is the longest name allowed; the list of bad names starts one byte above it.
    for (const std::string& name : {std::string("my-notes"), std::string("a"), std::string("0-9"), std::string(63, 'a')})
        EXPECT_TRUE(is_valid_setup_folder_name(name)) << name;
    for (const std::string& name : {std::string(64, 'a'), std::string(), std::string("-notes"), std::string("notes-"),
             std::string("my--notes"), std::string("My-notes"), std::string("my notes"), std::string("my_notes"),
             std::string("my.notes"), std::string("caf\xc3\xa9"), std::string(" notes")})
        EXPECT_FALSE(is_valid_setup_folder_name(name)) << name;
}

TEST(HomeFolderTest, HomeWinsWhenSetAndMustBeAbsolute)
{
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> profile;
        std::optional<std::string> found;
    };
    // The second and third rows show that USERPROFILE stands in for an unset HOME only, not for a
    // relative or empty one.
    const Case cases[] = {
        {"/home/u", "/profile", "/home/u"},
        {"relative", "/profile", std::nullopt},
        {"", "/profile", std::nullopt},
        {std::nullopt, "/profile", "/profile"},
        {std::nullopt, "profile", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv profile("USERPROFILE", c.profile);
        auto found = home_folder();
        EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.found)
            << c.home.value_or("(unset)") << " " << c.profile.value_or("(unset)");
    }
}

TEST(MarkdownCountTest, CountsOneLevelDownWithinTheBudget)
{
    TempDir dir;
    const fs::path notes = dir.path() / "notes";
    touch(notes / "README.MD");
    touch(notes / "a.md");
    touch(notes / "b.Md");
    touch(notes / "c.markdown");
    touch(notes / "d.md.txt");
    touch(notes / ".hidden.md");
    touch(notes / "sub" / "e.md");
    touch(notes / "sub" / "deeper" / "f.md");
    touch(notes / ".obsidian" / "g.md");
    touch(dir.path() / "elsewhere" / "h.md");
    // This link and the next lead to a Markdown file outside the folder; each would raise the
    // count if it were followed.
    fs::create_directory_symlink(dir.path() / "elsewhere", notes / "linked");
    fs::create_symlink(dir.path() / "elsewhere" / "h.md", notes / "link.md");
    fs::create_directory(notes / "folder.md");
    // These are README.MD, a.md, b.Md and sub/e.md. The file in "deeper" is two levels down, and
    // folder.md is an empty folder.
    EXPECT_EQ(count_markdown_files(notes), 4u);

    const fs::path full = dir.path() / "full";
    fill(full, "n", ".md", 500);
    EXPECT_EQ(count_markdown_files(full), 400u) << "only the first 400 entries are looked at";

    // Hidden entries use the budget too: with 499 of them and a subfolder
    // nothing is left for the subfolder's three files; with 397 two are
    // counted, with 396 all three.
    const fs::path late = dir.path() / "late";
    fill(late, ".x", ".txt", 499);
    fill(late / "sub", "n", ".md", 3);
    EXPECT_EQ(count_markdown_files(late), 0u);
    for (int i = 0; i < 102; ++i)
        fs::remove(late / (".x" + std::to_string(i) + ".txt"));
    // 397 hidden files and "sub" itself use 398 of the 400 entries, which leaves 2.
    EXPECT_EQ(count_markdown_files(late), 2u);
    fs::remove(late / ".x102.txt");
    EXPECT_EQ(count_markdown_files(late), 3u);

    EXPECT_EQ(count_markdown_files(dir.path() / "missing"), 0u);
}

class SetupFoldersTest : public ::testing::Test {
protected:
    // Canonical because suggestions carry canonical paths, and the temporary directory may itself
    // lie behind a link. Only m_dir is resolved, as "home" doesn't exist until a test or a command
    // creates it.
    fs::path home() const { return fs::canonical(m_dir.path()) / "home"; }

    testing::Reply call(const std::string& command, const std::string& name)
    {
        return m_rig.call(command, {{"folderName", name}});
    }

    // The order of these members matters: the initializer of m_home calls home(), which reads
    // m_dir. On destruction the rig goes first, then HOME is restored, then the folder is removed.
    TempDir m_dir;
    ScopedEnv m_home {"HOME", home().string()};
    CommandRig m_rig {k_folder_state_commands};
};

TEST_F(SetupFoldersTest, SuggestsTheFirstTwoNoteFoldersByTheirRealPaths)
{
    touch(home() / "Documents" / "Notes" / "a.md");
    touch(home() / "Obsidian" / "b.md");
    touch(home() / "Obsidian" / "c.md");
    touch(home() / "Documents" / "Obsidian" / "d.md");
    touch(home() / "notes" / "only.txt");
    // Another name of Documents/Notes: one folder, suggested once.
    fs::create_directory_symlink(home() / "Documents" / "Notes", home() / "Notes");

    // "Notes" resolves to Documents/Notes and takes the first place, "notes" holds no Markdown
    // file, Documents/Notes is already taken, and Obsidian fills the second place, so
    // Documents/Obsidian is not reached.
    auto suggestions = suggest_setup_folders(home(), "my-notes");
    ASSERT_EQ(suggestions.notes.size(), 2u);
    EXPECT_EQ(suggestions.notes[0].path, (home() / "Documents" / "Notes").string());
    EXPECT_EQ(suggestions.notes[0].markdown_files, 1u);
    EXPECT_EQ(suggestions.notes[1].path, (home() / "Obsidian").string());
    EXPECT_EQ(suggestions.notes[1].markdown_files, 2u);
    ASSERT_TRUE(suggestions.new_folder);
    EXPECT_EQ(suggestions.new_folder->path, (home() / "Halvets" / "my-notes").string());
    EXPECT_FALSE(suggestions.new_folder->exists);
}

TEST_F(SetupFoldersTest, LetterCaseMakesTwoFoldersAndVaultsComeLastInByteOrder)
{
    touch(home() / "Notes" / "a.md");
    touch(home() / "notes" / "b.md");
    // The two spellings have different canonical paths, so neither is dropped as a duplicate.
    EXPECT_EQ(suggest_setup_folders(home(), "x").notes.size(), 2u);

    fs::remove_all(home() / "notes");
    const fs::path vaults = home() / "Library" / "Mobile Documents" / "iCloud~md~obsidian" / "Documents";
    touch(vaults / "beta" / "b.md");
    touch(vaults / "Zeta" / "z.md");
    touch(vaults / "alpha" / "a.md");
    touch(vaults / "file.md");
    // The vaults sort as Zeta, alpha, beta; file.md is no folder and is left out.
    EXPECT_EQ(note_folder_candidates(home()).back(), vaults / "beta");
    auto suggestions = suggest_setup_folders(home(), "x");
    ASSERT_EQ(suggestions.notes.size(), 2u);
    EXPECT_EQ(suggestions.notes[0].path, (home() / "Notes").string());
    EXPECT_EQ(suggestions.notes[1].path, (vaults / "Zeta").string()) << "upper-case letters sort first";
}

TEST_F(SetupFoldersTest, CreateThenSuggestTheSameFolder)
{
    const std::string path = (home() / "Halvets" / "my-notes").string();
    // Home itself doesn't exist yet, which gives no notes and no failure.
    EXPECT_EQ(call("setup_folder_suggestions", "my-notes").text,
        R"({"notes":[],"newFolder":{"path":")" + path + R"(","exists":false}})");
    EXPECT_EQ(call("create_setup_folder", "my-notes").text, "\"" + path + "\"");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(call("create_setup_folder", "my-notes").text, "\"" + path + "\"") << "an existing folder is fine";
    EXPECT_EQ(call("setup_folder_suggestions", "my-notes").text,
        R"({"notes":[],"newFolder":{"path":")" + path + R"(","exists":true}})");
    EXPECT_EQ(call("setup_folder_suggestions", "My-notes").text, R"({"notes":[],"newFolder":null})");
}

TEST_F(SetupFoldersTest, CreationRefusalsInTheirOrder)
{
    auto bad_name = call("create_setup_folder", "my--notes");
    EXPECT_FALSE(bad_name.ok);
    EXPECT_EQ(bad_name.text, "That folder name can't be used.");

    // A plain file in the folder's place makes the creation fail after the name has passed.
    touch(home() / "Halvets" / "taken");
    auto blocked = call("create_setup_folder", "taken");
    EXPECT_FALSE(blocked.ok);
    const std::string prefix = "Couldn't create " + (home() / "Halvets" / "taken").string() + ": ";
    // Checks that the text starts with the prefix. What follows is the system's wording, so only
    // its presence is tested.
    EXPECT_EQ(blocked.text.rfind(prefix, 0), 0u) << blocked.text;
    EXPECT_GT(blocked.text.size(), prefix.size());

    // Overrides the fixture's HOME until the test ends. USERPROFILE gets a usable path, so the
    // last check can show that nothing was created there.
    ScopedEnv relative("HOME", "home");
    ScopedEnv profile("USERPROFILE", m_dir.path().string());
    EXPECT_EQ(call("create_setup_folder", "my--notes").text, "Couldn't find your home folder.");
    EXPECT_EQ(call("setup_folder_suggestions", "my-notes").text, R"({"notes":[],"newFolder":null})");
    EXPECT_FALSE(fs::exists(m_dir.path() / "Halvets"));
}

} // namespace
} // namespace folders
