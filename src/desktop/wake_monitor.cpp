/*
 * Detects a suspend by reading the wall clock before and after each sleep and comparing the two
 * readings with the gap limit. A wake is sent through the shell link, which also ends the loop
 * once it is detached. The outer entry turns a standard exception into a log line.
 */
#include "desktop/wake_monitor.h"

#include <condition_variable>
#include <mutex>

#include "util/log.h"

namespace desktop {

bool is_wake_gap(std::chrono::system_clock::time_point before, std::chrono::system_clock::time_point after)
{
    return after > before && after - before > k_wake_gap;
}

void run_wake_monitor(const std::shared_ptr<ShellLink>& link, WakeClock clock, std::stop_token stop)
{
    if (!clock.now)
        clock.now = [] { return std::chrono::system_clock::now(); };
    if (!clock.sleep) {
        clock.sleep = [stop](std::chrono::seconds duration) {
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock lock(mutex);
            // The predicate never holds, so a spurious wake-up goes back to waiting; only the
            // timeout or a stop request ends it.
            woken.wait_for(lock, stop, duration, [] { return false; });
        };
    }
    while (link->attached() && !stop.stop_requested()) {
        auto before = clock.now();
        clock.sleep(k_wake_check_interval);
        // A stop cuts the sleep short, so it is tested before the clock and no event follows it.
        if (stop.stop_requested())
            break;
        // Wall-clock time, so a pass that spans a suspend shows the gap.
        if (is_wake_gap(before, clock.now()))
            link->emit_all(k_did_wake_event, nullptr);
    }
}

void wake_monitor(const std::shared_ptr<ShellLink>& link, std::stop_token stop)
{
    try {
        run_wake_monitor(link, {}, std::move(stop));
    } catch (const std::exception& error) {
        util::log::error(util::log::k_target, std::string("The wake monitor stopped: ") + error.what());
    }
}

} // namespace desktop
