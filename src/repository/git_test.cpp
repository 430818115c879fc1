#include "repository/git.h"

#include <gtest/gtest.h>

#include "platform/path_search.h"
#include "repository/git_world.h"

namespace repository {
namespace {

namespace fs = std::filesystem;
using testing::GitWorld;
using testing::PathOverride;
using testing::read_file;
using testing::sh;
using testing::tree;
using testing::write_file;

class GitRunTest : public ::testing::Test {
protected:
    GitRunTest() { m_world.make_remote("org/tool"); }

    util::Result<std::string> match(const fs::path& folder)
    {
        return match_repository_remote(m_git, folder, "git.example.test/org/tool");
    }

    GitWorld m_world;
    platform::ProcessOwner m_owner;
    GitRunner m_git{m_owner, {}};
};

TEST_F(GitRunTest, MatchesTheFirstRemoteWithTheFingerprint)
{
    const fs::path folder = m_world.root() / "tree";
    m_world.make_working_tree(folder,
        {
            {"a-broken", ""},
            {"b-other", "https://git.example.test/org/other.git"},
            {"c-lenient", "http://alice@GIT.example.test/Org/Tool.git?ref=x"},
            {"d-second", "git@git.example.test:org/tool"},
        });
    auto before = tree(folder);
    auto matched = match(folder);
    ASSERT_TRUE(matched) << matched.error().message();
    EXPECT_EQ(*matched, "c-lenient");
    EXPECT_EQ(tree(folder), before);
}

TEST_F(GitRunTest, InspectionMessages)
{
    const fs::path plain = m_world.root() / "plain";
    write_file(plain / "file", "x");
    const fs::path lonely = m_world.root() / "lonely";
    m_world.make_working_tree(lonely, {});
    const fs::path other = m_world.root() / "other";
    m_world.make_working_tree(other, {{"origin", "https://git.example.test/org/other.git"}});

    struct Case {
        fs::path folder;
        std::string message;
    } cases[] = {
        {plain, "The selected non-empty folder is not a Git working tree."},
        {lonely / ".git", "The selected non-empty folder is not a Git working tree."},
        {lonely, "The selected Git folder has no remote to match this Halvet source."},
        {other, "The selected folder belongs to a different repository. No files were changed."},
    };
    for (const auto& c : cases) {
        auto matched = match(c.folder);
        ASSERT_FALSE(matched) << c.folder << " matched " << *matched;
        EXPECT_EQ(matched.error().message(), c.message) << c.folder;
    }

    PathOverride no_git((m_world.root() / "empty-bin").string());
    auto matched = match(other);
    ASSERT_FALSE(matched);
    EXPECT_EQ(matched.error().message(), k_git_missing);
    auto run = git_command_output(m_git, other, {"status"}, GitRunKind::Inspection);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), util::ErrorKind::NotFound);
}

TEST_F(GitRunTest, GitRunsAreNonInteractiveAndByAbsolutePath)
{
    const fs::path bin = m_world.root() / "bin";
    const fs::path log = m_world.root() / "git.log";
    auto real_git = platform::find_on_path("git");
    ASSERT_TRUE(real_git);
    write_file(bin / "git",
        "#!/bin/sh\n"
        "{ echo \"PROGRAM $0\"; echo \"ARGS $*\";\n"
        "  echo \"ENV $GIT_TERMINAL_PROMPT|$GCM_INTERACTIVE|$SSH_ASKPASS_REQUIRE|${GIT_ASKPASS-unset}|${SSH_ASKPASS-unset}\";\n"
        "  echo \"STDIN $(readlink /proc/self/fd/0)\"; } >> '"
            + log.string() + "'\nexec '" + real_git->string() + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    const fs::path folder = m_world.root() / "tree";
    m_world.make_working_tree(folder, {{"origin", "https://git.example.test/org/tool.git"}});

    PathOverride path(bin.string() + ":" + real_git->parent_path().string());
    ASSERT_TRUE(match(folder));
    const fs::path destination = m_world.root() / "clone";
    fs::create_directories(destination);
    ASSERT_TRUE(clone_repository(m_git, {destination, true, {}}, "https://git.example.test/org/tool.git"));

    auto run = [&bin](const std::string& args) {
        return "PROGRAM " + (bin / "git").string() + "\nARGS " + args + "\nENV 0|Never|never||\nSTDIN /dev/null\n";
    };
    EXPECT_EQ(read_file(log),
        run("-c core.fsmonitor=false rev-parse --is-inside-work-tree") + run("-c core.fsmonitor=false remote")
            + run("-c core.fsmonitor=false remote get-url -- origin")
            + run("-c credential.interactive=never -c core.sshCommand=ssh -oBatchMode=yes clone -- "
                  "https://git.example.test/org/tool.git ."));
    EXPECT_TRUE(fs::exists(destination / "README.md"));
}

} // namespace
} // namespace repository
