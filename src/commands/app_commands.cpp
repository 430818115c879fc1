#include "commands/app_commands.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/idle.h"
#include "platform/opener.h"
#include "records/shell.h"
#include "shell/app_state.h"
#include "updater/updater_service.h"
#include "util/log.h"
#include "util/path_text.h"

namespace commands {

using dispatch::Invocation;
using dispatch::Outcome;

namespace {

std::uint64_t wall_clock_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
    unsigned __int128 ms = static_cast<unsigned __int128>(seconds.count()) * 1000 + nanos / 1'000'000;
    return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(ms);
}

} // namespace

Outcome get_system_idle_state(Invocation& call)
{
    records::SystemIdleState state;
    state.sampled_at_ms = wall_clock_ms();
    // Without an idle source the idle time is unsupported, which is an answer.
    if (auto source = call.state<platform::IdleSource>("idle")) {
        if (auto idle = (*source)->idle_ms()) {
            state.supported = true;
            // The idle time is a 32-bit tick difference: it wraps, never exceeds 2^32 - 1.
            state.idle_ms = static_cast<std::uint32_t>(*idle);
        }
    }
    return dispatch::ok(state);
}

Outcome relaunch_after_update(Invocation& call)
{
    // Queued behind this command's answer, so the page gets it before the windows close.
    auto& shell = call.shell();
    auto updater = shell.state<updater::UpdaterService>();
    auto update = updater ? updater->installed_executable() : std::nullopt;
    shell.post_to_main([&shell, update] {
        if (update)
            shell.restart_into(*update);
        else
            shell.restart();
    });
    return dispatch::ok_null();
}

Outcome take_launch_deep_links(Invocation& call)
{
    auto state = TRY(call.state<shell::LaunchDeepLinks>("state"));
    std::vector<std::string> links;
    {
        util::MutexLock lock(state->mutex);
        links.swap(state->links);
        state->taken = true;
    }
    return dispatch::ok(links);
}

Outcome dismiss_all_desktop_notifications(Invocation&) { return dispatch::ok_null(); }

Outcome open_app_log_file(Invocation& call)
{
    auto opener = TRY(call.state<platform::Opener>("opener"));
    auto file = resolve_app_log_file(call.shell().folders().logs);
    if (!file)
        return dispatch::fail_message(file.error().message());

    // The path's own bytes: its text form would name another file where the
    // home folder's name is not UTF-8.
    auto opened = opener->open(file->native());
    if (!opened)
        return dispatch::fail_message(
            "Failed to open app log file at " + util::path_text(*file) + ": " + opened.error().message());
    return dispatch::ok_null();
}

} // namespace commands
