#include "desktop/wake_monitor.h"

#include <thread>

#include "desktop/desktop.h"
#include "util/log.h"

namespace desktop {

bool is_wake_gap(std::chrono::system_clock::time_point before, std::chrono::system_clock::time_point after)
{
    return after > before && after - before > k_wake_gap;
}

void run_wake_monitor(const std::shared_ptr<ShellLink>& link, WakeClock clock)
{
    if (!clock.now)
        clock.now = [] { return std::chrono::system_clock::now(); };
    if (!clock.sleep)
        clock.sleep = [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); };
    while (link->attached()) {
        auto before = clock.now();
        clock.sleep(k_wake_check_interval);
        // Wall-clock time, so a pass that spans a suspend shows the gap.
        if (is_wake_gap(before, clock.now()))
            link->emit_all(k_did_wake_event, nullptr);
    }
}

void wake_monitor(shell::Shell& shell)
{
    try {
        run_wake_monitor(shell_link(shell));
    } catch (const std::exception& error) {
        util::log::error(util::log::k_target, std::string("The wake monitor stopped: ") + error.what());
    }
}

} // namespace desktop
