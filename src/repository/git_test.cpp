/*
 * Runs the real git on working trees and remotes set up by GitWorld and checks what the git
 * functions make of its output. Two tests put a logging script in front of git, so that arguments,
 * environment, standard input and the number of runs can be compared as text. The rest look at
 * results alone: which remote matches, which message a refusal gives, and which part of a long
 * error output is kept. Where the script is used, the log must be started or cleared after the
 * setup, or the setup's own git runs could be counted.
 */
#include "repository/git.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/path_search.h"
#include "repository/testing/git_world.h"
#include "util/testing/result_matchers.h"

using util::testing::FailsWith;
using util::testing::IsOk;

namespace repository {
namespace {

namespace fs = std::filesystem;
using testing::GitWorld;
using testing::PathOverride;
using testing::read_file;
using testing::tree;
using testing::write_file;

class GitRunTest : public ::testing::Test {
protected:
    GitRunTest() { m_world.make_remote("org/tool"); }

    util::Result<std::string> match(const fs::path& folder)
    {
        // The fingerprint is host and path, without scheme, user or ".git", so addresses written
        // in different ways can lead to it.
        return match_repository_remote(m_git, folder, "git.example.test/org/tool");
    }

    // From here on git is found as bin/git, which notes each run in the log
    // before it runs the real git.
    void log_git_runs()
    {
        // Looked up before PATH changes; afterwards the search would find the script, which would
        // then start itself without end.
        auto real_git = platform::find_on_path("git");
        ASSERT_TRUE(real_git);
        // Appends four lines for each run. "${GIT_ASKPASS-unset}" prints "unset" only for a
        // variable that doesn't exist, which tells an empty askpass from an absent one. exec then
        // puts the real git in the script's place, so its output and exit status reach the caller
        // unchanged.
        write_file(bin() / "git",
            "#!/bin/sh\n"
            "{ echo \"PROGRAM $0\"; echo \"ARGS $*\";\n"
            "  echo \"ENV $GIT_TERMINAL_PROMPT|$GCM_INTERACTIVE|$SSH_ASKPASS_REQUIRE|${GIT_ASKPASS-unset}|${SSH_ASKPASS-unset}\";\n"
            "  echo \"STDIN $(readlink /proc/self/fd/0)\"; } >> '"
                + log().string() + "'\nexec '" + real_git->string() + "' \"$@\"\n");
        fs::permissions(bin() / "git", fs::perms::owner_all);
        m_path.emplace(bin().string() + ":" + real_git->parent_path().string());
    }
    fs::path bin() const { return m_world.root() / "bin"; }
    fs::path log() const { return m_world.root() / "git.log"; }

    // Members are built in the order they are declared, and both m_world and m_git are constructed
    // from the owner, so it has to stay first.
    platform::ProcessOwner m_owner;
    GitWorld m_world{m_owner};
    GitRunner m_git{m_owner, {}};
    // Empty until log_git_runs() fills it, so tests that don't call it run git without the script.
    std::optional<PathOverride> m_path;
};

TEST_F(GitRunTest, MatchesTheFirstRemoteWithTheFingerprint)
{
    const fs::path folder = m_world.root() / "tree";
    // The names sort in the order they are listed. The empty address and the other repository must
    // be passed over without ending the search. "c-lenient" differs in scheme, user, letter case
    // and query and still matches, and it wins over "d-second", which names the same repository
    // later.
    m_world.make_working_tree(folder,
        {
            {"a-broken", ""},
            {"b-other", "https://git.example.test/org/other.git"},
            {"c-lenient", "http://alice@GIT.example.test/Org/Tool.git?ref=x"},
            {"d-second", "git@git.example.test:org/tool"},
        });
    auto before = tree(folder);
    auto matched = match(folder);
    ASSERT_THAT(matched, IsOk());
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

    // The first two rows give one message for two reasons: in "plain" rev-parse fails, while
    // inside ".git" it succeeds but answers "false". Looking at the exit status alone would let
    // the second through.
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

    // Set after the table, whose rows need git. The lower-level call reports NotFound as it is,
    // while the matching goes through run_git, which turns it into the sentence for the user.
    PathOverride no_git((m_world.root() / "empty-bin").string());
    auto matched = match(other);
    ASSERT_FALSE(matched);
    EXPECT_EQ(matched.error().message(), k_git_missing);
    auto run = git_command_output(m_git, other, {"status"}, GitRunKind::Inspection, 0);
    ASSERT_THAT(run, FailsWith(util::ErrorKind::NotFound));
}

TEST_F(GitRunTest, GitRunsAreNonInteractiveAndByAbsolutePath)
{
    const fs::path folder = m_world.root() / "tree";
    m_world.make_working_tree(folder, {{"origin", "https://git.example.test/org/tool.git"}});
    log_git_runs();
    ASSERT_TRUE(match(folder));
    const fs::path destination = m_world.root() / "clone";
    fs::create_directories(destination);
    // The identity may stay zero here because it is read only when a failed clone is emptied. This
    // clone has to succeed.
    ASSERT_TRUE(clone_repository(m_git, {destination, true, {}}, "https://git.example.test/org/tool.git"));

    // The ENV line ends in two empty fields, not "unset": both askpass variables must be present
    // and empty.
    auto run = [this](const std::string& args) {
        return "PROGRAM " + (bin() / "git").string() + "\nARGS " + args + "\nENV 0|Never|never||\nSTDIN /dev/null\n";
    };
    // Comparing the whole log also fixes the number and order of runs: two inspections with the
    // file-system monitor off, then one clone without that option. "$*" joins the arguments with
    // spaces, so the ssh command, a single argument, looks like two.
    EXPECT_EQ(read_file(log()),
        run("-c core.fsmonitor=false rev-parse --is-inside-work-tree") + run("-c core.fsmonitor=false remote -v")
            + run("-c credential.interactive=never -c core.sshCommand=ssh -oBatchMode=yes clone -- "
                  "https://git.example.test/org/tool.git ."));
    EXPECT_TRUE(fs::exists(destination / "README.md"));
}

TEST_F(GitRunTest, OnlyTheTailOfTheErrorOutputIsKept)
{
    const fs::path destination = m_world.root() / "clone";
    fs::create_directories(destination);
    // Called directly because clone_repository would hand back only a short summary. A git that
    // ends with a failure is still an output here, not an error.
    auto run = git_command_output(
        m_git, destination, {"clone", "--", "git@chatty.example.test:org/tool.git", "."}, GitRunKind::Clone, 0);
    ASSERT_THAT(run, IsOk());
    EXPECT_FALSE(run->success);
    EXPECT_TRUE(run->stderr_truncated);
    EXPECT_LE(run->stderr_text.size(), k_git_stderr_kept);
    // More than 32768 of the 65536 bytes must remain, so keeping merely the last few lines would
    // not pass.
    EXPECT_GT(run->stderr_text.size(), k_git_stderr_kept / 2);
    EXPECT_NE(run->stderr_text.find("ERROR: Repository not found."), std::string::npos);
    EXPECT_TRUE(run->stderr_text.ends_with("the repository exists.\n")) << run->stderr_text.substr(run->stderr_text.size() - 200);
}

// Remotes written straight into the folder's configuration: r0000, r0001,
// ... pointing elsewhere, the last one at the repository.
void add_remotes(const fs::path& folder, int count, const std::string& last_url)
{
    std::string config;
    for (int i = 0; i < count; ++i) {
        // Four padded digits make the sorted order equal the numeric one, so "r0999" really is the
        // last of 1000.
        char name[16];
        std::snprintf(name, sizeof name, "r%04d", i);
        std::string url = i + 1 == count ? last_url : "https://git.example.test/org/other-" + std::to_string(i) + ".git";
        config += std::string("[remote \"") + name + "\"]\n\turl = " + url + "\n";
    }
    // Appending keeps the configuration already there. The temporary stream closes at the end of
    // the statement, so git finds the whole text on disk.
    std::ofstream(folder / ".git" / "config", std::ios::app) << config;
}

TEST_F(GitRunTest, RemoteListsAreReadInOneRunAndBounded)
{
    const std::string tool = "https://git.example.test/org/tool.git";
    // 1000 remotes are still read to the last one; with 1001 the folder is refused although its
    // last remote would match. The third row has a single remote, but its address alone is longer
    // than the 1048576 bytes kept, so the listing is cut and refused before remotes are counted.
    struct Case {
        int remotes;
        std::string last_url;
        std::string answer; // the remote's name, or the refusal
    } cases[] = {
        {1000, tool, "r0999"},
        {1001, tool, "The selected Git folder has more than 1000 remotes; Halvets does not inspect that many."},
        {1, tool + "?" + std::string(1 << 20, 'x'),
            "The selected Git folder lists more remote addresses than Halvets reads."},
    };
    log_git_runs();
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = m_world.root() / ("tree-" + std::to_string(n++));
        m_world.make_working_tree(folder, {});
        add_remotes(folder, c.remotes, c.last_url);
        // Drops whatever the setup logged, so the count below covers the matching alone.
        fs::remove(log());
        auto matched = match(folder);
        EXPECT_EQ(matched ? *matched : matched.error().message(), c.answer) << c.remotes;
        auto runs = read_file(log());
        // Two runs of four lines each make 8, whether the folder has one remote or 1001. One run
        // per remote would show here at once.
        EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2 * 4) << c.remotes << " remotes:\n" << runs;
    }
}

} // namespace
} // namespace repository
