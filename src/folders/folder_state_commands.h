// The coding-folder commands that keep the page's folder health state and
// its setup folders; none of them runs the command-line tool.
#pragma once

#include <array>

#include "dispatch/dispatcher.h"
#include "folders/health_state.h"
#include "folders/setup_folders.h"

namespace folders {

inline constexpr std::array k_folder_state_commands = {
    dispatch::CommandEntry {"coding_folder_health_state", dispatch::Mode::Async, coding_folder_health_state},
    dispatch::CommandEntry {"setup_folder_suggestions", dispatch::Mode::Async, setup_folder_suggestions},
    dispatch::CommandEntry {"create_setup_folder", dispatch::Mode::Async, create_setup_folder},
};

} // namespace folders
