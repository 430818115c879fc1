// A fixed set of worker threads draining one FIFO queue.
//
// The program keeps two: one for asynchronous commands and one for the
// blocking work (files, child processes, git) that those commands await, so
// a command waiting on blocking work never starves the pool it waits on.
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
    ThreadPool(std::string name, std::size_t threads);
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

    std::size_t size() const { return m_threads.size(); }

private:
    void run();

    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue; // guarded by m_mutex
    bool m_stopping = false;                   // guarded by m_mutex
    std::vector<std::thread> m_threads;
};

} // namespace util
