/*
 * Exercises the bounded file reader on real entries in a scratch folder: regular files at and over
 * the limit, FIFOs, devices, folders, links and a path with a NUL. The fixture's helpers create an
 * entry and return its path, which the tests read, checking the error kind, the message or the
 * errno. The last tests turn to the neighbouring helpers that read below a folder, make private
 * folders and write to a descriptor.
 */
#include "util/read_file.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/scratch_dir.h"
#include "util/atomic_file.h"
#include "util/testing/result_matchers.h"
#include "util/unique_fd.h"

using util::testing::FailsWith;
using util::testing::IsOk;

namespace util {
namespace {

namespace fs = std::filesystem;

class ReadFileTest : public ::testing::Test {
protected:
    fs::path file_with(const std::string& name, const std::string& text) const
    {
        auto path = m_root / name;
        EXPECT_TRUE(write_file_atomic(path, text));
        return path;
    }

    fs::path fifo(const std::string& name) const
    {
        auto path = m_root / name;
        // mkfifo fails with EEXIST on a name already taken, so a test needs a new name for each
        // FIFO.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    fs::path link(const std::string& name, const fs::path& target) const
    {
        auto path = m_root / name;
        // The target need not exist, which the dangling link case relies on; a failure here throws
        // and so fails the test.
        fs::create_symlink(target, path);
        return path;
    }

    fixtures::ScratchDir m_scratch;
    // Initialised from m_scratch, which must stay declared above it because members are built in
    // declaration order.
    const fs::path& m_root = m_scratch.path();
};

TEST_F(ReadFileTest, ReadsTheWholeRegularFileUpToTheLimitAndRefusesOneByteMore)
{
    struct Case {
        std::string text;
        std::size_t limit;
    };
    // With limit 0 the reader still gets a buffer of min(max(0 + 1, 4096), 0 + 1) = 1 byte, so
    // read can report the end of the file and the empty text passes.
    for (const Case& c : {Case{"", 0}, Case{"{}", 2}, Case{std::string(10000, 'x'), 10000}, Case{"abc", 1000}}) {
        auto path = file_with("ok", c.text);
        auto read = read_file(path, c.limit);
        ASSERT_THAT(read, IsOk()) << c.limit;
        EXPECT_EQ(*read, c.text) << c.limit;
    }
    // Each text is one byte over its limit, so the size from fstat is enough to refuse it: 10001 >
    // 10000 before anything is read.
    for (const Case& c : {Case{"x", 0}, Case{"{} ", 2}, Case{std::string(10001, 'x'), 10000}}) {
        auto path = file_with("big", c.text);
        auto read = read_file(path, c.limit);
        ASSERT_THAT(read, FailsWith(ErrorKind::Invalid)) << c.limit;
        EXPECT_EQ(read.error().message(), path.string() + " is larger than " + std::to_string(c.limit) + " bytes");
    }
}

TEST_F(ReadFileTest, AMissingFileIsNotFound)
{
    auto read = read_file(m_root / "missing.json", k_config_file_limit);
    ASSERT_THAT(read, FailsWith(ErrorKind::NotFound));
    // The link itself exists, but the reader follows links by default, so fstatat looks for the
    // target and fails with ENOENT.
    auto dangling = read_file(link("dangling", m_root / "missing.json"), k_config_file_limit);
    ASSERT_THAT(dangling, FailsWith(ErrorKind::NotFound));
}

// Without the checks a FIFO blocks the open for good, and /dev/zero reads
// until memory runs out.
TEST_F(ReadFileTest, AFifoADeviceAndAFolderAreRefusedAtOnce)
{
    auto pipe = fifo("config.json");
    for (const auto& path : {pipe, link("to-fifo", pipe), link("zero", "/dev/zero"), fs::path("/dev/zero"),
             fs::path("/dev/null")}) {
        auto read = read_file(path, k_config_file_limit);
        ASSERT_THAT(read, FailsWith(ErrorKind::Invalid)) << path;
        // The message names the path as the caller gave it, so for a link it shows the link and
        // not the FIFO or device behind it.
        EXPECT_EQ(read.error().message(), path.string() + " is not a regular file");
    }
    // A folder fails with the error that reading it gives.
    auto folder = read_file(m_root, k_config_file_limit);
    ASSERT_THAT(folder, FailsWith(ErrorKind::Io));
    EXPECT_EQ(folder.error().os_error(), EISDIR);
}

TEST_F(ReadFileTest, ALinkIsFollowedUnlessTheCallerRefusesIt)
{
    auto target = file_with("target", "text");
    auto path = link("link", target);
    EXPECT_EQ(read_file(path, k_config_file_limit).value(), "text");
    // Under Refuse, fstatat does not follow the last component and reports the link itself, so the
    // refusal comes before any open.
    auto refused = read_file(path, k_config_file_limit, Links::Refuse);
    ASSERT_THAT(refused, FailsWith(ErrorKind::Invalid));
    EXPECT_EQ(refused.error().message(), "Refusing to follow the symbolic link " + path.string());
    EXPECT_EQ(read_file(target, k_config_file_limit, Links::Refuse).value(), "text");
}

TEST_F(ReadFileTest, AFileThatReportsNoSizeIsReadToItsEnd)
{
    // /proc files say 0 bytes; the reader reads on to the end.
    auto stat = read_file("/proc/self/stat", 4096);
    ASSERT_THAT(stat, IsOk());
    // The first field is the process id and a space follows it, so for process 123 the first four
    // characters are "123 ".
    EXPECT_EQ(stat->substr(0, std::to_string(::getpid()).size() + 1), std::to_string(::getpid()) + " ");
    // A reported size of 0 passes the check against limit 4, so the read loop has to refuse: its
    // buffer is 4 + 1 = 5 bytes, and once that is full the file is known to be too large.
    auto small = read_file("/proc/self/stat", 4);
    ASSERT_THAT(small, FailsWith(ErrorKind::Invalid));
}

TEST_F(ReadFileTest, APathWithANulIsRefusedBeforeTheDiskIsTouched)
{
    auto real = file_with("real", "text");
    std::string text = real.string();
    // The explicit length keeps the leading NUL, where a plain literal would give an empty string.
    // Cut at the NUL, the path would name the existing file and the read would succeed.
    text += std::string("\0tail", 5);
    auto read = read_file(fs::path(text), k_config_file_limit);
    ASSERT_THAT(read, FailsWith(ErrorKind::Invalid));
}

TEST_F(ReadFileTest, ReadingBelowAFolderRefusesWhatTheReaderRefuses)
{
    fifo("store.json");
    auto pipe = read_file_below(m_root, "store.json", k_store_file_limit);
    ASSERT_THAT(pipe, FailsWith(ErrorKind::Invalid));

    link("zero.json", "/dev/zero");
    auto zero = read_file_below(m_root, "zero.json", k_store_file_limit);
    ASSERT_FALSE(zero);
    // The refusal is for being a link, so the device it leads to plays no part in the message.
    EXPECT_EQ(zero.error().message(), "Refusing to follow the symbolic link " + (m_root / "zero.json").string());

    file_with("big.json", "[1,2]");
    // The text is five bytes long, so limit 5 fits exactly and limit 4 is one short.
    EXPECT_EQ(read_file_below(m_root, "big.json", 5).value(), "[1,2]");
    EXPECT_FALSE(read_file_below(m_root, "big.json", 4));
    EXPECT_EQ(read_file_below(m_root, "none.json", 5).error().kind(), ErrorKind::NotFound);
}

TEST_F(ReadFileTest, PrivateFoldersAreMadeAndAFileInTheWayRefused)
{
    auto nested = m_root / "a" / "b";
    ASSERT_TRUE(make_private_dirs(nested));
    EXPECT_EQ(fixtures::mode_of(m_root / "a"), 0700u);
    EXPECT_EQ(fixtures::mode_of(nested), 0700u);
    // Folders that already exist count as success, so the call can be repeated.
    EXPECT_TRUE(make_private_dirs(nested));

    auto file = file_with("plain", "x");
    // The plain file stands once as the last component and once as a parent; both must give
    // ENOTDIR.
    for (const auto& path : {file, file / "below"}) {
        auto refused = make_private_dirs(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().os_error(), ENOTDIR) << path;
    }
}

TEST_F(ReadFileTest, WriteAllWritesEveryByteOrGivesTheErrno)
{
    const std::string text(1 << 20, 'x');
    auto path = m_root / "all.txt";
    {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        EXPECT_TRUE(write_all(fd.get(), text));
    }
    EXPECT_EQ(read_file(path, text.size()).value(), text);

    // The file exists and opens, so the failure comes from the write itself: a descriptor opened
    // read-only gives EBADF.
    UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only);
    auto refused = write_all(read_only.get(), "y");
    ASSERT_THAT(refused, FailsWith(ErrorKind::Io));
    EXPECT_EQ(refused.error().os_error(), EBADF);
}

} // namespace
} // namespace util
