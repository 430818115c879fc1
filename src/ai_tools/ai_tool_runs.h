// How the AI tools' command-line programs are run: their time limits and
// output caps, which command may leave processes behind, and the three
// ways a run is started. The supervisor (platform/supervisor.h) is the
// mechanism; this is the policy over it.
//
// Thread-safety: as the supervisor: each call blocks its thread for the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "dispatch/supervised_failure.h"
#include "platform/supervisor.h"
#include "util/result.h"

namespace ai_tools {

using platform::CancelFlag;
using platform::OutputSink;
using platform::ProcessOwner;
using platform::SupervisedProgram;
using platform::SupervisionLimits;
using platform::SupervisionMode;

// A record, or the run's failure as the page reads it.
using SupervisedRunResult = util::Result<platform::SupervisedRun>;

struct SupervisedCommandSpec {
    std::optional<std::filesystem::path> working_dir;
    std::filesystem::path program;
    std::vector<std::string> args;
    platform::EnvPairs env;
    std::uint64_t stdout_cap = 0;
    std::uint64_t stderr_cap = 0;
    std::chrono::nanoseconds time_limit{};
};

struct SupervisedCommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    bool ok = false; // success, not timed out and drained
};

inline constexpr SupervisionLimits k_command_limits{
    std::chrono::seconds(210), std::chrono::seconds(20), std::chrono::seconds(2)};
inline constexpr std::uint64_t k_command_output_cap = 65'536;
inline constexpr std::chrono::nanoseconds k_sink_stop_grace = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds k_variant_drain_wait = std::chrono::seconds(2);

// BreakawayAllowed for "mcp" followed by "configure" or "connect"; else Contained.
inline SupervisionMode command_mode_for(const std::vector<std::string>& args)
{
    if (args.size() >= 2 && args[0] == "mcp" && (args[1] == "configure" || args[1] == "connect"))
        return SupervisionMode::BreakawayAllowed;
    return SupervisionMode::Contained;
}

namespace detail {

inline SupervisedProgram program_of(SupervisedCommandSpec& command)
{
    SupervisedProgram prepared;
    prepared.program = std::move(command.program);
    prepared.args = std::move(command.args);
    prepared.env = std::move(command.env);
    prepared.working_dir = std::move(command.working_dir);
    return prepared;
}

} // namespace detail

// The command-line tool's and other short set-up runs.
inline util::Result<SupervisedCommandOutput> run_supervised_command(
    ProcessOwner& owner, std::filesystem::path program, std::vector<std::string> args, CancelFlag cancel)
{
    SupervisionMode mode = command_mode_for(args);
    SupervisedProgram prepared;
    prepared.program = std::move(program);
    prepared.args = std::move(args);
    auto run = platform::supervise_run(owner, std::move(prepared), mode, std::move(cancel),
        k_command_limits, k_command_output_cap, k_command_output_cap, nullptr);
    if (!run)
        return util::fail(dispatch::supervised_failure(run.error()));
    return SupervisedCommandOutput{
        std::move(run->stdout_text), std::move(run->stderr_text), run->success && !run->timed_out && run->drained};
}

// Install, update and sign-in runs with live output.
inline SupervisedRunResult run_supervised_with_sink(ProcessOwner& owner, SupervisedCommandSpec command, OutputSink sink,
    CancelFlag cancel, SupervisionMode mode)
{
    SupervisionLimits limits{command.time_limit, k_sink_stop_grace, k_variant_drain_wait};
    auto stdout_cap = command.stdout_cap;
    auto stderr_cap = command.stderr_cap;
    SupervisedProgram prepared = detail::program_of(command);
    if (!prepared.working_dir)
        prepared.working_dir = ".";
    return dispatch::supervised_result(platform::supervise_run(owner, std::move(prepared), mode, std::move(cancel),
        limits, stdout_cap, stderr_cap, std::move(sink)));
}

} // namespace ai_tools
