// AI command-line tool set-up operations: the page starts an install,
// update or sign-in of Claude Code or Codex under an identifier of its own,
// gets a sequence number at once, and then polls the operation's lines,
// sign-in address and outcome; it may cancel it or open the sign-in page
// again. At most one operation runs at a time and the registry keeps at
// most one operation per tool; nothing is written to disk.
//
// Locks, always in this order: the registry's, then an operation's, then a
// sign-in capture buffer's. A lock that an exception escaped while held is
// "poisoned" (util::Guarded's Refuse policy) and each caller takes the
// documented fallback.
//
// Thread-safety: any thread. run_tool_setup_step blocks for the whole run
// (blocking pool); the sinks run on the supervisor's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ai_tools/ai_tool_runs.h"
#include "ai_tools/output_capture.h"
#include "ai_tools/tool_check.h"
#include "ai_tools/tool_setup_plan.h"
#include "platform/https_download.h"
#include "records/coding_tools.h"
#include "util/guarded.h"
#include "util/result.h"

namespace ai_tools {

inline constexpr std::string_view k_another_setup_running =
    "Another install or sign-in is running. Finish or cancel it first.";
inline constexpr std::string_view k_sign_in_page_unknown = "The sign-in page isn't known yet.";
inline constexpr std::string_view k_no_command_here = "Halvets has no command for this on this computer.";

// 8 to 64 ASCII letters, digits and hyphens.
bool is_setup_operation_id(std::string_view id);

struct ToolSetupOperationState {
    std::string status = "running";
    ToolSetupOutput output;
    std::optional<std::string> message;
    std::optional<std::uint64_t> ended_at_ms;
};

// One run, shared by the registry, its blocking task and its output sink.
struct ToolSetupOperation {
    ToolSetupOperation(std::uint64_t seq, CodingToolKey tool, ToolSetupStepKind step)
        : seq(seq)
        , tool(tool)
        , step(step)
    {
    }

    const std::uint64_t seq;
    const CodingToolKey tool;
    const ToolSetupStepKind step;
    // Raised by a cancel, read by the supervisor; never lowered.
    const CancelFlag cancel = platform::make_cancel_flag();
    util::Guarded<ToolSetupOperationState, util::OnPoison::Refuse> state;
};

// None when the operation's lock is poisoned.
std::optional<records::ToolSetupStatus> snapshot_tool_setup_operation(ToolSetupOperation& operation);

// The registry and the sequence counter (starting at 1).
class ToolSetupOperations {
public:
    ToolSetupOperations() = default;
    ToolSetupOperations(const ToolSetupOperations&) = delete;
    ToolSetupOperations& operator=(const ToolSetupOperations&) = delete;

    std::uint64_t take_seq() { return m_next_seq.fetch_add(1); }

    // Refused while any operation runs (or its lock is poisoned); removes
    // every operation of the same tool; replaces one under the same id.
    // "Setup unavailable" when the registry's lock is poisoned.
    util::Result<void> add(const std::string& operation_id, std::shared_ptr<ToolSetupOperation> operation);

    // None for an unknown id or a poisoned lock.
    std::optional<records::ToolSetupStatus> status(const std::string& operation_id);
    std::vector<records::ToolSetupOperationEntry> list();
    // Raises the operation's cancel flag; nothing else changes.
    void cancel(const std::string& operation_id);
    // The address a sign-in printed, or "The sign-in page isn't known yet.".
    util::Result<std::string> sign_in_url(const std::string& operation_id);

private:
    using Map = std::map<std::string, std::shared_ptr<ToolSetupOperation>>;

    std::atomic<std::uint64_t> m_next_seq{1};
    util::Guarded<Map, util::OnPoison::Refuse> m_registry;
};

// The sink of a run: lines for an install or update, the sign-in address
// for a sign-in.
platform::OutputSink tool_setup_output_sink(
    std::shared_ptr<ToolSetupOperation> operation, std::vector<std::string> sign_in_domains);

// Records the outcome: "cancelled" when the flag was raised, else the
// failure text, success, the time-out or "didn't finish". The operation's
// lock poisoned: nothing changes.
void finish_tool_setup_operation(ToolSetupOperation& operation, const SupervisedRunResult& result,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What a run needs of this computer and the settings.
struct ToolSetupRunContext {
    std::shared_ptr<platform::ProcessOwner> processes;
    ToolLookup lookup;
    ToolSources sources;
    std::vector<std::string> sign_in_domains;
    platform::DownloadOptions download; // `stopped` is set per run
    std::optional<std::filesystem::path> working_dir; // the user's home
    std::chrono::nanoseconds install_time_limit{std::chrono::seconds(900)};
    std::chrono::nanoseconds sign_in_time_limit{std::chrono::seconds(600)};
};

// Finds the command, downloads the installer when there is one, runs it
// under the supervisor, records the outcome and then asks the runner to
// check its tools, whatever happened.
void run_tool_setup_step(const ToolSetupRunContext& context, std::shared_ptr<ToolSetupOperation> operation);

} // namespace ai_tools
