// Where the workspace's command-line tool keeps its configuration: its
// registry of coding folders, its pending sign-in request.
//
// Thread-safety: any thread; reads the environment on every call.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The tool's configuration folder: "<APPDATA>/halvets" when APPDATA is set
// and not empty; else "<XDG_CONFIG_HOME>/halvets" when that is absolute;
// else "<HOME>/.config/halvets" when HOME is set and not empty; else none.
// Nothing is validated beyond that and the folder need not exist.
std::optional<std::filesystem::path> cli_config_dir();

} // namespace platform
