// What a contained run leaves behind: nothing, whoever runs it and however
// it ends. The application's part is played by containment-driver, run as
// ourselves and, where we are root, as an ordinary user (setpriv), so that
// a descendant that is not dumpable is really unreadable to it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_tool.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const k_driver = HALVETS_CONTAINMENT_DRIVER;
constexpr const char* k_setpriv = "/usr/bin/setpriv";

enum class As { Ourselves, OrdinaryUser };

std::string name_of(As as) { return as == As::Ourselves ? "ourselves" : "an ordinary user"; }

struct Ran {
    pid_t pid = -1;
    int fd = -1; // its standard output
};

// Starts the driver with `args` as `as`, its output on a pipe.
Ran start_driver(As as, const std::vector<std::string>& args)
{
    std::vector<std::string> command;
    if (as == As::OrdinaryUser)
        command = {k_setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    command.push_back(k_driver);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : command)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    Ran ran;
    if (::posix_spawn(&ran.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        ran.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ran.fd = fds[0];
    return ran;
}

// Runs the driver to its end: its output.
std::string run_driver(As as, const std::vector<std::string>& args)
{
    Ran ran = start_driver(as, args);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ran.fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(ran.fd);
    if (ran.pid > 0)
        ::waitpid(ran.pid, nullptr, 0);
    return out;
}

int read_pid(const fs::path& file)
{
    int pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

class ContainmentTest : public ::testing::TestWithParam<As> {
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/env", X_OK) != 0 || ::access("/usr/bin/setsid", X_OK) != 0)
            GTEST_SKIP() << "needs /usr/bin/env and /usr/bin/setsid";
        if (GetParam() == As::OrdinaryUser) {
            if (::geteuid() != 0)
                GTEST_SKIP() << "we are an ordinary user already: the other half covers it";
            if (::access(k_setpriv, X_OK) != 0)
                GTEST_SKIP() << "no setpriv";
            if (run_driver(As::OrdinaryUser, {"identity"}).find("uid=") == std::string::npos)
                GTEST_SKIP() << "the driver can't run as nobody here (folder permissions)";
        }
        std::string pattern = (fs::temp_directory_path() / "containment.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        fs::permissions(m_dir, fs::perms::all);
    }

    void TearDown() override
    {
        // What a failing run left is not left for the next test.
        for (const char* name : {"tool.pid", "hidden.pid", "escapee.pid"}) {
            int pid = m_dir.empty() ? 0 : read_pid(m_dir / name);
            if (pid > 0 && fake::alive(pid))
                ::kill(pid, SIGKILL);
        }
        std::error_code ec;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ec);
    }

    std::vector<std::string> tool(const std::string& then) const { return {k_driver, "tool", m_dir.string(), then}; }

    std::vector<std::string> run(const std::string& how, const std::string& then) const
    {
        std::vector<std::string> args {"run", how};
        auto tool_args = tool(then);
        args.insert(args.end(), tool_args.begin(), tool_args.end());
        return args;
    }

    // Every process the tool recorded, once all have recorded.
    std::map<std::string, int> recorded() const
    {
        std::map<std::string, int> out;
        for (const char* name : {"tool.pid", "hidden.pid", "escapee.pid"})
            out[name] = read_pid(m_dir / name);
        return out;
    }

    void expect_all_gone(const std::string& context) const
    {
        for (const auto& [name, recorded_pid] : recorded()) {
            int pid = recorded_pid;
            ASSERT_GT(pid, 0) << context << ": " << name << " was never recorded";
            EXPECT_TRUE(fake::eventually([pid] { return !fake::alive(pid); }))
                << context << ", as " << name_of(GetParam()) << ": " << name << " (" << pid << ") survived";
        }
    }

    void expect_nothing_outlives_the_application_killed(const std::string& how);

    fs::path m_dir;
};

TEST_P(ContainmentTest, NothingOutlivesARunThatEnded)
{
    std::string out = run_driver(GetParam(), run("end", "exit"));
    // An escapee holding the output can't turn the answer into a failure.
    EXPECT_NE(out.find("success=1 drained=1 timed_out=0\n{\"ok\":true}"), std::string::npos) << out;
    expect_all_gone("a run that ended");
}

TEST_P(ContainmentTest, NothingOutlivesARunThatTimedOutOrWasCancelled)
{
    for (std::string how : {"timeout", "cancel"}) {
        std::string out = run_driver(GetParam(), run(how + ":" + (m_dir / "ready").string(), "wait"));
        EXPECT_NE(out.find(how == "timeout" ? "timed_out=1" : "timed_out=0"), std::string::npos) << out;
        expect_all_gone("a run stopped by " + how);
        for (const char* name : {"tool.pid", "hidden.pid", "escapee.pid", "ready"})
            fs::remove(m_dir / name);
    }
}

TEST_P(ContainmentTest, NothingOutlivesAContainedChildThatWasWaitedFor)
{
    std::string out = run_driver(GetParam(), run("owner", "exit"));
    EXPECT_NE(out.find("exit=exit code: 0"), std::string::npos) << out;
    expect_all_gone("a waited-for child");
}

TEST_P(ContainmentTest, NothingOutlivesTheApplicationKilledMidRun)
{
    for (const char* how : {"killed", "killed-after-runs"}) {
        SCOPED_TRACE(how);
        expect_nothing_outlives_the_application_killed(how);
        for (const char* name : {"tool.pid", "hidden.pid", "escapee.pid"})
            fs::remove(m_dir / name);
    }
}

void ContainmentTest::expect_nothing_outlives_the_application_killed(const std::string& how)
{
    Ran driver = start_driver(GetParam(), run(how, "wait"));
    ASSERT_GT(driver.pid, 0);
    ASSERT_TRUE(fake::eventually([&] {
        auto pids = recorded();
        return pids["tool.pid"] > 0 && pids["hidden.pid"] > 0 && pids["escapee.pid"] > 0;
    }));
    auto helpers = fake::children_of(driver.pid);
    std::erase_if(helpers, [](int pid) { return !fake::is_keeper_helper(pid); });
    ASSERT_EQ(helpers.size(), 1u) << "the driver started no keeper helper";
    ::kill(driver.pid, SIGKILL);
    ::waitpid(driver.pid, nullptr, 0);
    ::close(driver.fd);
    expect_all_gone("the application killed");
    // The helper leaves once the application is gone.
    EXPECT_TRUE(fake::eventually([pid = helpers[0]] { return !fake::alive(pid); })) << "the keeper helper stayed";
}

// What holds a run is out of its reach: a run that stops or kills its keeper
// or the keeper helper (or, for a keeper forked by the application, the
// keeper's holder) still leaves nothing, still answers, and the runs after
// it and the exit go on. A killed keeper takes the run with it.
TEST_P(ContainmentTest, NothingOutlivesARunThatStopsOrKillsWhatHoldsIt)
{
    const std::string ended = "success=1 drained=1 timed_out=0\n{\"ok\":true}";
    const std::string killed = "success=0 drained=1 timed_out=0";
    struct Case {
        const char* how; // "own-": the keeper is forked by the application
        const char* then;
        int later; // runs after it
        std::string answer;
    };
    const Case cases[] = {
        {"", "stop-keeper", 4, ended},
        {"", "kill-keeper", 4, killed},
        {"", "stop-helper", 4, ended},
        {"", "stop-helper", 0, ended},
        {"", "kill-helper", 4, ended},
        {"own-", "stop-keeper", 1, ended},
        {"own-", "kill-keeper", 1, killed},
        {"own-", "stop-helper", 1, ended},
        {"own-", "kill-helper", 1, ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.how << c.then << ", " << c.later << " runs after");
        std::string out = run_driver(GetParam(), run(c.how + ("end+" + std::to_string(c.later)), c.then));
        EXPECT_NE(out.find(c.answer), std::string::npos) << out;
        EXPECT_NE(out.find("later=" + std::to_string(c.later)), std::string::npos) << out;
        expect_all_gone(std::string("a run that did ") + c.then);
        int target = read_pid(m_dir / "target.pid");
        ASSERT_GT(target, 0) << out;
        EXPECT_TRUE(fake::eventually([target] { return !fake::alive(target); })) << c.then << ": it stayed";
        for (const char* name : {"tool.pid", "hidden.pid", "escapee.pid", "ready", "target.pid"})
            fs::remove(m_dir / name);
    }
}

// A keeper that kept a run may keep the next: a run that changes its keeper
// or the helper (priority, limits, cores, I/O and scheduling class, OOM
// score) passes none of it on.
TEST_P(ContainmentTest, ALaterRunSeesNoneOfWhatAnEarlierRunChangedInItsKeeper)
{
    for (const char* tool : {"/usr/bin/renice", "/usr/bin/prlimit", "/usr/bin/taskset", "/usr/bin/ionice", "/usr/bin/chrt"}) {
        if (::access(tool, X_OK) != 0)
            GTEST_SKIP() << "no " << tool;
    }
    const std::string reader = "cat /proc/self/limits; grep Cpus_allowed_list /proc/self/status; ionice -p $$; "
                               "chrt -p $$ | cut -d' ' -f3-; cat /proc/self/oom_score_adj; cut -d' ' -f19 /proc/$$/stat";
    const std::string changer = "for p in $PPID $(cut -d' ' -f4 /proc/$PPID/stat); do renice -n 15 -p $p; "
                                "prlimit --pid $p --nofile=77:77 --core=0:0 --cpu=1000:1000; taskset -p -c 0 $p; "
                                "ionice -c 3 -p $p; chrt --idle -p 0 $p; echo 777 > /proc/$p/oom_score_adj; "
                                "done >/dev/null 2>&1; cut -d' ' -f19 /proc/$PPID/stat";
    std::string out = run_driver(GetParam(), {"run", "fresh", "/bin/sh", "-c", reader, changer});
    ASSERT_TRUE(out.starts_with("changer: 15\n")) << "the change did not take: " << out;
    EXPECT_NE(out.find("\nsame\n"), std::string::npos) << out;
}

// No namespace, no other identity: the run is whoever started it, and files
// keep their owners.
TEST_P(ContainmentTest, TheRunKeepsItsIdentity)
{
    std::string own = run_driver(GetParam(), {"identity"});
    ASSERT_NE(own.find("root_owner=0"), std::string::npos) << own;
    std::string out = run_driver(GetParam(), {"run", "end", k_driver, "identity"});
    EXPECT_NE(out.find("success=1 drained=1 timed_out=0\n" + own), std::string::npos) << out << "\nvs\n" << own;
}

// A set-group-id helper still gains its group inside a run: chage reads
// the shadow file only as group shadow.
TEST_P(ContainmentTest, SetGroupIdHelperGainsItsGroup)
{
    const char* chage = "/usr/bin/chage";
    struct stat st {};
    if (::stat(chage, &st) != 0 || !(st.st_mode & S_ISGID))
        GTEST_SKIP() << "no set-group-id chage";
    std::string user = GetParam() == As::OrdinaryUser ? "nobody" : ::getpwuid(::geteuid())->pw_name;
    std::string out = run_driver(GetParam(), {"run", "end", chage, "-l", user});
    EXPECT_NE(out.find("success=1 drained=1"), std::string::npos) << out;
    EXPECT_NE(out.find("Last password change"), std::string::npos) << out;
}

// The agent that `ssh-agent -s` leaves is not dumpable (it started set-group-id).
TEST_P(ContainmentTest, AgentLeftByTheToolDiesWithTheRun)
{
    const char* agent = "/usr/bin/ssh-agent";
    if (::access(agent, X_OK) != 0)
        GTEST_SKIP() << "no ssh-agent";
    std::string script = "export TMPDIR='" + m_dir.string() + "'; eval \"$(" + agent
        + " -s)\" >/dev/null || exit 3; echo $SSH_AGENT_PID > '" + (m_dir / "agent.pid").string() + "'";
    std::string out = run_driver(GetParam(), {"run", "end", "/bin/sh", "-c", script});
    EXPECT_NE(out.find("success=1 drained=1"), std::string::npos) << out;
    int pid = read_pid(m_dir / "agent.pid");
    ASSERT_GT(pid, 0) << out;
    EXPECT_TRUE(fake::eventually([pid] { return !fake::alive(pid); })) << "the agent survived";
    if (fake::alive(pid))
        ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Both, ContainmentTest, ::testing::Values(As::Ourselves, As::OrdinaryUser),
    [](const auto& info) { return info.param == As::Ourselves ? std::string("Ourselves") : std::string("OrdinaryUser"); });

} // namespace
