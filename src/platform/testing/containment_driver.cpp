// A small program for the containment tests, in two roles.
//
// As the application, it contains one run of a program and reports it:
//   containment-driver run <how> <program> [args…]
//     end             a contained supervised run to its end; prints
//                     "success=S drained=D timed_out=T" and the run's output
//     timeout:<file>  the same, its time limit passed once <file> exists
//     cancel:<file>   the same, cancelled once <file> exists
//     owner           a contained run of the owner itself, waited for;
//                     prints "exit=N"
//     killed          starts the run and blocks: the test kills us
//     end+<n>         as end, then <n> runs of /bin/true; prints "later=K"
//                     with K the ones that succeeded
//     own-end+<n>     as end+<n>, the run with an environment too large for
//                     the keeper helper: its keeper is forked from us
//     fresh           <program> -c <reader> <changer>: runs the reader,
//                     the changer, and the reader six times more; prints
//                     "same" when each later reader printed what the first
//                     did, else both outputs
//
// As the tool, it leaves descendants that the old containment missed:
//   containment-driver tool <dir> exit|wait|stop-keeper|kill-keeper|stop-helper|kill-helper
//     records its pid in <dir>/tool.pid, starts two descendants in new
//     sessions after a double fork, one not dumpable (<dir>/hidden.pid), one
//     with an empty environment (<dir>/escapee.pid), both holding
//     its standard output, then makes <dir>/ready, prints {"ok":true} and
//     exits 0 or waits; or first stops or kills its parent (the keeper) or
//     the keeper's parent (the helper, or the holder of a keeper forked by
//     the application), whose pid it records in <dir>/target.pid.
//   containment-driver hold <file>   records its pid in <file> and sleeps
//   containment-driver identity      prints who it runs as
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/supervisor.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/manual_clock.h"

namespace {

using namespace std::chrono_literals;

// Longer than any test waits; a test kills what it recorded when it ends.
constexpr auto k_hold = 3600s;

void record_pid(const std::string& file)
{
    std::ofstream(file + ".tmp") << ::getpid() << "\n";
    std::rename((file + ".tmp").c_str(), file.c_str());
}

bool exists(const std::string& file) { return ::access(file.c_str(), F_OK) == 0; }

// Whether the tool whose pid `pid_file` holds still runs: one that is gone
// or a zombie (its keeper reaps it once the run is let go) has stopped.
bool tool_runs(const std::string& pid_file)
{
    std::ifstream in(pid_file);
    int pid = 0;
    if (!(in >> pid) || pid <= 0)
        return true;
    return fake::alive(pid);
}

int hold(const std::string& file)
{
    record_pid(file);
    std::this_thread::sleep_for(k_hold);
    return 0;
}

pid_t parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    int parent = 0;
    if (close != std::string::npos)
        std::sscanf(text.c_str() + close + 2, "%*c %d", &parent);
    return parent;
}

int tool(const std::string& dir, const std::string& then)
{
    char self[4096] = "";
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 3;
    self[length] = '\0';
    record_pid(dir + "/tool.pid");
    if (::fork() == 0) {
        if (::fork() == 0) {
            ::setsid();
            ::prctl(PR_SET_DUMPABLE, 0);
            hold(dir + "/hidden.pid");
        }
        ::_exit(0);
    }
    if (::fork() == 0) {
        if (::fork() == 0) {
            std::string file = dir + "/escapee.pid";
            const char* argv[] = {"env", "-i", "/usr/bin/setsid", self, "hold", file.c_str(), nullptr};
            ::execv("/usr/bin/env", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::_exit(0);
    }
    // However long a busy machine takes: the test's own time-out is the net.
    while (!(exists(dir + "/hidden.pid") && exists(dir + "/escapee.pid")))
        std::this_thread::sleep_for(10ms);
    std::ofstream(dir + "/ready").flush();
    if (then.starts_with("stop-") || then.starts_with("kill-")) {
        pid_t target = ::getppid();
        if (then.ends_with("-helper"))
            target = parent_of(target);
        std::ofstream(dir + "/target.pid") << target << "\n";
        ::kill(target, then.starts_with("stop-") ? SIGSTOP : SIGKILL);
    }
    std::fputs("{\"ok\":true}\n", stdout);
    std::fflush(stdout);
    if (then == "wait")
        std::this_thread::sleep_for(k_hold);
    return 0;
}

int identity()
{
    struct stat root {};
    ::stat("/", &root);
    std::printf("uid=%u euid=%u gid=%u egid=%u root_owner=%u\n", ::getuid(), ::geteuid(), ::getgid(), ::getegid(),
        root.st_uid);
    return 0;
}

void print(const platform::SupervisedRunResult& result);

platform::Command command_of(char** argv, int argc)
{
    platform::Command command;
    command.program = argv[0];
    command.args.assign(argv + 1, argv + argc);
    return command;
}

platform::RunRequest run_of(char** argv, int argc, platform::SupervisionLimits limits,
    platform::CancelFlag cancel = platform::make_cancel_flag())
{
    platform::RunRequest run;
    run.command = command_of(argv, argc);
    run.limits = limits;
    run.stdout_cap = 65'536;
    run.stderr_cap = 65'536;
    run.cancel = std::move(cancel);
    return run;
}

int run(const std::string& how, char** argv, int argc)
{
    platform::ProcessOwner owner;
    if (how == "owner") {
        platform::SpawnRequest request;
        request.command = command_of(argv, argc);
        // Not our own output: what escapes would keep the test reading it.
        request.stdout_target = platform::OutputTarget::null();
        auto child = owner.spawn(request);
        if (!child)
            return 3;
        auto status = child->wait();
        std::printf("exit=%s\n", status ? platform::exit_status_text(*status).c_str() : "?");
        return 0;
    }
    if (how == "killed" || how == "killed-after-runs") {
        // Runs before it leave keepers that go on to keep the next ones.
        for (int i = 0; how == "killed-after-runs" && i < 4; ++i) {
            char true_program[] = "/bin/true";
            char* true_argv[] = {true_program, nullptr};
            if (!platform::supervise_run(owner, run_of(true_argv, 1, {600s, 2s, 2s})))
                return 3;
        }
        std::thread([&owner, run = run_of(argv, argc, {600s, 2s, 2s})]() mutable {
            // The test kills us mid-run: there is never a result to read.
            (void)platform::supervise_run(owner, std::move(run));
        }).detach();
        for (;;)
            ::pause();
    }
    if (how == "fresh" && argc == 4) {
        auto output_of = [&owner, argv](char* script) {
            char* script_argv[] = {argv[0], argv[1], script, nullptr};
            auto result = platform::supervise_run(owner, run_of(script_argv, 3, {600s, 2s, 2s}));
            return result ? result->stdout_text
                          : "error=" + std::to_string(static_cast<int>(result.error().failure)) + " "
                    + result.error().detail + "\n";
        };
        const std::string first = output_of(argv[2]);
        std::printf("changer: %s", output_of(argv[3]).c_str());
        for (int i = 0; i < 6; ++i) {
            std::string later = output_of(argv[2]);
            if (later != first) {
                std::printf("differs in run %d:\n%s---\n%s", i, first.c_str(), later.c_str());
                return 0;
            }
        }
        std::printf("same\n%s", first.c_str());
        return 0;
    }
    auto result = platform::supervise_run(owner, run_of(argv, argc, {600s, 2s, 2s}));
    print(result);
    return 0;
}

// A run to its end, on a clock of our own that moves only from the tool's
// end to the run's first kill: the wait for the output's end that what the
// tool left holds runs out, and the wait after the kill lasts until the
// output really ends, however long a busy machine keeps the keeper from
// killing it. The time limit is far enough that no move before the run sees
// the tool's end reaches it.
int run_to_end(const std::string& how, char** argv, int argc)
{
    const std::string tool_pid = argc >= 3 ? std::string(argv[2]) + "/tool.pid" : "";
    fake::ManualClock clock;
    platform::ProcessOwner owner(clock);
    std::atomic<bool> killed = false;
    platform::ProcessOps ops = platform::ProcessOps::of(owner);
    ops.kill = [&killed, kill = ops.kill](platform::ChildProcess& child, platform::KillScope scope) {
        killed = true;
        kill(child, scope);
    };
    auto run = run_of(argv, argc, {24h, 2s, 2s});
    if (how.starts_with("own-")) {
        // Each under the limit of one text, together over the helper's.
        for (const char* name : {"LARGE_1", "LARGE_2", "LARGE_3"})
            run.command.env.emplace_back(name, std::string(60'000, 'x'));
    }
    auto result = fake::run_moving(
        clock, [&owner, &ops, run = std::move(run)]() mutable {
            return platform::supervise_run(owner, std::move(run), &ops);
        },
        100ms, [&] { return !killed && !tool_runs(tool_pid); });
    print(result);
    if (auto plus = how.find("end+"); plus != std::string::npos) {
        int later = 0;
        for (int i = 0; i < std::stoi(how.substr(plus + 4)); ++i) {
            char true_program[] = "/bin/true";
            char* true_argv[] = {true_program, nullptr};
            auto result = platform::supervise_run(owner, run_of(true_argv, 1, {600s, 2s, 2s}));
            later += result && result->success;
        }
        std::printf("\nlater=%d\n", later);
    }
    return 0;
}

// A run stopped once the tool is ready: by its time limit, which passes
// on a clock of our own, or by a cancel.
int run_stopped(const std::string& how, const std::string& ready, char** argv, int argc)
{
    fake::ManualClock clock;
    platform::ProcessOwner owner(clock);
    auto cancel = platform::make_cancel_flag();
    std::atomic<bool> killed = false;
    platform::ProcessOps ops = platform::ProcessOps::of(owner);
    ops.kill = [&killed, kill = ops.kill](platform::ChildProcess& child, platform::KillScope scope) {
        killed = true;
        kill(child, scope);
    };
    std::promise<platform::SupervisedRunResult> finished;
    auto result = finished.get_future();
    std::thread([&, run = run_of(argv, argc, {60s, 2s, 2s}, cancel)]() mutable {
        finished.set_value(platform::supervise_run(owner, std::move(run), &ops));
    }).detach();
    // The stop comes only once the tool is ready, however long that takes,
    // unless the run ended before.
    while (!exists(ready) && result.wait_for(10ms) != std::future_status::ready) {
    }
    if (how == "cancel")
        cancel->store(true);
    // The clock moves while the tool runs, up to the kill that ends its grace;
    // from then on the run's end (the keeper's kill and report, the pipes'
    // end) takes real time only, however slow the machine. After a minute
    // without a move the clock moves on anyway, so a run that never ends
    // reads as one, not as a hang.
    const std::string tool_pid = ready.substr(0, ready.rfind('/')) + "/tool.pid";
    int still = 0;
    while (result.wait_for(10ms) != std::future_status::ready) {
        bool moving = !killed && tool_runs(tool_pid) && clock.awaited();
        if (moving || ++still > 6000)
            clock.advance(how == "cancel" ? 100ms : 1s);
    }
    print(result.get());
    return 0;
}

void print(const platform::SupervisedRunResult& result)
{
    if (!result) {
        std::printf("error=%d %s\n", static_cast<int>(result.error().failure), result.error().detail.c_str());
        return;
    }
    std::printf("success=%d drained=%d timed_out=%d\n%s", result->success, result->drained, result->timed_out,
        result->stdout_text.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "run") {
        auto colon = args[1].find(':');
        if (colon != std::string::npos)
            return run_stopped(args[1].substr(0, colon), args[1].substr(colon + 1), argv + 3, argc - 3);
        if (args[1] == "end" || args[1].starts_with("end+") || args[1].starts_with("own-end"))
            return run_to_end(args[1], argv + 3, argc - 3);
        return run(args[1], argv + 3, argc - 3);
    }
    if (args.size() == 3 && args[0] == "tool")
        return tool(args[1], args[2]);
    if (args.size() == 2 && args[0] == "hold")
        return hold(args[1]);
    if (args.size() == 1 && args[0] == "identity")
        return identity();
    std::fputs("usage: containment-driver run|tool|hold|identity …\n", stderr);
    return 2;
}
