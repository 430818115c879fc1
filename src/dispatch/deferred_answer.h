// The answer of a command that settles later, from another thread: a
// command that waits (for a first-come-first-served lock, a long run)
// takes it with Invocation::defer() (answer_on_blocking does so for
// blocking work), hands it to whatever finishes the work and returns, so
// its worker is free while it waits.
//
// Settled at most once: the first settle() counts, and the command's own
// stray exception, if it throws after deferring, counts as one. An answer
// dropped unsettled fails the request ("Command <name> failed: its answer
// was dropped"), so the page never waits forever. After the dispatcher has
// gone (the shell's loop has ended) a settle delivers nothing and touches
// nothing of the shell.
//
// Thread-safety: move-only; settle() and the destructor may run on any
// thread, one at a time per answer.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "dispatch/outcome.h"
#include "shell/ipc.h"
#include "util/mutex.h"

namespace dispatch {

// Open while the dispatcher lives; deferred answers deliver only through an
// open gate, and closing waits for a delivery in progress.
struct AnswerGate {
    util::Mutex mutex;
    bool open GUARDED_BY(mutex) = true;

    void close()
    {
        util::MutexLock lock(mutex);
        open = false;
    }
};

class DeferredAnswer {
public:
    // `body` names the running body that took it (see run_command).
    DeferredAnswer(std::string command, shell::Responder responder, std::shared_ptr<AnswerGate> gate, const void* body)
        : m_command(std::move(command))
        , m_responder(std::move(responder))
        , m_gate(std::move(gate))
        , m_body(body)
    {
    }
    ~DeferredAnswer();

    DeferredAnswer(DeferredAnswer&&) noexcept = default;
    DeferredAnswer& operator=(DeferredAnswer&&) = delete;
    DeferredAnswer(const DeferredAnswer&) = delete;
    DeferredAnswer& operator=(const DeferredAnswer&) = delete;

    // Answers the request with `outcome`; false when it had already been
    // settled (or cannot be delivered any more).
    bool settle(Outcome outcome);

    const std::string& command() const { return m_command; }

private:
    std::string m_command;
    shell::Responder m_responder;
    std::shared_ptr<AnswerGate> m_gate; // null once settled or moved from
    const void* m_body;
};

namespace detail {
// The body running on this thread, and whether it dropped its deferred
// answer before returning (then the dispatcher answers for it).
struct RunningBody {
    const void* body = nullptr;
    bool answer_dropped = false;
};
inline thread_local RunningBody t_running_body;
} // namespace detail

// Settles `responder` with `outcome`: the answer, or the failure as a
// message or a structured value.
bool settle_responder(shell::Responder& responder, Outcome outcome);

} // namespace dispatch
