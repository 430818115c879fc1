// The command-line tool's service: what the page's cli commands, the
// start-up reconciliation and the desktop sign-in share for the life of the
// application. Its constructor names what they depend on: the process
// owner that starts every run of the tool, the application's resources
// (where the desktop's tool is), which application it serves (a
// development build or not, its version) and the clock of its caches. It
// holds what lives as long as the application: the status cache and the
// automatic install error, the agent device cache and the sign-in slot.
//
// The application builds one (app::Services) and manages it; commands take
// it with `call.state<BundledToolService>("cli")` and the start-up reconciliation
// is handed it. Tests build their own.
//
// Thread-safety: any thread; each part it holds has its own lock (see its
// header). Runs block their thread: never on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bundled_tool/agent_device_cache.h"
#include "bundled_tool/runner.h"
#include "bundled_tool/sign_in.h"
#include "bundled_tool/status.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/process_owner.h"
#include "util/json_text.h"
#include "util/result.h"

namespace bundled_tool {

// Which application the tool serves.
struct BundledToolAppIdentity {
    std::string identifier;      // a development build's ends in ".dev"
    std::string desktop_version; // the application's version, shown in a status
};

class BundledToolService {
public:
    // `processes` may be null only in tests: then no run starts (a run
    // fails, a version probe gives no version). `clock` outlives the service.
    BundledToolService(std::shared_ptr<platform::ProcessOwner> processes, std::filesystem::path resources,
        BundledToolAppIdentity identity, const platform::Clock& clock = platform::steady_clock());

    BundledToolService(const BundledToolService&) = delete;
    BundledToolService& operator=(const BundledToolService&) = delete;

    // What a status, a reconciliation or an installation needs; blocking
    // work takes a copy.
    const BundledToolContext& context() const { return m_context; }
    const std::filesystem::path& resources() const { return m_context.resources; }
    BundledToolState& state() const { return *m_context.state; }

    // The process owner, or the failure text of a run without one.
    util::Result<std::shared_ptr<platform::ProcessOwner>> process_owner() const;

    // "<resources>/bin/halvets" when something exists there.
    std::optional<std::filesystem::path> bundled_cli_path() const;

    // One blocking run of the bundled tool (run_bundled_cli_json_in with
    // the service's owner and resources).
    util::Result<util::Json> run_bundled_cli_json(std::optional<std::filesystem::path> working_dir,
        std::vector<std::string> args, platform::EnvPairs env) const;
    // The same with the caller's own reply check.
    util::Result<util::Json> run_bundled_cli_json(std::optional<std::filesystem::path> working_dir,
        std::vector<std::string> args, platform::EnvPairs env, const ReplyCheck& check) const;

    // The runner device record through the agent device cache; a run goes
    // to the bundled tool with no working folder and no extra environment.
    // REQUIRES: not on the main thread.
    util::Result<util::Json> read_agent_device(std::optional<std::chrono::nanoseconds> max_age) const;
    // Shared: a pending sign-in's follower empties it, and may outlive the service.
    const std::shared_ptr<AgentDeviceCache>& agent_devices() const { return m_agent_devices; }

    // Shared with a pending sign-in's follower, which gives it back.
    const std::shared_ptr<SignInSlot>& sign_in_slot() const { return m_sign_in; }
    bool sign_in_busy() const { return m_sign_in->busy(); }

private:
    const BundledToolContext m_context;
    const std::shared_ptr<AgentDeviceCache> m_agent_devices;
    const std::shared_ptr<SignInSlot> m_sign_in;
};

} // namespace bundled_tool
