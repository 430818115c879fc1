#include "platform/supervisor.h"

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/manual_clock.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace platform {
namespace {

using namespace std::chrono_literals;
using fake::json;

// Short limits for timelines; a run ends within limit + grace + drain.
constexpr SupervisionLimits k_quick{2s, 500ms, 1s};
// Meant for runs whose clock stands still: the values are never reached there, so a result can't
// be owed to a limit, a grace or a drain wait.
constexpr SupervisionLimits k_long{60s, 10s, 500ms};

// Leaves containment, targets and caps at the request's defaults, so both streams are captured and
// standard input is a pipe that can carry the cancel line.
RunRequest fake_program(std::vector<std::string> args = {})
{
    RunRequest program;
    program.command.program = fake::binary();
    program.command.args = std::move(args);
    return program;
}

// `run` with these limits and caps.
RunRequest limited(RunRequest run, SupervisionLimits limits, std::uint64_t stdout_cap, std::uint64_t stderr_cap)
{
    run.limits = limits;
    run.stdout_cap = stdout_cap;
    run.stderr_cap = stderr_cap;
    return run;
}

// The owner runs on a clock that only the test moves: no limit, grace or
// drain wait runs out unless a test lets it, however slow the machine.
class SupervisorTest : public ::testing::Test {
protected:
    SupervisorTest()
    {
        // The init capture copies the operation before the assignment replaces it; calling
        // m_ops.spawn inside the lambda would call the lambda itself without end.
        m_ops.spawn = [this, spawn = m_ops.spawn](const SpawnRequest& request) {
            auto child = spawn(request);
            // Noted only for a successful start, so a pid above 0 means that the run has got its
            // child.
            if (child)
                m_child = child->pid();
            return child;
        };
        m_ops.kill = [this, kill = m_ops.kill](ChildProcess& child, KillScope scope) {
            // Counted before the signal is sent, so a predicate that waits for killed() may see
            // the kill slightly before the child is gone.
            ++m_kills;
            kill(child, scope);
        };
    }

    // Passes m_ops unless the caller brings its own operations; with those, m_child and m_kills
    // are not updated, and child_ended() and killed() say nothing about the run.
    SupervisedRunResult run(Containment mode = Containment::Contained, SupervisionLimits limits = k_long,
        std::uint64_t stdout_cap = k_unlimited_output, std::uint64_t stderr_cap = k_unlimited_output,
        CancelFlag cancel = make_cancel_flag(), OutputSink sink = nullptr, const ProcessOps* ops = nullptr)
    {
        RunRequest request = limited(fake_program(), limits, stdout_cap, stderr_cap);
        request.containment = mode;
        request.cancel = std::move(cancel);
        request.sink = std::move(sink);
        return supervise_run(m_owner, std::move(request), ops ? ops : &m_ops);
    }

    // A run through fake::run_moving on the owner's clock.
    SupervisedRunResult moving_time(
        std::function<SupervisedRunResult()> body, Clock::duration step, const std::function<bool()>& moving)
    {
        // Both are cleared before the body starts. Tests call this in a loop, and the previous
        // round's dead child or counted kill would otherwise make child_ended() or killed() true
        // before the new child exists.
        m_child = 0;
        m_kills = 0;
        return fake::run_moving(m_clock, std::move(body), step, moving);
    }

    // The child of the latest run has ended (a zombie counts).
    bool child_ended() const { return m_child > 0 && !fake::alive(m_child); }
    // Counts calls of the kill operation, not deaths: a contained run also makes one after a child
    // that ended by itself.
    bool killed() const { return m_kills > 0; }

    // Does `act` once the fake has recorded its call and the run holds its
    // child. The fake may record before the keeper has told the start, and
    // an exit in between ends the start instead.
    std::thread once_started(std::function<void()> act)
    {
        // The returned thread uses the fixture and must be joined by the test. It moves `act` in,
        // so nothing is left referring to the caller's argument.
        return std::thread([this, act = std::move(act)] {
            fake::eventually([&] { return !m_sandbox.calls().empty() && m_child > 0; });
            act();
        });
    }

    std::thread cancel_when_started(CancelFlag cancel)
    {
        // Captures the shared pointer by value, so the flag lives until the store even if the test
        // has dropped its own copy.
        return once_started([cancel] { cancel->store(true); });
    }

    fake::Sandbox m_sandbox;
    // Declared before m_owner, which is built on it, so it also outlives the owner. m_ops follows
    // for the same reason: its functions refer to the owner.
    fake::ManualClock m_clock;
    ProcessOwner m_owner{m_clock};
    // The owner's process work, noting the child and counting kills.
    ProcessOps m_ops = ProcessOps::of(m_owner);
    // Atomic, like the kill count, because the run writes it while helper threads and clock
    // predicates read it.
    std::atomic<int> m_child{0};
    std::atomic<int> m_kills{0};
};

TEST_F(SupervisorTest, RaisedCancelFlagStartsNothing)
{
    m_sandbox.answer({{"exit", 0}});
    auto cancel = make_cancel_flag();
    cancel->store(true);
    auto result = run(Containment::Contained, k_long, 10, 10, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure, SupervisionFailure::Cancelled);
    EXPECT_TRUE(m_sandbox.records().empty());
}

TEST_F(SupervisorTest, MissingProgramCannotStart)
{
    RunRequest program;
    program.command.program = m_sandbox.dir() / "missing";
    // Passes no operations, so supervise() builds the default ones from the owner. The failed
    // start is neither a session nor a death-signal failure and falls into the general StartFailed
    // case.
    auto result = supervise_run(m_owner, limited(std::move(program), k_long, 10, 10));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure, SupervisionFailure::StartFailed);
}

TEST_F(SupervisorTest, FinishedRunReportsOutputAndExit)
{
    m_sandbox.answer({{"stdout", "out"}, {"stderr", "err"}, {"exit", 3}});
    auto result = run();
    // A non-zero exit is still a finished run: it gives a record with success false, not an error.
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->stdout_text, "out");
    EXPECT_EQ(result->stderr_text, "err");
    EXPECT_FALSE(result->success);
    EXPECT_FALSE(result->timed_out);
    EXPECT_TRUE(result->drained);
    EXPECT_FALSE(result->stdout_truncated);
    EXPECT_FALSE(result->stderr_truncated);
}

TEST_F(SupervisorTest, CancelLineIsHonouredWithinTheGrace)
{
    // The clock doesn't move here, so the grace can't end and no kill can come before the exit.
    // Exit code 0 therefore shows that the child acted on the line it read.
    m_sandbox.answer({{"wait", "cancel"}, {"cancel_exit", 0}});
    auto cancel = make_cancel_flag();
    auto raiser = cancel_when_started(cancel);
    auto result = run(Containment::Contained, k_long, 100, 100, cancel);
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable terminates the program.
    raiser.join();
    ASSERT_THAT(result, IsOk());
    EXPECT_TRUE(result->success);
    EXPECT_FALSE(result->timed_out);
    auto records = m_sandbox.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["event"], "cancel");
}

TEST_F(SupervisorTest, TimeLimitSendsTheCancelLineAndStaysTimedOut)
{
    m_sandbox.answer({{"wait", "cancel"}, {"cancel_exit", 0}});
    // The supervisor compares with a strict greater-than: at exactly 300 ms the run is still
    // within its limit, so the clock has to go beyond it. The 10 s grace is far enough away that
    // the cancel line, not a kill, ends the child.
    const SupervisionLimits limits{300ms, 10s, 1s};
    const auto started = m_clock.now();
    // Just past the limit, never to the grace's end.
    auto result = moving_time([&] { return run(Containment::Contained, limits); }, 100ms,
        [&] { return m_clock.now() - started <= limits.total_time_limit; });
    ASSERT_THAT(result, IsOk());
    EXPECT_TRUE(result->success);
    // The mark is set once the limit has passed and is never cleared, so a child that then exits
    // with 0 reports both success and a timeout.
    EXPECT_TRUE(result->timed_out);
}

TEST_F(SupervisorTest, IgnoredCancelIsKilledAfterTheGrace)
{
    m_sandbox.answer({{"wait", "forever"}});
    auto cancel = make_cancel_flag();
    auto raiser = cancel_when_started(cancel);
    // Time moves only between the raised flag and the first kill. With a 300 ms grace the kill is
    // due once more than 300 ms have passed since the stop was noticed; giving up would take more
    // than 10.3 s, so the run ends with a record.
    auto result = moving_time(
        [&] { return run(Containment::Contained, SupervisionLimits{60s, 300ms, 10s}, 100, 100, cancel); }, 100ms,
        [&] { return cancel->load() && !killed(); });
    raiser.join();
    ASSERT_THAT(result, IsOk());
    EXPECT_FALSE(result->success);
    // The stop came from the flag, and the 60 s limit was never reached. The killed child shows
    // only as a failed exit.
    EXPECT_FALSE(result->timed_out);
    EXPECT_TRUE(result->drained);
}

TEST_F(SupervisorTest, ChildThatOutlivesEveryKillIsGivenUp)
{
    m_sandbox.answer({{"wait", "forever"}});
    // On real time: the child outlives every wait, so none races it. (Once
    // its kill has failed, the run checks its clock without waiting on it.)
    ProcessOwner owner;
    ProcessOps ops = ProcessOps::of(owner);
    // Stands for a kill that has no effect. SIGKILL can't be ignored by a process, so only a
    // replaced operation lets the child live on.
    ops.kill = [](ChildProcess&, KillScope) { };
    // The limits start once the child runs: a slow start must not end the
    // run before the stand-in has noted its call.
    ops.spawn = [&](const SpawnRequest& request) {
        auto spawned = owner.spawn(request);
        if (spawned)
            EXPECT_TRUE(fake::eventually([&] { return !m_sandbox.calls().empty(); }));
        return spawned;
    };
    // The cancel line is due after 200 ms, kills are tried from 400 ms on, and the run is given up
    // after 700 ms: limit, grace and drain wait added up.
    auto result = supervise_run(owner, limited(fake_program(), SupervisionLimits{200ms, 200ms, 300ms}, 100, 100), &ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure, SupervisionFailure::DidNotStop);
    // The dropped handle still kills it.
    auto calls = m_sandbox.calls();
    // Checked before calls[0] is read, since an empty list has no first entry.
    ASSERT_EQ(calls.size(), 1u);
    int pid = calls[0]["pid"].get<int>();
    EXPECT_TRUE(fake::eventually([&] { return !fake::alive(pid); }));
}

TEST_F(SupervisorTest, SetupFailuresSayWhereTheyFailed)
{
    m_sandbox.answer({{"exit", 0}});
    struct Case {
        ProcessOps ops;
        SupervisionFailure failure;
    };
    // Builds operations whose spawn fails at the given stage without starting a process. The stage
    // alone must then choose the reported failure.
    auto failing_at = [this](SpawnStage stage) {
        ProcessOps ops = ProcessOps::of(m_owner);
        ops.spawn = [stage](const SpawnRequest&) -> util::Expected<ChildProcess, SpawnFailure> {
            return tl::unexpected(SpawnFailure{stage, util::Error::io("refused")});
        };
        return ops;
    };
    ProcessOps no_stdout = ProcessOps::of(m_owner);
    // Starts a real child and takes its stdout pipe away. The request still asks for a captured
    // stdout, so the supervisor kills the child's group and reports the output as unavailable.
    no_stdout.spawn = [](const SpawnRequest& request) {
        auto child = spawn(request);
        if (child)
            child->stdout_pipe().reset();
        return child;
    };
    ProcessOps reaped_elsewhere = ProcessOps::of(m_owner);
    // Collects the child's exit status before the supervisor can. Nothing is left for try_wait()
    // to find, and the run fails at its first exit check.
    reaped_elsewhere.spawn = [](const SpawnRequest& request) {
        auto child = spawn(request);
        if (child) {
            int status;
            ::waitpid(child->pid(), &status, 0);
        }
        return child;
    };
    const Case cases[] = {
        {failing_at(SpawnStage::Prepare), SupervisionFailure::StartFailed},
        {failing_at(SpawnStage::Exec), SupervisionFailure::StartFailed},
        {failing_at(SpawnStage::Session), SupervisionFailure::CleanupUnavailable},
        {failing_at(SpawnStage::DeathSignal), SupervisionFailure::SupervisionUnavailable},
        {no_stdout, SupervisionFailure::OutputUnavailable},
        {reaped_elsewhere, SupervisionFailure::ExitCheckFailed},
    };
    for (const auto& c : cases) {
        auto result = run(Containment::Contained, k_long, 10, 10, make_cancel_flag(), nullptr, &c.ops);
        // The stream prints the expected failure's number, which tells the rows of the table
        // apart.
        ASSERT_FALSE(result) << static_cast<int>(c.failure);
        EXPECT_EQ(result.error().failure, c.failure);
    }
}

TEST_F(SupervisorTest, CapsKeepExactlyTheCapAndFlagTheRest)
{
    struct Case {
        std::uint64_t written;
        std::uint64_t cap;
        bool truncated;
    };
    // With 10 of 10 bytes the room just suffices. With 11 of 10 one byte finds no room, which sets
    // the mark. With 0 of 0 the first read meets the end of the stream, so nothing is ever
    // dropped, while 5 of 0 drops everything.
    const Case cases[] = {
        {10, 10, false},
        {11, 10, true},
        {0, 0, false},
        {5, 0, true},
        {300'000, 65'536, true},
    };
    for (const auto& c : cases) {
        m_sandbox.answer({{"stdout_fill", c.written}, {"stderr_fill", c.written}});
        auto result = run(Containment::Contained, k_long, c.cap, c.cap);
        ASSERT_TRUE(result) << c.written << "/" << c.cap;
        std::size_t kept = std::min(c.written, c.cap);
        EXPECT_EQ(result->stdout_text.size(), kept) << c.written << "/" << c.cap;
        EXPECT_EQ(result->stderr_text.size(), kept) << c.written << "/" << c.cap;
        EXPECT_EQ(result->stdout_truncated, c.truncated) << c.written << "/" << c.cap;
        EXPECT_EQ(result->stderr_truncated, c.truncated) << c.written << "/" << c.cap;
        // Reaching a cap must not disturb the child: the pipes are still read to their end, so it
        // finishes normally.
        EXPECT_TRUE(result->success && result->drained) << c.written << "/" << c.cap;
    }
}

TEST_F(SupervisorTest, KeptTailIsTheLastCapBytes)
{
    struct Case {
        std::uint64_t filler;
        std::uint64_t cap;
        bool truncated;
    };
    // The written stream is the filler plus the four bytes of "END\n". A cap of 4 holds that
    // exactly; one filler byte more drops the x. In the last row the buffer is cut back to 65,536
    // bytes each time it reaches 131,072, and once more when it is taken.
    const Case cases[] = {
        {0, 4, false},
        {1, 4, true},
        {0, 0, true},
        {10'000, 4'096, true},
        {1'000'000, 65'536, true},
    };
    for (const auto& c : cases) {
        RunRequest request = limited({}, k_long, k_unlimited_output, c.cap);
        request.command.program = "/bin/sh";
        // The shell takes the first argument after the script as $0, here the filler's length. tr
        // turns the zero bytes into x, and printf runs after that pipeline has ended, so END
        // closes the stream.
        request.command.args = {"-c", "head -c \"$0\" /dev/zero | tr '\\0' x >&2; printf 'END\\n' >&2",
            std::to_string(c.filler)};
        request.stderr_kept = KeptPart::Tail;
        auto result = supervise_run(m_owner, std::move(request), &m_ops);
        ASSERT_TRUE(result) << c.filler << "/" << c.cap;
        std::string whole = std::string(c.filler, 'x') + "END\n";
        // Computes the expected tail from the whole stream: its last `cap` bytes, or all of it
        // when it is shorter.
        EXPECT_EQ(result->stderr_text, whole.substr(whole.size() - std::min<std::size_t>(whole.size(), c.cap)))
            << c.filler << "/" << c.cap;
        EXPECT_EQ(result->stderr_truncated, c.truncated) << c.filler << "/" << c.cap;
    }
}

TEST_F(SupervisorTest, SinkSeesEveryRawByteWhateverTheCaps)
{
    m_sandbox.answer({{"stdout_hex", "61 ff 62"}, {"stderr_fill", 100'000}});
    std::mutex mutex;
    std::string seen;
    std::size_t largest = 0;
    auto sink = std::make_shared<const std::function<void(std::string_view)>>([&](std::string_view chunk) {
        std::lock_guard lock(mutex);
        seen.append(chunk);
        largest = std::max(largest, chunk.size());
    });
    // Both caps are 0, so the record keeps nothing and every byte must reach the sink without
    // passing through the kept buffers.
    auto result = run(Containment::Contained, k_long, 0, 0, make_cancel_flag(), sink);
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->stdout_text, "");
    EXPECT_TRUE(result->stdout_truncated);
    EXPECT_TRUE(result->stderr_truncated);
    EXPECT_EQ(seen.size(), 3u + 100'000u);
    // The literal is split because b is a hex digit: written together, \xffb would be read as one
    // escape.
    EXPECT_NE(seen.find("a\xff" "b"), std::string::npos);
    EXPECT_LE(largest, 4096u);
}

TEST_F(SupervisorTest, InvalidUtf8IsReplaced)
{
    m_sandbox.answer({{"stdout_hex", "61 ff 62"}, {"stderr_hex", "c3 28"}});
    auto result = run();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->stdout_text, "a\xEF\xBF\xBD" "b");
    // c3 opens a two-byte sequence, but 28 is no continuation byte. Only c3 is replaced, and 28
    // stays as the opening parenthesis.
    EXPECT_EQ(result->stderr_text, "\xEF\xBF\xBD(");
}

TEST_F(SupervisorTest, EightMebibytesOnBothPipesDoNotDeadlock)
{
    // Far more than a pipe holds, so the child blocks if either stream is left unread. One turn
    // reads at most 16 chunks of 4096 bytes, 64 KiB, so each stream needs at least 128 turns and
    // both must keep getting theirs.
    constexpr std::uint64_t size = 8 * 1024 * 1024;
    m_sandbox.answer({{"stdout_fill", size}, {"stderr_fill", size}});
    auto result = run();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->stdout_text.size(), size);
    EXPECT_EQ(result->stderr_text.size(), size);
    EXPECT_TRUE(result->success && result->drained);
}

TEST_F(SupervisorTest, GrandchildHoldingThePipesDiesInContainedMode)
{
    m_sandbox.answer({{"grandchild_ms", 60000}, {"stdout", "done"}});
    // The wait for the output's end runs out once the child has ended; the
    // one after the kill never does.
    auto result = moving_time([&] { return run(Containment::Contained, k_quick); }, 100ms,
        [&] { return child_ended() && !killed(); });
    ASSERT_THAT(result, IsOk());
    EXPECT_TRUE(result->drained);
    // The exit status was taken before the kill that ended the grandchild, so the child's own
    // result stands.
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->stdout_text, "done");
    int grandchild = m_sandbox.grandchildren().at(0);
    EXPECT_TRUE(fake::eventually([&] { return !fake::alive(grandchild); }));
}

TEST_F(SupervisorTest, KeepModeReleasesOnlyAChildThatEndedByItself)
{
    struct Case {
        Containment mode;
        bool cancel;
        bool grandchild_survives;
    };
    // Descendants are released only in keep mode, and only if no stop was asked for. The third
    // row's child also ends by itself with code 4, but after a cancel, so its grandchild is
    // killed.
    const Case cases[] = {
        {Containment::Contained, false, false},
        {Containment::KeepDescendantsAfterExit, false, true},
        {Containment::KeepDescendantsAfterExit, true, false},
    };
    for (const auto& c : cases) {
        m_sandbox.answer(c.cancel
                ? json{{"grandchild_ms", 60000}, {"grandchild_detached", true}, {"wait", "cancel"}, {"cancel_exit", 4}}
                : json{{"grandchild_ms", 60000}, {"grandchild_detached", true}, {"exit", 4}});
        auto cancel = make_cancel_flag();
        std::thread raiser;
        if (c.cancel)
            raiser = cancel_when_started(cancel);
        auto result = run(c.mode, k_long, 100, 100, cancel);
        // Without a cancel no thread was started, and joining an empty thread object throws.
        if (raiser.joinable())
            raiser.join();
        ASSERT_THAT(result, IsOk());
        EXPECT_FALSE(result->success);
        // The clock doesn't move in this test, so the drain can't time out: both pipes really
        // ended, although the detached grandchild may still be running.
        EXPECT_TRUE(result->drained);
        int grandchild = m_sandbox.grandchildren().at(0);
        if (c.grandchild_survives) {
            // The survivor would run for up to a minute, so the test ends it itself once it has
            // been seen alive.
            EXPECT_TRUE(fake::alive(grandchild)) << static_cast<int>(c.mode);
            ::kill(grandchild, SIGKILL);
        } else {
            EXPECT_TRUE(fake::eventually([&] { return !fake::alive(grandchild); })) << static_cast<int>(c.mode);
        }
    }
}

TEST_F(SupervisorTest, DescendantInItsOwnSessionDiesWithAContainedRunAndSurvivesBreakaway)
{
    struct Case {
        Containment mode;
        bool survives;
    };
    // Both rows have the same descendant; only the kill's reach differs. In breakaway mode it
    // keeps the pipes open through both 300 ms drain waits, and the run still returns a record.
    const Case cases[] = {
        {Containment::Contained, false},
        {Containment::Breakaway, true},
    };
    for (const auto& c : cases) {
        // The descendant holds the output pipes from a session of its own.
        m_sandbox.answer({{"grandchild_ms", 60000}, {"grandchild_setsid", true}, {"stdout", "hi"}});
        // The wait for the output's end runs out after the child's end, and
        // after the kill only where the descendant survives it.
        auto result = moving_time([&] { return run(c.mode, SupervisionLimits{60s, 500ms, 300ms}); }, 100ms,
            [&] { return child_ended() && (c.survives || !killed()); });
        ASSERT_THAT(result, IsOk());
        EXPECT_TRUE(result->success);
        EXPECT_EQ(result->stdout_text, "hi");
        int grandchild = m_sandbox.grandchildren().at(0);
        if (c.survives) {
            EXPECT_TRUE(fake::alive(grandchild));
            ::kill(grandchild, SIGKILL);
        } else {
            EXPECT_TRUE(result->drained);
        }
        // Signal 0 sends nothing and only asks whether the pid exists. It also succeeds for a
        // zombie, so this waits until the process has been collected as well.
        EXPECT_TRUE(fake::eventually([&] { return ::kill(grandchild, 0) != 0; })) << static_cast<int>(c.mode);
    }
}

TEST_F(SupervisorTest, ShellBackgroundJobInANewSessionIsContained)
{
    auto pid_file = m_sandbox.dir() / "sleeper.pid";
    RunRequest program = limited({}, SupervisionLimits{60s, 500ms, 300ms}, 100, 100);
    program.command.program = "/bin/sh";
    // The subshell puts the job in the background and ends, leaving it orphaned in a new session.
    // Single quotes leave $$ to the inner shell, and exec keeps its pid, so the file names the
    // sleep itself. The sleep inherits stdout and holds the pipe open.
    program.command.args = {"-c", "(setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$0\" &); echo hi", pid_file.string()};
    int sleeper = 0;
    // False while the file is missing or still empty, so it can be polled; once true it has stored
    // the pid in `sleeper`.
    auto sleeper_known = [&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> sleeper);
    };
    // Time moves once the job runs and the shell has ended, and only until
    // the kill: the wait for the output's end runs out once.
    auto result = moving_time(
        [&] {
            return supervise_run(m_owner, std::move(program), &m_ops);
        },
        100ms, [&] { return sleeper_known() && child_ended() && !killed(); });
    ASSERT_THAT(result, IsOk());
    EXPECT_TRUE(result->success);
    EXPECT_TRUE(result->drained);
    EXPECT_EQ(result->stdout_text, "hi\n");
    // Must hold before the next check: with `sleeper` still 0, kill would address the test's own
    // process group, which always exists.
    ASSERT_TRUE(fake::eventually(sleeper_known));
    EXPECT_TRUE(fake::eventually([&] { return ::kill(sleeper, 0) != 0; }));
}

TEST_F(SupervisorTest, ExitTokenStopsARunThatIgnoresItsCancelLineAfterTheGrace)
{
    m_sandbox.answer({{"wait", "forever"}});
    auto exiter = once_started([this] { m_owner.begin_exit(); });
    // The 600 s limit is out of reach, so the exit token is the only reason to stop. It follows
    // the same path as the cancel flag: cancel line, 300 ms grace, kill.
    auto result = moving_time([&] { return run(Containment::Contained, SupervisionLimits{600s, 300ms, 500ms}); },
        100ms, [&] { return m_owner.exiting() && !killed(); });
    exiter.join();
    ASSERT_THAT(result, IsOk());
    EXPECT_FALSE(result->success);
    EXPECT_FALSE(result->timed_out);
    int pid = m_sandbox.calls().at(0)["pid"].get<int>();
    // No waiting is needed, since the supervisor reaps the child before it returns a record.
    EXPECT_FALSE(fake::alive(pid));

    // Nothing starts once the application is exiting.
    auto late = run();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().failure, SupervisionFailure::Cancelled);
}

TEST_F(SupervisorTest, StreamsMayGoToTheNullDeviceOrAFile)
{
    m_sandbox.answer({{"stdout", "to the file"}, {"stderr", "to nowhere"}});
    auto log = m_sandbox.dir() / "out.log";
    RunRequest program = limited(fake_program(), k_long, 100, 100);
    program.stdout_target = OutputTarget::append(log);
    program.stderr_target = OutputTarget::null();
    auto result = supervise_run(m_owner, std::move(program));
    ASSERT_THAT(result, IsOk());
    // Neither stream has a pipe, so both captures start out closed and the run counts as drained
    // as soon as the child ends.
    EXPECT_TRUE(result->success && result->drained);
    EXPECT_EQ(result->stdout_text, "");
    EXPECT_EQ(result->stderr_text, "");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "to the file");
}

TEST_F(SupervisorTest, LimitsAreMeasuredOnTheOwnersClock)
{
    // A minute's limit and a ten-second grace pass as the owner's clock
    // moves, in a fraction of a second of real time.
    m_sandbox.answer({{"wait", "forever"}});
    // The limit is over past 60 s and the kill follows more than 10 s later. The 60 s drain wait
    // puts giving up another minute away, so the kill decides how this run ends.
    auto result = moving_time([&] { return run(Containment::Contained, SupervisionLimits{60s, 10s, 60s}); }, 1s,
        [&] { return !killed(); });
    ASSERT_THAT(result, IsOk());
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->success);
}

} // namespace
} // namespace platform
