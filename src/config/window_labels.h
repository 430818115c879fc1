// The labels of the two windows the program itself knows by name.
#pragma once

#include <string_view>

namespace config {

// The start-up window: activated on a second start, a deep link or a dock click.
inline constexpr std::string_view k_main_window_label = "main";
// The hidden window where the front end's sync runs.
inline constexpr std::string_view k_sync_host_label = "sync-host";

} // namespace config
