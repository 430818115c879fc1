// Git runs: starting `git` (found on PATH, run by absolute path through the
// process owner) as a non-interactive child, the clone, the inspection of a
// working tree's remotes, and what is made of a failed run's error output.
//
// A run never prompts: no terminal (its own session), standard input from
// /dev/null, the credential helpers and askpass programs told not to ask.
// Runs that read a user's folder turn its file-system monitor off, since
// that folder may not be trusted. Every run is bounded by a generous time
// limit, so a stalled server never holds a worker forever.
//
// Thread-safety: no state of its own; each call blocks its thread until
// git ends (run it on the blocking pool). Calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process_owner.h"
#include "records/repository.h"
#include "repository/destination.h"
#include "util/result.h"

namespace repository {

struct GitTimeLimits {
    std::chrono::nanoseconds clone = std::chrono::hours(2);
    std::chrono::nanoseconds inspection = std::chrono::minutes(5);
};

// What runs git: the owner every child goes through and the time limits.
struct GitRunner {
    platform::ProcessOwner& owner;
    GitTimeLimits limits;
};

// What is kept of a run: standard output from its start up to the run's
// bound, and the last k_git_stderr_kept bytes of standard error (a host can
// send "remote:" lines without end; git's own complaint comes last).
struct GitRunOutput {
    std::string stdout_text; // lossy UTF-8
    std::string stderr_text;
    bool success = false;    // exit code 0
    bool timed_out = false;  // stopped at the time limit
    bool stdout_truncated = false; // more was printed than was kept
    bool stderr_truncated = false; // only the tail was kept
};

inline constexpr std::uint64_t k_git_stderr_kept = 64 * 1024;

enum class GitRunKind {
    Clone,      // may reach the network
    Inspection, // reads a local folder: its file-system monitor is off
};

inline constexpr std::string_view k_git_missing = "Git is not installed or is not available to Halvets on this device.";

// One run of git in `folder` with `args`, keeping at most `stdout_kept`
// bytes of its standard output; a run that ends with an exit status (or at
// the time limit) is an output. Errors: NotFound when git is not on PATH;
// else the supervisor's kind (Cancelled, Unavailable, Io) with the system's
// description as the message.
util::Result<GitRunOutput> git_command_output(const GitRunner& git, const std::filesystem::path& folder,
    std::vector<std::string> args, GitRunKind kind, std::uint64_t stdout_kept);

// The same, with a failure to run as the sentence the page shows.
util::Result<GitRunOutput> run_git(const GitRunner& git, const std::filesystem::path& folder,
    std::vector<std::string> args, GitRunKind kind, std::uint64_t stdout_kept);

// Clones `clone_url` into the empty prepared folder; a failed clone is
// classified and the folder emptied again.
tl::expected<void, records::RepositoryPreparationError> clone_repository(const GitRunner& git,
    const PreparedDestination& destination, const std::string& clone_url);

// The name of the first remote of `folder`'s working tree whose URL has
// `fingerprint`, else the message saying why none does. Two git runs
// whatever the number of remotes; a folder with more than 1,000 remotes, or
// a listing over 1 MiB, is refused.
util::Result<std::string> match_repository_remote(const GitRunner& git,
    const std::filesystem::path& folder, const std::string& fingerprint);

enum class StderrKept {
    Whole,
    Tail, // the end of a longer output, cut anywhere
};

// The first three non-blank lines, trimmed and joined by spaces, cut to 500
// characters; of a tail, its last three whole lines.
std::string summarize_git_stderr(std::string_view text, StderrKept kept = StderrKept::Whole);

// auth, network or unknown, from the phrases in git's error output.
records::RepositoryPreparationFailureCode classify_git_failure(std::string_view text);

} // namespace repository
