// Worker threads draining one FIFO queue: `threads` from the start, and up
// to `max_threads` when work is queued and none is idle (they then stay).
//
// The program keeps two: a fixed one for asynchronous commands and a
// growing one for the blocking work (files, child processes, git) those
// commands hand over, so a long run of the tool holds a blocking thread,
// never a command's worker, and never keeps other blocking work queued
// while the pool may still grow.
//
// Thread-safety: post() and spawn() may be called from any thread. The
// destructor finishes queued work, then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace util {

class ThreadPool {
public:
    ThreadPool(std::string name, std::size_t threads, std::size_t max_threads = 0);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task`. An exception escaping it is caught and dropped: callers
    // that care catch inside their task.
    void post(std::function<void()> task);

    // Queues `fn` and gives its result (or its exception) as a future.
    template<typename F>
    auto spawn(F fn) -> std::future<std::invoke_result_t<F>>
    {
        using T = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    // How many threads it has now.
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads.size();
    }

private:
    void run();
    // REQUIRES: m_mutex held.
    void start_thread();

    std::string m_name;
    std::size_t m_max_threads;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue; // guarded by m_mutex
    bool m_stopping = false;                   // guarded by m_mutex
    std::size_t m_idle = 0;                    // threads waiting for work; guarded by m_mutex
    std::vector<std::thread> m_threads;        // guarded by m_mutex until m_stopping
};

} // namespace util
