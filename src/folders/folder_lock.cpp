/*
 * Queues move-only work behind a fair lock, runs it on the blocking pool and settles its deferred
 * answer. The lock's callback only posts to the pool; the guard travels with the task, so the lock
 * stays held until the work has returned or thrown.
 */
#include "folders/folder_lock.h"

#include <memory>

#include "util/task_failure.h"

namespace folders {

void FolderChangeLock::run_locked(
    util::ThreadPool& blocking, dispatch::DeferredAnswer answer, Work work, std::string failure_prefix)
{
    run_under_lock(m_lock, blocking, std::move(answer), std::move(work), std::move(failure_prefix));
}

void run_under_lock(util::FairLock& lock, util::ThreadPool& blocking, dispatch::DeferredAnswer answer,
    LockedWork work, std::string failure_prefix)
{
    // The pool takes copyable tasks; the answer and the work are move-only.
    struct Pending {
        dispatch::DeferredAnswer answer;
        LockedWork work;
        std::string failure_prefix;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(answer), std::move(work), std::move(failure_prefix)});
    // The pool is captured by reference and must outlive the wait for the lock.
    lock.acquire_async([&blocking, pending](util::FairLock::Guard guard) mutable {
        auto held = std::make_shared<util::FairLock::Guard>(std::move(guard));
        blocking.post([pending, held] {
            dispatch::Outcome outcome;
            try {
                outcome = pending->work();
            } catch (...) {
                outcome = dispatch::fail_message(util::current_task_failure(pending->failure_prefix));
            }
            // Released before settling, so whoever reacts to the answer does not find this run
            // still holding the lock.
            held->release();
            pending->answer.settle(std::move(outcome));
        });
    });
}

} // namespace folders
