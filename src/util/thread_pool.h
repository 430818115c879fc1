// Up to a fixed number of worker threads draining one FIFO queue. A worker
// is started only when a task finds every running worker busy, so a pool
// that is rarely used holds few threads (and their stacks).
//
// The program keeps two: one for asynchronous commands and one for the
// blocking work (files, child processes, git) that those commands await, so
// a command waiting on blocking work never starves the pool it waits on.
//
// A task that waits long (for a child process, the network) says so with a
// LongWait: while it waits it no longer counts toward the pool's limit, and
// the pool may start another worker for the queued work, up to its
// allowance of such waits. So a slow child never holds a thread that short
// work needs.
//
// Thread-safety: post(), submit() and stop() may be called from any thread
// but the pool's own. The destructor finishes queued work, then joins;
// stop() drops it instead.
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
    // At most `threads` tasks (at least one) run at once besides those in
    // a LongWait, of which `long_waits` are let go at a time; no worker is
    // started until work comes.
    ThreadPool(std::string name, std::size_t threads, std::size_t long_waits = 0);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task`, starting a worker when none is idle and the limit
    // allows. An exception escaping it is caught and dropped: callers that
    // care catch inside their task. Throws std::system_error only when no
    // worker runs and none can be started. After stop(), `task` is
    // destroyed unrun.
    void post(std::function<void()> task);

    // Queues `fn` and gives its result (or its exception) as a future.
    template<typename F>
    [[nodiscard]] auto submit(F fn) -> std::future<std::invoke_result_t<F>>
    {
        using T = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    // For the end of the program: destroys the queued tasks unrun (on
    // this thread), and every one posted from now on, then waits for the
    // running ones to return. Idempotent.
    void stop();

    // The most tasks it runs at once outside a LongWait.
    std::size_t size() const { return m_limit; }
    // The workers started so far.
    std::size_t started() const;

private:
    friend class LongWait;

    void run();
    // Starts a worker when queued work could run now and no idle one is
    // left to take it.
    void start_worker_if_needed() REQUIRES(m_mutex);
    // Whether the calling task was let go of the limit.
    bool begin_long_wait();
    void end_long_wait();

    const std::string m_name;
    const std::size_t m_limit;
    const std::size_t m_long_waits;
    mutable util::Mutex m_mutex;
    util::CondVar m_wake;
    std::deque<std::function<void()>> m_queue GUARDED_BY(m_mutex);
    std::size_t m_idle GUARDED_BY(m_mutex) = 0;    // workers waiting for work
    std::size_t m_running GUARDED_BY(m_mutex) = 0; // tasks counting toward the limit
    std::size_t m_waiting GUARDED_BY(m_mutex) = 0; // tasks let go in a LongWait
    bool m_stopping GUARDED_BY(m_mutex) = false;
    bool m_dropping GUARDED_BY(m_mutex) = false;
    std::vector<std::thread> m_threads GUARDED_BY(m_mutex);
};

// Marks the calling task as waiting long (for a child, the network) for its
// scope. On one of a pool's workers it lets go of the task's place under the
// pool's limit while the pool's allowance of long waits lasts, and takes it
// back at the end; elsewhere, or inside another LongWait, it does nothing.
class LongWait {
public:
    LongWait();
    ~LongWait();
    LongWait(const LongWait&) = delete;
    LongWait& operator=(const LongWait&) = delete;

private:
    const bool m_outermost;       // on a worker, outside any other
    ThreadPool* m_pool = nullptr; // set when it was let go
};

} // namespace util
