/*
 * Drives the wake monitor with a clock and a sleep made by the test, so minutes pass at once and
 * each pass has an exact gap. One test uses the real clock on a thread to check the stop request.
 * Events are read back from a headless shell.
 */
#include "desktop/wake_monitor.h"

#include <thread>

#include <gtest/gtest.h>

#include "desktop/testing/support.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

class WakeMonitorTest : public ::testing::Test {
protected:
    ~WakeMonitorTest() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // Runs one pass per entry of `passes`, each moving the wall clock by
    // that much over the monitor's sleep; returns the events sent.
    std::vector<shell::HeadlessShell::Emitted> run(std::vector<system_clock::duration> passes)
    {
        shell::HeadlessShell shell(shell::folders_under(m_root));
        auto link = std::make_shared<ShellLink>(shell);
        // Starts far from the epoch, so a pass that moves the clock back still gives an ordinary
        // time.
        system_clock::time_point now = system_clock::time_point{} + 24h * 365 * 50;
        std::size_t next = 0;
        WakeClock clock;
        clock.now = [&] { return now; };
        clock.sleep = [&](std::chrono::seconds slept) {
            EXPECT_EQ(slept, 10s);
            // One more pass ends the monitor.
            if (next == passes.size()) {
                // The clock stays where it is, so this last pass has a gap of zero and adds no
                // event.
                link->detach();
                return;
            }
            now += passes[next++];
        };
        run_wake_monitor(link, clock);
        EXPECT_EQ(next, passes.size());
        return shell.emitted();
    }

    fs::path m_root = testing::make_temp_dir();
};

TEST_F(WakeMonitorTest, OnlyAGapOfMoreThanTwentyFiveSecondsIsAWake)
{
    const struct {
        // 25s + 1ns converts only where the clock counts nanoseconds; a coarser duration would not
        // compile.
        system_clock::duration gap;
        bool wake;
    } cases[] = {
        {10s, false},
        {25s, false},
        {25s + 1ns, true},
        {5min, true},
        {-1min, false},
        {0s, false},
    };
    for (const auto& c : cases) {
        // Each case gets a new shell, so events do not add up between cases.
        auto emitted = run({c.gap});
        EXPECT_EQ(emitted.size(), c.wake ? 1u : 0u) << c.gap.count();
        if (!emitted.empty()) {
            EXPECT_EQ(emitted[0].label, std::nullopt) << "to every window";
            EXPECT_EQ(emitted[0].event, "desktop-did-wake");
            EXPECT_EQ(emitted[0].payload, "null");
        }
    }
}

TEST_F(WakeMonitorTest, OneSleepGivesOneEvent)
{
    // Only 5min and 40s exceed 25 s, which gives two events; each pass reads its start time anew,
    // so a gap counts once.
    auto emitted = run({10s, 5min, 10s, 10s, 40s, 10s});
    EXPECT_EQ(emitted.size(), 2u);
}

TEST_F(WakeMonitorTest, StopEndsTheWaitAndSendsNothing)
{
    shell::HeadlessShell shell(shell::folders_under(m_root));
    auto link = std::make_shared<ShellLink>(shell);
    std::jthread monitor([link](std::stop_token stop) { wake_monitor(link, std::move(stop)); });

    // The stop may come before the first pass or during its sleep; either way the loop ends
    // without an event.
    monitor.request_stop();
    monitor.join();

    EXPECT_TRUE(link->attached()) << "it ended by the stop request";
    EXPECT_TRUE(shell.emitted().empty());
}

} // namespace
} // namespace desktop
