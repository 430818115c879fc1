// Many runs leave nothing behind: descriptors, threads and children return
// to their baseline, whatever the mode. A host killed mid-run takes its
// child with it.
#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/supervisor.h"
#include "tests/fixtures/fake_tool.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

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

// True when we have no child at all, running or zombie, but the keeper
// helper, which stays for good.
bool no_children()
{
    siginfo_t info {};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD)
        return true;
    auto children = fake::children_of(::getpid());
    return std::all_of(children.begin(), children.end(), fake::is_keeper_helper);
}

RunRequest fake_run(Containment mode = Containment::Contained)
{
    RunRequest run;
    run.command.program = fake::binary();
    run.containment = mode;
    run.limits = {600s, 5s, 5s};
    run.stdout_cap = 1024;
    run.stderr_cap = 1024;
    return run;
}

SupervisedRunResult quick_run(ProcessOwner& owner, Containment mode = Containment::Contained)
{
    RunRequest run = fake_run(mode);
    run.command.args = {"ping"};
    // Two hundred at once on a busy machine may take long; the test's own
    // timeout catches a run that never ends.
    return supervise_run(owner, std::move(run));
}

TEST(ProcessStressTest, ManyRunsLeaveNoDescriptorThreadOrChildBehind)
{
    fake::Sandbox sandbox;
    sandbox.answer({{"stdout", "pong"}});
    ProcessOwner owner;
    ASSERT_TRUE(no_children());
    const std::size_t base_fds = descriptors();
    const std::size_t base_threads = threads();
    const Containment modes[] = {
        Containment::Contained, Containment::KeepDescendantsAfterExit, Containment::Breakaway};

    for (int i = 0; i < 300; ++i) {
        auto result = quick_run(owner, modes[i % 3]);
        ASSERT_TRUE(result && result->success && result->stdout_text == "pong")
            << i << ": " << (result ? result->stdout_text + result->stderr_text : result.error().detail);
    }
    // Detached children, and runs whose output goes elsewhere.
    for (int i = 0; i < 30; ++i) {
        SpawnRequest detached;
        detached.command.program = fake::binary();
        detached.stdout_target = OutputTarget::null();
        detached.stderr_target = OutputTarget::append(sandbox.dir() / "detached.log");
        ASSERT_TRUE(owner.spawn_detached(detached)) << i;
    }

    constexpr int k_concurrent = 200;
    std::vector<std::thread> runners;
    std::atomic<int> good{0};
    for (int i = 0; i < k_concurrent; ++i) {
        runners.emplace_back([&good, &owner, mode = modes[i % 3]] {
            auto result = quick_run(owner, mode);
            if (result && result->success && result->stdout_text == "pong")
                ++good;
        });
    }
    for (auto& t : runners)
        t.join();
    EXPECT_EQ(good.load(), k_concurrent);

    EXPECT_TRUE(fake::eventually([&] { return descriptors() == base_fds; })) << descriptors() << " vs " << base_fds;
    EXPECT_TRUE(fake::eventually([&] { return threads() == base_threads; })) << threads() << " vs " << base_threads;
    EXPECT_TRUE(fake::eventually([&] { return no_children(); }));
    EXPECT_TRUE(fake::eventually([&] { return owner.counts().runs == 0 && owner.counts().to_reap == 0; }));
}

// Run as a child of the next test: supervise a child that never ends.
TEST(ProcessHostTest, HostRun)
{
    if (!platform::environment::get("HALVETS_PROCESS_HOST"))
        GTEST_SKIP() << "only as the host of KilledHostTakesItsChild";
    ProcessOwner owner;
    (void)supervise_run(owner, fake_run());
}

TEST(ProcessHostTest, KilledHostTakesItsChild)
{
    fake::Sandbox sandbox;
    sandbox.answer({{"wait", "forever"}});
    SpawnRequest host;
    host.command.program = std::filesystem::read_symlink("/proc/self/exe");
    host.command.args = {"--gtest_filter=ProcessHostTest.HostRun"};
    host.command.env = {{"HALVETS_PROCESS_HOST", "1"}};
    auto child = spawn(host);
    ASSERT_THAT(child, IsOk());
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
