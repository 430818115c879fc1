// The state of the user's `halvets` command: version probes, the decision
// table, the 15-second status cache and the automatic install error.
//
// A status compares the desktop's tool (in the application's resources)
// with the first `halvets` on PATH and the standalone shim, and says what
// should be done about it. Computing one starts up to two short processes
// and touches the file system; it never fails.
//
// Thread-safety: the cache and the automatic install error each have their
// own lock, held only to copy or replace, never together and never while
// a status is computed. compute_cli_status blocks: not on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process_owner.h"
#include "platform/version_probe.h"
#include "records/bundled_tool.h"
#include "util/mutex.h"

namespace bundled_tool {

using records::CliInstallState;
using records::CliRepairAction;
using records::CliStatus;

using platform::k_version_probe_time_limit;
inline constexpr std::chrono::seconds k_cli_status_max_age{15};

inline constexpr std::string_view k_cli_mismatch_warning =
    "The installed 'halvets' command may not match the bundled desktop CLI.";
inline constexpr std::string_view k_dev_build_refusal =
    "Halvets Dev never installs or repairs the 'halvets' command; it uses its bundled CLI in place. Your production CLI "
    "is unchanged.";

// The last stored status and when it was stored.
class BundledToolStatusCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` is the monotonic clock when empty.
    explicit BundledToolStatusCache(Clock clock = {});

    // Replaces any earlier entry, stamped with the current time.
    void store(const CliStatus& status);
    // A copy while fewer than 15 whole seconds have passed since it was
    // stored; a stale entry stays until replaced or cleared.
    std::optional<CliStatus> cached() const;
    void invalidate();

private:
    struct Entry {
        std::chrono::steady_clock::time_point stored_at;
        CliStatus status;
    };

    Clock m_clock;
    mutable util::Mutex m_mutex;
    std::optional<Entry> m_entry GUARDED_BY(m_mutex);
};

// The failure of the last production reconciliation; none when it ended
// well or a backup-and-replace succeeded since.
class AutomaticInstallError {
public:
    std::optional<std::string> get() const;
    void set(std::optional<std::string> text);

private:
    mutable util::Mutex m_mutex;
    std::optional<std::string> m_text GUARDED_BY(m_mutex);
};

// What the status operations share for the life of the application (one
// per BundledToolService).
struct BundledToolState {
    explicit BundledToolState(BundledToolStatusCache::Clock clock = {}) : status_cache(std::move(clock)) { }

    BundledToolStatusCache status_cache;
    AutomaticInstallError install_error;
};

// What a status needs of the application, copied out of the BundledToolService so
// the blocking work shares only what it uses.
struct BundledToolContext {
    std::string identifier;
    std::string desktop_version;
    std::filesystem::path resources;
    // Never null.
    std::shared_ptr<BundledToolState> state;
    // Starts the version probes; with none, no probe runs (no version).
    std::shared_ptr<platform::ProcessOwner> processes;
    std::chrono::nanoseconds probe_time_limit = k_version_probe_time_limit;

    bool is_dev_build() const;
};

// The trimmed standard output of `program --version` (exit code 0, ended
// within `time_limit`); none otherwise or when it printed nothing.
inline std::optional<std::string> bundled_cli_version(platform::ProcessOwner& owner,
    const std::filesystem::path& program, std::chrono::nanoseconds time_limit = k_version_probe_time_limit)
{
    return platform::probe_version(owner, program, time_limit);
}

struct CliDecision {
    CliInstallState state;
    CliRepairAction action;
};

// The production decision table.
CliDecision decide_cli_state(bool found_on_path, bool matches_desktop_tool, bool matches_shim, bool versions_equal);

CliStatus dev_build_cli_status(const std::optional<std::filesystem::path>& tool,
    const std::optional<std::string>& version, const std::string& desktop_version);

// A fresh status; reads neither the cache nor writes it.
CliStatus compute_cli_status(const BundledToolContext& context);

// The cached status when fresh, else a computed one, which is stored.
CliStatus cli_status_for_check(const BundledToolContext& context);

} // namespace bundled_tool
