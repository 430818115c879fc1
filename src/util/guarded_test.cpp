/*
 * Checks both poison policies by letting an exception escape while the state is locked and then
 * locking again. The fixture installs a logger that writes to a string stream, so tests can count
 * recovery lines. The default lock is a std::mutex, so an Access has to end before the same thread
 * locks again, which is why several tests hold theirs in an inner block.
 */
#include "util/guarded.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/cross_thread_lock.h"
#include "util/temp_folder.h"

namespace util {
namespace {

constexpr std::string_view k_recovering = "Recovering a poisoned test lock";

// Poisons the state after a visible change: it appends 1, then throws with the Access still alive,
// so unwinding destroys it.
void throw_under(auto& guarded)
{
    try {
        auto state = [&] {
            // A Refuse lock() returns an expected, a Recover one the Access itself. Moving the
            // Access out leaves the temporary without the lock, so only `state` can set the mark.
            if constexpr (requires { guarded.lock().value(); })
                return std::move(guarded.lock().value());
            else
                return guarded.lock();
        }();
        state->push_back(1);
        throw std::runtime_error("exploded");
    } catch (const std::runtime_error&) {
    }
}

class GuardedTest : public ::testing::Test {
protected:
    GuardedTest()
    {
        auto logs = TempFolder::create(std::filesystem::temp_directory_path(), "guarded_test_logs.");
        if (logs)
            m_logs = std::move(*logs);
        log::LoggerOptions options;
        options.folder = m_logs.path();
        options.out = &m_out;
        log::install(std::make_shared<log::Logger>(options));
    }
    // Runs before the members are destroyed, so the logger is uninstalled while the stream it
    // writes to still exists.
    ~GuardedTest() override { log::install(nullptr); }

    std::string lines() const { return m_out.str(); }

private:
    TempFolder m_logs;
    std::ostringstream m_out;
};

TEST_F(GuardedTest, RefuseFailsEveryLockAfterAnExceptionEscaped)
{
    Guarded<std::vector<int>, OnPoison::Refuse> state(std::vector<int> {7});
    {
        auto access = state.lock();
        ASSERT_TRUE(access);
        (*access)->push_back(8);
    }
    EXPECT_FALSE(state.poisoned());

    throw_under(state);
    EXPECT_TRUE(state.poisoned());
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(state.lock().has_value());
    EXPECT_EQ(lines(), "");
}

TEST_F(GuardedTest, RecoverGoesOnAndLogsEveryLaterLock)
{
    Guarded<std::vector<int>, OnPoison::Recover> state(RecoveryLog {log::target<"guarded">, k_recovering});
    state.lock()->push_back(1);
    EXPECT_EQ(lines(), "");

    throw_under(state);
    EXPECT_TRUE(state.poisoned());
    // The half-made change stays: recovering means going on with it.
    EXPECT_EQ(*state.lock(), (std::vector<int> {1, 1}));
    state.lock()->push_back(2);
    std::string expected_line = "[ERROR][halvets_desktop_lib::guarded] Recovering a poisoned test lock";
    std::string text = lines();
    std::size_t count = 0;
    for (auto at = text.find(expected_line); at != std::string::npos; at = text.find(expected_line, at + 1))
        ++count;
    // Two locks followed the poisoning, the comparison and the push of 2. The lock inside
    // throw_under came before the mark was set, and poisoned() logs nothing.
    EXPECT_EQ(count, 2u) << text;
}

TEST_F(GuardedTest, AnExceptionCaughtInsideTheScopeDoesNotPoison)
{
    Guarded<int, OnPoison::Refuse> state(0);
    {
        auto access = state.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
        **access = 1;
    }
    EXPECT_FALSE(state.poisoned());
    EXPECT_EQ(**state.lock(), 1);
}

TEST_F(GuardedTest, ACrossThreadLockAccessEndsOnAnotherThread)
{
    Guarded<int, OnPoison::Refuse, CrossThreadLock> state(0);
    auto access = state.lock();
    ASSERT_TRUE(access);
    **access = 5;
    // The move takes the lock along, so the Access left behind in this thread unlocks nothing when
    // it ends.
    std::thread([access = std::move(*access)]() mutable { *access += 1; }).join();
    // The worker's access ended with the thread, so the lock is free again.
    EXPECT_EQ(**state.lock(), 6);
}

} // namespace
} // namespace util
