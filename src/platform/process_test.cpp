/*
 * Runs spawn() and write_with_bound() against real processes, pipes and descriptors, with no
 * ProcessOwner involved. A spawn test first tells the fake program through its Sandbox how to
 * behave, then starts it, and afterwards compares the exit status and the recorded calls with what
 * was asked. The record is read only after wait() or after polling with fake::eventually, because
 * the child runs at its own pace. The write tests use non-blocking pipes, either with room or
 * filled up, and a manual clock where a cancelled write must be told from one that timed out.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/manual_clock.h"
#include "util/testing/result_matchers.h"

using util::testing::FailsWith;
using util::testing::IsOk;

namespace platform {
namespace {

TEST(ExitStatusTest, TextNamesCodeOrSignal)
{
    EXPECT_EQ(exit_status_text({ExitStatus::Kind::Exited, 0}), "exit code: 0");
    EXPECT_EQ(exit_status_text({ExitStatus::Kind::Exited, 3}), "exit code: 3");
    // The signal appears as its number, not as a name such as SIGKILL.
    EXPECT_EQ(exit_status_text({ExitStatus::Kind::Signaled, 9}), "signal: 9");
}

// GoogleTest builds a new fixture for each test, so every test starts with a Sandbox of its own.
class SpawnTest : public ::testing::Test {
protected:
    fake::Sandbox m_sandbox;
};

TEST_F(SpawnTest, ChildHasItsOwnSessionOnlyStandardDescriptorsAndDefaultSignals)
{
    m_sandbox.answer({{"stdin", "lines"}, {"exit", 0}}, {"FAKE_EXTRA"});
    // A descriptor of ours without close-on-exec must not reach the child.
    int leaked = ::dup(1);
    SpawnRequest request;
    request.command.program = fake::binary();
    // Spaces, quotes and $( ) must arrive unchanged, which they would not if a shell parsed the
    // command.
    request.command.args = {"one word", "it's \"quoted\"; $(not run)"};
    request.command.env = {{"FAKE_EXTRA", "value"}};
    request.command.working_dir = m_sandbox.dir();
    auto child = spawn(request);
    ::close(leaked);
    ASSERT_THAT(child, IsOk());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["argv"], fake::json(request.command.args));
    // Process id, group and session are all equal only for a process that leads its own session.
    // The parent is this process itself, so no keeper stands between the two.
    EXPECT_EQ(call["pid"], child->pid());
    EXPECT_EQ(call["pgid"], child->pid());
    EXPECT_EQ(call["sid"], child->pid());
    EXPECT_EQ(call["ppid"], ::getpid());
    EXPECT_EQ(call["fds"], fake::json({0, 1, 2}));
    // Ignored and blocked signals both survive exec, so the child has clean masks only if they are
    // reset before it.
    EXPECT_EQ(call["sigign"], "0000000000000000");
    EXPECT_EQ(call["sigblk"], "0000000000000000");
    // The request names no stdin mode, and the child reading lines then finds the end of input at
    // once.
    EXPECT_EQ(call["stdin"], fake::json::array());
    EXPECT_EQ(call["cwd"], m_sandbox.dir().string());
    EXPECT_EQ(call["env"]["FAKE_EXTRA"], "value");
}

TEST_F(SpawnTest, InheritedStreamsAreOursOrTheNullDevice)
{
    m_sandbox.answer({{"stdin", "lines"}, {"stdout", "to our out"}, {"stderr", "to our err"}});
    auto in_file = m_sandbox.dir() / "in";
    std::ofstream(in_file) << "first\nsecond\n";
    // The test replaces its own standard streams, so copies are kept to put back. Nothing is
    // asserted until they are restored: an early return would leave the rest of the test program
    // writing into these files.
    int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
    auto redirect = [](int fd, const std::filesystem::path& file, int flags) {
        int opened = ::open(file.c_str(), flags, 0600);
        ::dup2(opened, fd);
        ::close(opened);
    };
    redirect(0, in_file, O_RDONLY);
    redirect(1, m_sandbox.dir() / "out", O_WRONLY | O_CREAT | O_TRUNC);
    redirect(2, m_sandbox.dir() / "err", O_WRONLY | O_CREAT | O_TRUNC);
    SpawnRequest request{.command = {.program = fake::binary()}, .stdin_mode = StdinMode::Inherit,
        .stdout_target = OutputTarget::inherit(), .stderr_target = OutputTarget::inherit()};
    auto child = spawn(request);
    // One after the other, so the record holds their calls in this order.
    bool child_ended = child && child->wait();
    ::close(0);
    // The same request again, now with descriptor 0 closed: there is nothing to inherit, and the
    // child must read an empty input instead of failing. Descriptors opened meanwhile may get the
    // number 0, as the lowest free one is taken.
    auto without_stdin = spawn(request);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ASSERT_TRUE(child_ended);
    ASSERT_TRUE(without_stdin);
    ASSERT_TRUE(without_stdin->wait());

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["stdin"], fake::json({"first", "second"}));
    EXPECT_EQ(calls[1]["stdin"], fake::json::array());
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Both children share the one open file and its offset, so the second text follows the first.
    // Had the file been opened anew for each run, the second would have replaced the first.
    EXPECT_EQ(read(m_sandbox.dir() / "out"), "to our outto our out");
    EXPECT_EQ(read(m_sandbox.dir() / "err"), "to our errto our err");
}

TEST_F(SpawnTest, DeathBySignalIsReported)
{
    m_sandbox.answer({{"signal", SIGTERM}});
    auto child = spawn({.command = {.program = fake::binary()}});
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    // The kind matters as much as the number: SIGTERM is 15, and an exit with code 15 must not
    // compare equal.
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Signaled, SIGTERM}));
}

TEST_F(SpawnTest, StartFailuresAreErrorsNotCrashes)
{
    auto missing = spawn({.command = {.program = m_sandbox.dir() / "no-such-program"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().stage, SpawnStage::Exec);
    EXPECT_NE(missing.error().error.message().find("No such file or directory"), std::string::npos)
        << missing.error().error.message();

    // The program exists here, so only the working directory can be the cause. It is reported at
    // the same stage as a missing program, and the empty record shows that the program never ran.
    auto bad_dir = spawn({.command = {.program = fake::binary(), .working_dir = m_sandbox.dir() / "missing"}});
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error().stage, SpawnStage::Exec);
    EXPECT_TRUE(m_sandbox.calls().empty());
}

TEST_F(SpawnTest, DroppingARunningChildKillsItsGroup)
{
    m_sandbox.answer({{"grandchild_ms", 30000}, {"wait", "forever"}});
    int pid = 0;
    {
        auto child = spawn({.command = {.program = fake::binary()}});
        ASSERT_TRUE(child);
        pid = child->pid();
        // The grandchild must exist before the handle is dropped, or the kill could come first and
        // leave nothing to check.
        ASSERT_TRUE(fake::eventually([&] { return !m_sandbox.grandchildren().empty(); }));
    }
    int grandchild = m_sandbox.grandchildren().at(0);
    EXPECT_TRUE(fake::eventually([&] { return !fake::alive(pid) && !fake::alive(grandchild); }));
}

TEST_F(SpawnTest, TerminateAsksTheChildOrItsWholeGroupToFinish)
{
    for (KillScope scope : {KillScope::Process, KillScope::Group}) {
        SCOPED_TRACE(scope == KillScope::Group ? "group" : "process");
        // A sandbox for each round, so that at(0) is this round's grandchild and not the last
        // one's.
        fake::Sandbox sandbox;
        // Waits for a file nobody makes, with SIGTERM's default action.
        sandbox.answer({{"grandchild_ms", 30000}, {"wait", "file"}, {"wait_file", (sandbox.dir() / "never").string()}});
        auto child = spawn({.command = {.program = fake::binary()}});
        ASSERT_TRUE(child);
        ASSERT_TRUE(fake::eventually([&] { return !sandbox.grandchildren().empty(); }));
        int grandchild = sandbox.grandchildren().at(0);
        child->terminate(scope);
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Signaled, SIGTERM}));
        if (scope == KillScope::Group) {
            EXPECT_TRUE(fake::eventually([&] { return !fake::alive(grandchild); }));
        } else {
            // The child is already reaped, so a signal to the whole group would have been sent by
            // now. The survivor is then killed by hand, or it would outlive the test.
            EXPECT_TRUE(fake::alive(grandchild));
            ::kill(grandchild, SIGKILL);
        }
        // Reaped: nothing is sent any more.
        child->terminate(scope);
    }
}

// A pipe whose reader never reads, filled to the brim.
struct FullPipe {
    // Kept open though never read: writing to a pipe without a reader fails with EPIPE instead of
    // waiting for room.
    UniqueFd read_end;
    UniqueFd write_end;

    FullPipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        std::string chunk(4096, 'x');
        // Non-blocking, so the write that finds no room fails and ends the loop. With Linux's
        // default 64 KiB pipe and 4 KiB pages, 16 chunks fit and the 17th fails, leaving no room
        // for even a short line.
        while (::write(write_end.get(), chunk.data(), chunk.size()) > 0) {
        }
    }
};

TEST(WriteWithBoundTest, AReadableWatchedDescriptorCancelsTheWrite)
{
    struct Case {
        const char* name;
        bool full; // no room: raised once the write waits for some
    };
    const Case cases[] = {
        {"before the first write", false},
        {"while waiting for room", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd read_end(fds[0]), write_end(fds[1]);
        FullPipe full;
        const int target = c.full ? full.write_end.get() : write_end.get();
        UniqueFd watched(::eventfd(0, EFD_CLOEXEC));
        ASSERT_TRUE(watched);
        auto raise = [&] {
            std::uint64_t one = 1;
            EXPECT_EQ(::write(watched.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        };
        if (!c.full)
            raise();
        // Time stands still: the write waits until it is cancelled, or until
        // the safety net below moves time past its bound.
        fake::ManualClock clock;
        // The -1 stands for an absent descriptor, which must neither cancel the write nor hide the
        // one after it.
        const int watched_fds[] = {-1, watched.get()};
        std::promise<util::Result<void>> promised;
        auto outcome = promised.get_future();
        std::thread writer([&] {
            promised.set_value(write_with_bound(target, "line\n", std::chrono::seconds(60), watched_fds, clock));
        });
        if (c.full) {
            // A time awaited on the clock shows that the writer is already waiting, so the cancel
            // arrives during the wait and not before the first write.
            EXPECT_TRUE(fake::eventually([&] { return clock.awaited().has_value(); })) << "the write never waited";
            raise();
        }
        bool ended = fake::eventually([&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        if (!ended)
            clock.advance(std::chrono::minutes(2));
        // No ASSERT may return between the thread's start and this join, since destroying a
        // joinable thread ends the program. Two minutes are past the 60 second bound, so the join
        // returns even when the cancel was missed.
        writer.join();
        EXPECT_TRUE(ended) << "the write went on once cancelled";
        auto written = outcome.get();
        ASSERT_THAT(written, FailsWith(util::ErrorKind::Cancelled));
        if (!c.full) {
            char buffer[16];
            // The write end is still open, so reading the empty pipe gives -1 instead of blocking.
            EXPECT_LT(::read(read_end.get(), buffer, sizeof buffer), 1) << "nothing is written once cancelled";
        }
    }
}

TEST(WriteWithBoundTest, WritesAllOrTimesOutWithoutAWatchedDescriptor)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // A bound of zero still lets a write through when there is room; it only rules out waiting.
    ASSERT_TRUE(write_with_bound(write_end.get(), "line\n", std::chrono::milliseconds(0)));
    char buffer[16];
    EXPECT_EQ(::read(read_end.get(), buffer, sizeof buffer), 5);

    FullPipe full;
    auto timed_out = write_with_bound(full.write_end.get(), "line\n", std::chrono::milliseconds(0));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "stdin: Connection timed out");
}

} // namespace
} // namespace platform
