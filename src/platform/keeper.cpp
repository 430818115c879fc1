#include "platform/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>

#include "platform/descriptors.h"
#include "platform/proc_reader.h"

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

// Most children listed, or tree nodes queued, at once; more wait for the
// next pass.
constexpr int k_keeper_batch = 512;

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

// SIGKILL to `pid` while it is still a live child of `parent`: once listed,
// its id may have gone to another process.
bool keeper_kill_if_child_of(pid_t pid, pid_t parent)
{
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto stat = proc::read_stat(pid);
    bool ours = stat && stat->parent == parent && stat->state != 'Z';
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
    proc::for_each_child(keeper.self, [&](pid_t child) {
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

} // namespace

void keeper_write(int fd, const KeeperReport& report)
{
    ssize_t n;
    do {
        n = ::write(fd, &report, sizeof report);
    } while (n < 0 && errno == EINTR);
}

int watch_signals()
{
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGQUIT})
        sigaddset(&watched, sig);
    return ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
}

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

bool kill_tree_below(pid_t self, pid_t own, const pid_t* spared, int spared_count)
{
    struct Node {
        pid_t pid;
        pid_t parent;
    };
    Node queue[k_keeper_batch];
    int queued = 0;
    auto push_children = [&](pid_t parent) {
        proc::for_each_child(parent, [&](pid_t child) {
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

} // namespace platform
