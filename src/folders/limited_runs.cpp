/*
 * Runs the command-line tool under a time limit and output caps and turns the way the run ends
 * into one JSON answer with an `ok` member. The program path is settled first, then the supervised
 * run, and read_run judges the decoded result in a fixed order: cut output, time-out, unreadable
 * text, tool failure, the caller's check, success. Nothing is kept between runs, and the calling
 * thread waits until the run is over.
 */
#include "folders/limited_runs.h"

#include "bundled_tool/bundled_tool_service.h"
#include "dispatch/supervised_failure.h"
#include "platform/supervisor.h"
#include "util/text.h"

namespace folders {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_no_answer = "The bundled CLI gave no answer Halvets could read.";
constexpr std::string_view k_could_not_finish = "The bundled CLI could not finish.";

CliOutcome cli_missing() { return cli_failure_value("cli_missing", "The bundled CLI is missing."); }

CliOutcome malformed_output(const platform::SupervisedRun& run)
{
    std::string_view stderr_text = util::trim_unicode(run.stderr_text);
    // Standard error that was cut is not quoted, since its end is missing; after trimming, white
    // space alone counts as empty.
    if (run.stderr_truncated || stderr_text.empty())
        return cli_failure_value("malformed_output", k_no_answer);
    return cli_failure_value("malformed_output", stderr_text);
}

// A reply that could be read but is no success: only its own code,
// message and details travel on.
CliOutcome tool_failure(const Json& reply)
{
    Json answer = Json::object();
    answer["ok"] = false;
    auto code = reply.find("code");
    // A `code` of 7 becomes "cli_failed", but an empty string is a string and is kept.
    answer["code"] = code != reply.end() && code->is_string() ? *code : Json("cli_failed");
    // A `message` that is not a string is not passed over for `error`.
    auto message = reply.find("message");
    if (message == reply.end())
        message = reply.find("error");
    answer["message"] = message != reply.end() && message->is_string() ? *message : Json(k_could_not_finish);
    auto details = reply.find("details");
    answer["details"] = details != reply.end() ? *details : Json(nullptr);
    return answer;
}

CliOutcome read_run(const platform::SupervisedRun& run, const bundled_tool::ReplyCheck& check)
{
    // Tested before the time-out, so a run that floods its output and then hangs is reported as
    // output_too_large.
    if (run.stdout_truncated)
        return cli_failure_value("output_too_large", "The bundled CLI printed more than Halvets reads.");
    if (run.timed_out)
        return cli_failure_value("timed_out", "The bundled CLI took too long.");
    auto parsed = util::parse_json(util::trim_unicode(run.stdout_text));
    if (!parsed || !parsed->is_object())
        return malformed_output(run);
    Json reply = std::move(*parsed);
    // The presence of `error` decides, not its value: {"error":null} with exit code 0 is still a
    // failure.
    if (!run.success || !run.drained || reply.contains("error"))
        return tool_failure(reply);
    if (check) {
        // The check sees the tool's reply as it came, before `ok` is overwritten below.
        auto checked = check(reply);
        if (!checked)
            return cli_failure_value("malformed_output", checked.error().message());
    }
    reply["ok"] = true;
    return reply;
}

} // namespace

CliOutcome cli_failure_value(std::string_view code, std::string_view message)
{
    Json answer = Json::object();
    answer["ok"] = false;
    answer["code"] = std::string(code);
    answer["message"] = std::string(message);
    return answer;
}

CliOutcome run_limited_program(platform::ProcessOwner& owner, const std::optional<fs::path>& program,
    platform::Command command, LimitedRunLimits limits, const bundled_tool::ReplyCheck& check)
{
    if (!program)
        return cli_missing();
    platform::RunRequest request;
    request.command = std::move(command);
    request.limits = {limits.time_limit, k_limited_stop_grace, k_limited_drain_wait};
    request.stdout_cap = limits.stdout_limit;
    request.stderr_cap = k_limited_stderr_limit;
    auto finished = bundled_tool::run_tool(owner, *program, std::move(request));
    if (!finished)
        return cli_failure_value("cli_interrupted", dispatch::supervised_failure(finished.error()).message());
    return read_run(platform::decode_run(*finished), check);
}

CliOutcome run_bundled_cli_limited(
    const bundled_tool::BundledToolService& cli, platform::Command command, LimitedRunLimits limits, const bundled_tool::ReplyCheck& check)
{
    auto program = cli.bundled_cli_path();
    // Settled before the process owner is asked for, so a missing tool is reported as cli_missing
    // whatever state the owner is in.
    if (!program)
        return cli_missing();
    auto owner = cli.process_owner();
    if (!owner)
        return cli_failure_value("cli_interrupted", owner.error().message());
    return run_limited_program(**owner, program, std::move(command), limits, check);
}

} // namespace folders
