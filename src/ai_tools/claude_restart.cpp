/*
 * Finds the install folder under LOCALAPPDATA, runs the closer program under supervision, and
 * starts the application again once the closer reports success. Each step must succeed before the
 * next begins, so a missing install asks nothing to close and a failed close starts nothing. The
 * folder search reports no match as an empty result, and the restart turns that into the failure
 * text for the user.
 */
#include "ai_tools/claude_restart.h"

#include <algorithm>
#include <system_error>

#include "ai_tools/ai_tool_runs.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "util/text.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;

// The error_code form makes a missing or unreadable path count as false instead of throwing.
bool holds_executable(const fs::path& folder, std::string_view name)
{
    std::error_code ec;
    return fs::is_regular_file(folder / name, ec);
}

} // namespace

std::vector<fs::path> scan_claude_desktop_folder(const fs::path& folder, std::string_view name)
{
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that can't be opened gives an empty list, and an error partway ends the walk with
    // what was found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (holds_executable(it->path(), name))
            found.push_back(it->path());
    }
    return found;
}

std::optional<fs::path> find_claude_desktop_dir(std::string_view name)
{
    auto local = platform::environment::get("LOCALAPPDATA");
    if (!local || !util::is_valid_utf8(*local))
        return std::nullopt;
    const fs::path root(*local);
    const fs::path candidates[] = {root / "Programs" / name, root / name, root / ("Anthropic" + std::string(name))};
    for (const auto& candidate : candidates) {
        if (holds_executable(candidate, name))
            return candidate;
        std::error_code ec;
        if (!fs::is_directory(candidate, ec))
            continue;
        auto found = scan_claude_desktop_folder(candidate, name);
        // Paths compare as text, so of "app-1.2" and "app-1.3" the second is taken.
        if (!found.empty())
            return *std::max_element(found.begin(), found.end());
    }
    return std::nullopt;
}

util::Result<std::string> restart_claude_desktop(platform::ProcessOwner& owner,
    const ClaudeRestart& restart)
{
    auto cancel = platform::make_cancel_flag();
    auto folder = find_claude_desktop_dir(k_claude_desktop_name);
    if (!folder)
        return util::fail(util::Error::not_found(std::string(k_claude_not_installed)));
    const fs::path executable = *folder / k_claude_desktop_name;

    // The wait is passed as a plain count of milliseconds, so 10 s arrives as "10000". TRY returns
    // a failed run's own error; only a run that finished without success becomes the "still open"
    // text.
    auto closed = TRY(run_supervised_command(owner, restart.closer,
        {std::string(k_claude_desktop_name), std::to_string(restart.close_wait.count())}, cancel));
    if (!closed.ok)
        return util::fail(util::Error::unavailable(std::string(k_claude_still_open)));

    platform::SpawnRequest relaunch;
    relaunch.command.program = executable;
    relaunch.stdin_mode = platform::StdinMode::Inherit;
    relaunch.stdout_target = platform::OutputTarget::inherit();
    relaunch.stderr_target = platform::OutputTarget::inherit();
    if (!owner.spawn_detached(std::move(relaunch)))
        return util::fail(util::Error::unavailable(std::string(k_claude_not_relaunched)));
    return std::string(k_claude_restarted);
}

} // namespace ai_tools
