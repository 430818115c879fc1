/*
 * Covers the parsing of the setting, the life of the thread's mark and what check() does in each
 * mode. Tests that rely on the inherited mode expect it to be Abort, so a check() that wrongly
 * sees a mark there ends the whole process instead of failing one expectation.
 */
#include "util/blocking.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/log_capture.h"

namespace util::blocking {
namespace {

// Each test leaves the mode as the test executable set it.
class BlockingCheckTest : public ::testing::Test {
protected:
    ~BlockingCheckTest() override { set_mode(m_saved); }

    // Read while the fixture is constructed, before the test body can call set_mode().
    Mode m_saved = mode();
};

TEST_F(BlockingCheckTest, TestExecutablesAbort) { EXPECT_EQ(mode(), Mode::Abort); }

TEST(BlockingCheckSettingTest, OnlyTheTwoWordsTurnItOn)
{
    struct Case {
        const char* value;
        Mode mode;
    };
    // The match is exact: another case or a trailing space leaves the check off.
    const Case cases[] = {
        {"abort", Mode::Abort}, {"log", Mode::Log}, {"", Mode::Off}, {"off", Mode::Off}, {"Abort", Mode::Off},
        {"1", Mode::Off}, {"abort ", Mode::Off},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mode_from_setting(c.value), c.mode) << c.value;
}

TEST_F(BlockingCheckTest, TheMarkHoldsOnItsOwnThreadUntilTheOutermostEnds)
{
    EXPECT_FALSE(on_marked_thread());
    {
        MainThreadMark outer;
        {
            MainThreadMark inner;
            EXPECT_TRUE(on_marked_thread());
        }
        EXPECT_TRUE(on_marked_thread()) << "the inner mark's end leaves the outer one";
        // Starts as true, so the expectation below holds only if the other thread really stored
        // its own, unmarked state.
        bool elsewhere = true;
        std::thread([&] {
            elsewhere = on_marked_thread();
            check("a call on another thread");
        }).join();
        EXPECT_FALSE(elsewhere);
        {
            BlockingAllowed loop_ended;
            EXPECT_FALSE(on_marked_thread());
            check("a call once the loop has ended");
        }
        EXPECT_TRUE(on_marked_thread()) << "back when the lift ends";
    }
    EXPECT_FALSE(on_marked_thread());
    check("a call after the mark");
}

TEST_F(BlockingCheckTest, ACallOnTheMarkedThreadAbortsNamingIt)
{
    // This style runs the test executable afresh for the child instead of carrying on from a bare
    // fork, which is unreliable once a process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MainThreadMark mark;
            check("keyring read");
        },
        "FATAL: blocking call on the main thread: keyring read");
}

TEST_F(BlockingCheckTest, LogModeWarnsAndTheCallGoesOn)
{
    set_mode(Mode::Log);
    fake::LogCapture log;
    {
        MainThreadMark mark;
        check("atomic file write");
    }
    check("a call after the mark");
    // Comparing the whole list also shows that the check made after the mark ended logged nothing.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN halvets_desktop_lib: blocking call on the main thread: atomic file write"});
}

TEST_F(BlockingCheckTest, OffLetsEveryCallThrough)
{
    set_mode(Mode::Off);
    MainThreadMark mark;
    check("keyring read");
    SUCCEED();
}

} // namespace
} // namespace util::blocking
