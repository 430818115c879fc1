// The folder-change lock: the one process-wide, first-come-first-served
// lock that serialises the commands which change coding folders, so no two
// of them run the workspace's tool at the same time.
//
// A command waits for it without holding a thread: it answers through
// Invocation::answer_on_blocking(fair_lock(), …), which queues the work
// with the command's deferred answer and returns at once; when its turn
// comes the work runs on the blocking pool with the lock held, the lock is
// released as soon as the work returns, and only then is the answer
// settled. Waiters are served in the order they asked.
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>

#include "util/fair_lock.h"

namespace folders {

class FolderChangeLock {
public:
    FolderChangeLock() = default;
    FolderChangeLock(const FolderChangeLock&) = delete;
    FolderChangeLock& operator=(const FolderChangeLock&) = delete;

    // The lock the folder-change commands queue behind.
    util::FairLock& fair_lock() { return m_lock; }

    // How many commands wait for their turn.
    std::size_t waiting() const { return m_lock.waiting(); }

private:
    util::FairLock m_lock;
};

} // namespace folders
