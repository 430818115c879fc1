/*
 * Checks the destination functions on real folders, links and permissions inside a temporary
 * directory, matching whole messages. The text check needs no file system and runs alone; the
 * other tests use a fixture that builds a new directory for each of them. Tables of cases run
 * against one prepared tree, and the refusals compare a listing from before and after to show that
 * nothing was created. The emptying tests prepare a folder first and then change what lies in it
 * or at its path, because the identity taken at preparation decides whether anything may be
 * removed.
 */
#include "repository/destination.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "repository/testing/support.h"

namespace repository {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// A success becomes bracketed text that equals no expected message, so a table row that wrongly
// succeeds fails with the prepared path in its output instead of reading an error that isn't
// there.
std::string message_of(const util::Result<PreparedDestination>& result)
{
    return result ? "<prepared " + result->path.string() + ">" : result.error().message();
}

// Trimming has to know Unicode blanks: U+00A0 goes from the end of the first case, and U+3000 with
// a tab counts as blank. U+009C is a control character outside ASCII, which a test for bytes below
// 0x20 would miss. "~" is not expanded and a drive letter is no root, so both forms count as
// relative.
TEST(DestinationTest, DestinationText)
{
    struct Case {
        std::string input;
        std::string answer; // the path, or the message
    } cases[] = {
        {"  /srv/checkouts/tool \u00a0", "/srv/checkouts/tool"},
        {"/", "/"},
        {"", "Choose a valid local destination folder."},
        {" \t\u3000", "Choose a valid local destination folder."},
        {"/srv/\x01tool", "Choose a valid local destination folder."},
        {"/srv/\u009ctool", "Choose a valid local destination folder."},
        {"checkouts/tool", "Choose an absolute local destination folder."},
        {"./tool", "Choose an absolute local destination folder."},
        {"~/tool", "Choose an absolute local destination folder."},
        {"C:\\tool", "Choose an absolute local destination folder."},
    };
    for (const auto& c : cases) {
        auto result = validate_destination_dir(c.input);
        EXPECT_EQ(result ? result->string() : result.error().message(), c.answer) << c.input;
    }
}

class PreparationTest : public ::testing::Test {
protected:
    // Joins the name without creating anything; a name may hold several components, such as
    // "real/inner".
    fs::path dir(const std::string& name) const { return m_temp.path() / name; }

    // googletest builds a new fixture object for each test, so names like "dest" can be reused
    // without one test meeting another's entries.
    TempDir m_temp;
};

TEST_F(PreparationTest, ExistingFolders)
{
    fs::create_directories(dir("empty"));
    write_file(dir("hidden/.keep"), "");
    fs::create_directory_symlink(m_temp.path(), dir("via-link"));

    // The joined empty component leaves a trailing slash, which must not hide that "empty" is the
    // last component. The link stands above it and is therefore resolved: "via-link/empty/" comes
    // back as "empty" directly under the temporary folder.
    auto empty = prepare_repository_destination(dir("via-link") / "empty" / "");
    ASSERT_TRUE(empty) << message_of(empty);
    EXPECT_EQ(empty->path, dir("empty"));
    EXPECT_TRUE(empty->is_empty);

    auto hidden = prepare_repository_destination(dir("hidden"));
    ASSERT_TRUE(hidden) << message_of(hidden);
    EXPECT_FALSE(hidden->is_empty);
    // A folder that isn't empty is reported, not refused, and its content stays as it was. One
    // hidden file is enough to make it non-empty.
    EXPECT_EQ(tree(dir("hidden")), std::set<std::string>{".keep"});
}

TEST_F(PreparationTest, Refusals)
{
    write_file(dir("file"), "x");
    fs::create_directories(dir("real/inner"));
    fs::create_directory_symlink(dir("real"), dir("link"));
    // A trailing "/" or "/." would make the system follow the link, so these spellings must still
    // be judged by the link itself. "link/inner/.." is refused too, although the system would
    // resolve it to "real". Yet ".." is not simply cancelled as text: "missing/../new" would then
    // become a folder that can be created. "missing/new" fails at its parent, while "file/new"
    // already fails when the destination itself is examined, because a file stands where a folder
    // is needed.
    struct Case {
        fs::path input;
        std::string message;
    } cases[] = {
        {dir("file"), "The selected destination is not a folder."},
        {dir("link"), "The selected destination is a symbolic link."},
        {dir("link").string() + "/", "The selected destination is a symbolic link."},
        {dir("link").string() + "//", "The selected destination is a symbolic link."},
        {dir("link").string() + "/.", "The selected destination is a symbolic link."},
        {dir("link").string() + "/./", "The selected destination is a symbolic link."},
        {dir("link").string() + "/inner/..", "The selected destination is a symbolic link."},
        {dir("link").string() + "/./new", "The destination parent is a symbolic link."},
        {dir("link").string() + "//new", "The destination parent is a symbolic link."},
        {dir("link").string() + "/inner/../new", "The destination parent is a symbolic link."},
        {dir("file").string() + "/.", "The selected destination is not a folder."},
        {dir("missing").string() + "/../new", "The destination parent folder is unavailable: No such file or directory"},
        {dir("missing/new"), "The destination parent folder is unavailable: No such file or directory"},
        {dir("link/new"), "The destination parent is a symbolic link."},
        {dir("file/new"), "The selected destination could not be inspected: Not a directory"},
    };
    auto before = tree(m_temp.path());
    for (const auto& c : cases)
        EXPECT_EQ(message_of(prepare_repository_destination(c.input)), c.message) << c.input;
    // One comparison after the whole table is enough: a folder wrongly created by any row, for
    // instance "real/new" through "link/new", would appear as an additional entry.
    EXPECT_EQ(tree(m_temp.path()), before);
}

TEST_F(PreparationTest, CreatesOneMissingLevel)
{
    fs::create_directories(dir("parent"));
    fs::create_directory_symlink(m_temp.path(), dir("up"));
    // A link above the parent is resolved, not refused.
    auto created = prepare_repository_destination(dir("up") / "parent" / "new" / "");
    ASSERT_TRUE(created) << message_of(created);
    // The path is the canonical parent joined with the new name, so "up/parent/new/" comes back
    // without the link and without the trailing slash.
    EXPECT_EQ(created->path, dir("parent/new"));
    EXPECT_TRUE(created->is_empty);
    EXPECT_TRUE(fs::is_directory(dir("parent/new")));

    // The second call takes the branch for an existing folder and must find the same device and
    // inode that the creating call reported, since a later emptying compares against them.
    auto again = prepare_repository_destination(dir("parent/new"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identity, created->identity);
}

TEST_F(PreparationTest, ACreationThatFailsLeavesNothing)
{
    fs::create_directories(dir("locked"));
    // Read and search permission stay, so examining the missing child and its parent still works
    // and the failure comes from the creation step itself. They also let the final check list the
    // folder.
    fs::permissions(dir("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    // A privileged user can write despite the mode, and the creation would then succeed.
    if (::access(dir("locked").c_str(), W_OK) == 0)
        GTEST_SKIP() << "running with privileges that ignore folder permissions";
    EXPECT_EQ(message_of(prepare_repository_destination(dir("locked/new"))),
        "The destination folder could not be created: Permission denied");
    EXPECT_TRUE(fs::is_empty(dir("locked")));
}

TEST_F(PreparationTest, Subpaths)
{
    const fs::path root = dir("checkout");
    fs::create_directories(root / "docs/api");
    fs::create_directories(dir("outside"));
    write_file(root / "README", "x");
    fs::create_directory_symlink(root / "docs/api", root / "api-link");
    fs::create_directory_symlink(dir("outside"), root / "escape");
    fs::create_directory_symlink(m_temp.path(), dir("root-link"));

    // A "." or a doubled slash in the middle is accepted, but a leading "." is not, and ".." is
    // refused even where the result would stay inside the root. Links are judged by where they
    // lead: "api-link" ends inside the checkout, "escape" outside it. "README/inner" counts as
    // missing because nothing can exist below a file.
    struct Case {
        std::optional<std::string> subpath;
        std::string answer; // the canonical folder below the root, or the message
    } cases[] = {
        {"docs/./api", "docs/api"},
        {"docs//api", "docs/api"},
        {" docs/api/ ", "docs/api"},
        {"api-link", "docs/api"},
        {"./docs", "The repository subpath is not a safe relative folder."},
        {"../docs", "The repository subpath is not a safe relative folder."},
        {"docs/../api", "The repository subpath is not a safe relative folder."},
        {"/docs", "The repository subpath is not a safe relative folder."},
        {"C:docs", "The repository subpath is not a safe relative folder."},
        {"docs\\api", "The repository subpath is not a safe relative folder."},
        {"docs/\x1f", "The repository subpath is not a safe relative folder."},
        {"README", "The repository subpath is not a folder."},
        {"missing", "The repository subpath does not exist in this checkout."},
        {"README/inner", "The repository subpath does not exist in this checkout."},
        {"escape", "The repository subpath resolves outside this checkout."},
    };
    // The root as the caller has it: through a link.
    const fs::path given_root = dir("root-link") / "checkout";
    for (const auto& c : cases) {
        auto result = resolve_repository_subpath(given_root, c.subpath);
        std::string answer = result ? fs::relative(*result, root).string() : result.error().message();
        if (result) {
            // fs::relative resolves links on both sides, so the table comparison alone would also
            // accept a result that still runs through "api-link" or "root-link". Comparing with
            // the canonical form catches that.
            EXPECT_EQ(*result, fs::canonical(*result)) << *c.subpath;
        }
        EXPECT_EQ(answer, c.answer) << *c.subpath;
    }
    // Without a subpath the root must come back exactly as given, still through the link, and not
    // in canonical form.
    for (auto none : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
        auto unchanged = resolve_repository_subpath(given_root, none);
        ASSERT_TRUE(unchanged);
        EXPECT_EQ(*unchanged, given_root);
    }
}

TEST_F(PreparationTest, ExaminesWithoutFollowingLinks)
{
    fs::create_directories(dir("empty"));
    write_file(dir("full/a"), "");
    write_file(dir("file"), "");
    fs::create_directory_symlink(dir("full"), dir("link"));
    // Had the link been followed, its rows would say NotEmpty, because "full" holds a file. The
    // spellings with "/" and "/." are the ones where the system would follow it by itself.
    struct Case {
        fs::path path;
        FolderState state;
    } cases[] = {
        {dir("missing"), FolderState::Missing},
        {dir("empty"), FolderState::Empty},
        {dir("full"), FolderState::NotEmpty},
        {dir("file"), FolderState::NotAFolder},
        {dir("link"), FolderState::NotAFolder},
        {dir("link").string() + "/", FolderState::NotAFolder},
        {dir("link").string() + "/.", FolderState::NotAFolder},
        {dir("link").string() + "/./", FolderState::NotAFolder},
        {dir("empty").string() + "/./", FolderState::Empty},
        {dir("file").string() + "/.", FolderState::NotAFolder},
    };
    for (const auto& c : cases) {
        auto state = examine_destination(c.path);
        // A missing path is a state like the others, not an error, so each row must yield a value.
        ASSERT_TRUE(state) << c.path;
        EXPECT_EQ(*state, c.state) << c.path;
    }
}

TEST_F(PreparationTest, EmptyingRemovesEverythingInsideAndNothingOutside)
{
    fs::create_directories(dir("dest"));
    auto destination = prepare_repository_destination(dir("dest"));
    ASSERT_TRUE(destination);
    write_file(dir("target/keep.txt"), "kept");
    write_file(dir("dest/.git/objects/ab/cdef"), "object");
    write_file(dir("dest/src/main.c"), "int main;");
    write_file(dir("dest/read-only"), "x");
    fs::permissions(dir("dest/read-only"), fs::perms::owner_read);
    fs::permissions(dir("dest/.git/objects/ab/cdef"), fs::perms::owner_read);
    // Removing a file needs write permission on its folder, not on the file. The read-only files
    // alone would therefore be no obstacle, but for an ordinary user "cdef" can't go until "ab" is
    // made writable again. The mode is set last, after the file inside has been written.
    fs::permissions(dir("dest/.git/objects/ab"), fs::perms::owner_read | fs::perms::owner_exec);
    // Both links lead outside the destination. Entering the folder link would delete
    // "target/keep.txt", which the last check expects to find with its content.
    fs::create_directory_symlink(dir("target"), dir("dest/folder-link"));
    fs::create_symlink(dir("target/keep.txt"), dir("dest/file-link"));

    EXPECT_TRUE(empty_destination_folder(*destination));
    EXPECT_TRUE(fs::is_directory(dir("dest")));
    EXPECT_TRUE(fs::is_empty(dir("dest")));
    EXPECT_EQ(testing::read_file(dir("target/keep.txt")), "kept");
}

// Lowers the process's descriptor limit for a scope.
class DescriptorLimit {
public:
    // Changes the soft limit alone. The hard limit is kept from the old values, which is why the
    // destructor can raise the soft one again without privileges.
    explicit DescriptorLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit lowered = m_old;
        // A limit that is already lower stays: with 256 in force, asking for 1024 leaves 256.
        lowered.rlim_cur = std::min(limit, m_old.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_old); }
    // A copy would put the old limit back at the end of its own life, while the first object's
    // scope still relies on the lowered one.
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit m_old{};
};

// The tree is 1900 folders deep and the limit 1024, so an emptying that kept one descriptor open
// for each level would run out on the way down.
TEST_F(PreparationTest, EmptyingADeepTreeHoldsFewDescriptors)
{
    fs::create_directories(dir("dest"));
    auto destination = prepare_repository_destination(dir("dest"));
    ASSERT_TRUE(destination);
    int fd = ::open(dir("dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each level is made relative to the descriptor of the one above, which is closed once its
    // child is open, so building needs two folder descriptors at most. Levels 0, 100 and so on to
    // 1800 also get a read-only file, 19 in total. A failed open ends the loop with a negative
    // descriptor, which the check after it reports.
    for (int level = 0; level < 1900 && fd >= 0; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << level;
        if (level % 100 == 0)
            ::close(::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0400));
        int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = child;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);

    // Lowered after the build, so that the emptying is what runs under it.
    DescriptorLimit limit(1024);
    EXPECT_TRUE(empty_destination_folder(*destination));
    EXPECT_TRUE(fs::is_empty(dir("dest")));
}

TEST_F(PreparationTest, EmptyingTouchesOnlyThePreparedFolder)
{
    fs::create_directories(dir("dest"));
    auto destination = prepare_repository_destination(dir("dest"));
    ASSERT_TRUE(destination);

    // Put aside and replaced by another folder of the same name.
    fs::rename(dir("dest"), dir("aside"));
    // The first folder still exists as "aside" and keeps its inode, so the new "dest" can't be
    // given the same number and its identity is sure to differ.
    write_file(dir("dest/other"), "x");
    EXPECT_FALSE(empty_destination_folder(*destination));
    EXPECT_TRUE(fs::exists(dir("dest/other")));

    // Replaced by a link to the folder itself.
    fs::remove_all(dir("dest"));
    write_file(dir("aside/mine"), "x");
    // Through this link the path leads to the very folder that was prepared, so comparing
    // identities would not be enough. Opening without following links is what makes the call
    // return false and keeps "mine".
    fs::create_directory_symlink(dir("aside"), dir("dest"));
    EXPECT_FALSE(empty_destination_folder(*destination));
    EXPECT_TRUE(fs::exists(dir("aside/mine")));
}

} // namespace
} // namespace repository
