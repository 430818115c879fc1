#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>

namespace util {
namespace {

using namespace std::chrono_literals;

// Counts down `latch` when the task holding it is destroyed, run or not.
std::shared_ptr<void> on_destroy(std::latch& latch)
{
    return std::shared_ptr<void>(nullptr, [&latch](void*) { latch.count_down(); });
}

TEST(ThreadPoolTest, StartsNoWorkerUntilWorkComes)
{
    ThreadPool pool("test-pool", 8);
    EXPECT_EQ(pool.size(), 8u);
    EXPECT_EQ(pool.started(), 0u);
    pool.submit([] { return 1; }).get();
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
    pool.submit([] { }).get();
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

// One task holds the pool's only place while it waits for a child, say:
// queued short work runs meanwhile, on a worker started for it.
TEST(ThreadPoolTest, ATaskInALongWaitLeavesItsPlaceToQueuedWork)
{
    std::binary_semaphore waiting(0);
    std::binary_semaphore release(0);
    ThreadPool pool("test-pool", 1, 1);
    auto slow = pool.submit([&] {
        LongWait wait;
        waiting.release();
        release.acquire();
    });
    waiting.acquire();
    auto quick = pool.submit([] { return 7; });
    // A safety net, not a measure: without the long wait it would never come.
    bool answered = quick.wait_for(60s) == std::future_status::ready;
    release.release();
    slow.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(quick.get(), 7);
    EXPECT_EQ(pool.started(), 2u);
}

// Past the pool's allowance a long wait keeps its place: short work then
// waits for it, and no worker is started beyond the limit and allowance.
TEST(ThreadPoolTest, LongWaitsPastTheAllowanceKeepTheirPlace)
{
    std::counting_semaphore<2> waiting(0);
    std::binary_semaphore release_first(0);
    std::binary_semaphore release_second(0);
    std::atomic<bool> short_ran = false;
    ThreadPool pool("test-pool", 1, 1);
    auto long_wait = [&](std::binary_semaphore& release) {
        return [&] {
            LongWait wait;
            waiting.release();
            release.acquire();
        };
    };
    auto first = pool.submit(long_wait(release_first));
    auto second = pool.submit(long_wait(release_second));
    waiting.acquire();
    waiting.acquire();
    auto quick = pool.submit([&] { short_ran = true; });
    EXPECT_EQ(pool.started(), 2u);
    // The first one's end gives back only its own place: the second still
    // holds the one the limit allows.
    release_first.release();
    first.get();
    EXPECT_FALSE(short_ran.load());
    release_second.release();
    second.get();
    quick.get();
    EXPECT_TRUE(short_ran.load());
    EXPECT_EQ(pool.started(), 2u);
}

TEST(ThreadPoolTest, LongWaitOutsideAPoolOrInsideAnotherDoesNothing)
{
    {
        LongWait outside;
    }
    std::binary_semaphore waiting(0);
    std::binary_semaphore release(0);
    ThreadPool pool("test-pool", 1, 2);
    // Only the outer wait lets go of the task's place, once: letting go
    // again would leave the pool's count short and the quick task queued.
    auto nested = pool.submit([&] {
        LongWait outer;
        {
            LongWait inner;
        }
        LongWait again;
        waiting.release();
        release.acquire();
    });
    waiting.acquire();
    auto quick = pool.submit([] { return 1; });
    bool answered = quick.wait_for(60s) == std::future_status::ready;
    release.release();
    nested.get();
    EXPECT_TRUE(answered);
    EXPECT_EQ(pool.submit([] { return 2; }).get(), 2);
}

TEST(ThreadPoolTest, StopDropsQueuedWorkAndWaitsForTheRunningTask)
{
    constexpr int k_queued = 20;
    std::binary_semaphore running(0);
    std::binary_semaphore release(0);
    std::atomic<bool> running_ended = false;
    std::atomic<int> ran = 0;
    std::latch dropped(k_queued);
    ThreadPool pool("test-pool", 1);
    pool.post([&] {
        running.release();
        release.acquire();
        running_ended = true;
    });
    running.acquire();
    for (int i = 0; i < k_queued; ++i)
        pool.post([&, guard = on_destroy(dropped)] { ++ran; });
    std::thread stopper([&] { pool.stop(); });
    // The queued tasks go before the running one is let go.
    dropped.wait();
    release.release();
    stopper.join();
    EXPECT_TRUE(running_ended.load());
    EXPECT_EQ(ran.load(), 0);

    std::latch late(1);
    pool.post([&, guard = on_destroy(late)] { ++ran; });
    EXPECT_TRUE(late.try_wait());
    pool.stop();
    EXPECT_EQ(ran.load(), 0);
}

} // namespace
} // namespace util
