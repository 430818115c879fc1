/*
 * Joins the subsystems' command lists into one constant array and exposes it as a span for the
 * dispatcher. The names are checked at compile time, so a duplicate or a name of the wrong length
 * stops the build.
 */
#include "commands/command_table.h"

#include <array>

#include "ai_tools/coding_tools_commands.h"
#include "ai_tools/ai_setup_commands.h"
#include "ai_tools/ai_tools_commands.h"
#include "agent/agent_commands.h"
#include "app_menu/app_menu.h"
#include "auth/auth_commands.h"
#include "bundled_tool/bundled_tool_commands.h"
#include "bundled_tool/sign_in_commands.h"
#include "commands/app_commands.h"
#include "desktop/desktop_commands.h"
#include "repository/repository_commands.h"
#include "folders/folders_commands.h"
#include "folders/folder_state_commands.h"
#include "folders/link_commands.h"
#include "sync/sync_commands.h"

namespace commands {

namespace {

// Each subsystem lists its commands; the table is their concatenation,
// made at compile time.
template<std::size_t... N>
constexpr auto join(const std::array<dispatch::CommandEntry, N>&... lists)
{
    // The final 0 keeps the sum valid with no lists. Lists of 5 and 3 entries give 8 slots: the
    // comma fold runs left to right, so the second list is copied from slot 5.
    std::array<dispatch::CommandEntry, (N + ... + 0)> all{};
    std::size_t at = 0;
    ((std::copy(lists.begin(), lists.end(), all.begin() + at), at += N), ...);
    return all;
}

constexpr auto k_commands = join(k_app_commands, desktop::k_desktop_commands, auth::k_auth_commands, app_menu::k_menu_commands, sync_storage::k_sync_commands, bundled_tool::k_cli_status_commands, bundled_tool::k_sign_in_commands, ai_tools::k_ai_setup_commands, ai_tools::k_ai_tools_commands, repository::k_repository_commands, agent::k_agent_commands, folders::k_folder_commands, folders::k_folder_state_commands, folders::k_folder_link_commands, ai_tools::k_coding_tools_commands);

constexpr bool names_are_valid_and_distinct()
{
    for (std::size_t i = 0; i < k_commands.size(); ++i) {
        const auto& name = k_commands[i].name;
        if (name.size() < dispatch::k_min_command_length || name.size() > dispatch::k_max_command_length)
            return false;
        // Starting after i compares each pair once and never an entry with itself.
        for (std::size_t j = i + 1; j < k_commands.size(); ++j) {
            if (k_commands[j].name == name)
                return false;
        }
    }
    return true;
}
// The numbers in the message are plain text; changing the length constants means changing them
// too.
static_assert(names_are_valid_and_distinct(), "command names are distinct and 13 to 37 bytes long");

} // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const dispatch::CommandEntry> command_table() { return k_commands; }

} // namespace commands
