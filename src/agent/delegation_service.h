// The delegation service: the workspace's command-line tool running as
// "agent" "serve", a long-lived child of the application that works with
// the desktop session. A supervisor thread starts one instance while a
// session target is remembered (by the skills sync) and the vault holds
// credentials, hands it the session as the first line of its standard
// input (again at every new credential revision), passes it the pane
// announcements, stops it when the target or the credentials go, and
// starts it again after a back-off wait that grows while runs stay short.
//
// The service is stopped by closing its input. One that does not end then
// is terminated and killed after bounded waits, and so is one that stops
// taking its input: no write waits for ever, and none outlasts a request
// to stop or the application's exit. The service has no parent-death
// signal: when the application dies, its input reaches its end and it
// finishes by itself. The session line holds the
// access token: it travels only on the pipe, never in the arguments, the
// environment or a log record.
//
// Thread-safety: any thread, except supervise(), which is the body of the
// one supervisor thread. The target, the supervisor's state and the
// announcement queue each have their own lock; none is held while writing
// to the service or sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/background_runner.h"
#include "agent/pane_announcements.h"
#include "platform/clock.h"
#include "platform/process_owner.h"
#include "util/mutex.h"

namespace auth {
class AuthVault;
}

namespace agent {

struct DesktopSessionTarget {
    std::string workspace;
    std::string api_url;

    bool operator==(const DesktopSessionTarget&) const = default;
};

// Fixed when the supervisor starts.
struct ServiceLaunch {
    std::filesystem::path tool;
    std::string parent_pid; // decimal
    std::optional<std::filesystem::path> log_file; // none: standard error is discarded
};

// How long the supervisor waits on a service, on its clock.
struct DelegationLimits {
    // A line the service does not take in this time ends the run (a stop
    // request or the exit ends the write at once).
    platform::Clock::duration write_bound = std::chrono::seconds(5);
    // After its input closes, before its group is terminated.
    platform::Clock::duration stop_grace = std::chrono::seconds(5);
    // After the termination, before its group is killed.
    platform::Clock::duration terminate_grace = std::chrono::seconds(2);
};

inline constexpr std::chrono::seconds k_first_backoff{30};
inline constexpr std::chrono::seconds k_long_run{300};

// The wait after a run of `run_length`: the first wait again after a long
// run, else twice the previous one, which counts as at most 150 seconds.
std::chrono::seconds next_backoff(std::chrono::seconds previous, platform::Clock::duration run_length);

enum class SupervisorPhase { NotStarted, WaitingForSession, Running, Stopping, BackingOff, Ended };

struct SupervisorState {
    SupervisorPhase phase = SupervisorPhase::NotStarted;
    std::chrono::seconds current_wait = k_first_backoff;
    std::uint64_t starts = 0; // starts of a service tried so far, failed ones too
};

class DelegationService {
public:
    // `processes` starts the service; `clock` outlives the service.
    DelegationService(std::shared_ptr<platform::ProcessOwner> processes, const platform::Clock& clock,
        DelegationLimits limits = {});

    DelegationService(const DelegationService&) = delete;
    DelegationService& operator=(const DelegationService&) = delete;

    // Replaces the target as a whole; never cleared.
    void remember_desktop_session_target(std::string workspace, std::string api_url);
    std::optional<DesktopSessionTarget> desktop_session_target() const;

    PaneAnnouncementQueue& announcements() { return m_announcements; }

    // The supervisor thread's body. Returns once `stop` is requested or the
    // process owner's exit token trips, after stopping a running service;
    // neither a vault read nor a write to the service holds it then (a read
    // that hangs is left to end by itself, keeping `vault` alive until then).
    void supervise(std::shared_ptr<auth::AuthVault> vault, const BackgroundRunner& background,
        const ServiceLaunch& launch, std::stop_token stop);

    SupervisorState state() const;

private:
    friend class Supervisor;

    void set_state(SupervisorPhase phase, std::optional<std::chrono::seconds> wait = std::nullopt, bool started = false);

    const std::shared_ptr<platform::ProcessOwner> m_processes;
    const platform::Clock& m_clock;
    const DelegationLimits m_limits;
    PaneAnnouncementQueue m_announcements;

    mutable util::Mutex m_target_mutex;
    std::optional<DesktopSessionTarget> m_target GUARDED_BY(m_target_mutex);

    mutable util::Mutex m_state_mutex;
    SupervisorState m_state GUARDED_BY(m_state_mutex);
};

} // namespace agent
