/*
 * Provides the process-wide steady clock and the default conversion of a deadline into remaining
 * time.
 */
#include "platform/clock.h"

#include <thread>

namespace platform {

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_until(time_point deadline) const override { std::this_thread::sleep_until(deadline); }
};

} // namespace

Clock::duration Clock::real_wait_until(time_point deadline) const
{
    auto left = deadline - now();
    // A deadline 30 ms ago gives 0, not -30 ms, which poll would take as no limit.
    return left > duration::zero() ? left : duration::zero();
}

const Clock& steady_clock()
{
    static const SteadyClock clock;
    return clock;
}

} // namespace platform
