#include "platform/child_start.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptors.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// ThreadSanitizer cannot follow a child that shares our memory: its builds
// spawn with a plain fork and get the child's failure through a pipe.
#if defined(__SANITIZE_THREAD__)
#define HALVETS_SPAWN_WITH_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVETS_SPAWN_WITH_FORK 1
#endif
#endif

namespace platform {

namespace {

struct ChildReport {
    int error;
    SpawnStage stage;
    const char* what; // a literal: the same address on both sides of a fork
};

[[noreturn]] void child_fail(ChildSetup* setup, SpawnStage stage, const char* what)
{
    setup->error = errno ? errno : EINVAL;
    setup->stage = stage;
    setup->what = what;
    if (setup->report_fd >= 0) {
        ChildReport report {setup->error, stage, what};
        [[maybe_unused]] auto n = ::write(setup->report_fd, &report, sizeof report);
    }
    ::_exit(127);
}

int child_main(void* arg)
{
    auto* setup = static_cast<ChildSetup*>(arg);

    if (!setup->signals_default) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr); // SIGKILL, SIGSTOP and libc's own refuse: fine
    }

    if (::setsid() < 0)
        child_fail(setup, SpawnStage::Session, "setsid");
    if (setup->death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            child_fail(setup, SpawnStage::DeathSignal, "prctl");
        // The parent may have died before the death signal was armed.
        if (::getppid() != setup->parent)
            ::_exit(127);
    }

    if (::dup2(setup->stdin_fd, 0) < 0 || ::dup2(setup->stdout_fd, 1) < 0 || ::dup2(setup->stderr_fd, 2) < 0)
        child_fail(setup, SpawnStage::Exec, "dup2");
    // Marks rather than closes, so a failing exec can still report; every
    // descriptor above 2 goes at exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < setup->max_fd; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (setup->working_dir && ::chdir(setup->working_dir) != 0)
        child_fail(setup, SpawnStage::Exec, "cannot enter the working folder");

    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    ::execve(setup->program, setup->argv, setup->envp);
    child_fail(setup, SpawnStage::Exec, "cannot start the program");
}

#ifdef HALVETS_SPAWN_WITH_FORK
// The child's pid, or -1 with errno; a child's failure lands in `setup`.
pid_t fork_child(ChildSetup& setup)
{
    util::UniqueFd report_read, report_write;
    if (!make_pipe(report_read, report_write))
        return -1;
    setup.report_fd = report_write.get();
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(child_main(&setup));
    int fork_errno = errno;
    report_write.reset();
    if (pid < 0) {
        errno = fork_errno;
        return -1;
    }
    ChildReport report {};
    ssize_t n;
    do {
        n = ::read(report_read.get(), &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof report)) {
        setup.error = report.error;
        setup.stage = report.stage;
        setup.what = report.what;
    }
    return pid;
}
#else
constexpr std::size_t k_stack_size = 64 * 1024;

// The child's stack until it execs. The spawning thread waits meanwhile
// (CLONE_VFORK), so one per thread serves every spawn from it.
void* clone_stack()
{
    struct Stack {
        void* base = MAP_FAILED;
        ~Stack()
        {
            if (base != MAP_FAILED)
                ::munmap(base, k_stack_size);
        }
    };
    thread_local Stack stack;
    if (stack.base == MAP_FAILED)
        stack.base = ::mmap(nullptr, k_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return stack.base == MAP_FAILED ? nullptr : stack.base;
}
#endif

} // namespace

#ifdef HALVETS_SPAWN_WITH_FORK
const char* const k_start_call = "fork";
#else
const char* const k_start_call = "clone";
#endif

void* child_stack()
{
#ifdef HALVETS_SPAWN_WITH_FORK
    static char unused;
    return &unused;
#else
    return clone_stack();
#endif
}

pid_t start_child(ChildSetup& setup, [[maybe_unused]] void* stack)
{
#ifdef HALVETS_SPAWN_WITH_FORK
    return fork_child(setup);
#else
    // CLONE_VFORK: we resume once the child has exec'd or exited.
    return ::clone(child_main, static_cast<char*>(stack) + k_stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
#endif
}

pid_t start_child_unsignalled(ChildSetup& setup, void* stack)
{
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = start_child(setup, stack);
    int start_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = start_errno;
    return pid;
}

tl::unexpected<SpawnFailure> spawn_fail(SpawnStage stage, const std::string& what, int err)
{
    return tl::unexpected(SpawnFailure{stage, util::Error::from_errno(what, err)});
}

tl::unexpected<SpawnFailure> start_failure(SpawnStage stage, const char* what, int error, const std::string& program)
{
    std::string text = what ? what : "spawn";
    if (stage == SpawnStage::Exec && text == "cannot start the program")
        text = "cannot start " + program;
    return spawn_fail(stage, text, error);
}

pid_t waitpid_retry(pid_t pid, int* status, int flags)
{
    pid_t got;
    do {
        got = ::waitpid(pid, status, flags);
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace platform
