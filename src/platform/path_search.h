// The PATH search: where a command named without a folder would be found.
// Spawning never searches PATH; callers resolve a name here first.
//
// Thread-safety: any thread; PATH is read under the environment lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The first regular, executable file named `name` in the absolute folders
// of PATH, in order; none when PATH is unset or `name` is empty or holds a
// "/".
std::optional<std::filesystem::path> find_on_path(std::string_view name);

} // namespace platform
