/*
 * Checks find_on_path() against real files in a fresh temporary folder. The tests overwrite or
 * unset PATH for the whole process, so the fixture saves it first and its destructor writes it
 * back before removing the folder. The planted files are only looked up, never run.
 */
#include "platform/path_search.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FindOnPathTest : public ::testing::Test {
protected:
    FindOnPathTest()
    {
        std::string pattern = (fs::temp_directory_path() / "find_on_path.XXXXXX").string();
        // mkdtemp() replaces the X's in place, so it needs the writable buffer of `pattern`.
        m_root = ::mkdtemp(pattern.data());
        if (auto path = platform::environment::get("PATH"))
            m_saved = *path;
    }
    ~FindOnPathTest() override
    {
        platform::environment::set("PATH", m_saved.c_str());
        fs::remove_all(m_root);
    }

    fs::path make(const std::string& relative, fs::perms perms = fs::perms::owner_all)
    {
        auto path = m_root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, perms);
        return path;
    }

    fs::path m_root;
    std::string m_saved;
};

TEST_F(FindOnPathTest, FirstExecutableFileInAbsoluteFoldersWins)
{
    // Each entry ahead of "first" must be passed over for its own reason: "plain" holds a file
    // without execute permission, "dir" holds a folder with the wanted name, and the others are
    // empty or relative. "second" would match as well, so the result also proves the order.
    make("plain/halvets", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(m_root / "dir/halvets");
    auto first = make("first/halvets");
    make("second/halvets");
    std::string path = ":relative:" + (m_root / "plain").string() + ":" + (m_root / "dir").string() + "::"
        + (m_root / "first").string() + ":" + (m_root / "second").string();
    platform::environment::set("PATH", path.c_str());
    EXPECT_EQ(find_on_path("halvets"), first);
    EXPECT_EQ(find_on_path("halvets.exe"), std::nullopt);
    EXPECT_EQ(find_on_path("first/halvets"), std::nullopt);
    EXPECT_EQ(find_on_path(""), std::nullopt);

    platform::environment::unset("PATH");
    EXPECT_EQ(find_on_path("halvets"), std::nullopt);
}

TEST_F(FindOnPathTest, LinksAreFollowed)
{
    auto target = make("real/tool");
    fs::create_directories(m_root / "links");
    fs::create_symlink(target, m_root / "links/halvets");
    fs::create_symlink(m_root / "missing", m_root / "links/dangling");
    platform::environment::set("PATH", (m_root / "links").c_str());
    // The path of the link itself is returned, not its target's. The dangling link is on PATH too,
    // but stat() fails on it.
    EXPECT_EQ(find_on_path("halvets"), m_root / "links/halvets");
    EXPECT_EQ(find_on_path("dangling"), std::nullopt);
}

} // namespace
} // namespace platform
