/*
 * Drives the lock with both kinds of waiter, continuations and blocked threads, and checks order,
 * withdrawal, hand-over and exceptions. Each test takes the lock first so that later waiters must
 * queue, and then releases that guard to set the queue moving. Continuations run inside the
 * release that gives them their turn, so single-threaded tests read the results right after it.
 * Tests with blocked threads poll waiting() to learn that a thread has queued before they go on.
 */
#include "util/fair_lock.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


namespace util {
namespace {

TEST(FairLockTest, ContinuationsRunInArrivalOrder)
{
    FairLock lock;
    auto first = lock.try_acquire();
    ASSERT_TRUE(first);
    std::vector<int> order;
    std::vector<FairLock::Guard> held;
    // The guard parameter ends with each call and passes the lock on, so the single release below
    // runs all five.
    for (int i = 0; i < 5; ++i)
        lock.acquire_async([&order, i](FairLock::Guard) { order.push_back(i); });
    EXPECT_EQ(lock.waiting(), 5u);
    EXPECT_FALSE(lock.try_acquire());
    first->release();
    EXPECT_EQ(order, (std::vector<int> {0, 1, 2, 3, 4}));
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(lock.try_acquire());
}

TEST(FairLockTest, BlockedThreadsAreServedInArrivalOrder)
{
    FairLock lock;
    auto first = lock.acquire();
    ASSERT_TRUE(first);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto guard = lock.acquire();
            // Locals end in reverse order, so the mutex is freed before the guard hands the lock
            // on. The push happens with the guard held, which makes the recorded order the order
            // of service.
            std::lock_guard hold(mutex);
            order.push_back(i);
        });
        // The next thread starts only once this one is queued.
        while (lock.waiting() != static_cast<std::size_t>(i + 1))
            std::this_thread::yield();
    }
    first->release();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(order, (std::vector<int> {0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(FairLockTest, AWaiterThatGoesAwayGivesUpItsPlace)
{
    FairLock lock;
    auto first = lock.try_acquire();
    std::vector<int> order;
    std::stop_source leaving;
    auto dropped = std::make_shared<int>(0);
    lock.acquire_async([&](FairLock::Guard) { order.push_back(0); });
    // The captured copy raises the use count to 2; a count of 1 later shows that the continuation
    // was destroyed, not merely skipped.
    lock.acquire_async([&, dropped](FairLock::Guard) { order.push_back(1); }, leaving.get_token());
    lock.acquire_async([&](FairLock::Guard) { order.push_back(2); });
    ASSERT_EQ(lock.waiting(), 3u);

    leaving.request_stop();
    // It leaves at once, and its continuation is destroyed unrun.
    EXPECT_EQ(lock.waiting(), 2u);
    EXPECT_EQ(dropped.use_count(), 1);

    // A waiter that is already gone never queues.
    lock.acquire_async([&](FairLock::Guard) { order.push_back(3); }, leaving.get_token());
    EXPECT_EQ(lock.waiting(), 2u);

    first->release();
    EXPECT_EQ(order, (std::vector<int> {0, 2}));
}

TEST(FairLockTest, ABlockedThreadThatStopsWaitingGivesUpItsPlace)
{
    FairLock lock;
    auto first = lock.acquire();
    std::stop_source stop;
    auto gave_up = std::async(std::launch::async, [&] { return !lock.acquire(stop.get_token()).has_value(); });
    // Stopping before the thread has queued would test a token that was already stopped, not a
    // waiter leaving the queue.
    while (lock.waiting() != 1)
        std::this_thread::yield();
    stop.request_stop();
    EXPECT_TRUE(gave_up.get());
    EXPECT_EQ(lock.waiting(), 0u);
    first->release();
    EXPECT_TRUE(lock.try_acquire());
}

TEST(FairLockTest, AGuardReleasedOnAnotherThreadHandsTheLockOn)
{
    FairLock lock;
    auto guard = lock.acquire();
    std::promise<std::thread::id> ran_on;
    lock.acquire_async([&](FairLock::Guard) { ran_on.set_value(std::this_thread::get_id()); });
    std::thread releaser([guard = std::move(*guard)]() mutable { guard.release(); });
    // Read before join(), which resets the thread's id.
    auto releaser_id = releaser.get_id();
    releaser.join();
    EXPECT_EQ(ran_on.get_future().get(), releaser_id);
}

TEST(FairLockTest, AContinuationKeepsTheLockUntilItsGuardIsReleased)
{
    FairLock lock;
    auto first = lock.try_acquire();
    FairLock::Guard kept;
    bool second_ran = false;
    // Moving the guard out lets it outlive the call, so the end of the continuation does not pass
    // the lock on.
    lock.acquire_async([&](FairLock::Guard guard) { kept = std::move(guard); });
    lock.acquire_async([&](FairLock::Guard) { second_ran = true; });
    first->release();
    EXPECT_FALSE(second_ran);
    EXPECT_EQ(lock.waiting(), 1u);
    kept.release();
    EXPECT_TRUE(second_ran);
}

TEST(FairLockTest, AThrowingContinuationReleasesTheLock)
{
    FairLock lock;
    auto first = lock.try_acquire();
    bool second_ran = false;
    lock.acquire_async([](FairLock::Guard) { throw std::runtime_error("waiter exploded"); });
    lock.acquire_async([&](FairLock::Guard) { second_ran = true; });
    first->release();
    EXPECT_TRUE(second_ran);
    EXPECT_TRUE(lock.try_acquire());
}

TEST(FairLockTest, ALongChainOfContinuationsDoesNotGrowTheStack)
{
    FairLock lock;
    auto first = lock.try_acquire();
    int ran = 0;
    // Running each continuation from within the previous one's release would nest 100,000 calls
    // deep and exhaust the stack.
    for (int i = 0; i < 100'000; ++i)
        lock.acquire_async([&](FairLock::Guard) { ++ran; });
    first->release();
    EXPECT_EQ(ran, 100'000);
}

} // namespace
} // namespace util
