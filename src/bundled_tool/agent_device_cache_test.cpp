/*
 * Checks when the cache answers from its entry and when it fetches again, using a clock moved by
 * hand, a fetch counter and a different number in each reply to tell a stored record from a fresh
 * one.
 */
#include "bundled_tool/agent_device_cache.h"

#include <gtest/gtest.h>

namespace bundled_tool {
namespace {

using namespace std::chrono_literals;
using util::Json;

class AgentDeviceCacheTest : public ::testing::Test {
protected:
    // Reads with a fetch that counts its runs and answers `reply`, or fails
    // when `reply` is null.
    util::Result<Json> read(std::optional<std::chrono::nanoseconds> max_age, Json reply)
    {
        return m_cache.read(
            [this, reply] () -> util::Result<Json> {
                ++m_fetches;
                // Null is the sign for a failed run here, so no test can store a null record.
                if (reply.is_null())
                    return util::fail(util::Error::io("Bundled CLI device response has an invalid shape."));
                return reply;
            },
            max_age);
    }

    AgentDeviceCache::TimePoint m_now{};
    // The lambda reads m_now at each call, so adding to m_now ages the entry without any waiting.
    AgentDeviceCache m_cache{[this] { return m_now; }};
    int m_fetches = 0;
};

TEST_F(AgentDeviceCacheTest, EntryWithoutMaximumAgeIsUsedHoweverOld)
{
    EXPECT_TRUE(m_cache.empty());
    EXPECT_EQ(read(std::nullopt, {{"n", 1}}), Json({{"n", 1}}));
    m_now += 24h;
    EXPECT_EQ(read(std::nullopt, {{"n", 2}}), Json({{"n", 1}}));
    EXPECT_EQ(m_fetches, 1);
}

TEST_F(AgentDeviceCacheTest, EntryAsOldAsTheMaximumAgeIsTooOld)
{
    ASSERT_EQ(read(std::nullopt, {{"n", 1}}), Json({{"n", 1}}));
    m_now += 59s;
    // 59 s is younger than 60 s, so the second reply is not fetched.
    EXPECT_EQ(read(60s, {{"n", 2}}), Json({{"n", 1}}));
    m_now += 1s;
    // Now exactly 60 s old: 60 < 60 is false, and the fetch runs.
    EXPECT_EQ(read(60s, {{"n", 2}}), Json({{"n", 2}}));
    EXPECT_EQ(m_fetches, 2);
}

TEST_F(AgentDeviceCacheTest, FailedReadLeavesTheEntry)
{
    auto failed = read(std::nullopt, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Bundled CLI device response has an invalid shape.");
    EXPECT_TRUE(m_cache.empty());

    ASSERT_EQ(read(std::nullopt, {{"n", 1}}), Json({{"n", 1}}));
    m_now += 60s;
    EXPECT_FALSE(read(60s, nullptr));
    // With no age limit the old record comes back; had the failed fetch dropped it, this null
    // reply would fail too.
    EXPECT_EQ(read(std::nullopt, nullptr), Json({{"n", 1}}));
}

TEST_F(AgentDeviceCacheTest, InvalidatedCacheRunsTheToolAgain)
{
    ASSERT_EQ(read(std::nullopt, {{"n", 1}}), Json({{"n", 1}}));
    m_cache.invalidate();
    EXPECT_TRUE(m_cache.empty());
    EXPECT_EQ(read(std::nullopt, {{"n", 2}}), Json({{"n", 2}}));
    EXPECT_EQ(m_fetches, 2);
}

} // namespace
} // namespace bundled_tool
