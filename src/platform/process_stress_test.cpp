// Many runs leave nothing behind: descriptors, threads and children return
// to their baseline. A host killed mid-run takes its child with it.
#include <dirent.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/supervisor.h"
#include "tests/fixtures/fake_tool.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::size_t count_entries(const char* folder)
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

std::size_t descriptors() { return count_entries("/proc/self/fd"); }
std::size_t threads() { return count_entries("/proc/self/task"); }

// True when we have no child at all, running or zombie.
bool no_children()
{
    siginfo_t info {};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

SupervisedRunResult quick_run()
{
    SupervisedProgram program;
    program.program = fake::binary();
    program.args = {"ping"};
    return supervise_assistant_command(std::move(program), SupervisionMode::Contained, make_cancel_flag(),
        SupervisionLimits{60s, 5s, 5s}, 1024, 1024, nullptr);
}

TEST(ProcessStressTest, ManyRunsLeaveNoDescriptorThreadOrChildBehind)
{
    fake::Sandbox sandbox;
    sandbox.answer({{"stdout", "pong"}});
    // Before any run: a reader thread may still be on its way out after
    // its run has returned.
    ASSERT_TRUE(no_children());
    const std::size_t base_fds = descriptors();
    const std::size_t base_threads = threads();

    for (int i = 0; i < 300; ++i) {
        auto result = quick_run();
        ASSERT_TRUE(result && result->success && result->stdout_text == "pong") << i;
    }

    constexpr int k_concurrent = 200;
    std::vector<std::thread> runners;
    std::atomic<int> good{0};
    for (int i = 0; i < k_concurrent; ++i) {
        runners.emplace_back([&good] {
            auto result = quick_run();
            if (result && result->success && result->stdout_text == "pong")
                ++good;
        });
    }
    for (auto& t : runners)
        t.join();
    EXPECT_EQ(good.load(), k_concurrent);

    EXPECT_TRUE(fake::eventually([&] { return descriptors() == base_fds; })) << descriptors() << " vs " << base_fds;
    EXPECT_TRUE(fake::eventually([&] { return threads() == base_threads; })) << threads() << " vs " << base_threads;
    EXPECT_TRUE(no_children());
}

// Run as a child of the next test: supervise a child that never ends.
TEST(ProcessHostTest, HostRun)
{
    if (!std::getenv("HALVETS_PROCESS_HOST"))
        GTEST_SKIP() << "only as the host of KilledHostTakesItsChild";
    SupervisedProgram program;
    program.program = fake::binary();
    (void)supervise_assistant_command(std::move(program), SupervisionMode::Contained, make_cancel_flag(),
        SupervisionLimits{600s, 5s, 5s}, 1024, 1024, nullptr);
}

TEST(ProcessHostTest, KilledHostTakesItsChild)
{
    fake::Sandbox sandbox;
    sandbox.answer({{"wait", "forever"}});
    SpawnRequest host;
    host.program = std::filesystem::read_symlink("/proc/self/exe");
    host.args = {"--gtest_filter=ProcessHostTest.HostRun"};
    host.env = {{"HALVETS_PROCESS_HOST", "1"}};
    auto child = spawn(host);
    ASSERT_TRUE(child) << child.error().error.message();
    ASSERT_TRUE(fake::eventually([&] { return !sandbox.calls().empty(); }));
    int tool = sandbox.calls().at(0)["pid"].get<int>();
    ASSERT_TRUE(fake::alive(tool));

    child->kill(KillScope::Process);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
    EXPECT_TRUE(fake::eventually([&] { return !fake::alive(tool); }));
}

} // namespace
} // namespace platform
