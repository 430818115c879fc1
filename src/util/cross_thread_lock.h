// A lock that may be released by another thread than the one that took
// it, for work that starts on one thread and finishes on another (a
// std::mutex must be unlocked by its owner). It meets the Lockable
// requirements, so std::unique_lock and Guarded work with it; a
// std::unique_lock<CrossThreadLock> may be moved to the finishing thread.
//
// Thread-safety: every member may be called from any thread. Not fair and
// not recursive; see FairLock for arrival order.
#pragma once

#include <semaphore>

#include "util/thread_annotations.h"

namespace util {

class CAPABILITY("mutex") CrossThreadLock {
public:
    CrossThreadLock() = default;
    CrossThreadLock(const CrossThreadLock&) = delete;
    CrossThreadLock& operator=(const CrossThreadLock&) = delete;

    void lock() ACQUIRE() { m_free.acquire(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_free.try_acquire(); }
    // The lock may have been taken by another thread.
    void unlock() RELEASE() { m_free.release(); }

private:
    std::binary_semaphore m_free{1};
};

} // namespace util
