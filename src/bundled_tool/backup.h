// Backup and replace: the user's explicit way to replace an unmanaged
// `halvets` command. The found file is renamed, in its own folder, to
// "<name>.backup-<seconds since 1970>.exe" (never over an earlier backup),
// then the desktop's tool is installed on the user's PATH.
//
// Thread-safety: nothing serialises it with reconciliation; it blocks, so
// it runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "bundled_tool/status.h"
#include "util/result.h"

namespace bundled_tool {

using records::CliRepairOutcome;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view k_backed_up_and_installed =
    "The existing command was backed up and the bundled CLI was installed.";

// `command` in its own folder, its extension (or, without one, an added
// one) replaced by "backup-<stamp>.exe".
std::filesystem::path cli_backup_path(const std::filesystem::path& command, std::uint64_t stamp);

// Whole seconds since 1970 by `clock`; 0 before that.
std::uint64_t backup_time_stamp(std::chrono::system_clock::time_point now);

// The command's body in a production build: the outcome (always repaired)
// or the failure text. `clock` is the system clock when empty.
util::Result<CliRepairOutcome> backup_and_replace_cli_body(const BundledToolContext& context, const WallClock& clock = {});

} // namespace bundled_tool
