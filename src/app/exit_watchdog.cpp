/*
 * Waits on its own thread for the destructor's flag or the deadline, and ends the process if the
 * deadline comes first.
 */
#include "app/exit_watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "util/log.h"

namespace app {

ExitWatchdog::ExitWatchdog(std::chrono::nanoseconds grace, int exit_code)
{
    auto deadline = std::chrono::steady_clock::now() + grace;
    m_thread = std::thread([this, deadline, exit_code] { watch(deadline, exit_code); });
}

ExitWatchdog::~ExitWatchdog()
{
    {
        util::MutexLock lock(m_mutex);
        m_done = true;
    }
    m_done_changed.notify_all();
    m_thread.join();
}

void ExitWatchdog::watch(std::chrono::steady_clock::time_point deadline, int exit_code)
{
    {
        util::MutexLock lock(m_mutex);
        // Loops over spurious wake-ups; m_done is read again on a time-out because the destructor
        // may have set it meanwhile.
        while (!m_done) {
            if (m_done_changed.wait_until(lock, deadline) == std::cv_status::timeout && !m_done)
                break;
        }
        if (m_done)
            return;
    }
    util::log::warn(util::log::k_target, "Work still running at the end of the exit grace was abandoned; exiting now");
    // The log's files are written unbuffered; its console stream is not.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Runs no destructors or atexit handlers, which might wait for the stuck thread; hence the
    // flushes by hand.
    std::_Exit(exit_code);
}

} // namespace app
