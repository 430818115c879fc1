/*
 * Follows a started child to its end: reports its exit, kills it and what it started, and reaps
 * it. With a keeper, commands go out on a control descriptor and the exit comes back as a report;
 * without one, the child is waited for and signalled directly. Once `m_reaped` is set the id may
 * belong to another process, so kill() and terminate() do nothing. A run's contents are killed
 * before the reaping, and an owner, where there is one, is told of the end or handed the reaping.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/child_start.h"
#include "platform/keeper.h"
#include "util/blocking.h"

namespace platform {

namespace {

// Expects a status from a wait that asks for ends only, not stops. On Linux a raw status of 256
// gives Exited with 1, and 9 gives Signaled with 9.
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

ChildProcess::ChildProcess(pid_t pid, KillScope kill_scope, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : m_pid(pid)
    , m_kill_scope(kill_scope)
    , m_pidfd(std::move(pidfd))
    , m_stdin(std::move(in))
    , m_stdout(std::move(out))
    , m_stderr(std::move(err))
{
}

// The source's pid becomes -1, which makes its destructor return at once; otherwise it would kill
// the child that now belongs to the new object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_reaped(other.m_reaped)
    , m_ended(other.m_ended)
    , m_kill_scope(other.m_kill_scope)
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
    kill(m_kill_scope);
    if (m_keeper.pid > 0) {
        keeper_end();
        return;
    }
    if (!m_owner) {
        // SIGKILL can't be ignored: the wait is short.
        reap();
        return;
    }
    // With an owner the destructor waits about 100 ms at most; a child still there after that is
    // handed over with its pidfd, to be reaped later.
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
        // WNOWAIT leaves the ended child unreaped, so its id stays reserved and a later group kill
        // still reaches the right processes.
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

// Returns at the child's end, at the timeout, or earlier if a signal interrupts poll, and doesn't
// say which: ask try_wait() afterwards. Without a pidfd it sleeps the whole timeout.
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
    // The child leads its own session and so its own group, whose id is its pid; a negative pid
    // signals the whole group.
    if (scope == KillScope::Group)
        ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    if (scope == KillScope::Group && m_owner) {
        m_owner->kill_contents(m_run, m_pid, m_ended);
        m_contents_killed = true;
    }
}

// Leaves m_contents_killed alone: SIGTERM can be ignored, so the kill at the end must still
// happen.
void ChildProcess::terminate(KillScope scope)
{
    if (m_pid <= 0 || m_reaped)
        return;
    // Not reaped (and, with a keeper, not let go): the id can't have gone
    // to a stranger.
    ::kill(scope == KillScope::Group ? -m_pid : m_pid, SIGTERM);
}

// Blocks until the child has ended, without reaping it, then kills its group and the run's
// contents. Reaping first would free the id this kill aims at.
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
            // A report wakes the poll; the 100 ms limit makes keeper_try_wait() run again
            // regardless, and with it the SIGCONT for a keeper the run has stopped.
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

// Like wait() but without an answer: it blocks until the child ends, except that with a keeper the
// exit report is not waited for.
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
    // Checked before m_reaped: keeper_end() sets that flag and may give the status descriptor
    // away, yet an exit already read must stay available.
    if (m_exit)
        return m_exit;
    if (m_reaped)
        return util::fail(util::Error::from_errno("waitid", ECHILD));
    KeeperReport report {};
    ssize_t n;
    do {
        n = ::read(m_keeper.status.get(), &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    // No report yet: the child is still running, or the keeper is stopped and needs the SIGCONT to
    // go on.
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

// The command is written before the SIGCONT, so a stopped keeper finds it on waking. A failed
// write is ignored: a keeper that is gone shows up when its status is read.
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
    // After an earlier kill(KillScope::Group) the tree command has already gone out, so only the
    // end is sent: one byte instead of two.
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
    // A keeper of ours is our child and must be reaped: by the owner later, or right here,
    // blocking until it has ended.
    if (m_owner) {
        m_owner->reap_later(m_run, m_keeper.pid, std::move(m_keeper.holder));
        return;
    }
    int status;
    waitpid_retry(m_keeper.pid, &status, 0);
}

util::Result<void> ChildProcess::write_stdin(std::string_view bytes, std::chrono::milliseconds bound)
{
    // An empty m_stdin gives EBADF before anything is written.
    if (!m_stdin)
        return util::fail(util::Error::from_errno("stdin", EBADF));
    return write_with_bound(m_stdin.get(), bytes, bound);
}

} // namespace platform
