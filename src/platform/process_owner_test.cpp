#include "platform/process_owner.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_tool.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace platform {
namespace {

using namespace std::chrono_literals;
using fake::json;

class ProcessOwnerTest : public ::testing::Test {
protected:
    SpawnRequest fake_request(Containment containment = Containment::Contained)
    {
        SpawnRequest request;
        request.command.program = fake::binary();
        request.containment = containment;
        return request;
    }

    util::Expected<ChildProcess, SpawnFailure> spawn_with_stdin(ProcessOwner& owner)
    {
        SpawnRequest request = fake_request();
        request.stdin_mode = StdinMode::Pipe;
        return owner.spawn(request);
    }

    int first_grandchild()
    {
        EXPECT_TRUE(fake::eventually([&] { return !m_sandbox.grandchildren().empty(); }));
        auto grandchildren = m_sandbox.grandchildren();
        return grandchildren.empty() ? 0 : grandchildren[0];
    }

    fake::Sandbox m_sandbox;
};

// What a handle's end leaves of a descendant that left the run's session.
TEST_F(ProcessOwnerTest, ContainmentDecidesWhetherADescendantInItsOwnSessionOutlivesTheRun)
{
    struct Case {
        Containment containment;
        bool survives;
    };
    const Case cases[] = {
        {Containment::Contained, false},
        {Containment::KeepDescendantsAfterExit, true},
        {Containment::Breakaway, true},
    };
    for (auto mechanism : {ContainmentMechanism::Keeper, ContainmentMechanism::SubreaperWalk}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "mechanism " << static_cast<int>(mechanism) << ", containment "
                                            << static_cast<int>(c.containment));
            m_sandbox.answer({{"grandchild_ms", 60000}, {"grandchild_setsid", true}, {"grandchild_detached", true}});
            ProcessOwner owner(steady_clock(), std::chrono::seconds(10), mechanism);
            ASSERT_EQ(owner.mechanism(), mechanism);
            auto child = owner.spawn(fake_request(c.containment));
            ASSERT_THAT(child, IsOk());
            auto status = child->wait();
            ASSERT_TRUE(status && status->success());
            int grandchild = first_grandchild();
            ASSERT_GT(grandchild, 0);
            if (c.survives) {
                EXPECT_TRUE(fake::alive(grandchild));
                ::kill(grandchild, SIGKILL);
            }
            // Dead and reaped (by the owner or the keeper): no zombie either way.
            EXPECT_TRUE(fake::eventually([&] { return ::kill(grandchild, 0) != 0; }));
        }
    }
}

TEST_F(ProcessOwnerTest, KillingAGroupReachesADescendantThatLeftTheSessionWhileItsParentLives)
{
    for (auto mechanism : {ContainmentMechanism::Keeper, ContainmentMechanism::SubreaperWalk}) {
        SCOPED_TRACE(testing::Message() << "mechanism " << static_cast<int>(mechanism));
        m_sandbox.answer({{"grandchild_ms", 60000}, {"grandchild_setsid", true}, {"wait", "forever"}});
        ProcessOwner owner(steady_clock(), std::chrono::seconds(10), mechanism);
        auto child = owner.spawn(fake_request(Containment::KeepDescendantsAfterExit));
        ASSERT_TRUE(child);
        int grandchild = first_grandchild();
        ASSERT_GT(grandchild, 0);
        child->kill(KillScope::Group);
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
        EXPECT_TRUE(fake::eventually([&] { return ::kill(grandchild, 0) != 0; }));
    }
}

// The keeper hands over the child's exit as the kernel told it.
TEST_F(ProcessOwnerTest, AKeptChildsExitAndPidAreItsOwn)
{
    struct Case {
        fake::json rule;
        ExitStatus expected;
    };
    const Case cases[] = {
        {{{"exit", 0}}, {ExitStatus::Kind::Exited, 0}},
        {{{"exit", 7}}, {ExitStatus::Kind::Exited, 7}},
        {{{"signal", SIGTERM}}, {ExitStatus::Kind::Signaled, SIGTERM}},
        {{{"signal", SIGUSR1}}, {ExitStatus::Kind::Signaled, SIGUSR1}},
    };
    ProcessOwner owner(steady_clock(), std::chrono::seconds(10), ContainmentMechanism::Keeper);
    for (const auto& c : cases) {
        m_sandbox.answer(c.rule);
        auto child = owner.spawn(fake_request());
        ASSERT_THAT(child, IsOk());
        auto status = child->wait();
        ASSERT_TRUE(status) << c.rule.dump();
        EXPECT_EQ(*status, c.expected) << c.rule.dump();
        auto calls = m_sandbox.calls();
        ASSERT_EQ(calls.size(), 1u) << c.rule.dump();
        EXPECT_EQ(calls[0]["pid"], child->pid()) << c.rule.dump();
        EXPECT_EQ(calls[0]["pgid"], child->pid()) << c.rule.dump();
        EXPECT_EQ(calls[0]["sid"], child->pid()) << c.rule.dump();
    }
}

// A keeper whose run is over may keep the next one: that run must not
// tell it from a fresh keeper, and leaves nothing behind either.
TEST_F(ProcessOwnerTest, AKeeperThatKeptARunKeepsTheNextAsAFreshOneWould)
{
    ProcessOwner owner(steady_clock(), std::chrono::seconds(10), ContainmentMechanism::Keeper);
    const std::string cwd = std::filesystem::current_path().string();
    std::set<int> keepers;
    bool reused = false;
    // Runs one after another take turns among a few keepers.
    for (int run = 0; run < 50 && !reused; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        m_sandbox.answer({{"grandchild_ms", 60000}, {"grandchild_setsid", true}, {"grandchild_detached", true},
            {"exit", run % 3}});
        auto child = owner.spawn(fake_request());
        ASSERT_THAT(child, IsOk());
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Exited, run % 3}));
        auto calls = m_sandbox.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["pid"], child->pid());
        EXPECT_EQ(calls[0]["pgid"], child->pid());
        EXPECT_EQ(calls[0]["sid"], child->pid());
        EXPECT_EQ(calls[0]["cwd"], cwd);
        EXPECT_EQ(calls[0]["pdeathsig"], SIGKILL);
        EXPECT_EQ(calls[0]["fds"], json::array({0, 1, 2}));
        int grandchild = first_grandchild();
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(fake::eventually([&] { return ::kill(grandchild, 0) != 0; }));
        reused = !keepers.insert(calls[0]["ppid"].get<int>()).second;
    }
    EXPECT_TRUE(reused) << "every run had a keeper of its own";
}

// The keeper helper, should it die, is started again for the next run, and
// that run is held as well as any; a request too long for the helper gets a
// keeper forked here instead.
TEST_F(ProcessOwnerTest, RunsStayContainedWhenTheKeeperHelperDiedOrCannotTakeTheRequest)
{
    auto helpers = [] {
        auto children = fake::children_of(::getpid());
        std::erase_if(children, [](int pid) { return !fake::is_keeper_helper(pid) || !fake::alive(pid); });
        return children;
    };
    ProcessOwner owner(steady_clock(), std::chrono::seconds(10), ContainmentMechanism::Keeper);
    auto before = helpers();
    ASSERT_EQ(before.size(), 1u);
    ::kill(before[0], SIGKILL);
    ASSERT_TRUE(fake::eventually([&] { return !fake::alive(before[0]); }));

    // A single argument may hold no more than 128 KiB.
    for (std::size_t long_arguments : {0, 4}) {
        SCOPED_TRACE(testing::Message() << long_arguments << " arguments of 64 KiB");
        m_sandbox.answer(
            {{"grandchild_ms", 60000}, {"grandchild_setsid", true}, {"grandchild_detached", true}, {"exit", 7}});
        SpawnRequest request = fake_request();
        request.command.args.assign(long_arguments, std::string(64 * 1024, 'a'));
        auto child = owner.spawn(request);
        ASSERT_THAT(child, IsOk());
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Exited, 7}));
        auto calls = m_sandbox.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["pid"], child->pid());
        int grandchild = first_grandchild();
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(fake::eventually([&] { return ::kill(grandchild, 0) != 0; }));
    }
    auto after = helpers();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
}

// A helper that died or was stopped while a run it started still lives
// (whose keeper holds the helper's socket) holds up none of the runs after
// it: they start at once, and a stopped helper is replaced and ended.
TEST_F(ProcessOwnerTest, ADeadOrStoppedKeeperHelperHoldsUpNoLaterRun)
{
    auto live_helpers = [] {
        auto children = fake::children_of(::getpid());
        std::erase_if(children, [](int pid) { return !fake::is_keeper_helper(pid) || !fake::alive(pid); });
        return children;
    };
    m_sandbox.answer({{"exit", 0}});
    for (int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(strsignal(sig));
        ProcessOwner owner(steady_clock(), std::chrono::seconds(10), ContainmentMechanism::Keeper);
        SpawnRequest long_run;
        long_run.command.program = "/bin/sleep";
        long_run.command.args = {"1000"};
        auto running = owner.spawn(long_run);
        ASSERT_THAT(running, IsOk());
        // The last round's keepers, whose helper was killed, leave once their runs are over.
        ASSERT_TRUE(fake::eventually([&] { return live_helpers().size() == 1; }));
        auto helpers = live_helpers();
        ::kill(helpers[0], sig);
        // More runs than the helper had spares.
        for (int run = 0; run < 4; ++run) {
            auto child = owner.spawn(fake_request());
            ASSERT_THAT(child, IsOk());
            auto status = child->wait();
            ASSERT_TRUE(status);
            EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Exited, 0})) << run;
        }
        EXPECT_TRUE(fake::eventually([&] { return !fake::alive(helpers[0]); })) << "the old helper stayed";
        running->kill(KillScope::Group);
        ASSERT_TRUE(running->wait());
    }
}

// A child that a launcher leaves to us as it ends (a double fork): `body`
// runs in it, and with `ended_first` it has ended by then. Its pid.
pid_t orphan_of_a_launcher(void (*body)(), bool ended_first)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return -1;
    pid_t launcher = ::fork();
    if (launcher == 0) {
        pid_t launched = ::fork();
        if (launched == 0) {
            body();
            ::_exit(0);
        }
        siginfo_t info {};
        if (ended_first)
            ::waitid(P_PID, static_cast<id_t>(launched), &info, WEXITED | WNOWAIT);
        ssize_t ignored = ::write(pipe_fds[1], &launched, sizeof launched);
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    pid_t launched = -1;
    if (launcher < 0 || ::read(pipe_fds[0], &launched, sizeof launched) != static_cast<ssize_t>(sizeof launched))
        launched = -1;
    ::close(pipe_fds[0]);
    if (launcher > 0)
        ::waitpid(launcher, nullptr, 0);
    return launched;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A child this process started itself, outside any run, is left for its
// starter to reap however long it stays ended: a sweep that saw it ended
// must not take it. A zombie that comes to us from outside our session is
// taken at the first sweep, which shows that one has run.
TEST_F(ProcessOwnerTest, AnOwnChildOfOtherCodeIsLeftToItBySweeps)
{
    ProcessOwner owner(steady_clock(), std::chrono::hours(1));

    pid_t direct = ::fork();
    ASSERT_GE(direct, 0);
    if (direct == 0)
        ::_exit(0);
    siginfo_t info {};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(direct), &info, WEXITED | WNOWAIT), 0);

    // Ended before it is ours, so never seen alive.
    pid_t swept = orphan_of_a_launcher([] { ::setsid(); }, true);
    ASSERT_GT(swept, 0);
    ASSERT_TRUE(fake::eventually([&] { return gone(swept); })) << "no sweep ran";
    EXPECT_EQ(::waitpid(direct, nullptr, WNOHANG), direct) << "the owner took a child that was not its own";
}

// An orphan of a launcher that ended (GLib's double fork) comes to the
// owner, ends in our session, and would stay a zombie: the owner reaps it
// once the grace is over.
TEST_F(ProcessOwnerTest, AnOrphanOfOtherCodeIsReapedAfterTheGrace)
{
    ProcessOwner owner(steady_clock(), 3s);
    pid_t launched = orphan_of_a_launcher([] { ::usleep(100'000); }, false);
    ASSERT_GT(launched, 0);
    EXPECT_TRUE(fake::eventually([&] { return gone(launched); })) << "the launched process stayed a zombie";
}

TEST_F(ProcessOwnerTest, DetachedChildOutlivesTheOwnerWithoutADeathSignal)
{
    m_sandbox.answer({{"wait", "forever"}});
    pid_t pid = 0;
    {
        ProcessOwner owner;
        SpawnRequest request = fake_request();
        request.stdout_target = OutputTarget::null();
        request.stderr_target = OutputTarget::null();
        // Spawned from a thread that ends at once: a death signal would fire.
        std::thread([&] {
            auto spawned = owner.spawn_detached(request);
            ASSERT_THAT(spawned, IsOk());
            pid = *spawned;
        }).join();
        ASSERT_TRUE(fake::eventually([&] { return !m_sandbox.calls().empty(); }));
        owner.begin_exit();
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fake::alive(pid));
    ::kill(pid, SIGKILL);
    int status;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST_F(ProcessOwnerTest, DetachedChildThatEndsIsReapedAndItsStreamsCannotBePipes)
{
    m_sandbox.answer({{"exit", 0}});
    ProcessOwner owner;
    auto refused = owner.spawn_detached(fake_request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, SpawnStage::Prepare);

    SpawnRequest request = fake_request();
    request.stdout_target = OutputTarget::null();
    request.stderr_target = OutputTarget::null();
    auto pid = owner.spawn_detached(request);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(fake::eventually([&] { return ::kill(*pid, 0) != 0; }));
    EXPECT_EQ(owner.counts().to_reap, 0u);
}

TEST_F(ProcessOwnerTest, WriteToAChildThatNeverReadsEndsWithinItsBound)
{
    m_sandbox.answer({{"wait", "forever"}});
    ProcessOwner owner;
    auto child = spawn_with_stdin(owner);
    ASSERT_TRUE(child);
    std::string big(4 << 20, 'x');
    auto written = child->write_stdin(big, 200ms);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message().find("timed out"), std::string::npos) << written.error().message();
}

TEST_F(ProcessOwnerTest, StdinLinesAreSeenAsTheyArrive)
{
    m_sandbox.answer({{"stdin", "lines"}});
    ProcessOwner owner;
    auto child = spawn_with_stdin(owner);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->write_stdin("first\n", 1000ms));
    EXPECT_TRUE(fake::eventually([&] { return m_sandbox.stdin_lines() == std::vector<std::string>{"first"}; }));
    ASSERT_TRUE(child->write_stdin("second\n", 1000ms));
    EXPECT_TRUE(fake::eventually([&] { return m_sandbox.stdin_lines().size() == 2; }));
    child->stdin_pipe().reset();
    auto status = child->wait();
    ASSERT_TRUE(status && status->success());
}

TEST_F(ProcessOwnerTest, OutputGoesToTheNullDeviceOrIsAppendedToAPrivateFile)
{
    m_sandbox.answer({{"stdout", "out\n"}, {"stderr", "err\n"}});
    ProcessOwner owner;
    auto log = m_sandbox.dir() / "run.log";
    for (int i = 0; i < 2; ++i) {
        SpawnRequest request = fake_request();
        request.stdout_target = OutputTarget::append(log);
        request.stderr_target = OutputTarget::null();
        auto child = owner.spawn(request);
        ASSERT_THAT(child, IsOk());
        EXPECT_FALSE(child->stdout_pipe());
        EXPECT_FALSE(child->stderr_pipe());
        ASSERT_TRUE(child->wait());
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "out\nout\n");
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Never through a link, nor into something that isn't a file.
    std::filesystem::create_symlink(log, m_sandbox.dir() / "link.log");
    ASSERT_EQ(::mkfifo((m_sandbox.dir() / "fifo").c_str(), 0600), 0);
    for (const char* name : {"link.log", "fifo"}) {
        SpawnRequest request = fake_request();
        request.stdout_target = OutputTarget::append(m_sandbox.dir() / name);
        auto refused = owner.spawn(request);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().stage, SpawnStage::Prepare) << name;
    }
}

} // namespace
} // namespace platform
