// The keeper helper's server (platform/keeper_helper.h): compiled into
// halvets-keeper alone.
#include "platform/keeper_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/child_start.h"
#include "platform/descriptors.h"
#include "platform/keeper.h"
#include "platform/keeper_protocol.h"

namespace platform {

namespace {

// Spare keepers waiting for a run: more than one, so a run rarely waits for a new one to be ready.
constexpr int k_spare_keepers = 2;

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
