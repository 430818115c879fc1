// The folder-change lock: the one process-wide, first-come-first-served
// lock that serialises the commands which change coding folders, so no two
// of them run the workspace's tool at the same time.
//
// A command waits for it without holding a thread: run_locked() queues the
// work with the command's deferred answer and returns at once; when its
// turn comes the work runs on the blocking pool with the lock held, the
// lock is released as soon as the work returns, and only then is the
// answer settled. Waiters are served in the order they asked.
//
// Thread-safety: any thread. The work runs on a blocking-pool thread.
#pragma once

#include <cstddef>
#include <string>

#include "dispatch/deferred_answer.h"
#include "dispatch/outcome.h"
#include "util/fair_lock.h"
#include "util/thread_pool.h"
#include "util/unique_function.h"

namespace folders {

using LockedWork = util::UniqueFunction<dispatch::Outcome()>;

// Queues `work` behind `lock` as run_locked() below does; for the locks of
// the folder commands that are not the folder-change lock.
void run_under_lock(util::FairLock& lock, util::ThreadPool& blocking, dispatch::DeferredAnswer answer,
    LockedWork work, std::string failure_prefix);

class FolderChangeLock {
public:
    using Work = LockedWork;

    FolderChangeLock() = default;
    FolderChangeLock(const FolderChangeLock&) = delete;
    FolderChangeLock& operator=(const FolderChangeLock&) = delete;

    // Queues `work` behind the lock; see above. An exception escaping `work`
    // settles the answer with `failure_prefix` and its description.
    void run_locked(util::ThreadPool& blocking, dispatch::DeferredAnswer answer, Work work, std::string failure_prefix);

    // For callers that take the lock themselves.
    util::FairLock& fair_lock() { return m_lock; }

    // How many commands wait for their turn.
    std::size_t waiting() const { return m_lock.waiting(); }

private:
    util::FairLock m_lock;
};

} // namespace folders
