// The page's commands for signing the command-line tool in: the desktop
// sign-in (asynchronous) and the two over the tool's pending login request
// (synchronous, never failing once their argument is read).
#pragma once

#include <array>

#include "bundled_tool/login_request.h"
#include "bundled_tool/sign_in.h"

namespace bundled_tool {

inline constexpr std::array k_sign_in_commands = {
    dispatch::CommandEntry{"start_cli_desktop_sign_in", dispatch::Mode::Async, start_cli_desktop_sign_in},
    dispatch::CommandEntry{"cli_login_request_is_local", dispatch::Mode::Sync, cli_login_request_is_local},
    dispatch::CommandEntry{"clear_cli_login_request", dispatch::Mode::Sync, clear_cli_login_request},
};

} // namespace bundled_tool
