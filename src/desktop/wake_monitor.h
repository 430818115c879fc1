// The wake monitor: a thread that notices that the computer has slept (the
// wall clock moved on by more than 25 s over a 10 s sleep) and tells every
// page with "desktop-did-wake", so the pages re-check their sign-in and
// refresh at once.
//
// Thread-safety: runs on a thread of its own and touches no shared state
// but the shell link. A stop request ends its wait at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "desktop/shell_link.h"

namespace desktop {

inline constexpr std::chrono::seconds k_wake_check_interval{10};
inline constexpr std::chrono::seconds k_wake_gap{25};
inline constexpr std::string_view k_did_wake_event = "desktop-did-wake";

// The wall clock and the sleep of the monitor; tests replace them. The
// standard sleep ends early when a stop is requested.
struct WakeClock {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(std::chrono::seconds)> sleep;
};

// More than 25 s passed from `before` to `after`; a clock that went
// backwards never counts.
bool is_wake_gap(std::chrono::system_clock::time_point before, std::chrono::system_clock::time_point after);

// Checks every 10 s until the link is detached or `stop` is requested.
void run_wake_monitor(const std::shared_ptr<ShellLink>& link, WakeClock clock = {}, std::stop_token stop = {});

// The setup hook's entry, on a thread of its own; never throws.
void wake_monitor(const std::shared_ptr<ShellLink>& link, std::stop_token stop);

} // namespace desktop
