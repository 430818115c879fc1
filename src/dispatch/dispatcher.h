// The command dispatcher: matches a page request's name against the
// command table and runs the command, synchronous ones on the main thread
// at once, asynchronous ones as tasks on the worker pool. A command may
// defer its answer (Invocation::defer) and settle it later.
//
// Thread-safety: handle() runs on the main thread; asynchronous commands
// settle their requests from worker threads.
#pragma once

#include <span>
#include <string_view>

#include "dispatch/invocation.h"

namespace dispatch {

enum class Mode { Sync, Async };

using Handler = Outcome (*)(Invocation&);

struct CommandEntry {
    std::string_view name;
    Mode mode;
    Handler handler;
};

// Names outside this range of lengths are never commands.
inline constexpr std::size_t k_min_command_length = 13;
inline constexpr std::size_t k_max_command_length = 37;

class Dispatcher {
public:
    // `commands` must outlive the dispatcher (it is the static table).
    Dispatcher(shell::Shell& shell, std::span<const CommandEntry> commands, Pools& pools);
    // Deferred answers settled from now on deliver nothing.
    ~Dispatcher();

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Whether the request names a command; a handled request is (or will
    // be) settled exactly once by its command.
    bool handle(shell::InvokeRequest& request);

    const CommandEntry* find(std::string_view name) const;

    // Runs `entry`, which comes from another table (the shell's own
    // commands), exactly as handle() runs one of its own.
    void run(const CommandEntry& entry, shell::InvokeRequest& request);

private:
    shell::Shell& m_shell;
    std::span<const CommandEntry> m_commands;
    Pools& m_pools;
    std::shared_ptr<AnswerGate> m_gate;
};

} // namespace dispatch
