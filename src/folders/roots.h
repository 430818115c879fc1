// The pieces of the roots commands that the hook approval shares: where
// the `codex` command is, the environment entry that tells the tool, and
// the list's argument vector.
//
// Thread-safety: any thread; the PATH is read under the environment lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace folders {

// `codex` on the user's PATH, or none.
std::optional<std::filesystem::path> find_codex_on_path();

// HALVETS_CODEX_BINARY with the path (invalid UTF-8 as U+FFFD) when there
// is one; otherwise empty.
platform::EnvPairs codex_binary_env(const std::optional<std::filesystem::path>& codex);

// "roots", "list", ["--sync",] "--hook-health", "--json".
std::vector<std::string> build_roots_list_args(bool sync);

} // namespace folders
