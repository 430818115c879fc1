// Version probes: a program run with the single argument "--version" under
// the supervisor, its trimmed standard output taken as the version.
//
// A probe is bounded: a program that hangs is killed with its group when
// the limit passes and gives no version.
//
// Thread-safety: any thread; each call blocks it for its runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_owner.h"

namespace platform {

// A `--version` that hasn't ended by then gives no version.
inline constexpr std::chrono::seconds k_version_probe_time_limit{10};

// The trimmed standard output of `program --version` (exit code 0, ended
// within `time_limit`), decoded as UTF-8 with U+FFFD for invalid bytes;
// none otherwise or when it printed nothing.
std::optional<std::string> probe_version(ProcessOwner& owner, const std::filesystem::path& program,
    std::chrono::nanoseconds time_limit = k_version_probe_time_limit);

// probe_version for each program, all at the same time, so the caller waits
// for one limit rather than their sum; the answers in the same order.
std::vector<std::optional<std::string>> probe_versions(ProcessOwner& owner,
    const std::vector<std::filesystem::path>& programs, std::chrono::nanoseconds time_limit = k_version_probe_time_limit);

} // namespace platform
