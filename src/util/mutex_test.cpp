/*
 * Checks that the scoped lock holds and frees its mutex when told to, and that a wait ends by
 * notification or by timeout.
 */
#include "util/mutex.h"

#include <thread>

#include <gtest/gtest.h>

namespace util {
namespace {

// Whether another thread finds `mutex` free.
bool free_elsewhere(Mutex& mutex)
{
    bool free = false;
    // The probe needs its own thread because try_lock on a std::mutex the caller already owns is
    // undefined behaviour; join also makes `free` safe to read afterwards.
    std::thread([&] {
        if (mutex.try_lock()) {
            free = true;
            mutex.unlock();
        }
    }).join();
    return free;
}

TEST(MutexTest, HeldUntilTheScopedLockLetsGo)
{
    Mutex mutex;
    {
        MutexLock lock(mutex);
        EXPECT_FALSE(free_elsewhere(mutex));
        lock.unlock();
        EXPECT_TRUE(free_elsewhere(mutex));
        lock.lock();
        EXPECT_FALSE(free_elsewhere(mutex));
    }
    EXPECT_TRUE(free_elsewhere(mutex));
}

TEST(MutexTest, WaiterSeesTheChangeItWasWokenFor)
{
    Mutex mutex;
    CondVar changed;
    int value = 0;
    std::thread setter([&] {
        MutexLock lock(mutex);
        value = 7;
        changed.notify_all();
    });
    {
        MutexLock lock(mutex);
        // If the setter ran first, value is already 7 and the loop never waits, so a notification
        // sent before this point does no harm.
        while (value == 0)
            changed.wait(lock);
        EXPECT_EQ(value, 7);
    }
    setter.join();
}

TEST(MutexTest, TimedWaitRunsOutWhenNothingChanges)
{
    Mutex mutex;
    CondVar changed;
    MutexLock lock(mutex);
    auto status = changed.wait_until(lock, std::chrono::steady_clock::now());
    EXPECT_EQ(status, std::cv_status::timeout);
    EXPECT_EQ(changed.wait_for(lock, std::chrono::nanoseconds(0)), std::cv_status::timeout);
}

} // namespace
} // namespace util
