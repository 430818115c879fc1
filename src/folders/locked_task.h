// A command's blocking work under a first-come-first-served lock: the
// command queues for the lock without holding its worker, the work runs on
// the blocking pool once the lock is its own, and the lock is released
// before the answer is sent.
//
// Thread-safety: call from an asynchronous command body; the work runs on
// a blocking-pool thread.
#pragma once

#include <memory>
#include <utility>

#include "dispatch/invocation.h"
#include "util/fair_lock.h"

namespace folders {

// Defers the call's answer and returns answered_later(). `work` gives the
// outcome; when it throws, `on_task_failure` (called inside the catch
// block) gives it instead.
template<typename Work, typename OnTaskFailure>
dispatch::Outcome answer_under_lock(
    dispatch::Invocation& call, util::FairLock& lock, Work work, OnTaskFailure on_task_failure)
{
    struct Turn {
        Work work;
        OnTaskFailure on_task_failure;
        dispatch::DeferredAnswer answer;
        util::FairLock::Guard guard;
    };
    // The pools outlive every turn: a turn comes on a worker or a
    // blocking-pool thread, which the pools join before they go.
    auto& blocking = call.pools().blocking;
    lock.acquire_async([&blocking, work = std::move(work), on_task_failure = std::move(on_task_failure),
                           answer = call.defer()](util::FairLock::Guard guard) mutable {
        auto turn = std::make_shared<Turn>(
            Turn {std::move(work), std::move(on_task_failure), std::move(answer), std::move(guard)});
        blocking.post([turn] {
            dispatch::Outcome outcome = dispatch::ok_null();
            try {
                outcome = turn->work();
            } catch (...) {
                outcome = turn->on_task_failure();
            }
            turn->guard.release();
            turn->answer.settle(std::move(outcome));
        });
    });
    return dispatch::answered_later();
}

} // namespace folders
