// The end of a run with thousands of blocking tasks queued: the queued ones
// are dropped unrun, the running ones see the exit token, the
// single-instance listener has gone before them (a start meanwhile becomes
// the next instance), and a thread that never returns cannot hold the
// process past the exit grace.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <semaphore>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/run.h"
#include "desktop/testing/support.h"
#include "platform/single_instance.h"
#include "shell/headless/headless_shell.h"
#include "tests/stress/dev_run.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int k_queued = 3000;

bool exit_token_tripped(const Services& services)
{
    pollfd p {services.processes()->exit_fd(), POLLIN, 0};
    return ::poll(&p, 1, -1) == 1;
}

int thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return -1;
}

class AppExitTest : public ::testing::Test {
protected:
    ~AppExitTest() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    const fs::path m_root = desktop::testing::make_temp_dir();
    const fs::path m_socket = m_root / "instance.sock";
};

TEST_F(AppExitTest, QueuedWorkIsDroppedAndAStartMeanwhileBecomesTheInstance)
{
    Services* services = nullptr;
    std::latch dropped(k_queued);
    std::atomic<int> ran = 0;
    std::counting_semaphore<64> exit_seen(0);
    std::counting_semaphore<64> release(0);
    std::optional<util::Result<platform::SingleInstance::Acquired>> next;
    std::chrono::steady_clock::time_point exit_asked;
    int threads_at_exit = 0;
    std::thread driver;
    int code = -1;
    {
        shell::HeadlessShell shell(shell::folders_under(m_root));
        RunOptions options = testing::dev_run_options();
        options.single_instance_socket = m_socket;
        options.setup_steps = [&](Services& s) {
            services = &s;
            return standard_setup_steps(s);
        };
        options.after_setup = [&](shell::Shell& s) {
            auto& blocking = services->pools().blocking;
            // Every place of the pool held by work that goes on a little
            // past the exit token, so the rest stays queued.
            for (std::size_t i = 0; i < blocking.size(); ++i) {
                blocking.post([&] {
                    if (exit_token_tripped(*services))
                        exit_seen.release();
                    release.acquire();
                });
            }
            for (int i = 0; i < k_queued; ++i)
                blocking.post([&, guard = std::shared_ptr<void>(nullptr, [&](void*) { dropped.count_down(); })] { ++ran; });
            driver = std::thread([&, headless = &static_cast<shell::HeadlessShell&>(s)] {
                threads_at_exit = thread_count();
                exit_asked = std::chrono::steady_clock::now();
                headless->exit(0);
                exit_seen.acquire();
                next = platform::SingleInstance::acquire(m_socket, {"halvets-desktop", "halvets://open?relaunch=1"},
                    m_root.string(), [](platform::SingleInstance::Handover) { });
                dropped.wait();
                release.release(static_cast<std::ptrdiff_t>(blocking.size()));
            });
        };
        code = run(shell, std::move(options));
        auto took = std::chrono::steady_clock::now() - exit_asked;
        driver.join();
        std::printf("exit with %d tasks queued: %lld ms from the exit request to the end of the run, %d threads before\n",
            k_queued, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
            threads_at_exit);
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ran.load(), 0);
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(*next) << (*next).error().message();
    EXPECT_EQ((*next)->role, platform::SingleInstance::Role::Primary);
}

// A task that nothing can interrupt: the process still ends, with the
// run's code, once the exit grace has passed.
TEST_F(AppExitTest, ThreadThatNeverReturnsDoesNotHoldTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run_with_a_stuck_task = [&] {
        shell::HeadlessShell shell(shell::folders_under(m_root));
        RunOptions options = testing::dev_run_options();
        options.log_output = &std::cerr;
        options.exit_grace = 1s;
        Services* services = nullptr;
        options.setup_steps = [&](Services& s) {
            services = &s;
            return standard_setup_steps(s);
        };
        options.after_setup = [&](shell::Shell& s) {
            std::binary_semaphore started(0);
            services->pools().blocking.post([&started] {
                started.release();
                pollfd never {-1, 0, 0};
                while (true)
                    ::poll(&never, 1, -1);
            });
            started.acquire();
            static_cast<shell::HeadlessShell&>(s).exit(7);
        };
        std::exit(run(shell, std::move(options)) == 7 ? 0 : 1);
    };
    EXPECT_EXIT(run_with_a_stuck_task(), ::testing::ExitedWithCode(7), "abandoned; exiting now");
}

} // namespace
} // namespace app
