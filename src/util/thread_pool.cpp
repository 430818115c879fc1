#include "util/mutex.h"
#include "util/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace util {

namespace {

// The pool whose worker this thread is, none elsewhere.
thread_local ThreadPool* t_worker_of = nullptr;
// Set inside a LongWait, so a nested one does nothing.
thread_local bool t_in_long_wait = false;

} // namespace

ThreadPool::ThreadPool(std::string name, std::size_t threads, std::size_t long_waits)
    : m_name(std::move(name))
    , m_limit(threads == 0 ? 1 : threads)
    , m_long_waits(long_waits)
{
}

ThreadPool::~ThreadPool()
{
    std::vector<std::thread> threads;
    {
        util::MutexLock lock(m_mutex);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void ThreadPool::stop()
{
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        util::MutexLock lock(m_mutex);
        m_stopping = true;
        m_dropping = true;
        dropped.swap(m_queue);
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    // Outside the lock: what a task holds may post again as it goes.
    dropped.clear();
    for (auto& thread : threads)
        thread.join();
}

std::size_t ThreadPool::started() const
{
    util::MutexLock lock(m_mutex);
    return m_threads.size();
}

void ThreadPool::start_worker_if_needed()
{
    if (m_stopping || m_threads.size() >= m_limit + m_long_waits)
        return;
    std::size_t free = m_running < m_limit ? m_limit - m_running : 0;
    if (std::min(m_queue.size(), free) <= m_idle)
        return;
    m_threads.emplace_back([this] { run(); });
}

void ThreadPool::post(std::function<void()> task)
{
    {
        util::MutexLock lock(m_mutex);
        // After stop() it is dropped on return, outside the lock.
        if (!m_dropping) {
            m_queue.push_back(std::move(task));
            // Once stopping, the workers left drain the queue; none is added.
            try {
                start_worker_if_needed();
            } catch (const std::system_error&) {
                // The running workers take it in turn; with none, nothing would.
                if (m_threads.empty()) {
                    m_queue.pop_back();
                    throw;
                }
            }
        }
    }
    m_wake.notify_one();
}

bool ThreadPool::begin_long_wait()
{
    {
        util::MutexLock lock(m_mutex);
        if (m_waiting >= m_long_waits)
            return false;
        ++m_waiting;
        --m_running;
        if (m_queue.empty())
            return true;
        try {
            start_worker_if_needed();
        } catch (const std::system_error&) {
            // The queued work waits for a worker that is running already.
        }
    }
    m_wake.notify_one();
    return true;
}

void ThreadPool::end_long_wait()
{
    // It may take the pool past its limit for a while: the next task to
    // end then leaves its worker idle.
    util::MutexLock lock(m_mutex);
    --m_waiting;
    ++m_running;
}

void ThreadPool::run()
{
    // Thread names are capped at 15 bytes.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    t_worker_of = this;
    util::MutexLock lock(m_mutex);
    while (true) {
        ++m_idle;
        while (!m_stopping && (m_queue.empty() || m_running >= m_limit))
            m_wake.wait(lock);
        --m_idle;
        if (m_dropping || m_queue.empty())
            return;
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        // What it holds goes before the lock is taken again.
        task = nullptr;
        lock.lock();
        --m_running;
    }
}

LongWait::LongWait()
    : m_outermost(t_worker_of && !t_in_long_wait)
{
    if (!m_outermost)
        return;
    t_in_long_wait = true;
    if (t_worker_of->begin_long_wait())
        m_pool = t_worker_of;
}

LongWait::~LongWait()
{
    if (m_pool)
        m_pool->end_long_wait();
    if (m_outermost)
        t_in_long_wait = false;
}

} // namespace util
