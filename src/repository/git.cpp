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
// "true" and a line feed is all the working-tree check reads.
constexpr std::uint64_t k_work_tree_answer_kept = 64;
// Generous for any real list of remotes; a folder past either bound is
// refused as a whole rather than half inspected.
constexpr std::uint64_t k_remote_listing_kept = 1 << 20;
constexpr std::size_t k_max_remotes = 1000;
constexpr std::string_view k_fetch_suffix = " (fetch)";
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

// A remote with the URL git would fetch from (none for a remote without one).
struct ListedRemote {
    std::string name;
    std::vector<std::string> urls;
};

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

// The remotes of `git remote -v`, in its order: "<name>\t<url> (fetch)" and
// "<name>\t<url> (push)" lines, grouped by name, and "<name>\t" alone for a
// remote without a URL. A name with a control character is passed over;
// one with a tab is cut at it, which leaves its URL with a tab, and the
// reference reader refuses that.
std::vector<ListedRemote> listed_remotes(std::string_view listing)
{
    std::vector<ListedRemote> remotes;
    for (auto line : trimmed_lines(listing)) {
        auto tab = line.find('\t');
        std::string_view name = util::trim_unicode(line.substr(0, tab));
        if (name.empty() || util::contains_control(name))
            continue;
        if (remotes.empty() || remotes.back().name != name)
            remotes.push_back({std::string(name), {}});
        if (tab == std::string_view::npos || !line.ends_with(k_fetch_suffix))
            continue;
        std::string_view url = line.substr(tab + 1, line.size() - tab - 1 - k_fetch_suffix.size());
        remotes.back().urls.emplace_back(util::trim_unicode(url));
    }
    return remotes;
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
    std::vector<std::string> args, GitRunKind kind, std::uint64_t stdout_kept)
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
    run.stdout_cap = stdout_kept;
    run.stderr_cap = k_git_stderr_kept;
    run.stderr_kept = platform::KeptPart::Tail;
    auto limit = kind == GitRunKind::Clone ? git.limits.clone : git.limits.inspection;
    // Nothing reads a cancel line on a null stdin: a stop goes straight to the kill.
    run.limits = {limit, std::chrono::nanoseconds(0), std::chrono::seconds(2)};
    auto output = platform::supervise(git.owner, std::move(run));
    if (!output) {
        if (output.error().failure == platform::SupervisionFailure::DidNotStop)
            return GitRunOutput{.timed_out = true};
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
        output->exit.success() && !output->timed_out, output->timed_out, output->stdout_truncated,
        output->stderr_truncated};
}

util::Result<GitRunOutput> run_git(const GitRunner& git, const fs::path& folder,
    std::vector<std::string> args, GitRunKind kind, std::uint64_t stdout_kept)
{
    auto output = git_command_output(git, folder, std::move(args), kind, stdout_kept);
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
        GitRunKind::Clone, 0);
    if (!run)
        return tl::unexpected(RepositoryPreparationError{RepositoryPreparationFailureCode::Unknown, run.error().message(), true});
    if (run->success)
        return {};
    RepositoryPreparationError failure;
    if (run->timed_out) {
        failure.code = RepositoryPreparationFailureCode::Network;
        failure.message = std::string(k_clone_failed) + " The server stopped responding and the clone was stopped.";
    } else {
        std::string summary = summarize_git_stderr(
            run->stderr_text, run->stderr_truncated ? StderrKept::Tail : StderrKept::Whole);
        failure.code = classify_git_failure(run->stderr_text);
        failure.message = summary.empty() ? std::string(k_clone_failed) : std::string(k_clone_failed) + " " + summary;
    }
    failure.cleaned_up = empty_destination_folder(destination);
    return tl::unexpected(std::move(failure));
}

util::Result<std::string> match_repository_remote(const GitRunner& git, const fs::path& folder,
    const std::string& fingerprint)
{
    auto inside = TRY(run_git(
        git, folder, {"rev-parse", "--is-inside-work-tree"}, GitRunKind::Inspection, k_work_tree_answer_kept));
    if (!inside.success || util::trim_unicode(inside.stdout_text) != "true")
        return util::fail(util::Error::invalid("The selected non-empty folder is not a Git working tree."));

    // One run for every remote and its URL, as `remote get-url` would give
    // it (rewritten by the user's url.*.insteadOf): a run per remote would
    // let a long list hold the worker for hours.
    auto listing = TRY(run_git(git, folder, {"remote", "-v"}, GitRunKind::Inspection, k_remote_listing_kept));
    if (!listing.success)
        return util::fail(util::Error::io("Git could not inspect remotes for the selected folder."));
    if (listing.stdout_truncated)
        return util::fail(util::Error::invalid("The selected Git folder lists more remote addresses than Halvets reads."));
    auto remotes = listed_remotes(listing.stdout_text);
    if (remotes.empty())
        return util::fail(util::Error::not_found("The selected Git folder has no remote to match this Halvet source."));
    if (remotes.size() > k_max_remotes)
        return util::fail(util::Error::invalid(
            "The selected Git folder has more than " + std::to_string(k_max_remotes) + " remotes; Halvets does not inspect that many."));

    for (const auto& remote : remotes) {
        for (const auto& url : remote.urls) {
            auto reference = parse_repository_reference(url, ReferenceMode::Lenient);
            if (reference && reference->fingerprint == fingerprint)
                return remote.name;
        }
    }
    return util::fail(util::Error::invalid("The selected folder belongs to a different repository. No files were changed."));
}

std::string summarize_git_stderr(std::string_view text, StderrKept kept)
{
    if (kept == StderrKept::Tail) {
        // The tail begins inside a line, and only its last lines come near
        // git's own final words.
        auto feed = text.find('\n');
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    }
    auto lines = trimmed_lines(text);
    std::size_t first = 0;
    if (kept == StderrKept::Tail && lines.size() > k_summary_lines)
        first = lines.size() - k_summary_lines;
    std::string summary;
    for (std::size_t i = first; i < lines.size() && i < first + k_summary_lines; ++i) {
        if (i > first)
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
