// Up to a fixed number of worker threads draining one FIFO queue. A worker
// is started only when a task finds every running worker busy, so a pool
// that is rarely used holds few threads (and their stacks).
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

#include "util/mutex.h"

namespace util {

class ThreadPool {
public:
    // At most `threads` workers (at least one), none until work comes.
    ThreadPool(std::string name, std::size_t threads);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task`, starting a worker when none is idle and the limit
    // allows. An exception escaping it is caught and dropped: callers that
    // care catch inside their task. Throws std::system_error only when no
    // worker runs and none can be started.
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

    // The most workers it runs at once.
    std::size_t size() const { return m_limit; }
    // The workers started so far.
    std::size_t started() const;

private:
    void run();

    const std::string m_name;
    const std::size_t m_limit;
    mutable util::Mutex m_mutex;
    util::CondVar m_wake;
    std::deque<std::function<void()>> m_queue GUARDED_BY(m_mutex);
    std::size_t m_idle GUARDED_BY(m_mutex) = 0; // workers waiting for work
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::vector<std::thread> m_threads GUARDED_BY(m_mutex);
};

} // namespace util
