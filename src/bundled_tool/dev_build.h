// Development-build isolation: a build whose identifier ends in ".dev"
// gives the command-line tool a configuration folder of its own under the
// application data folder, so it never touches the production tool's, and
// every child process receives the three overrides that say so.
//
// Thread-safety: the setup step runs once, on the main thread; the list it
// sets (platform::environment::child_overrides) is read from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/process.h"

namespace bundled_tool {

// HALVETS_CONFIG_DIR (the "cli" folder), HALVETS_DESKTOP_STORE_DIR (the
// data folder) and HALVETS_NATIVE_VAULT "off", in that order.
platform::EnvPairs dev_build_overrides(const std::filesystem::path& data_folder);

// The setup step for `identifier`. An empty `data_folder` is one that
// could not be resolved: a warning, and no overrides.
// REQUIRES: main thread, before the credential vault is opened.
void isolate_dev_build_cli_for(std::string_view identifier, const std::filesystem::path& data_folder);

} // namespace bundled_tool
