#include "repository/git.h"

#include <array>
#include <span>

#include "platform/path_search.h"
#include "platform/supervisor.h"
#include "repository/reference.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/text.h"

namespace repository {

namespace {

namespace fs = std::filesystem;
using records::RepositoryPreparationError;
using records::RepositoryPreparationFailureCode;

constexpr std::size_t k_summary_lines = 3;
constexpr std::size_t k_summary_chars = 500;
constexpr std::string_view k_clone_failed = "Git could not clone the repository.";
constexpr std::string_view k_inspection_stalled = "Git stopped responding while inspecting the selected folder.";

constexpr std::array<std::string_view, 11> k_auth_phrases = {
    "authentication failed",
    "could not read username",
    "could not read password",
    "invalid username or password",
    "permission denied (publickey",
    "host key verification failed",
    "terminal prompts disabled",
    "repository not found",
    "access denied",
    "the requested url returned error: 403",
    "the requested url returned error: 401",
};

constexpr std::array<std::string_view, 11> k_network_phrases = {
    "could not resolve host",
    "could not resolve hostname",
    "failed to connect",
    "connection timed out",
    "operation timed out",
    "connection refused",
    "connection reset",
    "network is unreachable",
    "ssl_connect",
    "ssl connection",
    "early eof",
};

// Never a prompt, whatever the user's configuration: an empty askpass is
// one git and ssh skip.
const platform::EnvPairs& non_interactive_environment()
{
    static const platform::EnvPairs pairs = {
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GCM_INTERACTIVE", "Never"},
        {"SSH_ASKPASS_REQUIRE", "never"},
        {"GIT_ASKPASS", ""},
        {"SSH_ASKPASS", ""},
    };
    return pairs;
}

// Lines split at line feeds, each trimmed, blank ones dropped.
std::vector<std::string_view> trimmed_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (true) {
        auto feed = text.find('\n');
        std::string_view line = util::trim_unicode(text.substr(0, feed));
        if (!line.empty())
            lines.push_back(line);
        if (feed == std::string_view::npos)
            return lines;
        text.remove_prefix(feed + 1);
    }
}

bool contains_phrase(const std::string& lowered, std::span<const std::string_view> phrases)
{
    for (auto phrase : phrases) {
        if (lowered.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

util::Result<GitRunOutput> git_command_output(const GitRunner& git, const fs::path& folder,
    std::vector<std::string> args, GitRunKind kind)
{
    util::blocking::check("git run");
    auto program = platform::find_on_path("git");
    if (!program)
        return util::fail(util::Error::not_found("git is not on PATH"));

    platform::RunRequest run;
    platform::Command& command = run.command;
    command.program = std::move(*program);
    if (kind == GitRunKind::Inspection)
        command.args = {"-c", "core.fsmonitor=false"};
    command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    command.env = non_interactive_environment();
    command.working_dir = folder;
    run.stdin_mode = platform::StdinMode::Null;
    auto limit = kind == GitRunKind::Clone ? git.limits.clone : git.limits.inspection;
    // Nothing reads a cancel line on a null stdin: a stop goes straight to the kill.
    run.limits = {limit, std::chrono::nanoseconds(0), std::chrono::seconds(2)};
    auto output = platform::supervise(git.owner, std::move(run));
    if (!output) {
        if (output.error().failure == platform::SupervisionFailure::DidNotStop)
            return GitRunOutput{{}, {}, false, true};
        // Only a run stopped before its start, or one left without an output
        // pipe, comes without the system's words.
        std::string description = output.error().detail;
        if (description.empty())
            description = output.error().failure == platform::SupervisionFailure::Cancelled
                ? "cancelled"
                : "its output could not be read";
        return util::fail(util::Error(platform::error_kind(output.error().failure), std::move(description)));
    }
    return GitRunOutput{util::decode_utf8_lossy(output->stdout_bytes), util::decode_utf8_lossy(output->stderr_bytes),
        output->exit.success() && !output->timed_out, output->timed_out};
}

util::Result<GitRunOutput> run_git(const GitRunner& git, const fs::path& folder,
    std::vector<std::string> args, GitRunKind kind)
{
    auto output = git_command_output(git, folder, std::move(args), kind);
    if (output && output->timed_out && kind == GitRunKind::Inspection)
        return util::fail(util::Error::timed_out(std::string(k_inspection_stalled)));
    if (output)
        return std::move(*output);
    if (output.error().kind() == util::ErrorKind::NotFound)
        return util::fail(util::Error::unavailable(std::string(k_git_missing)));
    return util::fail(util::Error(output.error().kind(), "Git could not be started: " + output.error().message()));
}

tl::expected<void, RepositoryPreparationError> clone_repository(const GitRunner& git,
    const PreparedDestination& destination, const std::string& clone_url)
{
    auto run = run_git(git, destination.path,
        {"-c", "credential.interactive=never", "-c", "core.sshCommand=ssh -oBatchMode=yes", "clone", "--", clone_url,
            "."},
        GitRunKind::Clone);
    if (!run)
        return tl::unexpected(RepositoryPreparationError{RepositoryPreparationFailureCode::Unknown, run.error().message(), true});
    if (run->success)
        return {};
    RepositoryPreparationError failure;
    if (run->timed_out) {
        failure.code = RepositoryPreparationFailureCode::Network;
        failure.message = std::string(k_clone_failed) + " The server stopped responding and the clone was stopped.";
    } else {
        std::string summary = summarize_git_stderr(run->stderr_text);
        failure.code = classify_git_failure(run->stderr_text);
        failure.message = summary.empty() ? std::string(k_clone_failed) : std::string(k_clone_failed) + " " + summary;
    }
    failure.cleaned_up = empty_destination_folder(destination);
    return tl::unexpected(std::move(failure));
}

util::Result<std::string> match_repository_remote(const GitRunner& git, const fs::path& folder,
    const std::string& fingerprint)
{
    auto inside = TRY(run_git(git, folder, {"rev-parse", "--is-inside-work-tree"}, GitRunKind::Inspection));
    if (!inside.success || util::trim_unicode(inside.stdout_text) != "true")
        return util::fail(util::Error::invalid("The selected non-empty folder is not a Git working tree."));

    auto listing = TRY(run_git(git, folder, {"remote"}, GitRunKind::Inspection));
    if (!listing.success)
        return util::fail(util::Error::io("Git could not inspect remotes for the selected folder."));
    std::vector<std::string> names;
    for (auto line : trimmed_lines(listing.stdout_text)) {
        if (!util::contains_control(line))
            names.emplace_back(line);
    }
    if (names.empty())
        return util::fail(util::Error::not_found("The selected Git folder has no remote to match this Halvet source."));

    for (const auto& name : names) {
        auto urls = TRY(run_git(git, folder, {"remote", "get-url", "--", name}, GitRunKind::Inspection));
        if (!urls.success)
            continue;
        for (auto line : trimmed_lines(urls.stdout_text)) {
            auto reference = parse_repository_reference(line, ReferenceMode::Lenient);
            if (reference && reference->fingerprint == fingerprint)
                return name;
        }
    }
    return util::fail(util::Error::invalid("The selected folder belongs to a different repository. No files were changed."));
}

std::string summarize_git_stderr(std::string_view text)
{
    std::string summary;
    auto lines = trimmed_lines(text);
    for (std::size_t i = 0; i < lines.size() && i < k_summary_lines; ++i) {
        if (i > 0)
            summary += ' ';
        summary += lines[i];
    }
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < summary.size() && chars < k_summary_chars; ++chars)
        util::next_scalar(summary, pos);
    summary.resize(pos);
    return summary;
}

RepositoryPreparationFailureCode classify_git_failure(std::string_view text)
{
    std::string lowered = util::ascii::to_lower(text);
    if (contains_phrase(lowered, k_auth_phrases))
        return RepositoryPreparationFailureCode::Auth;
    if (contains_phrase(lowered, k_network_phrases))
        return RepositoryPreparationFailureCode::Network;
    return RepositoryPreparationFailureCode::Unknown;
}

} // namespace repository
