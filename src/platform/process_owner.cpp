#include "platform/process_owner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/proc_reader.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/read_file.h"

namespace platform {

namespace {

constexpr std::string_view k_log_target = util::log::target<"process_owner">;

constexpr std::string_view k_mark_name = "HALVETS_PROCESS_RUN";
// How often adopted processes are looked for while a run is live, and otherwise.
constexpr int k_busy_sweep_ms = 250;
constexpr int k_idle_sweep_ms = 2000;
// Ended runs whose policy is remembered for late orphans.
constexpr std::size_t k_remembered_runs = 4096;
// Kill passes over a tree that keeps forking.
constexpr int k_kill_passes = 8;
// How long a let-go keeper may take to kill its run's tree.
constexpr auto k_keeper_kill_limit = std::chrono::seconds(10);

std::atomic<unsigned> g_instances{0};
// Owners alive; the process is a subreaper while there is one.
util::Mutex g_live_mutex;
int g_live GUARDED_BY(g_live_mutex) = 0;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int pidfd, int sig)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A /proc file; empty when it can't be read or is over `limit`.
std::string read_small_file(const std::string& path, std::size_t limit)
{
    return util::read_file(path, limit).value_or(std::string());
}

// The children of every thread of `pid`.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    proc::for_each_child(pid, [&out](pid_t child) { out.push_back(child); });
    return out;
}

// Kills `pid` only while it is still the child of `parent`: its id may have
// been given to another process since it was listed.
bool kill_if_child_of(pid_t pid, pid_t parent)
{
    int fd = pidfd_open(pid);
    if (fd < 0)
        return false;
    bool killed = false;
    auto stat = proc::read_stat(pid);
    if (stat && stat->parent == parent && stat->state != 'Z')
        killed = pidfd_signal(fd, SIGKILL) == 0;
    ::close(fd);
    return killed;
}

// Kills every live descendant of `root`, parents first, and says how many
// it signalled that were not in `signalled` yet.
int kill_descendants(pid_t root, std::unordered_set<pid_t>& signalled)
{
    std::vector<std::pair<pid_t, pid_t>> found; // pid, parent
    std::vector<pid_t> frontier{root};
    while (!frontier.empty() && found.size() < 65536) {
        pid_t parent = frontier.back();
        frontier.pop_back();
        for (pid_t child : children_of(parent)) {
            found.emplace_back(child, parent);
            frontier.push_back(child);
        }
    }
    int killed = 0;
    for (auto [pid, parent] : found) {
        if (kill_if_child_of(pid, parent) && signalled.insert(pid).second)
            ++killed;
    }
    return killed;
}

} // namespace

class OwnerCore final : public ChildOwner {
public:
    OwnerCore(std::chrono::milliseconds unclaimed_grace, std::optional<ContainmentMechanism> mechanism)
        : m_self(::getpid())
        , m_unclaimed_grace(unclaimed_grace)
        , m_mark_prefix(std::to_string(m_self) + "." + std::to_string(++g_instances) + ".")
    {
        bool subreaper = true;
        {
            // Orphaned descendants come to us rather than to init, so none escapes.
            util::MutexLock lock(g_live_mutex);
            if (g_live++ == 0)
                subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        }
        // A keeper is a subreaper too: where we can't be one, neither can it.
        m_mechanism = mechanism.value_or(subreaper ? ContainmentMechanism::Keeper : ContainmentMechanism::SubreaperWalk);
        if (m_mechanism == ContainmentMechanism::Keeper)
            start_keeper_helper();
        static std::once_flag logged;
        std::call_once(logged, [this] {
            util::log::info(k_log_target,
                m_mechanism == ContainmentMechanism::Keeper
                    ? "Runs are contained by a keeper process each"
                    : "Runs are contained by the subreaper walk: no keeper process is available");
        });
        m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        m_exit.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (auto stat = proc::read_stat(m_self))
            m_own_sid = stat->session;
    }

    ~OwnerCore()
    {
        // With no owner left, nobody would reap what comes to us.
        util::MutexLock lock(g_live_mutex);
        if (--g_live == 0)
            (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    ContainmentMechanism mechanism() const { return m_mechanism; }

    enum class Policy { Spawning, Live, Kill, Leave };

    std::pair<std::uint64_t, std::string> begin_run(Policy policy)
    {
        util::MutexLock lock(m_mutex);
        std::uint64_t run = m_next_run++;
        m_policies[run] = policy;
        ++m_spawning;
        return {run, m_mark_prefix + std::to_string(run)};
    }

    // `pid` 0 for a run that did not start.
    void started(std::uint64_t run, pid_t pid, Policy policy)
    {
        util::MutexLock lock(m_mutex);
        --m_spawning;
        if (pid <= 0) {
            m_policies.erase(run);
            return;
        }
        m_policies[run] = policy;
        if (policy == Policy::Live)
            m_run_children.insert(pid);
    }

    void detach(std::uint64_t run, pid_t pid, UniqueFd pidfd)
    {
        util::MutexLock lock(m_mutex);
        --m_spawning;
        m_to_reap.push_back({pid, std::move(pidfd), run});
        forget(run, Policy::Leave);
        wake();
    }

    void kill_contents(std::uint64_t run, pid_t pid, bool ended) override
    {
        util::MutexLock lock(m_mutex);
        m_policies[run] = Policy::Kill;
        const std::size_t reaping = m_to_reap.size();
        std::unordered_set<pid_t> signalled;
        for (int pass = 0; pass < k_kill_passes; ++pass) {
            // An ended child has handed its children to us already.
            int killed = ended ? 0 : kill_descendants(pid, signalled);
            killed += sweep_locked(signalled, Sweep::Adopted);
            for (auto& adopted : m_to_reap) {
                if (adopted.run != run)
                    continue;
                killed += kill_descendants(adopted.pid, signalled);
                if (!is_zombie(adopted.pid) && ::kill(adopted.pid, SIGKILL) == 0 && signalled.insert(adopted.pid).second)
                    ++killed;
            }
            if (killed == 0)
                break;
        }
        if (m_to_reap.size() != reaping)
            wake();
    }

    void run_ended(std::uint64_t run, pid_t pid) override
    {
        util::MutexLock lock(m_mutex);
        m_run_children.erase(pid);
        forget(run, Policy::Leave);
    }

    void reap_later(std::uint64_t run, pid_t pid, UniqueFd pidfd) override
    {
        util::MutexLock lock(m_mutex);
        m_run_children.erase(pid);
        if (!pidfd)
            pidfd.reset(pidfd_open(pid));
        m_to_reap.push_back({pid, std::move(pidfd), run});
        forget(run, Policy::Leave);
        wake();
    }

    void watch_keeper(UniqueFd pidfd, UniqueFd status) override
    {
        if (!pidfd || !status)
            return;
        util::MutexLock lock(m_mutex);
        m_watched.push_back({std::move(pidfd), std::move(status), std::chrono::steady_clock::now()});
        wake();
    }

    void begin_exit()
    {
        if (m_exiting.exchange(true))
            return;
        std::uint64_t one = 1;
        // Never read back: the descriptor stays readable.
        ssize_t ignored = ::write(m_exit.get(), &one, sizeof one);
        (void)ignored;
        if (m_mechanism == ContainmentMechanism::Keeper)
            end_stopped_keeper_helper();
    }

    bool exiting() const { return m_exiting.load(); }
    int exit_fd() const { return m_exit.get(); }

    void stop()
    {
        {
            util::MutexLock lock(m_mutex);
            m_stopping = true;
        }
        wake();
    }

    ProcessOwner::Counts counts() const
    {
        util::MutexLock lock(m_mutex);
        return {m_run_children.size(), m_to_reap.size()};
    }

    // The owner's thread: reaps what ended and looks for adopted processes.
    void loop()
    {
        std::vector<pollfd> fds;
        for (;;) {
            int timeout;
            fds.clear();
            fds.push_back({m_wake.get(), POLLIN, 0});
            {
                util::MutexLock lock(m_mutex);
                if (m_stopping)
                    break;
                for (const auto& entry : m_to_reap) {
                    if (entry.pidfd)
                        fds.push_back({entry.pidfd.get(), POLLIN, 0});
                }
                for (const auto& entry : m_watched)
                    fds.push_back({entry.status.get(), POLLIN, 0});
                bool busy = !m_run_children.empty() || !m_to_reap.empty() || !m_watched.empty();
                // Idle sweeps go on without runs too: orphans of other code
                // (a launched application's launcher) come to us as well.
                timeout = busy ? k_busy_sweep_ms : k_idle_sweep_ms;
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                break;
            std::uint64_t count;
            while (::read(m_wake.get(), &count, sizeof count) > 0) {
            }
            util::MutexLock lock(m_mutex);
            if (m_stopping)
                break;
            reap_ended_locked();
            watch_keepers_locked();
            std::unordered_set<pid_t> signalled;
            sweep_locked(signalled, Sweep::Every);
            reap_ended_locked();
        }
        // Whatever ended by now goes; the rest is the system's after we exit.
        util::MutexLock lock(m_mutex);
        reap_ended_locked();
    }

private:
    struct ToReap {
        pid_t pid;
        UniqueFd pidfd;
        std::uint64_t run;
    };

    void wake()
    {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(m_wake.get(), &one, sizeof one);
        (void)ignored;
    }

    static bool is_zombie(pid_t pid)
    {
        auto stat = proc::read_stat(pid);
        return !stat || stat->state == 'Z';
    }

    void forget(std::uint64_t run, Policy ended_policy) REQUIRES(m_mutex)
    {
        auto it = m_policies.find(run);
        if (it == m_policies.end())
            return;
        if (it->second == Policy::Live || it->second == Policy::Spawning)
            it->second = ended_policy;
        m_ended.push_back(run);
        while (m_ended.size() > k_remembered_runs) {
            m_policies.erase(m_ended.front());
            m_ended.pop_front();
        }
    }

    void reap_ended_locked() REQUIRES(m_mutex)
    {
        std::erase_if(m_to_reap, [](const ToReap& entry) {
            siginfo_t info {};
            int rc;
            do {
                rc = ::waitid(P_PID, static_cast<id_t>(entry.pid), &info, WEXITED | WNOHANG);
            } while (rc < 0 && errno == EINTR);
            return rc < 0 || info.si_pid == entry.pid;
        });
    }

    // A keeper that is done has closed its status; one that is not is
    // continued (the run's leftovers may have stopped it), and killed once
    // it has had long enough: what it still held then comes to the helper,
    // which kills it.
    void watch_keepers_locked() REQUIRES(m_mutex)
    {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(m_watched, [now](const Watched& entry) {
            char buffer[256];
            ssize_t n;
            while ((n = ::read(entry.status.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            }
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return true;
            bool late = now - entry.since > k_keeper_kill_limit;
            pidfd_signal(entry.pidfd.get(), late ? SIGKILL : SIGCONT);
            return late;
        });
    }

    // The run whose mark `pid` carries: none for a process without ours, and
    // `unknown` set when its environment can't be seen (it is ending).
    std::optional<std::uint64_t> mark_of(pid_t pid, bool& unknown) const
    {
        std::string environ = read_small_file("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
        unknown = environ.empty();
        std::string needle = std::string(k_mark_name) + "=" + m_mark_prefix;
        for (std::size_t at = 0; at < environ.size();) {
            std::size_t end = environ.find('\0', at);
            if (end == std::string::npos)
                end = environ.size();
            std::string_view entry(environ.data() + at, end - at);
            if (entry.starts_with(needle)) {
                std::uint64_t run = 0;
                auto digits = entry.substr(needle.size());
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), run);
                if (ec == std::errc() && p == digits.data() + digits.size())
                    return run;
            }
            at = end + 1;
        }
        return std::nullopt;
    }

    // Where adopted processes are found: the kernel gives an orphan to the
    // subreaper's first live thread, the main one while it runs; the other
    // threads' lists hold the children they started.
    enum class Sweep { Adopted, Every };

    // Takes on every child of ours that a run left behind; kills those of
    // runs that were killed. How many it killed.
    int sweep_locked(std::unordered_set<pid_t>& signalled, Sweep which) REQUIRES(m_mutex)
    {
        std::vector<pid_t> children;
        if (which == Sweep::Adopted)
            proc::for_each_listed(m_leader_children.c_str(), [&children](pid_t child) { children.push_back(child); });
        else
            children = children_of(m_self);
        if (which == Sweep::Every) {
            auto gone = [&](pid_t pid) { return std::find(children.begin(), children.end(), pid) == children.end(); };
            std::erase_if(m_foreign, gone);
            std::erase_if(m_unclaimed, [&](const auto& entry) { return gone(entry.first); });
        }
        int killed = 0;
        for (pid_t pid : children) {
            if (m_run_children.contains(pid))
                continue;
            if (std::any_of(m_to_reap.begin(), m_to_reap.end(), [pid](const ToReap& e) { return e.pid == pid; }))
                continue;
            auto stat = proc::read_stat(pid);
            if (!stat)
                continue;
            if (m_foreign.contains(pid)) {
                if (stat->state == 'Z')
                    reap_if_unclaimed(pid);
                continue;
            }
            bool unknown = false;
            std::optional<std::uint64_t> run = mark_of(pid, unknown);
            if (!run) {
                // An ending process shows no environment: looked at again
                // once it has ended. An ended one outside our own session was
                // never a library's child seen alive: a run's, unless it may
                // be a run's own child not registered yet.
                bool zombie = stat->state == 'Z';
                if (!zombie || stat->session == m_own_sid || m_spawning > 0) {
                    if (!zombie && !unknown)
                        m_foreign.insert(pid);
                    else if (zombie && m_spawning == 0)
                        reap_if_unclaimed(pid);
                    continue;
                }
                run = 0;
            }
            auto policy = m_policies.find(*run);
            // The run's own child, between its start and its registration.
            if (policy != m_policies.end() && policy->second == Policy::Spawning)
                continue;
            m_to_reap.push_back({pid, UniqueFd(pidfd_open(pid)), *run});
            if (policy != m_policies.end() && policy->second == Policy::Kill && stat->state != 'Z') {
                killed += kill_descendants(pid, signalled);
                if (::kill(pid, SIGKILL) == 0 && signalled.insert(pid).second)
                    ++killed;
            }
        }
        return killed;
    }

    // An ended child that is not a run's belongs to whoever started it (GLib
    // reaps its own at once), unless it came to us as an orphan: then
    // nobody else waits for it, and it would stay a zombie. One that is still
    // unreaped after the grace is reaped here.
    void reap_if_unclaimed(pid_t pid) REQUIRES(m_mutex)
    {
        auto now = std::chrono::steady_clock::now();
        auto [entry, added] = m_unclaimed.try_emplace(pid, now);
        if (added || now - entry->second < m_unclaimed_grace)
            return;
        siginfo_t info {};
        (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
        m_unclaimed.erase(entry);
    }

    const pid_t m_self;
    ContainmentMechanism m_mechanism = ContainmentMechanism::Keeper;
    const std::chrono::milliseconds m_unclaimed_grace;
    const std::string m_mark_prefix;
    const std::string m_leader_children = "/proc/self/task/" + std::to_string(m_self) + "/children";
    pid_t m_own_sid = -1;
    UniqueFd m_wake;
    UniqueFd m_exit;
    std::atomic<bool> m_exiting{false};

    mutable util::Mutex m_mutex;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::uint64_t m_next_run GUARDED_BY(m_mutex) = 1;
    int m_spawning GUARDED_BY(m_mutex) = 0;
    std::unordered_map<std::uint64_t, Policy> m_policies GUARDED_BY(m_mutex);
    std::deque<std::uint64_t> m_ended GUARDED_BY(m_mutex);
    std::unordered_set<pid_t> m_run_children GUARDED_BY(m_mutex);
    std::unordered_set<pid_t> m_foreign GUARDED_BY(m_mutex);
    // Ended children that are nobody's run, and when they were first seen ended.
    std::unordered_map<pid_t, std::chrono::steady_clock::time_point> m_unclaimed GUARDED_BY(m_mutex);
    std::vector<ToReap> m_to_reap GUARDED_BY(m_mutex);
    struct Watched {
        UniqueFd pidfd;
        UniqueFd status;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Watched> m_watched GUARDED_BY(m_mutex);
};

ProcessOwner::ProcessOwner(const Clock& clock, std::chrono::milliseconds unclaimed_grace,
    std::optional<ContainmentMechanism> mechanism)
    : m_clock(clock)
    , m_core(std::make_shared<OwnerCore>(unclaimed_grace, mechanism))
{
    m_loop = std::thread([core = m_core] { core->loop(); });
}

ProcessOwner::~ProcessOwner()
{
    m_core->begin_exit();
    std::vector<Follower> followers;
    {
        util::MutexLock lock(m_followers_mutex);
        followers.swap(m_followers);
    }
    for (auto& follower : followers)
        follower.thread.join();
    m_core->stop();
    m_loop.join();
}

util::Expected<ChildProcess, SpawnFailure> ProcessOwner::spawn(SpawnRequest request)
{
    const Containment containment = request.containment;
    auto [run, mark] = m_core->begin_run(OwnerCore::Policy::Spawning);
    request.command.env.emplace_back(std::string(k_mark_name), std::move(mark));
    // The caller's lifetime holds: a Detached run gets no parent-death
    // signal, and its keeper does not end it when the application dies.
    request.mechanism = containment != Containment::Breakaway ? m_core->mechanism() : ContainmentMechanism::SubreaperWalk;
    request.exit_fd = m_core->exit_fd();
    auto child = platform::spawn(request);
    if (!child) {
        m_core->started(run, 0, OwnerCore::Policy::Live);
        return child;
    }
    child->m_owner = m_core;
    child->m_run = run;
    child->m_kill_contents_at_end = containment == Containment::Contained;
    // The run is known by its keeper, where there is one.
    m_core->started(run, child->m_keeper.pid > 0 ? child->m_keeper.pid : child->pid(), OwnerCore::Policy::Live);
    return child;
}

util::Expected<pid_t, SpawnFailure> ProcessOwner::spawn_detached(SpawnRequest request)
{
    bool pipes = request.stdin_mode == StdinMode::Pipe || request.stdout_target.kind == OutputTarget::Kind::Pipe
        || request.stderr_target.kind == OutputTarget::Kind::Pipe;
    if (pipes)
        return tl::unexpected(SpawnFailure{SpawnStage::Prepare,
            util::Error::from_errno("a detached child's streams cannot be pipes", EINVAL)});
    auto [run, mark] = m_core->begin_run(OwnerCore::Policy::Spawning);
    request.command.env.emplace_back(std::string(k_mark_name), std::move(mark));
    request.containment = Containment::Breakaway;
    request.mechanism = ContainmentMechanism::SubreaperWalk;
    request.lifetime = Lifetime::Detached;
    auto child = platform::spawn(request);
    if (!child) {
        m_core->started(run, 0, OwnerCore::Policy::Leave);
        return tl::unexpected(std::move(child.error()));
    }
    pid_t pid = child->pid();
    m_core->detach(run, pid, std::move(child->m_pidfd));
    // The handle lets go without a kill: the owner reaps it now.
    child->m_pid = -1;
    return pid;
}

void ProcessOwner::begin_exit() { m_core->begin_exit(); }

bool ProcessOwner::exiting() const { return m_core->exiting(); }

int ProcessOwner::exit_fd() const { return m_core->exit_fd(); }

util::Result<void> ProcessOwner::follow(std::function<void()> body)
{
    util::MutexLock lock(m_followers_mutex);
    std::erase_if(m_followers, [](Follower& follower) {
        if (!follower.done->load())
            return false;
        follower.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([body = std::move(body), done] {
            try {
                body();
            } catch (...) {
                // A follower's failure is its own; the owner goes on.
            }
            done->store(true);
        });
        m_followers.push_back({std::move(thread), done});
    } catch (const std::system_error& e) {
        return util::fail(util::Error::from_errno("cannot start a thread", e.code().value()));
    }
    return {};
}

ProcessOwner::Counts ProcessOwner::counts() const { return m_core->counts(); }

ContainmentMechanism ProcessOwner::mechanism() const { return m_core->mechanism(); }

} // namespace platform
