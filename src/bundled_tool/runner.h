// The command-line tool runner: where the workspace's tool is, how a run of
// it to its end starts (run_tool, for the folder commands, the agent and
// the AI tools' set-up alike, which also runs our own helper programs such
// as halvets-close-app), one run of it with a JSON reply, and the
// reply-shape checks. Each caller reads what the tool printed in its own
// words and passes its own ReplyCheck for a successful reply. The two
// starts that must hold the live child are not runs to the end and start
// the tool through the process owner themselves: the sign-in (it reads the
// tool's lines as they come) and the agent's delegation service (a
// long-lived child fed through its input).
//
// A run starts the tool from the application's resources with its
// arguments as separate items (never through a shell), standard input from
// the null device, the inherited environment plus the development overrides
// plus the caller's pairs, and turns what it printed into the reply object
// or one user-readable failure text (the Error's message). A run that
// never ends is stopped after k_bundled_cli_time_limit, and every run when
// the process owner's exit token is tripped; a reply over
// k_bundled_cli_stdout_limit is refused.
//
// Thread-safety: runs share nothing and take no lock; any number may run
// at once. run_bundled_cli_json blocks its thread for the whole run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/process_owner.h"
#include "platform/supervisor.h"
#include "util/json_text.h"
#include "util/result.h"

namespace bundled_tool {

using platform::EnvPairs;
using util::Json;
using util::Result;

inline constexpr std::chrono::minutes k_bundled_cli_time_limit{10};
// What a run keeps of the tool's output: far above any reply, and the
// failure texts it prints. More standard output fails the run; a longer
// standard error is not shown.
inline constexpr std::uint64_t k_bundled_cli_stdout_limit = 8 << 20;
inline constexpr std::uint64_t k_bundled_cli_stderr_limit = 64 << 10;

// "<resources>/bin/halvets" when something exists there (links followed);
// none when the resource folder is unknown (empty) or the file is missing.
std::optional<std::filesystem::path> bundled_cli_path_in(const std::filesystem::path& resources);

// The failure "CLI binary not found in app resources" of the set-up steps;
// the log also gets the file that was looked for.
util::Error cli_missing_from(const std::filesystem::path& resources);

// A caller's check of a successful reply; its failure text is the run's.
using ReplyCheck = std::function<Result<void>(const Json& reply)>;

// A supervised run to its end of `request`, with `program` (the tool, or a
// helper of ours) as its program (the request's own is left empty), started
// by `owner`.
util::Expected<platform::SupervisedOutput, platform::SupervisionError> run_tool(
    platform::ProcessOwner& owner, const std::filesystem::path& program, platform::RunRequest request);

// One blocking run of the bundled tool in `resources`, started by `owner`.
// The reply object (its `ok` member included), or the failure text; a
// reply with `ok` true must pass `check`. BundledToolService::run_bundled_cli_json
// is this run with the service's owner and resources.
Result<Json> run_bundled_cli_json_in(platform::ProcessOwner& owner, const std::filesystem::path& resources,
    std::optional<std::filesystem::path> working_dir, std::vector<std::string> args, EnvPairs env,
    const ReplyCheck& check);

// The same, with check_bundled_cli_reply_shape for `args`.
Result<Json> run_bundled_cli_json_in(platform::ProcessOwner& owner, const std::filesystem::path& resources,
    std::optional<std::filesystem::path> working_dir, std::vector<std::string> args, EnvPairs env);

// The run of `program` itself, stopped after `time_limit`.
Result<Json> run_cli_program_json(platform::ProcessOwner& owner, const std::filesystem::path& program,
    std::optional<std::filesystem::path> working_dir, std::vector<std::string> args, EnvPairs env,
    std::chrono::nanoseconds time_limit = k_bundled_cli_time_limit);

// Success when `reply` has the members that the command named by `args`
// promises; otherwise that command's failure text. A command without a
// check fails. The coding-folder commands pass their own check.
Result<void> check_bundled_cli_reply_shape(const Json& reply, const std::vector<std::string>& args);

} // namespace bundled_tool
