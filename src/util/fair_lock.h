// A first-come-first-served lock: waiters get it in the order they asked,
// and a waiter that goes away gives up its place.
//
// A waiter is either a thread blocked in acquire() or a continuation queued
// with acquire_async(), which runs with the guard when its turn comes, so a
// task that must wait for the lock need not hold a thread while it waits.
// A waiter whose stop token is asked to stop before its turn leaves the
// queue at once; a continuation that leaves is destroyed without being run.
//
// The lock belongs to its Guard, not to a thread: a guard may be moved to
// and released on any thread.
//
// Thread-safety: every member may be called from any thread. A continuation
// runs on the thread that made its turn come (the releasing one, or the
// caller of acquire_async() when the lock was free), never under an
// internal mutex; it must not block on the same lock.
//
// It is a capability to the thread-safety analysis, but a Guard that
// moves between threads and continuations is beyond what the analysis
// follows: who holds it is known at run time only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "util/thread_annotations.h"
#include "util/unique_function.h"

namespace util {

class CAPABILITY("fair lock") FairLock {
    struct State;
    struct Waiter;

public:
    // Holds the lock until released or destroyed; move-only.
    class Guard {
    public:
        Guard() = default;
        ~Guard() { release(); }
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // Hands the lock to the next waiter (or frees it); a no-op when
        // already released.
        void release();
        explicit operator bool() const { return m_state != nullptr; }

    private:
        friend class FairLock;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) { }
        std::shared_ptr<State> m_state;
    };

    // Move-only, so it may own a deferred answer or another guard.
    using OnTurn = UniqueFunction<void(Guard)>;

    FairLock();
    // Waiters still queued are dropped: their continuations are destroyed
    // unrun. Guards still held stay valid.
    ~FairLock();

    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    // Blocks until it is this caller's turn. None when `stop` is asked to
    // stop first: the place is given up.
    std::optional<Guard> acquire(std::stop_token stop = {});

    // The lock only when it is free and nobody waits for it.
    std::optional<Guard> try_acquire();

    // Queues `on_turn`, which receives the guard when its turn comes. An
    // exception escaping it is logged and dropped (the guard is released).
    void acquire_async(OnTurn on_turn, std::stop_token stop = {});

    // How many waiters are queued.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> m_state;
};

} // namespace util
