// A supervised run of a trivial program against a bare posix_spawn and
// waitpid of the same program: the supervisor's own cost per run, with a
// keeper holding the run (the default) and with the subreaper walk.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "platform/supervisor.h"

extern char** environ;

namespace {

constexpr const char* k_program = "/bin/true";

void BM_BarePosixSpawn(benchmark::State& state)
{
    char* argv[] = {const_cast<char*>("true"), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (::posix_spawn(&pid, k_program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SupervisedRun(benchmark::State& state, platform::ContainmentMechanism mechanism)
{
    using namespace std::chrono_literals;
    platform::ProcessOwner owner(platform::steady_clock(), 10s, mechanism);
    for (auto _ : state) {
        platform::RunRequest run;
        run.command.program = k_program;
        run.limits = {60s, 2s, 2s};
        run.stdout_cap = 65'536;
        run.stderr_cap = 65'536;
        auto result = platform::supervise_run(owner, std::move(run));
        if (!result || !result->success) {
            state.SkipWithError("supervised run failed");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_SupervisedRun, Keeper, platform::ContainmentMechanism::Keeper)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SupervisedRun, SubreaperWalk, platform::ContainmentMechanism::SubreaperWalk)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
