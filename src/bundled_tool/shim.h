// The standalone installation's shim, file identity and path-entry
// comparison.
//
// A standalone installation of the tool (one the desktop did not make) is
// recognised by its shim folder, $LOCALAPPDATA/Halvets/CLI, whose
// "shim-path" file names a "halvets.cmd" script. Once the desktop's own
// tool has taken over, the shim is removed; removal never follows a link,
// at any depth, and reports only through the log.
//
// Thread-safety: no state and no lock; a search and a removal may run at
// the same time on different threads. Everything here blocks on the file
// system: never call it on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace bundled_tool {

struct StandaloneCliShim {
    std::filesystem::path shim_folder;  // $LOCALAPPDATA/Halvets/CLI
    std::filesystem::path command_file; // the path that "shim-path" names
};

using util::os_error_text;

// The comparison form of a PATH entry: trimmed of Unicode white space and
// of every trailing "/". Letter case counts, as it does for the file system.
std::string normalize_path_entry(std::string_view entry);

// Whether `a` and `b` name the same file: their canonical paths (links
// followed) when both resolve, else the paths as given, compared component
// by component ("//" and "." ignored, case counts).
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The standalone shim, or none when any part of it is missing or doesn't
// hold; never fails and never logs.
std::optional<StandaloneCliShim> standalone_cli_shim();

// Deletes `path` without following it; a file already gone counts as
// deleted. The failure is the system error text.
util::Result<void> remove_shim_file(const std::filesystem::path& path);

// Deletes the command file, its "#!" companion "halvets" when that
// mentions the shim folder, then the shim folder with everything in it.
// The first failure is logged and the rest deferred.
void remove_standalone_cli_shim(const StandaloneCliShim& shim);

} // namespace bundled_tool
