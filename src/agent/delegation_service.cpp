#include "agent/delegation_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <variant>

#include "auth/credential_backend.h"
#include "auth/vault.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "util/log.h"
#include "util/mutex.h"

namespace agent {

namespace {

namespace fs = std::filesystem;
using Clock = platform::Clock;

constexpr std::string_view k_log_target = util::log::target<"agent_serve">;
constexpr std::chrono::seconds k_pass{1};

// What the supervisor reads at each check: the target with the stored
// credentials' token and revision.
struct DesktopSession {
    DesktopSessionTarget target;
    std::string access_token;
    std::uint64_t revision = 0;

    DesktopSession() = default;
    DesktopSession(DesktopSession&&) = default;
    ~DesktopSession() { auth::wipe_secret(access_token); }
};

std::chrono::milliseconds whole_ms(Clock::duration wait)
{
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    return std::max(ms, std::chrono::milliseconds(1));
}

void wipe_status(records::AuthCredentialsStatus& status)
{
    if (auto* present = std::get_if<records::AuthCredentialsPresent>(&status)) {
        auth::wipe_secret(present->access_token);
        if (present->refresh_token)
            auth::wipe_secret(*present->refresh_token);
    }
}

// Reads the vault on a thread of its own, so that the supervisor can stop
// waiting for a read that hangs (a keyring that does not answer, or another
// vault operation that holds the vault's locks meanwhile) when it is asked
// to stop or the application exits. An abandoned read goes on to its end
// by itself; its answer is wiped and its thread ends. The thread keeps the
// vault alive until then.
//
// Thread-safety: read() and the destructor from one thread (the
// supervisor's); the reading thread shares only the core.
class VaultReader {
public:
    explicit VaultReader(std::shared_ptr<auth::AuthVault> vault)
        : m_vault(std::move(vault))
        , m_core(std::make_shared<Core>())
    {
    }

    VaultReader(const VaultReader&) = delete;
    VaultReader& operator=(const VaultReader&) = delete;

    ~VaultReader()
    {
        bool busy;
        {
            util::MutexLock lock(m_core->mutex);
            m_core->quit = true;
            busy = m_core->busy;
        }
        m_core->changed.notify_all();
        if (!m_thread.joinable())
            return;
        // An idle thread ends at once; a busy one when its read returns.
        if (busy)
            m_thread.detach();
        else
            m_thread.join();
    }

    // The vault's status, or none when one of `interrupts` turned readable
    // first. Without a thread of its own (none can be made) the read is
    // made on the caller's and waited for.
    std::optional<records::AuthCredentialsStatus> read(const pollfd* interrupts, std::size_t count)
    {
        if (!m_core->done || !start_thread())
            return m_core->reads.read(*m_vault);
        {
            util::MutexLock lock(m_core->mutex);
            // A read still under way (an abandoned one) answers this one.
            if (!m_core->busy && !m_core->result)
                m_core->requested = true;
        }
        m_core->changed.notify_all();
        std::vector<pollfd> fds(interrupts, interrupts + count);
        fds.push_back({m_core->done.get(), POLLIN, 0});
        for (;;) {
            for (auto& fd : fds)
                fd.revents = 0;
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return std::nullopt;
            for (std::size_t i = 0; i < count; ++i) {
                if (fds[i].revents != 0)
                    return std::nullopt;
            }
            if (fds.back().revents == 0)
                continue;
            std::uint64_t value;
            ssize_t ignored = ::read(m_core->done.get(), &value, sizeof value);
            (void)ignored;
            util::MutexLock lock(m_core->mutex);
            if (m_core->result) {
                auto status = std::move(*m_core->result);
                m_core->result.reset();
                return status;
            }
        }
    }

private:
    struct Core {
        util::UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // readable once a result waits
        util::Mutex mutex;
        util::CondVar changed;
        bool requested GUARDED_BY(mutex) = false;
        bool busy GUARDED_BY(mutex) = false; // a read is under way
        bool quit GUARDED_BY(mutex) = false;
        std::optional<records::AuthCredentialsStatus> result GUARDED_BY(mutex);
        auth::VaultReadsOnSchedule reads; // used by the reading thread alone, or without one by the caller

        ~Core()
        {
            if (result)
                wipe_status(*result);
        }
    };

    bool start_thread()
    {
        if (m_thread.joinable())
            return true;
        try {
            m_thread = std::thread([core = m_core, vault = m_vault] { loop(*core, *vault); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    static void loop(Core& core, auth::AuthVault& vault)
    {
        ::pthread_setname_np(::pthread_self(), "agent-vault");
        util::MutexLock lock(core.mutex);
        for (;;) {
            while (!core.requested && !core.quit)
                core.changed.wait(lock);
            if (core.quit)
                return;
            core.requested = false;
            core.busy = true;
            lock.unlock();
            std::optional<records::AuthCredentialsStatus> status;
            try {
                status = core.reads.read(vault);
            } catch (...) {
                // Counts as an unavailable vault: no session.
                status = records::AuthVaultUnavailable{0, auth::AuthVaultErrorCode::ReadFailed};
            }
            lock.lock();
            core.busy = false;
            if (core.quit) {
                wipe_status(*status);
                return;
            }
            if (core.result)
                wipe_status(*core.result);
            core.result = std::move(status);
            std::uint64_t one = 1;
            ssize_t ignored = ::write(core.done.get(), &one, sizeof one);
            (void)ignored;
        }
    }

    const std::shared_ptr<auth::AuthVault> m_vault;
    const std::shared_ptr<Core> m_core;
    std::thread m_thread;
};

fs::path working_folder()
{
    if (auto home = platform::environment::get("HOME"); home && !home->empty())
        return *home;
    std::error_code ec;
    auto temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

} // namespace

std::chrono::seconds next_backoff(std::chrono::seconds previous, Clock::duration run_length)
{
    if (run_length >= k_long_run)
        return k_first_backoff;
    return std::min(previous, std::chrono::seconds(150)) * 2;
}

// One supervisor thread's state and steps.
class Supervisor {
public:
    Supervisor(DelegationService& service, std::shared_ptr<auth::AuthVault> vault, const BackgroundRunner& background,
        const ServiceLaunch& launch, std::stop_token stop)
        : m_service(service)
        , m_clock(service.m_clock)
        , m_limits(service.m_limits)
        , m_background(background)
        , m_launch(launch)
        , m_stop(std::move(stop))
        , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , m_on_stop(m_stop, [fd = m_wake.get()] {
            std::uint64_t one = 1;
            ssize_t ignored = ::write(fd, &one, sizeof one);
            (void)ignored;
        })
        , m_vault(std::move(vault))
    {
    }

    void run()
    {
        m_background.reconcile_background_registration(m_background.read_background_wanted());
        std::chrono::seconds wait = k_first_backoff;
        while (!stopping()) {
            m_service.set_state(SupervisorPhase::WaitingForSession, wait);
            if (m_background.background_runner_enabled()) {
                // The login item runs the service then.
                sleep_for(k_pass);
                continue;
            }
            auto session = current_desktop_session();
            if (!session) {
                sleep_for(k_pass);
                continue;
            }
            const auto started_at = m_clock.now();
            run_service(*session);
            if (stopping())
                break;
            wait = next_backoff(wait, m_clock.now() - started_at);
            m_service.set_state(SupervisorPhase::BackingOff, wait);
            sleep_for(wait);
        }
        m_service.set_state(SupervisorPhase::Ended);
    }

private:
    bool stopping() const { return m_stop.stop_requested() || m_service.m_processes->exiting(); }

    // Sleeps on the clock; returns early when asked to stop.
    void sleep_for(Clock::duration wait)
    {
        const auto deadline = m_clock.now() + wait;
        while (!stopping()) {
            auto left = m_clock.real_wait_until(deadline);
            if (left <= Clock::duration::zero())
                return;
            pollfd fds[2] = {{m_wake.get(), POLLIN, 0}, {m_service.m_processes->exit_fd(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(std::min(whole_ms(left), std::chrono::milliseconds(1000)).count()));
        }
    }

    std::optional<DesktopSession> current_desktop_session()
    {
        auto target = m_service.desktop_session_target();
        if (!target)
            return std::nullopt;
        // The read is given up when the supervisor is asked to stop or the
        // application exits: a keyring that does not answer holds neither.
        const pollfd interrupts[2] = {{m_wake.get(), POLLIN, 0}, {m_service.m_processes->exit_fd(), POLLIN, 0}};
        auto read = m_vault.read(interrupts, 2);
        if (!read)
            return std::nullopt;
        auto& status = *read;
        auto* present = std::get_if<records::AuthCredentialsPresent>(&status);
        if (!present)
            return std::nullopt;
        if (present->refresh_token)
            auth::wipe_secret(*present->refresh_token);
        DesktopSession session;
        session.target = std::move(*target);
        session.access_token = std::move(present->access_token);
        auth::wipe_secret(present->access_token);
        session.revision = present->revision;
        return session;
    }

    tl::expected<platform::ChildProcess, platform::SpawnFailure> start_service()
    {
        platform::SpawnRequest request;
        request.command.program = m_launch.tool;
        request.command.args = {"agent", "serve", "--desktop-session", "--parent-pid", m_launch.parent_pid};
        request.command.working_dir = working_folder();
        request.stdin_mode = platform::StdinMode::Pipe;
        request.stdout_target = platform::OutputTarget::null();
        request.stderr_target = m_launch.log_file ? platform::OutputTarget::append(*m_launch.log_file)
                                                  : platform::OutputTarget::null();
        // No parent-death signal: when the application ends, also by a
        // crash, the service's input reaches its end and it finishes by
        // itself.
        request.lifetime = platform::Lifetime::Detached;
        // What the service leaves running after it ended by itself is its
        // own; a service that has to be killed takes its group along.
        request.containment = platform::Containment::KeepDescendantsAfterExit;
        auto child = m_service.m_processes->spawn(request);
        if (child || !m_launch.log_file || child.error().stage != platform::SpawnStage::Prepare)
            return child;
        // The log can't be opened: the service runs without it.
        request.stderr_target = platform::OutputTarget::null();
        return m_service.m_processes->spawn(std::move(request));
    }

    // Writes all of `line` to the service's input, waiting on the clock at
    // most the write bound for room; gives up at once when the supervisor
    // is asked to stop or the application exits.
    util::Result<void> write_line(platform::ChildProcess& child, std::string_view line)
    {
        const int fd = child.stdin_pipe().get();
        if (fd < 0)
            return util::fail(util::Error::from_errno("stdin", EBADF));
        // The stop request and the exit token.
        const int interrupts[2] = {m_wake.get(), m_service.m_processes->exit_fd()};
        return platform::write_with_bound(
            fd, line, std::chrono::ceil<std::chrono::milliseconds>(m_limits.write_bound), interrupts, m_clock);
    }

    util::Result<void> send_desktop_session(platform::ChildProcess& child, const DesktopSessionTarget& target,
        const std::string& access_token)
    {
        std::string line = session_line(access_token, target.api_url, target.workspace);
        auto written = write_line(child, line);
        auth::wipe_secret(line);
        return written;
    }

    void run_service(const DesktopSession& session)
    {
        m_service.set_state(SupervisorPhase::Running, std::nullopt, true);
        auto child = start_service();
        if (!child) {
            util::log::warn(k_log_target, "Delegation service failed to start: " + child.error().error.message());
            return;
        }
        if (!send_desktop_session(*child, session.target, session.access_token)) {
            stop_service(*child);
            return;
        }
        const DesktopSessionTarget sent = session.target;
        std::uint64_t revision = session.revision;
        for (;;) {
            auto ended = child->try_wait();
            if (!ended) {
                child->stdin_pipe().reset();
                util::log::warn(k_log_target, "Delegation service failed to start: " + ended.error().message());
                return;
            }
            if (*ended)
                break;
            if (!m_service.m_announcements.send_pending_announcements(
                    [&](std::string_view line) { return write_line(*child, line); }))
                break;
            auto now = current_desktop_session();
            if (!now || now->target != sent)
                break;
            if (now->revision != revision) {
                if (!send_desktop_session(*child, sent, now->access_token))
                    break;
                revision = now->revision;
            }
            sleep_for(k_pass);
            if (stopping())
                break;
        }
        stop_service(*child);
    }

    // Whether the child ended within `grace`; a failed check counts as ended.
    bool ended_within(platform::ChildProcess& child, Clock::duration grace)
    {
        const auto deadline = m_clock.now() + grace;
        for (;;) {
            auto ended = child.try_wait();
            if (!ended || *ended)
                return true;
            auto left = m_clock.real_wait_until(deadline);
            if (left <= Clock::duration::zero())
                return false;
            child.wait_for_exit(std::min(whole_ms(left), std::chrono::milliseconds(1000)));
        }
    }

    void stop_service(platform::ChildProcess& child)
    {
        m_service.set_state(SupervisorPhase::Stopping);
        child.stdin_pipe().reset();
        if (!ended_within(child, m_limits.stop_grace)) {
            child.terminate(platform::KillScope::Group);
            if (!ended_within(child, m_limits.terminate_grace))
                child.kill(platform::KillScope::Group);
        }
        auto status = child.wait();
        if (!status) {
            util::log::warn(k_log_target, "Delegation service failed to start: " + status.error().message());
            return;
        }
        util::log::info(k_log_target, "Delegation service exited: " + platform::exit_status_text(*status));
    }

    DelegationService& m_service;
    const Clock& m_clock;
    const DelegationLimits& m_limits;
    const BackgroundRunner& m_background;
    const ServiceLaunch& m_launch;
    std::stop_token m_stop;
    platform::UniqueFd m_wake;
    std::stop_callback<std::function<void()>> m_on_stop;
    // Last: its thread is let go or joined first when the supervisor ends.
    VaultReader m_vault;
};

DelegationService::DelegationService(std::shared_ptr<platform::ProcessOwner> processes, const platform::Clock& clock,
    DelegationLimits limits)
    : m_processes(std::move(processes))
    , m_clock(clock)
    , m_limits(limits)
{
}

void DelegationService::remember_desktop_session_target(std::string workspace, std::string api_url)
{
    util::MutexLock lock(m_target_mutex);
    m_target = DesktopSessionTarget{std::move(workspace), std::move(api_url)};
}

std::optional<DesktopSessionTarget> DelegationService::desktop_session_target() const
{
    util::MutexLock lock(m_target_mutex);
    return m_target;
}

void DelegationService::supervise(std::shared_ptr<auth::AuthVault> vault, const BackgroundRunner& background,
    const ServiceLaunch& launch, std::stop_token stop)
{
    Supervisor(*this, std::move(vault), background, launch, std::move(stop)).run();
}

SupervisorState DelegationService::state() const
{
    util::MutexLock lock(m_state_mutex);
    return m_state;
}

void DelegationService::set_state(SupervisorPhase phase, std::optional<std::chrono::seconds> wait, bool started)
{
    util::MutexLock lock(m_state_mutex);
    m_state.phase = phase;
    if (wait)
        m_state.current_wait = *wait;
    if (started)
        ++m_state.starts;
}

} // namespace agent
