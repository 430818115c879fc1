#include "util/mutex.h"
#include "util/thread_pool.h"

#include <pthread.h>

#include <system_error>

namespace util {

ThreadPool::ThreadPool(std::string name, std::size_t threads)
    : m_name(std::move(name))
    , m_limit(threads == 0 ? 1 : threads)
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

std::size_t ThreadPool::started() const
{
    util::MutexLock lock(m_mutex);
    return m_threads.size();
}

void ThreadPool::post(std::function<void()> task)
{
    {
        util::MutexLock lock(m_mutex);
        m_queue.push_back(std::move(task));
        // Once stopping, the workers left drain the queue; none is added.
        if (!m_stopping && m_queue.size() > m_idle && m_threads.size() < m_limit) {
            try {
                m_threads.emplace_back([this] { run(); });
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

void ThreadPool::run()
{
    // Thread names are capped at 15 bytes.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    while (true) {
        std::function<void()> task;
        {
            util::MutexLock lock(m_mutex);
            ++m_idle;
            while (!m_stopping && m_queue.empty())
                m_wake.wait(lock);
            --m_idle;
            if (m_queue.empty())
                return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            task();
        } catch (...) {
        }
    }
}

} // namespace util
