// The bound on the end of a run: once the loop has ended, what is still
// running has the exit grace to end. A thread stuck in a call that nothing
// can interrupt (a D-Bus call waiting out its time-out, say) must not keep
// the process, and with it the user's next start, waiting: when the grace
// runs out, the watchdog logs it and ends the process with the run's code.
//
// Thread-safety: construct and destroy on one thread; the watchdog has a
// thread of its own.
#pragma once

#include <chrono>
#include <thread>

#include "util/mutex.h"

namespace app {

class ExitWatchdog {
public:
    // Ends the process with `exit_code` unless destroyed within `grace`.
    ExitWatchdog(std::chrono::nanoseconds grace, int exit_code);
    // The end came in time.
    ~ExitWatchdog();

    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

private:
    void watch(std::chrono::steady_clock::time_point deadline, int exit_code);

    util::Mutex m_mutex;
    util::CondVar m_done_changed;
    bool m_done GUARDED_BY(m_mutex) = false;
    std::thread m_thread;
};

} // namespace app
