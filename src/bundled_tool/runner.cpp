/*
 * Starts the command-line tool, waits for its end and boils the outcome down to a JSON object or
 * one error text. A call goes from finding the program, through a supervised run with capped
 * output, to a fixed series of checks on how the run ended, what it printed and what the reply
 * says. The first check that fails decides the text the user sees, so their order matters. A reply
 * that passes them all is then given to the caller's check, or to the built-in one that picks its
 * rule by the command words.
 */
#include "bundled_tool/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "platform/process.h"
#include "platform/supervisor.h"
#include "util/json_members.h"
#include "util/log.h"
#include "util/text.h"

namespace bundled_tool {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_invalid_shape = "Bundled CLI returned JSON with an invalid shape.";

using util::refuse;

// Used when the run failed or the tool reported a failure; replies that cannot be accepted go
// through `refuse` or a parse error instead.
tl::unexpected<util::Error> run_failure(std::string text)
{
    return util::fail(util::Error::io(std::move(text)));
}

bool skill_sync_ok(const Json& reply)
{
    // Has to come first, because at() throws when the key is absent.
    if (!util::member_is_object(reply, "builtIn"))
        return false;
    const auto& built_in = reply.at("builtIn");
    for (const char* key : {"dirs", "installed", "unchanged", "removed", "preserved"}) {
        if (!util::member_is_string_array(built_in, key))
            return false;
    }
    // "removed" and "preserved" are required twice, inside "builtIn" and at the top level; one
    // does not stand in for the other.
    return util::member_is_string_array(reply, "removed") && util::member_is_string_array(reply, "preserved");
}

// Whole minutes are given as minutes, everything else as seconds: 600 s gives "10 minutes", 60 s
// "1 minute", 90 s "90 seconds". Fractions are cut off, so 1500 ms reads "1 second".
std::string duration_words(std::chrono::nanoseconds limit)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (seconds >= 60 && seconds % 60 == 0)
        return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string timeout_text(std::chrono::nanoseconds limit)
{
    return "Bundled CLI did not finish within " + duration_words(limit) + " and was stopped.";
}

} // namespace

std::optional<fs::path> bundled_cli_path_in(const fs::path& resources)
{
    // Joining onto an empty path would give the relative "bin/halvets", which would be looked up
    // in whatever folder the process happens to be in.
    if (resources.empty())
        return std::nullopt;
    fs::path path = resources / "bin" / "halvets";
    struct stat st;
    // Asks only whether something is there. A file that cannot be executed still passes and fails
    // later, when it is started. A link that points nowhere counts as missing.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return path;
}

util::Error cli_missing_from(const fs::path& resources)
{
    // The log gets the full path for diagnosis, while the returned error keeps to the short text
    // without it.
    util::log::warn(util::log::k_target,
        resources.empty() ? std::string("CLI binary not found in app resources: the resources folder is unknown")
                          : "CLI binary not found in app resources: there is no " + (resources / "bin" / "halvets").string()
                + " (the resources folder is the one beside the program, or HALVETS_RESOURCE_DIR)");
    return util::Error::not_found("CLI binary not found in app resources");
}

util::Expected<platform::SupervisedOutput, platform::SupervisionError> run_tool(
    platform::ProcessOwner& owner, const fs::path& program, platform::RunRequest request)
{
    // Overwrites whatever program the request held, so callers can leave that member empty.
    request.command.program = program;
    return platform::supervise(owner, std::move(request));
}

Result<Json> run_cli_program_json(platform::ProcessOwner& owner, const fs::path& program,
    std::optional<fs::path> working_dir, std::vector<std::string> args, EnvPairs env,
    std::chrono::nanoseconds time_limit)
{
    platform::RunRequest request;
    // The empty first member is the program, which run_tool fills in.
    request.command = {{}, std::move(args), std::move(env), std::move(working_dir)};
    request.stdin_mode = platform::StdinMode::Null;
    request.stdout_cap = k_bundled_cli_stdout_limit;
    request.stderr_cap = k_bundled_cli_stderr_limit;
    // No cancel line can reach a null stdin, so a stop goes straight to the kill.
    request.limits = {time_limit, std::chrono::nanoseconds(0), std::chrono::seconds(2)};
    // Whatever the tool leaves running after a normal exit is its own
    // business; only a run that has to be stopped takes its group along.
    request.containment = platform::Containment::KeepDescendantsAfterExit;
    auto output = run_tool(owner, program, std::move(request));
    if (!output) {
        // Gets the same words as a run that timed out, so the caller sees one text for both.
        if (output.error().failure == platform::SupervisionFailure::DidNotStop)
            return run_failure(timeout_text(time_limit));
        // Only a run stopped before its start, or one left without an output
        // pipe, comes without the system's words.
        std::string detail = output.error().detail;
        if (detail.empty())
            detail = output.error().failure == platform::SupervisionFailure::Cancelled
                ? "cancelled"
                : "the tool's output could not be read";
        return run_failure("Failed to run the bundled CLI: " + detail);
    }
    // Whatever was printed before the limit is dropped, even if it holds a complete reply.
    if (output->timed_out)
        return run_failure(timeout_text(time_limit));
    // Before the UTF-8 check: the cut may fall inside a character.
    if (output->stdout_truncated)
        return run_failure("Bundled CLI printed more than Halvets reads.");
    // A descendant may still hold the pipes after the tool exited; the tool's
    // own reply was already read by then, so it stands.

    if (!util::is_valid_utf8(output->stdout_bytes))
        return refuse("Bundled CLI returned non-UTF-8 output.");
    // A view into the output's own bytes, so `output` must stay alive and unchanged while `text`
    // is in use.
    std::string_view text = util::trim_unicode(output->stdout_bytes);

    // With a failing exit, `ok` is not consulted. The text comes from the reply's "error" string,
    // even an empty one, then from standard error, then from the exit status. Output that is not
    // JSON is no failure of its own here; it only moves on to the next source.
    if (!output->exit.success()) {
        auto parsed = util::parse_json(text);
        if (parsed && parsed->is_object() && util::member_is_string(*parsed, "error"))
            return run_failure(parsed->at("error").get<std::string>());
        // A cut standard error counts as empty, so no half message is shown. Invalid bytes are
        // replaced here and not refused, since the text is only for reading.
        std::string stderr_text = output->stderr_truncated ? std::string() : util::decode_utf8_lossy(output->stderr_bytes);
        std::string_view trimmed = util::trim_unicode(stderr_text);
        if (!trimmed.empty())
            return run_failure(std::string(trimmed));
        return run_failure("Bundled CLI exited with status " + platform::exit_status_text(output->exit) + ".");
    }

    auto parsed = util::parse_json(text);
    if (!parsed)
        return util::fail(util::Error::parse("Bundled CLI returned malformed JSON: " + parsed.error().message()));
    Json reply = std::move(*parsed);
    // An array or a bare number is valid JSON too, so this comes before the lookups of members.
    if (!reply.is_object())
        return refuse(k_invalid_shape);
    if (!util::member_is(reply, "ok", &Json::is_boolean))
        return refuse("Bundled CLI JSON response is missing a boolean `ok` field.");
    // A clean exit is not enough: the tool may exit with 0 and still report a failure in its
    // reply.
    if (!reply.at("ok").get<bool>()) {
        if (util::member_is_string(reply, "error"))
            return run_failure(reply.at("error").get<std::string>());
        return run_failure("Bundled CLI reported that the operation failed.");
    }
    return reply;
}

Result<Json> run_bundled_cli_json_in(platform::ProcessOwner& owner, const fs::path& resources,
    std::optional<fs::path> working_dir, std::vector<std::string> args, EnvPairs env, const ReplyCheck& check)
{
    auto program = bundled_cli_path_in(resources);
    if (!program)
        return util::fail(util::Error::not_found("Bundled CLI binary not found in app resources."));
    auto reply = TRY(run_cli_program_json(owner, *program, std::move(working_dir), std::move(args), std::move(env)));
    // Reached only with `ok` true; a failure the tool reported has already returned through the
    // line above.
    TRY(check(reply));
    return reply;
}

Result<Json> run_bundled_cli_json_in(platform::ProcessOwner& owner, const fs::path& resources,
    std::optional<fs::path> working_dir, std::vector<std::string> args, EnvPairs env)
{
    // The words are copied because `args` is moved into the run below; by the time the check is
    // called, the original would be left without them.
    ReplyCheck check = [words = args](const Json& reply) { return check_bundled_cli_reply_shape(reply, words); };
    return run_bundled_cli_json_in(
        owner, resources, std::move(working_dir), std::move(args), std::move(env), check);
}

Result<void> check_bundled_cli_reply_shape(const Json& reply, const std::vector<std::string>& args)
{
    if (!reply.is_object())
        return refuse(k_invalid_shape);
    // Gives an empty view past the end, so a short command can be compared without an index out of
    // range.
    auto word = [&args](std::size_t i) -> std::string_view { return i < args.size() ? args[i] : std::string_view(); };
    const std::size_t count = args.size();

    // Only the two leading words choose the rule, so options after them, such as "--json", make no
    // difference.
    if (count >= 2 && word(0) == "skills" && word(1) == "sync") {
        if (!skill_sync_ok(reply))
            return refuse("Bundled CLI Skill sync response has an invalid shape.");
        return {};
    }
    // The agent context is handed on as the tool wrote it.
    if (count >= 2 && word(0) == "roots" && word(1) == "context")
        return {};
    if (count >= 2 && word(0) == "agent" && word(1) == "device") {
        if (!util::member_is_string(reply, "installationKey"))
            return refuse("Bundled CLI device response has an invalid shape.");
        return {};
    }

    std::string command;
    // A separate flag, as an empty `command` would not do: an empty first argument must still be
    // followed by a space.
    bool first = true;
    for (const auto& a : args) {
        // Stops at the first option, so {"agent", "serve", "--json"} is named `agent serve` and
        // option values stay out of the message.
        if (a.starts_with("-"))
            break;
        if (!first)
            command += ' ';
        first = false;
        command += a;
    }
    return refuse("Halvets has no check for the bundled CLI's `" + command + "` response.");
}

} // namespace bundled_tool
