// Starting a child from a prepared set-up (internal to src/platform): a
// clone that shares our memory until the child execs (a plain fork under
// ThreadSanitizer), used by spawn(), by a keeper for its run, and for the
// keeper helper. The child's side makes system calls only.
#pragma once

#include <sys/types.h>

#include <string>

#include <tl/expected.hpp>

#include "platform/process.h"

namespace platform {

// Everything the child needs, prepared before the clone: between clone and
// exec the child shares our memory and may only make system calls.
struct ChildSetup {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    pid_t parent = -1;
    bool death_signal = true;
    bool signals_default = false; // every disposition is the default already (a keeper's)
    int max_fd = 1024;
    // Written by the child when it fails; read after it has exec'd or exited.
    int error = 0;
    SpawnStage stage = SpawnStage::Exec;
    const char* what = nullptr;
    // A forked child doesn't share `error`, `stage` and `what`: it writes
    // them here instead (close-on-exec, so an exec reads as end of file).
    int report_fd = -1;
};

// The system call that starts a child, as a failure names it.
extern const char* const k_start_call;

// What start_child() needs besides the set-up; null when it can't be had.
void* child_stack();

// Starts the child of `setup` with every signal blocked: its pid, or -1
// with errno. It has exec'd or failed when this returns.
pid_t start_child(ChildSetup& setup, void* stack);

// start_child() from a thread of this program. Signals stay blocked until
// the child has reset every handler: one of ours must never run on the
// child's side of the shared memory.
pid_t start_child_unsignalled(ChildSetup& setup, void* stack);

tl::unexpected<SpawnFailure> spawn_fail(SpawnStage stage, const std::string& what, int err);

// A child's failure as reported at `stage`, the program named where it
// could not be started.
tl::unexpected<SpawnFailure> start_failure(SpawnStage stage, const char* what, int error, const std::string& program);

pid_t waitpid_retry(pid_t pid, int* status, int flags);

} // namespace platform
