#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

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

void ensure_sigpipe_ignored()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A child that closes its stdin must not kill us when we write the
        // cancel line; the application ignores SIGPIPE anyway.
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

// Keeps the standard descriptor numbers free, so the child's dup2 onto
// 0, 1 and 2 can't clobber a source descriptor.
int above_stdio(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(above_stdio(fds[0]));
    write_end.reset(above_stdio(fds[1]));
    return read_end && write_end;
}

// Everything the child needs, prepared before the clone: between clone and
// exec the child shares our memory and may only make system calls.
struct ChildSetup {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    pid_t parent = -1;
    bool death_signal = true;
    int max_fd = 1024;
    // Written by the child when it fails; read after it has exec'd or exited.
    int error = 0;
    SpawnStage stage = SpawnStage::Exec;
    const char* what = nullptr;
    // A forked child doesn't share `error`, `stage` and `what`: it writes
    // them here instead (close-on-exec, so an exec reads as end of file).
    int report_fd = -1;
};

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

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr); // SIGKILL, SIGSTOP and libc's own refuse: fine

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
    UniqueFd report_read, report_write;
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

// A copy of our standard descriptor `fd`, or the null device when it is closed.
int inherited_or_null(int fd, int flags)
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return copy >= 0 ? copy : above_stdio(::open("/dev/null", flags | O_CLOEXEC));
}

// The child's end in `write_end`; the parent's, for a pipe, in `read_end`.
util::Result<void> open_output(const OutputTarget& target, int standard_fd, UniqueFd& read_end, UniqueFd& write_end)
{
    switch (target.kind) {
    case OutputTarget::Kind::Inherit:
        write_end.reset(inherited_or_null(standard_fd, O_WRONLY));
        if (!write_end)
            return util::fail(util::Error::from_errno("standard stream", errno));
        return {};
    case OutputTarget::Kind::Pipe:
        if (!make_pipe(read_end, write_end))
            return util::fail(util::Error::from_errno("pipe", errno));
        return {};
    case OutputTarget::Kind::Null:
        write_end.reset(above_stdio(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
        if (!write_end)
            return util::fail(util::Error::from_errno("/dev/null", errno));
        return {};
    case OutputTarget::Kind::Append: {
        // Non-blocking so a FIFO planted at the path can't hang us; refused below.
        int fd = ::open(target.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0)
            return util::fail(util::Error::from_errno(target.file.string(), errno));
        write_end.reset(above_stdio(fd));
        struct stat st;
        if (!write_end || ::fstat(write_end.get(), &st) != 0)
            return util::fail(util::Error::from_errno(target.file.string(), errno));
        if (!S_ISREG(st.st_mode))
            return util::fail(util::Error::from_errno(target.file.string(), EINVAL));
        ::fcntl(write_end.get(), F_SETFL, O_APPEND);
        return {};
    }
    }
    return util::fail(util::Error::from_errno("output", EINVAL));
}

tl::unexpected<SpawnFailure> spawn_fail(SpawnStage stage, const std::string& what, int err)
{
    return tl::unexpected(SpawnFailure{stage, util::Error::from_errno(what, err)});
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

pid_t waitpid_retry(pid_t pid, int* status, int flags)
{
    pid_t got;
    do {
        got = ::waitpid(pid, status, flags);
    } while (got < 0 && errno == EINTR);
    return got;
}

ExitStatus status_from_wait(int status)
{
    if (WIFSIGNALED(status))
        return {ExitStatus::Kind::Signaled, WTERMSIG(status)};
    return {ExitStatus::Kind::Exited, WEXITSTATUS(status)};
}

} // namespace

std::string exit_status_text(const ExitStatus& status)
{
    if (status.kind == ExitStatus::Kind::Signaled)
        return "signal: " + std::to_string(status.value);
    return "exit code: " + std::to_string(status.value);
}

ChildProcess::ChildProcess(pid_t pid, KillScope containment, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : m_pid(pid)
    , m_containment(containment)
    , m_pidfd(std::move(pidfd))
    , m_stdin(std::move(in))
    , m_stdout(std::move(out))
    , m_stderr(std::move(err))
{
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_reaped(other.m_reaped)
    , m_ended(other.m_ended)
    , m_containment(other.m_containment)
    , m_owner(std::move(other.m_owner))
    , m_run(other.m_run)
    , m_contents_killed(other.m_contents_killed)
    , m_kill_contents_at_end(other.m_kill_contents_at_end)
    , m_pidfd(std::move(other.m_pidfd))
    , m_stdin(std::move(other.m_stdin))
    , m_stdout(std::move(other.m_stdout))
    , m_stderr(std::move(other.m_stderr))
{
}

ChildProcess::~ChildProcess()
{
    if (m_pid <= 0 || m_reaped)
        return;
    kill(m_containment);
    if (!m_owner) {
        // SIGKILL can't be ignored: the wait is short.
        reap();
        return;
    }
    wait_for_exit(std::chrono::milliseconds(100));
    int status;
    if (waitpid_retry(m_pid, &status, WNOHANG) == 0) {
        m_owner->reap_later(m_run, m_pid, std::move(m_pidfd));
        return;
    }
    m_reaped = true;
    m_owner->run_ended(m_run, m_pid);
}

util::Result<std::optional<ExitStatus>> ChildProcess::try_wait()
{
    siginfo_t info {};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        // Someone else reaped it: its id may be reused, so never signal it again.
        if (err == ECHILD)
            m_reaped = true;
        return util::fail(util::Error::from_errno("waitid", err));
    }
    if (info.si_pid == 0)
        return std::optional<ExitStatus>();
    m_ended = true;
    if (info.si_code == CLD_EXITED)
        return std::optional<ExitStatus>(ExitStatus{ExitStatus::Kind::Exited, info.si_status});
    return std::optional<ExitStatus>(ExitStatus{ExitStatus::Kind::Signaled, info.si_status});
}

void ChildProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
    if (m_pidfd && !m_reaped) {
        pollfd p {m_pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(timeout.count()));
        return;
    }
    std::this_thread::sleep_for(timeout);
}

void ChildProcess::kill(KillScope scope)
{
    if (m_pid <= 0 || m_reaped)
        return;
    if (scope == KillScope::Group)
        ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    if (scope == KillScope::Group && m_owner) {
        m_owner->kill_contents(m_run, m_pid, m_ended);
        m_contents_killed = true;
    }
}

void ChildProcess::kill_contents_before_reaping()
{
    if (!m_kill_contents_at_end || m_contents_killed || !m_owner)
        return;
    siginfo_t info {};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        m_ended = true;
        kill(KillScope::Group);
    }
}

util::Result<ExitStatus> ChildProcess::wait()
{
    if (m_reaped)
        return util::fail(util::Error::internal("the child was already reaped"));
    kill_contents_before_reaping();
    int status = 0;
    if (waitpid_retry(m_pid, &status, 0) < 0) {
        int err = errno;
        if (err == ECHILD)
            m_reaped = true;
        return util::fail(util::Error::from_errno("waitpid", err));
    }
    m_reaped = true;
    if (m_owner)
        m_owner->run_ended(m_run, m_pid);
    return status_from_wait(status);
}

void ChildProcess::reap()
{
    if (m_pid <= 0 || m_reaped)
        return;
    kill_contents_before_reaping();
    int status;
    waitpid_retry(m_pid, &status, 0);
    m_reaped = true;
    if (m_owner)
        m_owner->run_ended(m_run, m_pid);
}

util::Result<void> ChildProcess::write_stdin(std::string_view bytes, std::chrono::milliseconds bound)
{
    if (!m_stdin)
        return util::fail(util::Error::from_errno("stdin", EBADF));
    return write_with_bound(m_stdin.get(), bytes, bound);
}

util::Result<void> write_with_bound(int fd, std::string_view bytes, std::chrono::milliseconds bound)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return util::fail(util::Error::from_errno("stdin", errno));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return util::fail(util::Error::from_errno("stdin", ETIMEDOUT));
        pollfd p {fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return {};
}

tl::expected<ChildProcess, SpawnFailure> spawn(const SpawnRequest& request)
{
    if (auto refused = check_spawn_request(request))
        return tl::unexpected(std::move(*refused));
    ensure_sigpipe_ignored();

    std::error_code ec;
    std::filesystem::path program = request.program.is_absolute()
        ? request.program
        : std::filesystem::absolute(request.program, ec);
    if (ec)
        return spawn_fail(SpawnStage::Prepare, "cannot resolve the program path", ec.value());

    UniqueFd child_in, parent_in, out_read, out_write, err_read, err_write;
    if (request.stdin_mode == StdinMode::Pipe) {
        if (!make_pipe(child_in, parent_in))
            return spawn_fail(SpawnStage::Prepare, "pipe", errno);
    } else if (request.stdin_mode == StdinMode::Inherit) {
        child_in.reset(inherited_or_null(0, O_RDONLY));
        if (!child_in)
            return spawn_fail(SpawnStage::Prepare, "standard input", errno);
    } else {
        child_in.reset(above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        if (!child_in)
            return spawn_fail(SpawnStage::Prepare, "/dev/null", errno);
    }
    for (auto [target, standard_fd, read_end, write_end] :
        {std::tuple{&request.stdout_target, 1, &out_read, &out_write},
            std::tuple{&request.stderr_target, 2, &err_read, &err_write}}) {
        auto opened = open_output(*target, standard_fd, *read_end, *write_end);
        if (!opened)
            return tl::unexpected(SpawnFailure{SpawnStage::Prepare, std::move(opened.error())});
    }

    std::vector<std::string> argv_strings;
    argv_strings.reserve(request.args.size() + 1);
    argv_strings.push_back(program.filename().string());
    argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
    std::vector<std::string> env_strings = environment::for_child(request.env);
    std::string program_text = program.string();
    std::string dir_text = request.working_dir ? request.working_dir->string() : std::string();
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    ChildSetup setup;
    setup.program = program_text.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.working_dir = request.working_dir ? dir_text.c_str() : nullptr;
    setup.stdin_fd = child_in.get();
    setup.stdout_fd = out_write.get();
    setup.stderr_fd = err_write.get();
    setup.parent = ::getpid();
    setup.death_signal = request.lifetime == Lifetime::Run;
    static const int max_fd = [] {
        long open_max = ::sysconf(_SC_OPEN_MAX);
        return open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    }();
    setup.max_fd = max_fd;

#ifdef HALVETS_SPAWN_WITH_FORK
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork_child(setup);
    int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        return spawn_fail(SpawnStage::Prepare, "fork", clone_errno);
#else
    void* stack = clone_stack();
    if (!stack)
        return spawn_fail(SpawnStage::Prepare, "mmap", errno);

    // Signals stay blocked until the child has reset every handler: one of
    // ours must never run on the child's side of the shared memory.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // CLONE_VFORK: we resume once the child has exec'd or exited.
    pid_t pid = ::clone(child_main, static_cast<char*>(stack) + k_stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (pid < 0)
        return spawn_fail(SpawnStage::Prepare, "clone", clone_errno);
#endif
    if (setup.error != 0) {
        int status;
        waitpid_retry(pid, &status, 0);
        std::string what = setup.what ? setup.what : "spawn";
        if (setup.stage == SpawnStage::Exec && what == "cannot start the program")
            what = "cannot start " + program_text;
        return spawn_fail(setup.stage, what, setup.error);
    }

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return ChildProcess(pid, request.containment, std::move(pidfd), std::move(parent_in), std::move(out_read),
        std::move(err_read));
}

} // namespace platform
