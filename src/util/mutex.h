// A std::mutex the thread-safety analysis knows as a lock (libstdc++'s is
// not annotated), its scoped holder, and a condition variable that waits
// on that holder.
//
//   util::Mutex m_mutex;
//   std::deque<Job> m_queue GUARDED_BY(m_mutex);
//   util::CondVar m_wake;
//
//   util::MutexLock lock(m_mutex);
//   while (m_queue.empty())
//       m_wake.wait(lock);
//
// Waits take no predicate: a predicate is a separate function to the
// analysis, which could not see that it runs with the lock held, so the
// loop is written where the lock is known to be held.
//
// Thread-safety: as std::mutex and std::condition_variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/thread_annotations.h"

namespace util {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it and take
// it again inside the scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) { }
    ~MutexLock() RELEASE() { }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { m_lock.lock(); }
    void unlock() RELEASE() { m_lock.unlock(); }

private:
    friend class CondVar;
    std::unique_lock<std::mutex> m_lock;
};

class CondVar {
public:
    // Each wait lets go of the lock while it sleeps and holds it again on
    // return; it may return spuriously, so the caller loops on its
    // condition.
    void wait(MutexLock& lock) { m_cv.wait(lock.m_lock); }
    template<typename Clock, typename Duration>
    std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return m_cv.wait_until(lock.m_lock, deadline);
    }
    template<typename Rep, typename Period>
    std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout)
    {
        return m_cv.wait_for(lock.m_lock, timeout);
    }

    void notify_one() noexcept { m_cv.notify_one(); }
    void notify_all() noexcept { m_cv.notify_all(); }

private:
    std::condition_variable m_cv;
};

} // namespace util
