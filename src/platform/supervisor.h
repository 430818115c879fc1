// The child-process supervisor: runs one program to its end for a caller
// that must not hang, through the process owner.
//
// It guarantees that the child (and, unless the mode says otherwise,
// everything it contains: its group and every descendant, see
// platform/process_owner.h) dies with the run; that the run ends within its
// time limit plus the stop grace plus the drain wait, even if the child
// ignores every request to stop; that the kept output never exceeds the
// per-stream caps (a kept tail takes up to twice its cap and a few pages
// while the run goes) while the pipes are read to their end so the child never
// blocks on them; and that a caller can ask the child to stop through a
// shared cancel flag, as the owner's exit token does for every run (a
// "cancel" line on its standard input, then SIGKILL after the grace).
//
// A caller describes the run in one RunRequest: the Command, its
// containment, limits, output caps, sink and cancel flag; the request's
// defaults suit a run that captures both streams without a cap and that
// nobody cancels.
//
// Thread-safety: every call blocks its thread for the whole run, which
// polls the child's pipes, its pidfd and the exit token itself (no other
// thread); run it on the blocking pool. The sink is called on that thread.
// Runs share nothing but their owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process.h"
#include "platform/process_owner.h"
#include "util/result.h"

namespace platform {

struct SupervisionLimits {
    // Measured from the moment both output readers are running.
    std::chrono::nanoseconds total_time_limit;
    // From the cancel line to the first kill.
    std::chrono::nanoseconds stop_grace;
    // For the readers after the exit; also the time after the grace before
    // the run is given up.
    std::chrono::nanoseconds drain_wait;
};

// Raised by the caller (or a cancel command); the supervisor only reads it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Receives every chunk read from either stream, raw, 1 to 4096 bytes.
using OutputSink = std::shared_ptr<const std::function<void(std::string_view)>>;

inline constexpr std::uint64_t k_unlimited_output = UINT64_MAX;

// Which part of a stream longer than its cap is kept: its start, or its
// end (where a failing program says why).
enum class KeptPart { Head, Tail };

// One run as its caller asks for it.
struct RunRequest {
    Command command;
    // Contained: the child and every descendant die when the run ends.
    // Breakaway: only the child itself is killed. KeepDescendantsAfterExit:
    // as Contained, but a child that ended by itself and drained leaves its
    // descendants alive.
    Containment containment = Containment::Contained;
    SupervisionLimits limits{};
    // Pipe for the cancel line; Null for runs that read nothing (no cancel
    // line can reach those, so a stop request goes straight to the grace).
    StdinMode stdin_mode = StdinMode::Pipe;
    // A pipe is captured (caps and sink); other targets keep nothing.
    OutputTarget stdout_target;
    OutputTarget stderr_target;
    std::uint64_t stdout_cap = k_unlimited_output;
    std::uint64_t stderr_cap = k_unlimited_output;
    KeptPart stderr_kept = KeptPart::Head;
    OutputSink sink;   // none: nothing is passed on while the run goes
    CancelFlag cancel; // none: only the exit token stops the run early
};

// How a run can end instead of with a record; each caller words it.
enum class SupervisionFailure {
    Cancelled,
    StartFailed,
    CleanupUnavailable,
    SupervisionUnavailable,
    OutputUnavailable,
    ExitCheckFailed,
    DidNotStop,
};

// Cancelled for a raised flag, TimedOut for a child that would not stop,
// Io for a failed exit check, else Unavailable.
util::ErrorKind error_kind(SupervisionFailure failure);

struct SupervisionError {
    SupervisionFailure failure;
    std::string detail; // the system's description, where there is one
};

// What a supervised run produced, before decoding.
struct SupervisedOutput {
    std::string stdout_bytes; // at most the cap
    std::string stderr_bytes;
    ExitStatus exit;          // SIGKILL for a killed child
    bool timed_out = false;   // the limit passed, even if the child then stopped by itself
    bool drained = false;     // both readers ended within the drain waits
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// Where a run's process work goes; tests replace single entries.
struct ProcessOps {
    std::function<util::Expected<ChildProcess, SpawnFailure>(const SpawnRequest&)> spawn;
    std::function<void(ChildProcess&, KillScope)> kill;

    // Spawns through `owner`. The supervisor asks for a breakaway run or
    // for one whose descendants it ends itself (KeepDescendantsAfterExit).
    static ProcessOps of(ProcessOwner& owner);
};

// The engine. Consumes its request; never throws. `ops` defaults to
// ProcessOps::of(owner).
util::Expected<SupervisedOutput, SupervisionError> supervise(
    ProcessOwner& owner, RunRequest request, const ProcessOps* ops = nullptr);

// A finished run: texts decoded as UTF-8 with U+FFFD for invalid bytes.
struct SupervisedRun {
    std::string stdout_text;
    std::string stderr_text;
    bool success = false; // exit code 0
    bool timed_out = false;
    bool drained = false;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// A record, or how the run failed.
using SupervisedRunResult = util::Expected<SupervisedRun, SupervisionError>;

SupervisedRun decode_run(const SupervisedOutput& output);

// supervise() with the texts decoded.
SupervisedRunResult supervise_run(ProcessOwner& owner, RunRequest request, const ProcessOps* ops = nullptr);

} // namespace platform
