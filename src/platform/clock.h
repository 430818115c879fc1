// The clock seam: monotonic time and sleeping until a moment, for whatever
// waits or backs off, so a test can run time at any speed.
//
// Thread-safety: a Clock is called from any thread at once.
#pragma once

#include <chrono>

namespace platform {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    // Never goes back.
    virtual time_point now() const = 0;
    // Returns at `deadline` or later (at once when it has passed).
    virtual void sleep_until(time_point deadline) const = 0;

    // How long from now until `deadline` in real waiting time (a wait in a
    // system call, such as poll's timeout); zero once it has passed.
    virtual duration real_wait_until(time_point deadline) const;
};

// std::chrono::steady_clock.
const Clock& steady_clock();

} // namespace platform
