// Putting the desktop's tool on the user's PATH.
//
// The user's own list of folders lives in
// $XDG_CONFIG_HOME/environment.d/60-halvets-path.conf as one line,
// "PATH=<folders>:${PATH}", which the session manager reads at the next
// login; the folders are kept as one ":"-separated text (the user path
// value). The running program's own PATH gets the folder too, so later
// searches here see it at once.
//
// Thread-safety: installations are serialised by a process-wide lock; the
// planning functions are pure. install_cli_on_path blocks (files, child
// processes): never on the main thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace bundled_tool {

struct BundledToolContext;

inline constexpr std::size_t k_user_path_limit = 2048;
inline constexpr std::string_view k_user_path_file_name = "60-halvets-path.conf";

inline constexpr std::string_view k_already_on_path = "CLI is already on PATH";
inline constexpr std::string_view k_added_to_path = "CLI added to PATH. You may need to restart your terminal.";

// False when `a` is blank; otherwise whether both normalise alike.
bool path_entries_equal(std::string_view a, std::string_view b);

// The new user path value, or none to leave `current` unchanged: the tool
// folder first when it is missing, moved first when the shim folder stands
// ahead of it.
std::optional<std::string> plan_user_path(std::string_view current, std::string_view tool,
    std::optional<std::string_view> shim);

// <config home>/environment.d/60-halvets-path.conf, the config home being
// an absolute XDG_CONFIG_HOME or else $HOME/.config; none without either.
std::optional<std::filesystem::path> user_path_file();

// The value stored in `file`; empty when the file doesn't exist. A file
// that isn't in the form this program writes (write_user_path would refuse
// its value) is refused, never replaced.
// The failure is the whole failure text.
util::Result<std::string> read_user_path(const std::filesystem::path& file);

// Writes `value` to `file` atomically. A value that read_user_path would
// refuse or read differently is refused: not UTF-8, entries with "$", "\",
// quotes or control characters, leading white space once the empty entries
// are left out. The failure is the system error.
util::Result<void> write_user_path(const std::filesystem::path& file, std::string_view value);

// Appends `folder` to this process's PATH unless an entry equals it. A
// PATH that isn't UTF-8 is left as it is.
void add_to_process_path(std::string_view folder);

// Puts the desktop's tool folder on the user's PATH. One of the two success
// texts, or the failure text. Empties the status cache whatever happens.
util::Result<std::string> install_cli_on_path(const BundledToolContext& context);

} // namespace bundled_tool
