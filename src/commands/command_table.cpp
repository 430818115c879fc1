#include "commands/command_table.h"

#include <array>

#include "commands/app_commands.h"

namespace commands {

namespace {

using dispatch::Mode;

constexpr std::array k_commands = {
    dispatch::CommandEntry{"open_app_log_file", Mode::Sync, open_app_log_file},
    dispatch::CommandEntry{"dismiss_all_desktop_notifications", Mode::Sync, dismiss_all_desktop_notifications},
    dispatch::CommandEntry{"get_system_idle_state", Mode::Sync, get_system_idle_state},
    dispatch::CommandEntry{"relaunch_after_update", Mode::Sync, relaunch_after_update},
    dispatch::CommandEntry{"take_launch_deep_links", Mode::Sync, take_launch_deep_links},
};

constexpr bool names_fit()
{
    for (const auto& entry : k_commands) {
        if (entry.name.size() < dispatch::k_min_command_length || entry.name.size() > dispatch::k_max_command_length)
            return false;
    }
    return true;
}
static_assert(names_fit(), "command names are 13 to 37 bytes long");

} // namespace

std::span<const dispatch::CommandEntry> command_table() { return k_commands; }

} // namespace commands
