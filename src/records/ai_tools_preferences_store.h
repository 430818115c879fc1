// "ai-tools-preferences.json" on disk: read, rewrite and prune. Shared by
// the AI tools (status, start-up clean-up) and the coding folders (an
// un-initialised folder forgets its preferences), so it sits below both.
//
// Nothing here creates the file from nothing: it is only rewritten after
// something was removed from it. There is no lock; the last writer wins.
//
// Failures carry the user-readable texts the page and the log show.
//
// Thread-safety: plain functions over the file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "records/ai_tools.h"
#include "util/result.h"

namespace records {

inline constexpr std::string_view k_ai_tools_preferences_file = "ai-tools-preferences.json";

// The file in the application configuration folder `config_dir`.
util::Result<std::filesystem::path> ai_tools_preferences_path(const std::filesystem::path& config_dir);

// A file that cannot be queried reads as empty (version 1); nothing is created.
util::Result<AiToolsPreferencesFile> read_ai_tools_preferences(const std::filesystem::path& config_dir);

// Replaces the file atomically with its stored form (scheduler preferences
// dropped, `defaulted` false, version 0 written as 1).
util::Result<void> write_ai_tools_preferences(const std::filesystem::path& config_dir,
                                                   const AiToolsPreferencesFile& file);

// Removes the preferences whose folder text is `root_dir` byte for byte;
// writes only when something was removed.
util::Result<void> forget_ai_tool_preferences_for_root(const std::filesystem::path& config_dir,
                                                            std::string_view root_dir);

} // namespace records
