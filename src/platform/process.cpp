#include "platform/process.h"
#include "platform/keeper_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <cstring>
#include <csignal>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "util/blocking.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/result.h"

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

// A keeper is forked without the fork handlers (glibc's _Fork) where no
// sanitizer needs to see the fork: it never allocates nor takes a lock.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define HALVETS_KEEPER_PLAIN_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define HALVETS_KEEPER_PLAIN_FORK 1
#endif
#endif
#if !defined(HALVETS_KEEPER_PLAIN_FORK) && !(defined(__GLIBC_PREREQ) && __GLIBC_PREREQ(2, 34))
#define HALVETS_KEEPER_PLAIN_FORK 1
#endif


namespace platform {

namespace {

constexpr std::string_view k_log_target = util::log::target<"process">;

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

// The highest descriptor number to mark by hand where close_range is missing.
int descriptor_limit()
{
    long open_max = ::sysconf(_SC_OPEN_MAX);
    return open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
}

// A signalfd for the signals a keeper or the helper minds (blocked already):
// a child's end, and requests to end. Not SIGHUP: with none of them on a
// terminal, it comes only from the kernel, to the whole process group of
// the helper and its keepers, when one of them ends while a run has one
// stopped; it must not end every other run.
int watch_signals()
{
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGQUIT})
        sigaddset(&watched, sig);
    return ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Reads what came on `signals`: whether it held a request to end.
bool asked_to_end(int signals)
{
    signalfd_siginfo infos[8];
    bool asked = false;
    ssize_t n;
    while ((n = ::read(signals, infos, sizeof infos)) > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof infos[0]; ++i)
            asked = asked || infos[i].ssi_signo != SIGCHLD;
    }
    return asked;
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
    bool signals_default = false; // every disposition is the default already (a keeper's)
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

// What start_child() needs besides the set-up; null when it can't be had.
void* child_stack()
{
#ifdef HALVETS_SPAWN_WITH_FORK
    static char unused;
    return &unused;
#else
    return clone_stack();
#endif
}

// Starts the child of `setup` with every signal blocked: its pid, or -1
// with errno. It has exec'd or failed when this returns.
pid_t start_child(ChildSetup& setup, [[maybe_unused]] void* stack)
{
#ifdef HALVETS_SPAWN_WITH_FORK
    return fork_child(setup);
#else
    // CLONE_VFORK: we resume once the child has exec'd or exited.
    return ::clone(child_main, static_cast<char*>(stack) + k_stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
#endif
}

// start_child() from a thread of this program. Signals stay blocked until
// the child has reset every handler: one of ours must never run on the
// child's side of the shared memory.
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

// ---------------------------------------------------------------------------
// The keeper. It runs in a forked copy of this process, which had other
// threads: from the fork on it makes system calls only, and never allocates
// nor takes a lock.

// Refused: a leaving helper's answer to a request no keeper took; the run
// was never started, so it may go to another helper.
enum class KeeperReportKind : int { Started, Failed, Exited, Refused };

// One record on the status pipe; a single write, so never torn.
struct KeeperReport {
    KeeperReportKind kind;
    pid_t pid;        // Started: the child
    pid_t keeper;     // Started: the keeper itself
    int error;        // Failed
    SpawnStage stage;
    char what[48];    // Failed: text, as the keeper may run another program's copy of this code
    int code;         // Exited: waitid's si_code and si_status
    int status;
};

// Commands on the control pipe, one byte each. Its end of file means that
// this process is gone.
constexpr char k_keeper_kill_child = 'p';
constexpr char k_keeper_kill_tree = 'k';
constexpr char k_keeper_end = 'e';

// On the line between a helper's keeper and the helper: the keeper has
// taken a run; it is free for another (answered by whether to stay).
constexpr char k_spare_taken = 't';
constexpr char k_spare_free = 'f';
constexpr char k_spare_stay = 's';

struct KeeperSetup {
    ChildSetup* child = nullptr;
    void* stack = nullptr;
    int control_fd = -1; // the reading end
    int status_fd = -1;  // the writing end
    bool kill_on_owner_death = true;
    // Set for a keeper started by the helper: the application's current
    // folder, which the helper's may no longer be; the helper's socket,
    // where the keeper takes its next run once this one is over; and the
    // line that tells the helper when the run has started.
    int cwd_fd = -1;
    int socket_fd = -1;
    int taken_fd = -1;
};

// Most children listed, or tree nodes queued, at once; more wait for the
// next pass.
constexpr int k_keeper_batch = 512;

void keeper_write(int fd, const KeeperReport& report)
{
    ssize_t n;
    do {
        n = ::write(fd, &report, sizeof report);
    } while (n < 0 && errno == EINTR);
}

[[noreturn]] void keeper_fail(const KeeperSetup& keeper, SpawnStage stage, const char* what, int error)
{
    KeeperReport report {};
    report.kind = KeeperReportKind::Failed;
    report.error = error ? error : EINVAL;
    report.stage = stage;
    std::size_t length = 0;
    while (what && what[length] && length + 1 < sizeof report.what) {
        report.what[length] = what[length];
        ++length;
    }
    keeper_write(keeper.status_fd, report);
    ::_exit(127);
}

// A path built in place: "/proc/", numbers and names.
class ProcPath {
public:
    ProcPath& text(const char* part)
    {
        while (*part && m_length + 1 < sizeof m_path)
            m_path[m_length++] = *part++;
        m_path[m_length] = '\0';
        return *this;
    }
    ProcPath& number(long value)
    {
        auto [end, ec] = std::to_chars(m_path + m_length, m_path + sizeof m_path - 1, value);
        if (ec == std::errc())
            m_length = static_cast<std::size_t>(end - m_path);
        m_path[m_length] = '\0';
        return *this;
    }
    const char* c_str() const { return m_path; }

private:
    char m_path[96] = "";
    std::size_t m_length = 0;
};

// Calls `visit(child)` for each child of each thread of `pid`, as listed now.
template<typename Visit>
void for_each_child(pid_t pid, Visit&& visit)
{
    int dir = ::open(ProcPath().text("/proc/").number(pid).text("/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(dirent64) char entries[2048];
    for (;;) {
        ssize_t got = ::getdents64(dir, entries, sizeof entries);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            ProcPath path;
            path.text("/proc/").number(pid).text("/task/").text(entry->d_name).text("/children");
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            // The list may be longer than one read: a number can straddle two.
            char buffer[1024];
            long value = 0;
            bool in_number = false;
            for (;;) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                for (ssize_t i = 0; i < n; ++i) {
                    char c = buffer[i];
                    if (c >= '0' && c <= '9') {
                        value = value * 10 + (c - '0');
                        in_number = true;
                    } else if (in_number) {
                        visit(static_cast<pid_t>(value));
                        value = 0;
                        in_number = false;
                    }
                }
            }
            if (in_number)
                visit(static_cast<pid_t>(value));
            ::close(fd);
        }
    }
    ::close(dir);
}

// The parent and state of `pid`; false when it can't be read (it is gone).
bool read_parent(pid_t pid, pid_t& parent, char& state)
{
    int fd = ::open(ProcPath().text("/proc/").number(pid).text("/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    ssize_t close = n - 1;
    while (close >= 0 && text[close] != ')')
        --close;
    if (close < 0 || close + 4 >= n)
        return false;
    state = text[close + 2];
    long value = 0;
    auto [end, ec] = std::from_chars(text + close + 4, text + n, value);
    if (ec != std::errc())
        return false;
    parent = static_cast<pid_t>(value);
    return true;
}

// SIGKILL to `pid` while it is still a live child of `parent`: once listed,
// its id may have gone to another process.
bool keeper_kill_if_child_of(pid_t pid, pid_t parent)
{
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pid_t actual = 0;
    char state = '?';
    bool ours = read_parent(pid, actual, state) && actual == parent && state != 'Z';
    bool killed = false;
    if (ours && fd >= 0)
        killed = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    else if (ours && errno == ENOSYS)
        killed = ::kill(pid, SIGKILL) == 0;
    if (fd >= 0)
        ::close(fd);
    return killed;
}

struct KeeperState {
    pid_t self = -1;
    pid_t child = -1; // -1 once reaped
    bool child_ended = false;
    bool killing = false;
    bool ending = false;
    bool let_go = false; // ending because the application said so, not because it or we are going
    int control_fd = -1;
    int status_fd = -1;
};

// One pass over the tree below `self`, parents first: each process is
// killed before its children are listed, so it can't add one behind the
// list. `own` (ours, not reaped) is killed by its id; the `spared` children
// of `self` and their trees are left alone. What a full queue leaves out
// comes to `self` as an orphan and is found on the next pass. Whether it
// killed anything.
bool kill_tree_below(pid_t self, pid_t own, const pid_t* spared = nullptr, int spared_count = 0)
{
    struct Node {
        pid_t pid;
        pid_t parent;
    };
    Node queue[k_keeper_batch];
    int queued = 0;
    auto push_children = [&](pid_t parent) {
        for_each_child(parent, [&](pid_t child) {
            if (parent == self && std::find(spared, spared + spared_count, child) != spared + spared_count)
                return;
            if (queued < k_keeper_batch)
                queue[queued++] = {child, parent};
        });
    };
    push_children(self);
    bool any = false;
    while (queued > 0) {
        Node node = queue[--queued];
        bool killed = node.pid == own
            // Ours and not reaped: its id can't have been reused.
            ? ::kill(node.pid, SIGKILL) == 0
            : keeper_kill_if_child_of(node.pid, node.parent);
        if (killed)
            push_children(node.pid);
        any = any || killed;
    }
    return any;
}

void keeper_kill_tree(const KeeperState& keeper) { kill_tree_below(keeper.self, keeper.child); }

void keeper_report_end(KeeperState& keeper, const siginfo_t& info)
{
    keeper.child_ended = true;
    KeeperReport report {};
    report.kind = KeeperReportKind::Exited;
    report.code = info.si_code;
    report.status = info.si_status;
    keeper_write(keeper.status_fd, report);
    // Held until the run is over (its tree killed, or let go): its end of
    // file tells the owner that the keeper has done what it was asked.
}

// Reaps what ended: every orphan at once, the run's child (after reporting
// its end) only once the run is let go, so its id stays ours until then.
// Whether anything else is left in the tree.
bool keeper_reap(KeeperState& keeper)
{
    // The run's end is told first: the walk below is for what it left.
    if (keeper.child > 0 && !keeper.child_ended) {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(keeper.child), &info, WEXITED | WNOHANG | WNOWAIT) == 0
            && info.si_pid == keeper.child)
            keeper_report_end(keeper, info);
    }
    pid_t children[k_keeper_batch];
    int count = 0;
    for_each_child(keeper.self, [&](pid_t child) {
        if (count < k_keeper_batch)
            children[count++] = child;
    });
    bool others = count == k_keeper_batch;
    for (int i = 0; i < count; ++i) {
        pid_t child = children[i];
        siginfo_t info {};
        if (child != keeper.child) {
            if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) != 0 || info.si_pid != child)
                others = true;
            continue;
        }
        if (!keeper.child_ended) {
            if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != child) {
                others = true;
                continue;
            }
            keeper_report_end(keeper, info);
        }
        if (keeper.ending) {
            ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED);
            keeper.child = -1;
        }
    }
    return others;
}

bool keeper_has_children()
{
    siginfo_t info {};
    return !(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD);
}

// Closes every descriptor but those in `keep` (each above 2).
void close_all_but(int* keep, int count)
{
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j)
            std::swap(keep[j - 1], keep[j]);
    }
    unsigned from = 0;
    for (int i = 0; i <= count; ++i) {
        unsigned to = i < count ? static_cast<unsigned>(keep[i]) : ~0U;
        if (to > from && ::syscall(SYS_close_range, from, to - 1, 0U) != 0 && errno == ENOSYS) {
            for (unsigned fd = from; fd < to && fd < 65536; ++fd)
                ::close(static_cast<int>(fd));
        }
        if (i < count)
            from = static_cast<unsigned>(keep[i]) + 1;
    }
}

// What a keeper does before it knows its run; a failure is reported once it does.
struct KeeperPrepared {
    SpawnStage stage = SpawnStage::Session;
    const char* what = nullptr; // none when all went well
    int error = 0;
};

// `forked_here`: forked from this program rather than from the helper,
// whose signal dispositions are the defaults and whose session is its own.
KeeperPrepared keeper_prepare(bool forked_here)
{
    // Every signal stays blocked, as the spawning thread left it: the ones
    // the keeper minds come through a signalfd, and no handler of ours runs.
    if (forked_here) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr);
    }

    // The helper's keepers share its session, which is theirs alone: a new
    // one would cost each run a scheduling group of its own.
    if (forked_here && ::setsid() < 0)
        return {SpawnStage::Session, "setsid", errno};
    // Every orphan of the tree comes to the keeper instead of leaving it.
    // prctl through the raw system call: a sanitizer's wrapper takes locks
    // that another thread may have held at the fork.
    if (::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0)
        return {SpawnStage::Session, "prctl", errno};
    ::syscall(SYS_prctl, PR_SET_NAME, "halvets-keeper", 0L, 0L, 0L);
    // It may hold a copy of our memory: no core file of it, and no tracing
    // by the tree it keeps.
    ::syscall(SYS_prctl, PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
    return {};
}

// Keeps one run. Returns only for a keeper that may take another run: one
// of the helper's, whose run was let go, and whose tree is empty.
void keeper_run(KeeperSetup& setup, const KeeperPrepared& prepared)
{
    if (prepared.what)
        keeper_fail(setup, prepared.stage, prepared.what, prepared.error);

    // Another run's pipes must not stay open here: their end of file tells
    // their keepers that we are gone.
    ChildSetup& child = *setup.child;
    int keep[] = {0, 1, 2, setup.control_fd, setup.status_fd, child.stdin_fd, child.stdout_fd, child.stderr_fd,
        setup.cwd_fd >= 0 ? setup.cwd_fd : 0, setup.socket_fd >= 0 ? setup.socket_fd : 0,
        setup.taken_fd >= 0 ? setup.taken_fd : 0};
    close_all_but(keep, static_cast<int>(std::size(keep)));
    if (setup.cwd_fd >= 0) {
        if (::fchdir(setup.cwd_fd) != 0)
            keeper_fail(setup, SpawnStage::Exec, "cannot enter the working folder", errno);
        ::close(setup.cwd_fd);
    }

    int signals = watch_signals();
    if (signals < 0)
        keeper_fail(setup, SpawnStage::Session, "signalfd", errno);

    child.parent = ::getpid();
    child.signals_default = true;
    pid_t pid = start_child(child, setup.stack);
    int start_errno = errno;
    // Only the child holds its streams now, so their ends reach the reader.
    ::close(child.stdin_fd);
    ::close(child.stdout_fd);
    ::close(child.stderr_fd);
    if (pid < 0)
        keeper_fail(setup, SpawnStage::Prepare, "clone", start_errno);
    if (child.error != 0) {
        siginfo_t info {};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        keeper_fail(setup, child.stage, child.what, child.error);
    }
    KeeperReport started {};
    started.kind = KeeperReportKind::Started;
    started.pid = pid;
    started.keeper = child.parent;
    keeper_write(setup.status_fd, started);
    // Only now: the next spare's making would compete with the start.
    if (setup.taken_fd >= 0) {
        char taken = k_spare_taken;
        [[maybe_unused]] auto n = ::send(setup.taken_fd, &taken, 1, MSG_NOSIGNAL);
    }

    KeeperState keeper;
    keeper.self = child.parent;
    keeper.child = pid;
    keeper.control_fd = setup.control_fd;
    keeper.status_fd = setup.status_fd;
    ::fcntl(keeper.control_fd, F_SETFL, O_NONBLOCK);
    // The run is over: a helper's keeper whose tree is empty goes back to
    // being a spare, with nothing of the run left open. One whose tree was
    // let go lives until that tree has ended: what it leaves would come to
    // the helper, which kills every orphan of a keeper.
    auto end = [&] {
        bool left = keeper.child > 0 || keeper_has_children();
        if (setup.socket_fd >= 0 && !keeper.killing && left) {
            for (int fd : {signals, keeper.control_fd, keeper.status_fd, setup.socket_fd, setup.taken_fd}) {
                if (fd >= 0)
                    ::close(fd);
            }
            [[maybe_unused]] int ignored = ::chdir("/");
            siginfo_t info {};
            while (::waitid(P_ALL, 0, &info, WEXITED) == 0 || errno == EINTR) {
            }
            ::_exit(0);
        }
        if (setup.socket_fd < 0 || !keeper.let_go || left)
            ::_exit(0);
        ::close(signals);
        if (keeper.control_fd >= 0)
            ::close(keeper.control_fd);
        if (keeper.status_fd >= 0)
            ::close(keeper.status_fd);
    };
    int idle_passes = 0;
    for (;;) {
        // The run is let go and its child has ended: reaped first, so that a
        // tree that is empty now (the usual end) needs no walk.
        if (keeper.ending && keeper.child_ended && keeper.child > 0) {
            siginfo_t info {};
            ::waitid(P_PID, static_cast<id_t>(keeper.child), &info, WEXITED);
            keeper.child = -1;
        }
        if (keeper.ending && keeper.child < 0 && !keeper_has_children())
            return end();
        if (keeper.killing)
            keeper_kill_tree(keeper);
        bool others = keeper_reap(keeper);
        if (keeper.ending && (!keeper.killing || !keeper_has_children()))
            return end();

        pollfd fds[2] = {{keeper.control_fd, POLLIN, 0}, {signals, POLLIN, 0}};
        // While killing, the tree is looked at again soon: a process that was
        // not killed yet may have started another.
        int timeout = !keeper.killing || !others ? -1 : idle_passes < 50 ? 10 : 500;
        int ready = ::poll(fds, 2, timeout);
        idle_passes = ready == 0 ? idle_passes + 1 : 0;
        if (ready < 0)
            continue;
        if (fds[0].revents) {
            char commands[64];
            ssize_t n = ::read(keeper.control_fd, commands, sizeof commands);
            if (n == 0) {
                ::close(keeper.control_fd);
                keeper.control_fd = -1;
                // Unless it let the run go first, this process is gone.
                if (!keeper.let_go) {
                    keeper.ending = true;
                    keeper.killing = keeper.killing || setup.kill_on_owner_death;
                }
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (commands[i] == k_keeper_kill_child && keeper.child > 0)
                    ::kill(keeper.child, SIGKILL);
                else if (commands[i] == k_keeper_kill_tree)
                    keeper.killing = true;
                else if (commands[i] == k_keeper_end && !keeper.ending)
                    keeper.ending = keeper.let_go = true;
            }
        }
        // Asked to end: the run's tree ends with it.
        if (fds[1].revents && asked_to_end(signals)) {
            keeper.killing = keeper.ending = true;
            keeper.let_go = false;
        }
    }
}

pid_t fork_keeper();

// A keeper forked from this program has a holder for a parent: a child
// subreaper too, that forks the keeper and waits for it. Should the run
// kill its keeper, what the keeper held comes to the holder, which kills
// it (as the helper does for its keepers) instead of to us, where it would
// be a stranger. A keeper that let its run go on purpose ends with 0: what
// it leaves is left.
[[noreturn]] void keeper_main(KeeperSetup& setup)
{
    KeeperPrepared prepared = keeper_prepare(true);
    if (prepared.what)
        keeper_run(setup, prepared);
    pid_t keeper = fork_keeper();
    if (keeper == 0) {
        keeper_run(setup, keeper_prepare(false));
        ::_exit(0);
    }
    if (keeper < 0)
        keeper_fail(setup, SpawnStage::Prepare, "fork", errno);
    // Only the keeper speaks to us.
    close_all_but(nullptr, 0);
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED) != 0 && errno == EINTR) {
    }
    if (info.si_code == CLD_EXITED && info.si_status == 0)
        ::_exit(0);
    const pid_t self = ::getpid();
    for (;;) {
        kill_tree_below(self, -1);
        while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        }
        if (!keeper_has_children())
            ::_exit(0);
        const timespec pause {0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

pid_t fork_keeper()
{
#ifdef HALVETS_KEEPER_PLAIN_FORK
    return ::fork();
#else
    return ::_Fork();
#endif
}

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
    , m_keeper(std::move(other.m_keeper))
    , m_exit(other.m_exit)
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
    if (m_keeper.pid > 0) {
        keeper_end();
        return;
    }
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
    if (m_keeper.pid > 0)
        return keeper_try_wait();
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
    util::blocking::check("child process wait");
    if (pidfd() >= 0 && !m_reaped) {
        pollfd p {pidfd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(timeout.count()));
        return;
    }
    std::this_thread::sleep_for(timeout);
}

void ChildProcess::kill(KillScope scope)
{
    if (m_pid <= 0 || m_reaped)
        return;
    if (m_keeper.pid > 0) {
        const char command = scope == KillScope::Group ? k_keeper_kill_tree : k_keeper_kill_child;
        keeper_send({&command, 1});
        if (scope == KillScope::Group && m_owner) {
            // Should the keeper itself be gone, what carries the run's mark
            // comes to the owner: it kills that.
            m_owner->kill_contents(m_run, m_pid, true);
        }
        m_contents_killed = m_contents_killed || scope == KillScope::Group;
        return;
    }
    if (scope == KillScope::Group)
        ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    if (scope == KillScope::Group && m_owner) {
        m_owner->kill_contents(m_run, m_pid, m_ended);
        m_contents_killed = true;
    }
}

void ChildProcess::terminate(KillScope scope)
{
    if (m_pid <= 0 || m_reaped)
        return;
    // Not reaped (and, with a keeper, not let go): the id can't have gone
    // to a stranger.
    ::kill(scope == KillScope::Group ? -m_pid : m_pid, SIGTERM);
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
    util::blocking::check("child process wait");
    if (m_reaped)
        return util::fail(util::Error::internal("the child was already reaped"));
    if (m_keeper.pid > 0) {
        for (;;) {
            auto ended = keeper_try_wait();
            if (!ended)
                return util::fail(std::move(ended.error()));
            if (*ended) {
                keeper_end();
                return **ended;
            }
            pollfd p {m_keeper.status.get(), POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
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
    if (m_keeper.pid > 0) {
        keeper_end();
        return;
    }
    kill_contents_before_reaping();
    int status;
    waitpid_retry(m_pid, &status, 0);
    m_reaped = true;
    if (m_owner)
        m_owner->run_ended(m_run, m_pid);
}

util::Result<std::optional<ExitStatus>> ChildProcess::keeper_try_wait()
{
    if (m_exit)
        return m_exit;
    if (m_reaped)
        return util::fail(util::Error::from_errno("waitid", ECHILD));
    KeeperReport report {};
    ssize_t n;
    do {
        n = ::read(m_keeper.status.get(), &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
        keeper_continue();
        return std::optional<ExitStatus>();
    }
    if (n == static_cast<ssize_t>(sizeof report) && report.kind == KeeperReportKind::Exited) {
        m_exit = report.code == CLD_EXITED ? ExitStatus{ExitStatus::Kind::Exited, report.status}
                                           : ExitStatus{ExitStatus::Kind::Signaled, report.status};
    } else if (n >= 0) {
        // The keeper ended without a word (killed): its child died with it.
        m_exit = ExitStatus{ExitStatus::Kind::Signaled, SIGKILL};
    } else {
        return util::fail(util::Error::from_errno("the run's keeper", errno));
    }
    m_ended = true;
    return m_exit;
}

void ChildProcess::keeper_send(std::string_view commands)
{
    if (m_keeper.control) {
        ssize_t ignored = ::write(m_keeper.control.get(), commands.data(), commands.size());
        (void)ignored;
    }
    keeper_continue();
}

void ChildProcess::keeper_continue()
{
    // The run may have stopped it: it can't stop it for longer than until
    // we next ask. Not let go yet, the keeper's id is its own.
    for (int pidfd : {m_keeper.pidfd.get(), m_keeper.holder.get()}) {
        if (pidfd >= 0)
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0);
    }
}

void ChildProcess::keeper_end()
{
    // The kill and the end in one write: the keeper wakes once for both.
    const char kill_and_end[] = {k_keeper_kill_tree, k_keeper_end};
    bool kill_tree = m_kill_contents_at_end && !m_contents_killed;
    if (kill_tree && m_owner)
        m_owner->kill_contents(m_run, m_pid, true);
    m_contents_killed = m_contents_killed || kill_tree;
    m_reaped = true;
    // The keeper ends by itself, once the tree it has to kill is gone; its
    // end is no business of the caller's. The helper's keeper may take
    // another run once it has the end: the run is forgotten before.
    if (!m_keeper.ours && m_owner)
        m_owner->run_ended(m_run, m_keeper.pid);
    keeper_send(kill_tree ? std::string_view(kill_and_end, 2) : std::string_view(kill_and_end + 1, 1));
    m_keeper.control.reset();
    // What the run left may stop the keeper again before it has killed it all.
    if (kill_tree && m_owner && m_keeper.pidfd && m_keeper.status)
        m_owner->watch_keeper(UniqueFd(::fcntl(m_keeper.pidfd.get(), F_DUPFD_CLOEXEC, 3)), std::move(m_keeper.status));
    if (!m_keeper.ours) {
        m_keeper.pidfd.reset();
        return;
    }
    m_keeper.pidfd.reset();
    if (m_owner) {
        m_owner->reap_later(m_run, m_keeper.pid, std::move(m_keeper.holder));
        return;
    }
    int status;
    waitpid_retry(m_keeper.pid, &status, 0);
}

util::Result<void> ChildProcess::write_stdin(std::string_view bytes, std::chrono::milliseconds bound)
{
    if (!m_stdin)
        return util::fail(util::Error::from_errno("stdin", EBADF));
    return write_with_bound(m_stdin.get(), bytes, bound);
}

util::Result<void> write_with_bound(int fd, std::string_view bytes, std::chrono::milliseconds bound,
    std::span<const int> watched, const Clock& clock)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::vector<pollfd> fds{{fd, POLLOUT, 0}};
    for (int w : watched)
        fds.push_back({w, POLLIN, 0});
    // Negative descriptors are left out by poll itself.
    auto signalled = [&fds] { return fds.size() > 1 && ::poll(fds.data() + 1, fds.size() - 1, 0) > 0; };
    const auto deadline = clock.now() + bound;
    while (!bytes.empty()) {
        if (signalled())
            return util::fail(util::Error::cancelled("stdin: " + util::errno_text(ECANCELED)));
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return util::fail(util::Error::from_errno("stdin", errno));
        auto left = clock.real_wait_until(deadline);
        if (left <= Clock::duration::zero())
            return util::fail(util::Error::from_errno("stdin", ETIMEDOUT));
        // A bounded wait, so a clock that runs at another speed is asked again.
        auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1000));
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    }
    return {};
}

namespace {

#ifdef HALVETS_SPAWN_WITH_FORK
constexpr const char* k_start_call = "fork";
#else
constexpr const char* k_start_call = "clone";
#endif

tl::unexpected<SpawnFailure> start_failure(SpawnStage stage, const char* what, int error, const std::string& program)
{
    std::string text = what ? what : "spawn";
    if (stage == SpawnStage::Exec && text == "cannot start the program")
        text = "cannot start " + program;
    return spawn_fail(stage, text, error);
}

// A child started by its keeper, and the keeper's side.
struct KeptChild {
    pid_t child = -1;
    pid_t keeper = -1;
    bool keeper_is_ours = true; // our child, reaped by us; else the helper's
    UniqueFd keeper_pidfd;
    UniqueFd holder_pidfd; // ours: the keeper's parent, which `keeper` names
    UniqueFd control;
    UniqueFd status;
};

// How long a keeper may take to report its run's start before whoever
// makes it is taken for stuck: a net for a busy machine; a stopped helper
// is seen at once.
constexpr std::chrono::seconds k_keeper_answer_limit{10};
constexpr int k_keeper_look_ms = 100;

// Why a keeper's first report did not come.
enum class KeeperLoss {
    None,
    Keeper,  // it ended without one
    Helper,  // the helper that was to make it died, or stopped answering
    Exiting, // the program exits
};

// Whether `pid` (ours, not reaped) is stopped.
bool is_stopped(pid_t pid)
{
    pid_t parent = 0;
    char state = '?';
    return read_parent(pid, parent, state) && (state == 'T' || state == 't');
}

// The keeper's first report. A start of the helper's (`helper` its pid and
// pidfd) gives up when the helper dies or stops, and every start when
// `exit_fd` turns readable or the time runs out; `loss` says why.
tl::expected<KeptChild, SpawnFailure> await_keeper(UniqueFd control_write, UniqueFd status_read,
    const ChildSetup& setup, pid_t forked, int exit_fd, pid_t helper, int helper_pidfd, KeeperLoss& loss)
{
    const auto deadline = std::chrono::steady_clock::now() + k_keeper_answer_limit;
    KeeperReport report {};
    ssize_t n = -1;
    for (;;) {
        pollfd fds[3] = {{status_read.get(), POLLIN, 0}, {exit_fd, POLLIN, 0}, {helper_pidfd, POLLIN, 0}};
        int ready = ::poll(fds, 3, k_keeper_look_ms);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            do {
                n = ::read(status_read.get(), &report, sizeof report);
            } while (n < 0 && errno == EINTR);
            if (n == static_cast<ssize_t>(sizeof report) && report.kind == KeeperReportKind::Refused)
                loss = KeeperLoss::Helper;
            break;
        }
        if (fds[1].revents)
            loss = KeeperLoss::Exiting;
        else if (fds[2].revents || (helper > 0 && is_stopped(helper)))
            loss = KeeperLoss::Helper;
        else if (std::chrono::steady_clock::now() >= deadline)
            loss = forked > 0 ? KeeperLoss::Keeper : KeeperLoss::Helper;
        if (loss != KeeperLoss::None)
            break;
    }
    if (n != static_cast<ssize_t>(sizeof report) || report.kind != KeeperReportKind::Started) {
        if (forked > 0) {
            // Ours: killed, should it not have ended, and reaped.
            ::kill(forked, SIGKILL);
            int status;
            waitpid_retry(forked, &status, 0);
        }
        if (n == static_cast<ssize_t>(sizeof report) && report.kind == KeeperReportKind::Failed) {
            report.what[sizeof report.what - 1] = '\0';
            return start_failure(report.stage, report.what, report.error, setup.program);
        }
        if (loss == KeeperLoss::Exiting)
            return tl::unexpected(SpawnFailure{SpawnStage::Prepare, util::Error::cancelled("the program is exiting")});
        if (loss == KeeperLoss::None) {
            // A spare that took the request dies with its helper: the
            // helper's end, if it is ending, follows at once.
            pollfd p {helper_pidfd, POLLIN, 0};
            loss = helper_pidfd >= 0 && ::poll(&p, 1, k_keeper_look_ms) > 0 ? KeeperLoss::Helper : KeeperLoss::Keeper;
        }
        return spawn_fail(SpawnStage::Session,
            loss == KeeperLoss::Helper ? "the keeper helper did not answer" : "the run's keeper ended",
            loss == KeeperLoss::Helper ? ETIMEDOUT : ECHILD);
    }
    for (int fd : {status_read.get(), control_write.get()})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    KeptChild kept;
    kept.child = report.pid;
    kept.keeper = forked > 0 ? forked : report.keeper;
    kept.keeper_is_ours = forked > 0;
    // Still waiting for commands: its id is its own. A run that stops it is
    // undone through this.
    kept.keeper_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, report.keeper, 0)));
    kept.control = std::move(control_write);
    kept.status = std::move(status_read);
    return kept;
}

// A keeper forked from this process: a copy of all of it, for the one run.
tl::expected<KeptChild, SpawnFailure> fork_keeper_for(const SpawnRequest& request, ChildSetup& setup, void* stack)
{
    UniqueFd control_read, control_write, status_read, status_write;
    if (!make_pipe(control_read, control_write) || !make_pipe(status_read, status_write))
        return spawn_fail(SpawnStage::Prepare, "pipe", errno);
    KeeperSetup keeper_setup;
    keeper_setup.child = &setup;
    keeper_setup.stack = stack;
    keeper_setup.control_fd = control_read.get();
    keeper_setup.status_fd = status_write.get();
    keeper_setup.kill_on_owner_death = request.lifetime == Lifetime::Run;

    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t keeper = fork_keeper();
    if (keeper == 0)
        keeper_main(keeper_setup);
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (keeper < 0)
        return spawn_fail(SpawnStage::Prepare, "fork", fork_errno);
    control_read.reset();
    status_write.reset();
    UniqueFd holder_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)));
    KeeperLoss loss = KeeperLoss::None;
    auto kept = await_keeper(std::move(control_write), std::move(status_read), setup, keeper, request.exit_fd, -1, -1, loss);
    if (kept)
        kept->holder_pidfd = std::move(holder_pidfd);
    return kept;
}

// ---------------------------------------------------------------------------
// The keeper helper: a small program of ours, started once, that forks each
// run's keeper from its own small memory instead of ours. A request is one
// header, the descriptors below, and the texts.

enum HelperFd { k_helper_stdin, k_helper_stdout, k_helper_stderr, k_helper_control, k_helper_status, k_helper_cwd,
    k_helper_fds };

struct HelperRequest {
    std::uint32_t size; // of the texts: the program, argv, envp and the working folder, each ending in NUL
    std::uint32_t argc;
    std::uint32_t envc;
    std::uint8_t has_working_dir;
    std::uint8_t death_signal;
    std::uint8_t kill_on_owner_death;
};

constexpr const char* k_helper_name = "halvets-keeper";
// Longer requests (a huge environment or argument list) fork their keeper here.
constexpr std::size_t k_helper_texts_max = 128 * 1024;
// Spare keepers waiting for a run: more than one, so a run rarely waits for a new one to be ready.
constexpr int k_spare_keepers = 2;

// Where the helper is: beside the executable (as installed, and in the build
// tree for the application); for a program of the build tree (tests, tools),
// where this build made it.
// Empty, with `why` set, when there is none that we may run.
std::string find_keeper_helper(std::string& why)
{
    why = "not found";
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    std::vector<std::filesystem::path> candidates;
    candidates.push_back(exe.parent_path() / "resources" / "bin" / k_helper_name);
    candidates.push_back(exe.parent_path() / k_helper_name);
#if defined(HALVETS_KEEPER_HELPER) && defined(HALVETS_BUILD_DIR)
    if (exe.string().starts_with(std::string(HALVETS_BUILD_DIR) + "/"))
        candidates.emplace_back(HALVETS_KEEPER_HELPER);
#endif
    for (const auto& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        if (::access(candidate.c_str(), F_OK) == 0)
            why = candidate.string() + ": " + util::errno_text(errno == 0 ? EACCES : errno);
    }
    return {};
}

// One request is one message: each spare keeper takes whole ones.
// EAGAIN: the helper's queue is full.
bool send_with_fds(int socket, const HelperRequest& header, const std::string& texts, const int (&fds)[k_helper_fds])
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    iovec iov[2] = {{const_cast<HelperRequest*>(&header), sizeof header},
        {const_cast<char*>(texts.data()), texts.size()}};
    msghdr message {};
    message.msg_iov = iov;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof fds);
    ssize_t n;
    // Never waits: with the helper's queue full, the run forks its own keeper.
    do {
        n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof header + texts.size());
}

class KeeperHelper {
public:
    // The run's keeper, started by the helper; none when no helper can be
    // had, and the caller forks the keeper itself.
    std::optional<tl::expected<KeptChild, SpawnFailure>> start(const SpawnRequest& request, const ChildSetup& setup)
    {
        HelperRequest header {};
        std::string texts = texts_of(setup, header);
        if (texts.size() > k_helper_texts_max)
            return std::nullopt;
        header.death_signal = setup.death_signal;
        header.kill_on_owner_death = request.lifetime == Lifetime::Run;
        UniqueFd cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!cwd)
            return std::nullopt;
        // One retry: a helper that died or stopped answering is replaced.
        for (int attempt = 0; attempt < 2; ++attempt) {
            UniqueFd control_read, control_write, status_read, status_write;
            if (!make_pipe(control_read, control_write) || !make_pipe(status_read, status_write))
                return spawn_fail(SpawnStage::Prepare, "pipe", errno);
            int fds[k_helper_fds] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd, control_read.get(),
                status_write.get(), cwd.get()};
            std::uint64_t generation = 0;
            pid_t helper = -1;
            UniqueFd helper_pidfd;
            {
                util::MutexLock lock(m_mutex);
                // Its keepers hold its socket open: a dead helper's would
                // take the request and never answer.
                if (m_socket && ended(m_pidfd.get()))
                    end_locked();
                if (!started_locked())
                    return std::nullopt;
                if (!send_with_fds(m_socket.get(), header, texts, fds)) {
                    if (errno == EAGAIN)
                        return std::nullopt;
                    end_locked();
                    continue;
                }
                generation = m_generation;
                helper = m_pid;
                helper_pidfd.reset(::fcntl(m_pidfd.get(), F_DUPFD_CLOEXEC, 3));
            }
            control_read.reset();
            status_write.reset();
            KeeperLoss loss = KeeperLoss::None;
            auto kept = await_keeper(std::move(control_write), std::move(status_read), setup, -1, request.exit_fd,
                helper, helper_pidfd.get(), loss);
            if (kept || loss != KeeperLoss::Helper)
                return kept;
            util::MutexLock lock(m_mutex);
            if (m_generation == generation) {
                util::log::warn(k_log_target, "The keeper helper died or stopped answering: another is started");
                end_locked();
            }
        }
        return std::nullopt;
    }

    void start()
    {
        util::MutexLock lock(m_mutex);
        started_locked();
    }

    void end_if_stopped()
    {
        util::MutexLock lock(m_mutex);
        if (m_socket && m_pid > 0 && is_stopped(m_pid))
            end_locked();
    }

private:
    static std::string texts_of(const ChildSetup& setup, HelperRequest& header)
    {
        std::string texts;
        auto add = [&texts](const char* text) {
            texts += text;
            texts += '\0';
        };
        add(setup.program);
        for (char* const* arg = setup.argv; *arg; ++arg, ++header.argc)
            add(*arg);
        for (char* const* pair = setup.envp; *pair; ++pair, ++header.envc)
            add(*pair);
        if (setup.working_dir) {
            header.has_working_dir = 1;
            add(setup.working_dir);
        }
        header.size = static_cast<std::uint32_t>(texts.size());
        return texts;
    }

    bool started_locked() REQUIRES(m_mutex)
    {
        if (m_socket)
            return true;
        if (m_unavailable)
            return false;
        std::string why;
        std::string path = find_keeper_helper(why);
        int pair[2];
        if (path.empty() || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            give_up_locked(path.empty() ? why : util::errno_text(errno));
            return false;
        }
        UniqueFd ours(above_stdio(pair[0]));
        UniqueFd theirs(above_stdio(pair[1]));
        UniqueFd null(above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
        UniqueFd err(inherited_or_null(2, O_WRONLY));
        char* argv[] = {const_cast<char*>(k_helper_name), nullptr};
        ChildSetup child;
        child.program = path.c_str();
        child.argv = argv;
        child.envp = environ;
        child.stdin_fd = theirs.get();
        child.stdout_fd = null.get();
        child.stderr_fd = err.get();
        child.parent = ::getpid();
        // It leaves when its socket ends, not with the thread that started it.
        child.death_signal = false;
        child.max_fd = descriptor_limit();
        void* stack = child_stack();
        if (!ours || !theirs || !null || !err || !stack) {
            give_up_locked(util::errno_text(errno));
            return false;
        }
        pid_t pid = start_child_unsignalled(child, stack);
        int start_errno = errno;
        if (pid < 0 || child.error != 0) {
            if (pid > 0) {
                int status;
                waitpid_retry(pid, &status, 0);
            }
            give_up_locked(util::errno_text(pid < 0 ? start_errno : child.error));
            return false;
        }
        m_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        m_pid = pid;
        m_socket = std::move(ours);
        ++m_generation;
        std::call_once(m_logged, [] { util::log::info(k_log_target, "Runs' keepers are started by the keeper helper"); });
        return true;
    }

    void give_up_locked(const std::string& why) REQUIRES(m_mutex)
    {
        m_unavailable = true;
        util::log::warn(k_log_target,
            "No keeper helper (" + why + "): each run's keeper is forked from the application");
    }

    static bool ended(int pidfd)
    {
        pollfd p {pidfd, POLLIN, 0};
        return pidfd >= 0 && ::poll(&p, 1, 0) > 0;
    }

    // Kills the helper (its spares die with it; a keeper of a live run goes
    // on, and leaves once that run is over) and reaps it. Not yet reaped,
    // its id is still its own.
    void end_locked() REQUIRES(m_mutex)
    {
        m_socket.reset();
        if (m_pidfd) {
            ::syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGKILL, nullptr, 0);
            // SIGKILL ends even a stopped process at once; a net all the same.
            pollfd p {m_pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, 1000);
            siginfo_t info {};
            ::waitid(static_cast<idtype_t>(k_p_pidfd), static_cast<id_t>(m_pidfd.get()), &info, WEXITED | WNOHANG);
        }
        m_pidfd.reset();
        m_pid = -1;
    }

    static constexpr int k_p_pidfd = 3; // P_PIDFD, which older headers lack

    util::Mutex m_mutex;
    UniqueFd m_socket GUARDED_BY(m_mutex);
    UniqueFd m_pidfd GUARDED_BY(m_mutex);
    pid_t m_pid GUARDED_BY(m_mutex) = -1;
    bool m_unavailable GUARDED_BY(m_mutex) = false;
    std::uint64_t m_generation GUARDED_BY(m_mutex) = 0; // one more for each helper started
    std::once_flag m_logged;
};

KeeperHelper& keeper_helper()
{
    // Never destroyed: runs may start while the program exits, and the
    // helper leaves by itself when the program's end closes the socket.
    static KeeperHelper* helper = new KeeperHelper;
    return *helper;
}

} // namespace

void start_keeper_helper() { keeper_helper().start(); }

void end_stopped_keeper_helper() { keeper_helper().end_if_stopped(); }

namespace {

tl::expected<KeptChild, SpawnFailure> start_with_keeper(const SpawnRequest& request, ChildSetup& setup, void* stack)
{
    if (auto kept = keeper_helper().start(request, setup))
        return std::move(*kept);
    return fork_keeper_for(request, setup, stack);
}

} // namespace

util::Expected<ChildProcess, SpawnFailure> spawn(const SpawnRequest& request)
{
    if (auto refused = check_spawn_request(request))
        return tl::unexpected(std::move(*refused));
    ensure_sigpipe_ignored();

    std::error_code ec;
    const Command& command = request.command;
    std::filesystem::path program = command.program.is_absolute()
        ? command.program
        : std::filesystem::absolute(command.program, ec);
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
    argv_strings.reserve(command.args.size() + 1);
    argv_strings.push_back(program.filename().string());
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_strings = environment::for_child(command.env);
    std::string program_text = program.string();
    std::string dir_text = command.working_dir ? command.working_dir->string() : std::string();
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    ChildSetup setup;
    setup.program = program_text.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.working_dir = command.working_dir ? dir_text.c_str() : nullptr;
    setup.stdin_fd = child_in.get();
    setup.stdout_fd = out_write.get();
    setup.stderr_fd = err_write.get();
    setup.parent = ::getpid();
    setup.death_signal = request.lifetime == Lifetime::Run;
    static const int max_fd = descriptor_limit();
    setup.max_fd = max_fd;

    void* stack = child_stack();
    if (!stack)
        return spawn_fail(SpawnStage::Prepare, "mmap", errno);
    if (request.mechanism == ContainmentMechanism::Keeper) {
        auto kept = start_with_keeper(request, setup, stack);
        if (!kept)
            return tl::unexpected(std::move(kept.error()));
        ChildProcess child(kept->child, kill_scope_of(request.containment), UniqueFd(), std::move(parent_in), std::move(out_read),
            std::move(err_read));
        child.m_keeper = {kept->keeper, kept->keeper_is_ours, std::move(kept->keeper_pidfd), std::move(kept->holder_pidfd),
            std::move(kept->control), std::move(kept->status)};
        return child;
    }

    pid_t pid = start_child_unsignalled(setup, stack);
    int start_errno = errno;
    if (pid < 0)
        return spawn_fail(SpawnStage::Prepare, k_start_call, start_errno);
    if (setup.error != 0) {
        int status;
        waitpid_retry(pid, &status, 0);
        return start_failure(setup.stage, setup.what, setup.error, program_text);
    }

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return ChildProcess(pid, kill_scope_of(request.containment), std::move(pidfd), std::move(parent_in), std::move(out_read),
        std::move(err_read));
}

namespace {

// One request, as a spare keeper takes it.
struct Request {
    HelperRequest header {};
    int fds[k_helper_fds];
    int received = 0;
    // Not zeroed: only the pages a request fills are ever touched.
    std::unique_ptr<char[]> texts = std::make_unique_for_overwrite<char[]>(k_helper_texts_max);

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request()
    {
        for (int i = 0; i < received; ++i)
            ::close(fds[i]);
    }
};

// False when the socket has ended, or the message is not a whole request.
bool receive(int socket, Request& request, int flags = 0)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * k_helper_fds)] = {};
    iovec iov[2] = {{&request.header, sizeof request.header}, {request.texts.get(), k_helper_texts_max}};
    msghdr message {};
    message.msg_iov = iov;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg; cmsg = CMSG_NXTHDR(&message, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            if (request.received < k_helper_fds)
                request.fds[request.received++] = fd;
            else
                ::close(fd);
        }
    }
    if (static_cast<std::size_t>(n) < sizeof request.header
        || static_cast<std::size_t>(n) - sizeof request.header != request.header.size)
        return false;
    return request.received == k_helper_fds && !(message.msg_flags & (MSG_CTRUNC | MSG_TRUNC));
}

// Takes the next request off the socket and keeps its run. Returns once the
// run is over and the keeper may take another.
void keep_next_run(int socket, int line, void* stack, int max_fd, const KeeperPrepared& prepared)
{
    Request request;
    bool whole = receive(socket, request);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, 0L, 0L, 0L, 0L);
    // A request that can't be read as one is dropped: its status pipe ends without a word.
    std::string_view texts(request.texts.get(), whole ? request.header.size : 0);
    if (texts.empty() || texts.back() != '\0')
        ::_exit(0);
    std::vector<char*> parts;
    for (std::size_t at = 0; at < texts.size(); at = texts.find('\0', at) + 1)
        parts.push_back(request.texts.get() + at);
    const HelperRequest& header = request.header;
    if (parts.size() != 1 + std::size_t {header.argc} + header.envc + (header.has_working_dir ? 1 : 0))
        ::_exit(0);
    std::vector<char*> argv(parts.begin() + 1, parts.begin() + 1 + header.argc);
    argv.push_back(nullptr);
    std::vector<char*> envp(parts.begin() + 1 + header.argc, parts.begin() + 1 + header.argc + header.envc);
    envp.push_back(nullptr);

    ChildSetup child;
    child.program = parts[0];
    child.argv = argv.data();
    child.envp = envp.data();
    child.working_dir = header.has_working_dir ? parts.back() : nullptr;
    child.stdin_fd = request.fds[k_helper_stdin];
    child.stdout_fd = request.fds[k_helper_stdout];
    child.stderr_fd = request.fds[k_helper_stderr];
    child.death_signal = header.death_signal != 0;
    child.max_fd = max_fd;
    KeeperSetup keeper;
    keeper.child = &child;
    keeper.stack = stack;
    keeper.control_fd = request.fds[k_helper_control];
    keeper.status_fd = request.fds[k_helper_status];
    keeper.kill_on_owner_death = header.kill_on_owner_death != 0;
    keeper.cwd_fd = request.fds[k_helper_cwd];
    keeper.socket_fd = socket;
    keeper.taken_fd = line;
    keeper_run(keeper, prepared);
    // The run closed every one of them.
    request.received = 0;
}

// What a run's processes inherit from its keeper besides what the child's
// start sets anew: a fresh keeper's comes from the application, through the
// helper; a run may change its keeper's (renice, prlimit, taskset, ionice,
// chrt, oom_score_adj), and a keeper takes another run only once all of it
// is back.
struct InheritedState {
    int nice = 0;
    rlimit limits[RLIM_NLIMITS] {};
    cpu_set_t affinity {};
    int io_priority = 0;
    int policy = 0;
    sched_param param {};
    char oom_score_adj[16] {};
};

constexpr int k_ioprio_who_process = 1;

bool read_oom_score_adj(char (&value)[16])
{
    int fd = ::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[16] {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    std::memcpy(value, text, sizeof value);
    return true;
}

bool read_inherited(InheritedState& state)
{
    errno = 0;
    state.nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno != 0)
        return false;
    for (int i = 0; i < RLIM_NLIMITS; ++i) {
        if (::getrlimit(static_cast<__rlimit_resource>(i), &state.limits[i]) != 0)
            return false;
    }
    state.io_priority = static_cast<int>(::syscall(SYS_ioprio_get, k_ioprio_who_process, 0));
    state.policy = ::sched_getscheduler(0);
    // Without /proc the OOM score is left out: empty on both sides.
    read_oom_score_adj(state.oom_score_adj);
    return ::sched_getaffinity(0, sizeof state.affinity, &state.affinity) == 0 && state.io_priority >= 0
        && state.policy >= 0 && ::sched_getparam(0, &state.param) == 0;
}

bool same_limits(const rlimit& a, const rlimit& b) { return a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max; }

// Sets back what differs from `fresh`; whether all of it is as it was (an
// ordinary user can't raise a lowered priority or hard limit).
bool restore_inherited(const InheritedState& fresh)
{
    InheritedState now;
    if (!read_inherited(now))
        return false;
    if (now.nice != fresh.nice)
        ::setpriority(PRIO_PROCESS, 0, fresh.nice);
    for (int i = 0; i < RLIM_NLIMITS; ++i) {
        if (!same_limits(now.limits[i], fresh.limits[i]))
            ::setrlimit(static_cast<__rlimit_resource>(i), &fresh.limits[i]);
    }
    if (!CPU_EQUAL(&now.affinity, &fresh.affinity))
        ::sched_setaffinity(0, sizeof fresh.affinity, &fresh.affinity);
    if (now.io_priority != fresh.io_priority)
        ::syscall(SYS_ioprio_set, k_ioprio_who_process, 0, fresh.io_priority);
    if (now.policy != fresh.policy || now.param.sched_priority != fresh.param.sched_priority)
        ::sched_setscheduler(0, fresh.policy, &fresh.param);
    if (std::strcmp(now.oom_score_adj, fresh.oom_score_adj) != 0) {
        int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, fresh.oom_score_adj, std::strlen(fresh.oom_score_adj));
            ::close(fd);
        }
    }
    if (!read_inherited(now) || now.nice != fresh.nice || !CPU_EQUAL(&now.affinity, &fresh.affinity)
        || now.io_priority != fresh.io_priority || now.policy != fresh.policy
        || now.param.sched_priority != fresh.param.sched_priority
        || std::strcmp(now.oom_score_adj, fresh.oom_score_adj) != 0)
        return false;
    for (int i = 0; i < RLIM_NLIMITS; ++i) {
        if (!same_limits(now.limits[i], fresh.limits[i]))
            return false;
    }
    return true;
}

// Answers each request still on the socket (shut down) with a refusal.
void refuse_queued(int socket)
{
    for (;;) {
        Request request;
        receive(socket, request, MSG_DONTWAIT);
        if (request.received == 0)
            return;
        if (request.received > k_helper_status) {
            KeeperReport refused {};
            refused.kind = KeeperReportKind::Refused;
            keeper_write(request.fds[k_helper_status], refused);
        }
    }
}

// A keeper made ahead of its run: it takes the next request off the
// socket, tells the helper on `line` (which makes another spare when short
// of them), and keeps that run; then it waits for another, while the
// helper wants it.
[[noreturn]] void spare_keeper(int socket, int line, pid_t helper, void* stack, int max_fd,
    const InheritedState& fresh)
{
    KeeperPrepared prepared = keeper_prepare(false);
    for (;;) {
        // A spare dies with the helper, so no request waits for a spare that will never come.
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L);
        if (::getppid() != helper || !restore_inherited(fresh))
            ::_exit(0);
        keep_next_run(socket, line, stack, max_fd, prepared);
        // The run's folder is not held while waiting.
        if (::chdir("/") != 0)
            ::_exit(0);
        char message = k_spare_free;
        char answer = 0;
        if (::send(line, &message, 1, MSG_NOSIGNAL) != 1 || ::recv(line, &answer, 1, 0) != 1 || answer != k_spare_stay)
            ::_exit(0);
    }
}

} // namespace

int serve_keeper_requests(int socket)
{
    // Every signal stays blocked, as a keeper expects it; the ones that
    // matter come through a signalfd.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    int signals = watch_signals();
    void* stack = child_stack();
    InheritedState fresh;
    if (signals < 0 || !stack || !read_inherited(fresh))
        return 1;
    const int max_fd = descriptor_limit();
    const pid_t self = ::getpid();
    // What a run leaves when it kills its keeper comes here: killed.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<pid_t> keepers;
    auto reap = [&keepers] {
        int status;
        pid_t got;
        while ((got = ::waitpid(-1, &status, WNOHANG)) > 0 || (got < 0 && errno == EINTR))
            std::erase(keepers, got);
    };
    auto kill_orphans = [&] { return kill_tree_below(self, -1, keepers.data(), static_cast<int>(keepers.size())); };
    // The spares read the socket; the helper watches for its end. Each
    // keeper has a line to the helper: it says there when it has taken a
    // request and started its run, and when that run is over; the line ends
    // when the keeper does. Spares are made whenever fewer than
    // k_spare_keepers wait; a keeper whose run is over waits for another
    // unless one more than that wait already.
    struct Line {
        int fd;
        bool spare;
    };
    std::vector<Line> lines;
    int spares = 0;
    std::vector<pollfd> fds;
    for (;;) {
        reap();
        bool orphans = kill_orphans();
        // A run that changed the helper itself (its keeper's parent) would
        // pass that on to every spare: a new helper is had instead.
        if (!restore_inherited(fresh))
            break;
        bool short_of_spares = false;
        while (spares < k_spare_keepers) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
                short_of_spares = true;
                break;
            }
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(pair[0]);
                ::close(signals);
                for (const Line& other : lines)
                    ::close(other.fd);
                spare_keeper(socket, pair[1], self, stack, max_fd, fresh);
            }
            ::close(pair[1]);
            if (pid < 0) {
                ::close(pair[0]);
                short_of_spares = true;
                break;
            }
            keepers.push_back(pid);
            lines.push_back({pair[0], true});
            ++spares;
        }
        fds.assign({{socket, POLLRDHUP, 0}, {signals, POLLIN, 0}});
        for (const Line& line : lines)
            fds.push_back({line.fd, POLLIN, 0});
        // Short of spares (no fork could be had), tried again soon; orphans
        // that were killed may have left more.
        if (::poll(fds.data(), fds.size(), orphans ? 10 : short_of_spares ? 100 : -1) < 0)
            continue;
        if (fds[0].revents)
            break;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Line& line = lines[i];
            if (!fds[2 + i].revents)
                continue;
            char message = 0;
            ssize_t n = ::recv(line.fd, &message, 1, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n == 1 && message == k_spare_taken && line.spare) {
                line.spare = false;
                --spares;
                continue;
            }
            char stay = k_spare_stay;
            if (n == 1 && message == k_spare_free && !line.spare && spares <= k_spare_keepers
                && ::send(line.fd, &stay, 1, MSG_NOSIGNAL) == 1) {
                line.spare = true;
                ++spares;
                continue;
            }
            // Gone, or told to go by the line's end.
            if (line.spare)
                --spares;
            ::close(line.fd);
            line.fd = -1;
        }
        std::erase_if(lines, [](const Line& line) { return line.fd < 0; });
        // The keepers go on by themselves; the spares die with us.
        if (fds[1].revents && asked_to_end(signals))
            return 0;
    }
    // The application is gone or let us go. Each keeper ends once its run
    // is let go or the application is gone; the spare at the socket's end,
    // a keeper whose run is over at its line's.
    // Its keepers hold the socket too: shut, so that the application's
    // next request fails at once instead of waiting for a spare. What is
    // queued already and no spare takes is refused, not dropped: dropped,
    // it would read as a run whose keeper died.
    ::shutdown(socket, SHUT_RDWR);
    refuse_queued(socket);
    ::close(socket);
    for (const Line& line : lines)
        ::close(line.fd);
    for (;;) {
        kill_orphans();
        int status;
        pid_t got = ::waitpid(-1, &status, 0);
        if (got < 0 && errno != EINTR)
            return 0;
        std::erase(keepers, got);
    }
}

} // namespace platform
