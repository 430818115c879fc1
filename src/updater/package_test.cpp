/*
 * Writes small archives with the shared test helpers, unpacks them into an "out" folder and looks
 * at what reached the disk. The fixture gives each test a fresh folder that holds both the archive
 * and "out", so an entry escaping by one level would still land where a test can see it. Tests
 * that unpack more than once empty "out" in between, because unpacking expects an empty folder and
 * a failed run may leave files there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "updater/package.h"
#include "updater/testing/support.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::Entry;

class PackageTest : public ::testing::Test {
protected:
    PackageTest()
    {
        m_dir = fs::temp_directory_path() / ("halvets-package-" + std::to_string(::getpid()));
        // Clears what an aborted run with the same process id may have left, since leftover files
        // would make the unpacking fail.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "out");
    }
    ~PackageTest() override { fs::remove_all(m_dir); }

    util::Result<void> unpack(const std::vector<Entry>& entries)
    {
        testing::write_archive(m_dir / "package.tar.gz", entries);
        return unpack_package(m_dir / "package.tar.gz", m_dir / "out");
    }

    fs::path m_dir;
};

TEST_F(PackageTest, InstallFolderIsUnpackedWithItsProgramsExecutable)
{
    auto entries = testing::install_entries("2.20.0");
    // Covers two things at once: the leading "./" has to be dropped, and "resources/extra" has no
    // entry of its own, so it must be made as a parent.
    entries.push_back({"./resources/extra/deep.txt", Entry::Kind::File, "deep"});
    auto unpacked = unpack(entries);
    ASSERT_THAT(unpacked, IsOk());
    EXPECT_EQ(testing::read_all(m_dir / "out/halvets-desktop"), "#!/bin/sh\necho 2.20.0\n");
    EXPECT_EQ(testing::read_all(m_dir / "out/resources/extra/deep.txt"), "deep");
    struct stat info{};
    ASSERT_EQ(::stat((m_dir / "out/halvets-desktop").c_str(), &info), 0);
    // The mask 07777 takes in the set-id and sticky bits, so the comparison also shows that none
    // of them is set.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((m_dir / "out/resources/notes.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(PackageTest, SparseFilesKeepTheirWholeLength)
{
    const std::string data(4096, 'd');
    // The last number is the hole after the content: the first file is 4096 + 1,048,576 =
    // 1,052,672 bytes long, the second has no data block at all and gets its length from the
    // entry's size alone.
    auto unpacked = unpack({
        {"resources/tail-hole", Entry::Kind::File, data, 0644, 1'048'576},
        {"resources/all-hole", Entry::Kind::File, "", 0644, 65'536},
    });
    ASSERT_THAT(unpacked, IsOk());
    EXPECT_EQ(fs::file_size(m_dir / "out/resources/tail-hole"), 4096u + 1'048'576u);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of a megabyte on a
    // mismatch.
    EXPECT_TRUE(testing::read_all(m_dir / "out/resources/tail-hole") == data + std::string(1'048'576, '\0'));
    EXPECT_EQ(fs::file_size(m_dir / "out/resources/all-hole"), 65'536u);
    EXPECT_TRUE(testing::read_all(m_dir / "out/resources/all-hole") == std::string(65'536, '\0'));
}

TEST_F(PackageTest, NonAsciiNamesAreUnpackedWhateverTheLocale)
{
    // The test runs in the "C" locale, as a program does that never sets one.
    auto unpacked = unpack({
        {"resources/caf\u00e9/\u65e5\u672c.txt", Entry::Kind::File, "utf-8"},
        {"resources/\u00fc", Entry::Kind::Folder, ""},
    });
    ASSERT_THAT(unpacked, IsOk());
    EXPECT_EQ(testing::read_all(m_dir / "out/resources/caf\u00e9/\u65e5\u672c.txt"), "utf-8");
    EXPECT_TRUE(fs::is_directory(m_dir / "out/resources/\u00fc"));
}

TEST_F(PackageTest, EntriesThatEscapeOrAreNotPlainAreRefused)
{
    const std::vector<Entry> refused = {
        {"../escape", Entry::Kind::File, "x"},
        {"resources/../../escape", Entry::Kind::File, "x"},
        {"/tmp/absolute", Entry::Kind::File, "x"},
        {"resources/link", Entry::Kind::Symlink, "/etc"},
        {"resources/hard", Entry::Kind::Hardlink, "halvets-desktop"},
        {"resources/device", Entry::Kind::Device, ""},
    };
    for (const auto& bad : refused) {
        fs::remove_all(m_dir / "out");
        fs::create_directories(m_dir / "out");
        auto entries = testing::install_entries("2.20.0");
        // Placed second, after the program file, so the refusal happens midway and the hard link's
        // target already exists when its entry is read.
        entries.insert(entries.begin() + 1, bad);
        auto unpacked = unpack(entries);
        ASSERT_FALSE(unpacked) << bad.name;
        // The prefix separates a refusal by the checks from a failed system call, which reports
        // "Failed to" instead.
        EXPECT_NE(unpacked.error().message().find("The update package was refused"), std::string::npos)
            << unpacked.error().message();
        // Both "../escape" and "resources/../../escape" would resolve to this path from "out".
        EXPECT_FALSE(fs::exists(m_dir / "escape")) << bad.name;
        EXPECT_FALSE(fs::exists(m_dir / "out/resources/link")) << bad.name;
    }
}

TEST_F(PackageTest, DuplicateNamesAndOversizedPackagesAreRefused)
{
    auto entries = testing::install_entries("2.20.0");
    // The first entry is the program file, so its second copy meets an existing file and cannot be
    // created.
    entries.push_back(entries.front());
    EXPECT_FALSE(unpack(entries));

    fs::remove_all(m_dir / "out");
    fs::create_directories(m_dir / "out");
    testing::write_archive(m_dir / "big.tar.gz", {{"big", Entry::Kind::File, std::string(5000, 'x')}});
    // 5000 bytes exceed the limit of 4096. The empty file "big" was already created by then, so
    // "out" has to be renewed before the next attempt.
    EXPECT_FALSE(unpack_package(m_dir / "big.tar.gz", m_dir / "out", {4096, 10}));
    fs::remove_all(m_dir / "out");
    fs::create_directories(m_dir / "out");
    // A package of exactly the limit passes, since only a larger total is refused.
    EXPECT_TRUE(unpack_package(m_dir / "big.tar.gz", m_dir / "out", {5000, 10}));
}

TEST_F(PackageTest, SomethingThatIsNotAnArchiveIsRefused)
{
    std::ofstream(m_dir / "junk") << "not an archive at all";
    EXPECT_FALSE(unpack_package(m_dir / "junk", m_dir / "out"));
}

} // namespace
} // namespace updater
