// Time-limited runs of the workspace's command-line tool, for the folder
// commands whose tool work can take long, hang or print without end.
//
// A run goes through the tool's runner, bundled_tool::run_tool, over the
// child-process supervisor (its whole process tree dies with the run; the
// "cancel" line, then the kill after the stop grace) with the caller's
// time limit and standard output limit, and every way it can end becomes
// one JSON answer, the CliOutcome:
//   - the tool's reply with `ok` true (exit code 0, output drained, no
//     "error" member);
//   - {ok false, code, message}: a failure of the desktop side
//     (cli_failure_value);
//   - {ok false, code, message, details}: a reply that is not a success.
// The tool's own `ok` member is never read.
//
// Thread-safety: every run blocks its thread until the supervisor is done
// with the child; run it on the blocking pool. Runs share nothing but
// their process owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundled_tool/runner.h"
#include "platform/process.h"
#include "platform/process_owner.h"
#include "util/json_text.h"
#include "util/result.h"

namespace bundled_tool {
class BundledToolService;
}

namespace folders {

using util::Json;

// A JSON object in one of the three forms above.
using CliOutcome = Json;

// What one caller allows a run.
struct LimitedRunLimits {
    std::uint64_t stdout_limit = 0; // bytes
    std::chrono::seconds time_limit{0};
};

inline constexpr LimitedRunLimits k_first_halvets_make_limits{262'144, std::chrono::seconds(180)};
inline constexpr LimitedRunLimits k_first_halvets_candidates_limits{524'288, std::chrono::seconds(60)};
inline constexpr LimitedRunLimits k_link_halvet_folder_limits{262'144, std::chrono::seconds(180)};
inline constexpr LimitedRunLimits k_relocate_halvet_folder_limits{262'144, std::chrono::seconds(60)};
inline constexpr LimitedRunLimits k_link_codex_app_halvet_folder_limits{262'144, std::chrono::seconds(180)};

// The same for every run.
inline constexpr std::uint64_t k_limited_stderr_limit = 65'536;
inline constexpr std::chrono::seconds k_limited_stop_grace{10};
inline constexpr std::chrono::seconds k_limited_drain_wait{2};

// {ok: false, code, message}.
CliOutcome cli_failure_value(std::string_view code, std::string_view message);

// The run of `command` (its program left empty; each word of its arguments
// one argument; no working folder: the application's current one) with the
// tool at `program` (none: cli_missing, nothing starts), through
// bundled_tool::run_tool. `check`, when set, is the caller's own check of a
// successful reply: its failure text makes the answer malformed_output with
// that text; without one every object passes.
CliOutcome run_limited_program(platform::ProcessOwner& owner, const std::optional<std::filesystem::path>& program,
    platform::Command command, LimitedRunLimits limits, const bundled_tool::ReplyCheck& check = {});

// The run of the bundled tool, started by the service's process owner.
CliOutcome run_bundled_cli_limited(const bundled_tool::BundledToolService& cli, platform::Command command, LimitedRunLimits limits,
    const bundled_tool::ReplyCheck& check = {});

} // namespace folders
