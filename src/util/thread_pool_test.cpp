#include "util/thread_pool.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace util {
namespace {

// Tasks that hold until the test opens the gate, counting who started.
class Gate {
public:
    void hold()
    {
        std::unique_lock lock(m_mutex);
        ++m_started;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    void wait_started(int count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_started >= count; });
    }
    int started()
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_started = 0;
    bool m_open = false;
};

TEST(ThreadPoolTest, GrowsWhileWorkWaitsUpToItsLimit)
{
    Gate gate;
    ThreadPool pool("test-pool", 1, 3);
    EXPECT_EQ(pool.size(), 1u);
    for (int i = 0; i < 3; ++i)
        pool.post([&] { gate.hold(); });
    // Three held at once: the pool grew for them.
    gate.wait_started(3);
    EXPECT_EQ(pool.size(), 3u);

    // At its limit the next waits for a thread.
    auto fourth = pool.spawn([] { return 4; });
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate.open();
    EXPECT_EQ(fourth.get(), 4);
    EXPECT_EQ(gate.started(), 3);
}

TEST(ThreadPoolTest, AFixedPoolKeepsItsSize)
{
    ThreadPool pool("test-pool", 2);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 16; ++i)
        results.push_back(pool.spawn([i] { return i; }));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i);
    EXPECT_EQ(pool.size(), 2u);
}

} // namespace
} // namespace util
