#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>

namespace util {
namespace {

TEST(ThreadPoolTest, StartsNoWorkerUntilWorkComes)
{
    ThreadPool pool("test-pool", 8);
    EXPECT_EQ(pool.size(), 8u);
    EXPECT_EQ(pool.started(), 0u);
    pool.spawn([] { return 1; }).get();
    EXPECT_EQ(pool.started(), 1u);
}

TEST(ThreadPoolTest, BusyWorkersBringNewOnesUpToTheLimit)
{
    std::latch all_running(3);
    std::atomic<int> arrived = 0;
    std::counting_semaphore<8> release(0);
    // Declared last so that it finishes its tasks before what they use goes.
    ThreadPool pool("test-pool", 3);
    for (int i = 0; i < 5; ++i) {
        pool.post([&] {
            if (arrived.fetch_add(1) < 3)
                all_running.count_down();
            release.acquire();
        });
    }
    // Three tasks run at once, so three workers were started, and no more.
    all_running.wait();
    EXPECT_EQ(pool.started(), 3u);
    release.release(5);
    pool.spawn([] { }).get();
    EXPECT_EQ(pool.started(), 3u);
}

TEST(ThreadPoolTest, FinishesQueuedWorkBeforeItGoes)
{
    std::atomic<int> done = 0;
    {
        ThreadPool pool("test-pool", 1);
        for (int i = 0; i < 50; ++i)
            pool.post([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 50);
}

TEST(ThreadPoolTest, ATaskMayPostAnotherWhileThePoolGoes)
{
    std::atomic<int> done = 0;
    {
        ThreadPool pool("test-pool", 2);
        pool.post([&] {
            pool.post([&] { ++done; });
            ++done;
        });
    }
    EXPECT_EQ(done.load(), 2);
}

} // namespace
} // namespace util
