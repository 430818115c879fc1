#include "desktop/app_badge.h"

#include <deque>

#include <gtest/gtest.h>

#include "desktop/testing/support.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Shown = AppBadge::Shown;

class FakeBadge : public platform::Badge {
public:
    util::Result<void> set_count(std::optional<std::uint32_t> count) override
    {
        if (fail_next) {
            fail_next = false;
            return util::fail(util::Error::io("no dock"));
        }
        shown.push_back(count);
        return {};
    }

    std::vector<Shown> shown;
    bool fail_next = false;
};

// The worker runs when the test says so, on a clock that only its sleeps move.
class AppBadgeTest : public ::testing::Test {
protected:
    AppBadgeTest()
    {
        EXPECT_TRUE(m_shell.create_window(testing::window("main")));
        AppBadge::Hooks hooks;
        hooks.now = [this] { return m_now; };
        hooks.sleep_until = [this](AppBadge::Instant until) {
            m_sleeps.push_back(until - m_start);
            if (m_during_sleep)
                m_during_sleep(until);
            m_now = std::max(m_now, until);
        };
        hooks.start_thread = [this](std::function<void()> body) {
            ++m_start_attempts;
            if (m_refuse_threads > 0) {
                --m_refuse_threads;
                return false;
            }
            m_threads.push_back(std::move(body));
            return true;
        };
        m_badge = std::make_shared<AppBadge>(m_link, m_fake, hooks);
    }

    ~AppBadgeTest() override
    {
        m_link->detach();
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // Runs the started workers to their end, then what they handed to the
    // main thread. Returns when (on the test clock) the last worker ended.
    std::chrono::milliseconds run_workers()
    {
        while (!m_threads.empty()) {
            auto body = std::move(m_threads.front());
            m_threads.pop_front();
            body();
        }
        m_shell.run_pending();
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_now - m_start);
    }

    void advance(std::chrono::milliseconds by) { m_now += by; }

    fs::path m_root = testing::make_temp_dir();
    shell::HeadlessShell m_shell{shell::folders_under(m_root)};
    std::shared_ptr<ShellLink> m_link = std::make_shared<ShellLink>(m_shell);
    std::shared_ptr<FakeBadge> m_fake = std::make_shared<FakeBadge>();
    std::shared_ptr<AppBadge> m_badge;

    AppBadge::Instant m_start = std::chrono::steady_clock::time_point{} + 1h;
    AppBadge::Instant m_now = m_start;
    std::vector<std::chrono::steady_clock::duration> m_sleeps;
    std::function<void(AppBadge::Instant)> m_during_sleep;
    std::deque<std::function<void()>> m_threads;
    int m_start_attempts = 0;
    int m_refuse_threads = 0;
};

TEST_F(AppBadgeTest, LargestCountShowsAQuarterSecondAfterTheLastReport)
{
    m_badge->set_count("main", 3);
    advance(100ms);
    m_badge->set_count("workspace-1", 5);

    EXPECT_EQ(run_workers(), 350ms);
    EXPECT_EQ(m_fake->shown, std::vector<Shown>{5});
    EXPECT_EQ(m_start_attempts, 1) << "one worker for the burst";
    EXPECT_FALSE(m_badge->worker_running());
}

TEST_F(AppBadgeTest, SecondWorkerSeesTheBadgeTheFirstStillHasToShow)
{
    m_badge->set_count("main", 5);
    // The first worker hands "5" to a main thread that is busy elsewhere.
    while (!m_threads.empty()) {
        auto body = std::move(m_threads.front());
        m_threads.pop_front();
        body();
    }
    m_badge->set_count("main", 0);
    run_workers();
    EXPECT_EQ(m_fake->shown, (std::vector<Shown>{5, std::nullopt})) << "the badge ends cleared, as the counts are";
}

TEST_F(AppBadgeTest, SteadyBurstIsShownOneSecondAfterItsFirstReport)
{
    std::uint32_t count = 1;
    m_badge->set_count("main", count);
    // A new count every 100 ms while the worker sleeps.
    m_during_sleep = [&](AppBadge::Instant until) {
        while (m_now + 100ms <= until && m_now - m_start < 1500ms) {
            m_now += 100ms;
            m_badge->set_count("main", ++count);
        }
    };

    EXPECT_EQ(run_workers(), 1000ms);
    ASSERT_EQ(m_fake->shown.size(), 1u);
    EXPECT_EQ(m_fake->shown[0], Shown(count)) << "the latest count";
    for (auto slept : m_sleeps)
        EXPECT_LE(slept, 1000ms);
}

TEST_F(AppBadgeTest, ZeroCountsShowNoBadgeAndADestroyedWindowsCountGoes)
{
    m_badge->set_count("main", 0);
    m_badge->set_count("workspace-1", 2);
    run_workers();
    m_badge->forget("workspace-1");
    run_workers();

    EXPECT_EQ(m_fake->shown, (std::vector<Shown>{2, std::nullopt}));
}

TEST_F(AppBadgeTest, NoBadgeIsAppliedOnceThenNotAgain)
{
    m_badge->set_count("main", 0);
    run_workers();
    m_badge->set_count("workspace-1", 0);
    run_workers();
    m_badge->forget("unknown");
    run_workers();

    EXPECT_EQ(m_fake->shown, std::vector<Shown>{std::nullopt});
    EXPECT_EQ(m_start_attempts, 2) << "a label it never held is no change";
}

TEST_F(AppBadgeTest, SameCountAgainStartsNoWorker)
{
    m_badge->set_count("main", 4);
    run_workers();
    m_badge->set_count("main", 4);

    EXPECT_EQ(m_start_attempts, 1);
    EXPECT_TRUE(m_threads.empty());
    EXPECT_EQ(m_fake->shown, std::vector<Shown>{4});
}

TEST_F(AppBadgeTest, WorkerThatCannotStartIsStartedByTheNextChange)
{
    m_refuse_threads = 1;
    m_badge->set_count("main", 1);
    EXPECT_FALSE(m_badge->worker_running());

    m_badge->set_count("main", 2);
    run_workers();

    EXPECT_EQ(m_start_attempts, 2);
    EXPECT_EQ(m_fake->shown, std::vector<Shown>{2});
}

TEST_F(AppBadgeTest, FailedUpdateIsTriedAgainOnlyByTheNextChange)
{
    m_fake->fail_next = true;
    m_badge->set_count("main", 1);
    run_workers();
    EXPECT_TRUE(m_fake->shown.empty());

    m_badge->set_count("workspace-1", 0);
    run_workers();

    EXPECT_EQ(m_fake->shown, std::vector<Shown>{1}) << "nothing was recorded as shown";
}

TEST_F(AppBadgeTest, NothingIsShownWithoutAnOpenWindow)
{
    ASSERT_TRUE(m_shell.destroy_window("main"));
    m_badge->set_count("main", 7);
    run_workers();

    EXPECT_TRUE(m_fake->shown.empty());
}

// The badge's own worker thread and wait, on a clock held an hour ahead:
// the worker's wait ends only when the badge stops it.
class AppBadgeOwnWorkerTest : public ::testing::Test {
protected:
    AppBadgeOwnWorkerTest()
    {
        EXPECT_TRUE(m_shell.create_window(testing::window("main")));
        AppBadge::Hooks hooks;
        hooks.now = [frozen = std::chrono::steady_clock::now() + 1h] { return frozen; };
        m_badge = std::make_shared<AppBadge>(m_link, m_fake, hooks);
    }

    ~AppBadgeOwnWorkerTest() override
    {
        m_link->detach();
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path m_root = testing::make_temp_dir();
    shell::HeadlessShell m_shell{shell::folders_under(m_root)};
    std::shared_ptr<ShellLink> m_link = std::make_shared<ShellLink>(m_shell);
    std::shared_ptr<FakeBadge> m_fake = std::make_shared<FakeBadge>();
    std::shared_ptr<AppBadge> m_badge;
};

TEST_F(AppBadgeOwnWorkerTest, StopWakesTheWaitingWorkerAndStartsNoOther)
{
    m_badge->set_count("main", 3);
    EXPECT_TRUE(m_badge->worker_running());

    m_badge->stop_and_join();
    EXPECT_FALSE(m_badge->worker_running()) << "the worker has ended";
    m_badge->set_count("main", 4);
    EXPECT_FALSE(m_badge->worker_running()) << "no worker starts after the stop";
    m_badge->stop_and_join();

    m_shell.run_pending();
    EXPECT_TRUE(m_fake->shown.empty());
}

TEST_F(AppBadgeOwnWorkerTest, BadgeThatGoesJoinsItsWaitingWorker)
{
    m_badge->set_count("main", 3);
    ASSERT_TRUE(m_badge->worker_running());
    std::weak_ptr<AppBadge> gone = m_badge;

    m_badge.reset();

    EXPECT_TRUE(gone.expired()) << "the worker held no reference to the badge";
    m_shell.run_pending();
    EXPECT_TRUE(m_fake->shown.empty());
}

} // namespace
} // namespace desktop
