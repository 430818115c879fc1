/*
 * Combines a process-wide mode with a per-thread mark: check() returns at once on an unmarked
 * thread, and only then lets the mode choose between passing, logging and aborting. The scope
 * classes restore the mark from what they found on construction, so nested ones must end in
 * reverse order.
 */
#include "util/blocking.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/log.h"

namespace util::blocking {
namespace {

std::atomic<Mode> g_mode{Mode::Off};
thread_local bool t_marked = false;

} // namespace

void set_mode(Mode mode) { g_mode.store(mode); }

Mode mode() { return g_mode.load(); }

Mode mode_from_setting(std::string_view value)
{
    if (value == "abort")
        return Mode::Abort;
    if (value == "log")
        return Mode::Log;
    return Mode::Off;
}

// A nested mark finds t_marked already true, so its m_outer is false and its end changes nothing.
MainThreadMark::MainThreadMark() : m_outer(!t_marked) { t_marked = true; }

MainThreadMark::~MainThreadMark()
{
    if (m_outer)
        t_marked = false;
}

BlockingAllowed::BlockingAllowed() : m_was_marked(t_marked) { t_marked = false; }

BlockingAllowed::~BlockingAllowed() { t_marked = m_was_marked; }

bool on_marked_thread() { return t_marked; }

void check(std::string_view call)
{
    if (!t_marked)
        return;
    switch (g_mode.load()) {
    case Mode::Off:
        return;
    case Mode::Log:
        log::warn(log::k_target, "blocking call on the main thread: " + std::string(call));
        return;
    case Mode::Abort:
        // A string_view need not end in NUL, so the length goes along as the precision.
        std::fprintf(stderr, "FATAL: blocking call on the main thread: %.*s\n", static_cast<int>(call.size()), call.data());
        std::fflush(stderr);
        std::abort();
    }
}

} // namespace util::blocking
