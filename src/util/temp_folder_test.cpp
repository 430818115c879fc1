/*
 * Checks on the real filesystem who owns a TempFolder's directory and when it disappears. The
 * fixture gives each test its own root, made directly with mkdtemp so that it does not depend on
 * the class under test. The tests use inner blocks to end an owner's life at a chosen point, then
 * look at the disk through a path copied earlier.
 */
#include "util/temp_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::FailsWith;
using util::testing::IsOk;

namespace util {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, under the test's temporary folder.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "temp-folder-test.XXXXXX").native();
        // A failure here leaves m_root empty, and gtest then skips the test body.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override
    {
        // Cleanup errors are ignored, so they cannot throw out of TearDown.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path m_root;
};

TEST_F(TempFolderTest, MakesAPrivateFolderWithThePrefixAndRemovesItWhole)
{
    // Declared outside the block, so that it outlives the folder object and can be checked after
    // the destructor has run.
    fs::path path;
    {
        auto folder = TempFolder::create(m_root, "halvets-update-");
        ASSERT_THAT(folder, IsOk());
        path = folder->path();
        EXPECT_EQ(path.parent_path(), m_root);
        std::string name = path.filename().native();
        // The 6 is the length of the suffix that mkdtemp fills in.
        ASSERT_EQ(name.size(), std::string("halvets-update-").size() + 6);
        EXPECT_TRUE(name.starts_with("halvets-update-"));
        struct stat info{};
        // lstat does not follow links, so a symbolic link to a directory would fail the next
        // check.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
        // exactly 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        // Nested content makes the removal prove that it is recursive.
        fs::create_directories(path / "a" / "b");
        std::ofstream(path / "a" / "b" / "file") << "bytes";
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempFolderTest, AReleasedFolderStays)
{
    fs::path kept;
    {
        auto folder = TempFolder::create(m_root, "kept-");
        // This tests the Result; *folder further down tests the TempFolder, whose bool means
        // ownership.
        ASSERT_TRUE(folder);
        kept = folder->release();
        EXPECT_FALSE(*folder);
        EXPECT_TRUE(folder->path().empty());
    }
    EXPECT_TRUE(fs::is_directory(kept));
}

TEST_F(TempFolderTest, AMovedFolderIsRemovedOnceByItsLastOwner)
{
    fs::path path;
    {
        TempFolder outer;
        {
            auto folder = TempFolder::create(m_root, "moved-");
            ASSERT_TRUE(folder);
            path = folder->path();
            TempFolder inner(std::move(*folder));
            EXPECT_FALSE(*folder);
            // Ownership has now gone from *folder to inner to outer. The first two are destroyed
            // at the end of this block with empty paths, so the directory must survive them.
            outer = std::move(inner);
            EXPECT_FALSE(inner);
        }
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(outer.path(), path);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempFolderTest, MoveAssignmentRemovesTheFolderItHeld)
{
    // One prefix twice: each folder gets a name of its own.
    auto first = TempFolder::create(m_root, "x.");
    auto second = TempFolder::create(m_root, "x.");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_NE(first->path(), second->path());
    // Copied now, because the assignment changes first->path().
    fs::path replaced = first->path();
    *first = std::move(*second);
    EXPECT_FALSE(fs::exists(replaced));
    EXPECT_TRUE(fs::is_directory(first->path()));
}

TEST_F(TempFolderTest, FailsWithTheErrnoWhereNoFolderCanBeMade)
{
    const struct Case {
        const char* name;
        fs::path parent;
        int os_error;
    } cases[] = {
        {"a missing parent", m_root / "missing", ENOENT},
        {"a file as the parent", m_root / "file", ENOTDIR},
    };
    // The table holds paths only; the file must exist before the loop, or its case would give
    // ENOENT instead of ENOTDIR.
    std::ofstream(m_root / "file") << "x";
    for (const auto& c : cases) {
        auto folder = TempFolder::create(c.parent, "p-");
        ASSERT_THAT(folder, FailsWith(ErrorKind::Io)) << c.name;
        EXPECT_EQ(folder.error().os_error(), c.os_error) << c.name;
    }
}

} // namespace
} // namespace util
