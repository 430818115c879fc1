// How the AI tools' command-line programs are run: their time limits and
// output caps, which command may leave processes behind, and the three
// ways a run is started. The supervisor (platform/supervisor.h) is the
// mechanism; this is the policy over it. A run is asked for as the
// supervisor's RunRequest; the policy fills in its stop grace and drain
// wait. Runs of the bundled tool and of our helper programs go through
// bundled_tool::run_tool.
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

#include "bundled_tool/runner.h"
#include "dispatch/supervised_failure.h"
#include "platform/supervisor.h"
#include "util/result.h"

namespace ai_tools {

using platform::CancelFlag;
using platform::Containment;
using platform::OutputSink;
using platform::ProcessOwner;
using platform::RunRequest;
using platform::SupervisionLimits;

// A record, or the run's failure as the page reads it.
using SupervisedRunResult = util::Result<platform::SupervisedRun>;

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

// Breakaway for "mcp" followed by "configure" or "connect"; else Contained.
inline Containment command_mode_for(const std::vector<std::string>& args)
{
    if (args.size() >= 2 && args[0] == "mcp" && (args[1] == "configure" || args[1] == "connect"))
        return Containment::Breakaway;
    return Containment::Contained;
}

// The command-line tool's and other short set-up runs (`program` is the
// bundled tool, or a helper of ours).
inline util::Result<SupervisedCommandOutput> run_supervised_command(
    ProcessOwner& owner, const std::filesystem::path& program, std::vector<std::string> args, CancelFlag cancel)
{
    RunRequest request;
    request.containment = command_mode_for(args);
    request.command.args = std::move(args);
    request.limits = k_command_limits;
    request.stdout_cap = k_command_output_cap;
    request.stderr_cap = k_command_output_cap;
    request.cancel = std::move(cancel);
    auto output = bundled_tool::run_tool(owner, program, std::move(request));
    if (!output)
        return util::fail(dispatch::supervised_failure(output.error()));
    auto run = platform::decode_run(*output);
    return SupervisedCommandOutput{
        std::move(run.stdout_text), std::move(run.stderr_text), run.success && !run.timed_out && run.drained};
}

// Install, update and sign-in runs with live output: `request` with its
// time limit, caps, containment, sink and cancel flag set by the caller.
inline SupervisedRunResult run_supervised_with_sink(ProcessOwner& owner, RunRequest request)
{
    request.limits.stop_grace = k_sink_stop_grace;
    request.limits.drain_wait = k_variant_drain_wait;
    if (!request.command.working_dir)
        request.command.working_dir = ".";
    return dispatch::supervised_result(platform::supervise_run(owner, std::move(request)));
}

} // namespace ai_tools
