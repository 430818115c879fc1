#include "platform/keeper_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/descriptors.h"
#include "platform/keeper.h"
#include "platform/keeper_protocol.h"
#include "platform/proc_reader.h"
#include "util/log.h"
#include "util/mutex.h"

namespace platform {

namespace {

constexpr std::string_view k_log_target = util::log::target<"process">;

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
    auto stat = proc::read_stat(pid);
    return stat && (stat->state == 'T' || stat->state == 't');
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

constexpr const char* k_helper_name = "halvets-keeper";

// Where the helper is: in resources/bin beside the executable (as installed,
// and as the build makes it for the application and for its programs that
// start children), or beside the executable itself.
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

tl::expected<KeptChild, SpawnFailure> start_with_keeper(const SpawnRequest& request, ChildSetup& setup, void* stack)
{
    if (auto kept = keeper_helper().start(request, setup))
        return std::move(*kept);
    return fork_keeper_for(request, setup, stack);
}

} // namespace platform
