// Running the GLib main loop from inside a step of it, for callers that
// wait for a page (tests, benchmarks, the bare web view).
#pragma once

#include <chrono>
#include <functional>

#include <glib.h>

namespace shell {

// Iterates the default main context until `done` holds or `timeout`
// passes; true when it holds.
inline bool pump_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Block as the loop itself does, waking every 10 ms for the deadline.
        bool fired = false;
        guint timer = g_timeout_add(
            10,
            [](gpointer data) {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &fired);
        g_main_context_iteration(nullptr, TRUE);
        if (!fired)
            g_source_remove(timer);
    }
    return true;
}

} // namespace shell
