// The blocking-call check: a thread that must never wait (the shell's loop
// thread while its loop runs) is marked, and every layer that may wait (the
// keyring, file writes, child processes, git, the sync store's file) calls
// check() with the call's name first. On a marked thread the check fails
// loudly, so a blocking call that drifts onto the main thread is seen in
// the tests instead of as a frozen window.
//
// Test executables abort (tests/fixtures links the switch into each); the
// application and the test driver follow HALVETS_BLOCKING_CHECK ("abort" or
// "log"), which the test runs set, and leave the check off without it.
//
// Thread-safety: the mode is process-wide and may change on any thread; the
// mark belongs to the calling thread.
#pragma once

#include <string_view>

namespace util::blocking {

enum class Mode {
    Off,
    Log,   // a warning in the application's log, and the call goes on
    Abort, // a message on standard error naming the call, then abort()
};

void set_mode(Mode mode);
Mode mode();

// The mode that HALVETS_BLOCKING_CHECK's value asks for: "abort", "log",
// else off.
Mode mode_from_setting(std::string_view value);

// While one lives, the calling thread must not wait. Nests; the outermost
// one's end clears the mark.
class MainThreadMark {
public:
    MainThreadMark();
    ~MainThreadMark();
    MainThreadMark(const MainThreadMark&) = delete;
    MainThreadMark& operator=(const MainThreadMark&) = delete;

private:
    bool m_outer;
};

// Lifts the calling thread's mark while it lives: for work on the main
// thread once its loop has ended, when no window waits for it.
class BlockingAllowed {
public:
    BlockingAllowed();
    ~BlockingAllowed();
    BlockingAllowed(const BlockingAllowed&) = delete;
    BlockingAllowed& operator=(const BlockingAllowed&) = delete;

private:
    bool m_was_marked;
};

// True inside a MainThreadMark of the calling thread.
bool on_marked_thread();

// Called before a call that may wait; `call` names it in the failure
// ("keyring read", "atomic file write").
void check(std::string_view call);

} // namespace util::blocking
