// The status of the six AI tools and of the coding folders the workspace's
// command-line tool has bound: which tools this computer has, which can be
// sent a prompt, and which are switched on for each folder by default.
//
// A status is computed afresh on every call from the tool's registry of
// folders ("local-roots.json" in its configuration folder), each folder's
// configuration file or marker files, the URL-scheme handlers, the search
// path and two version probes. Nothing is cached and nothing fails: every
// problem with a file, a folder or a tool is absorbed into the answer.
//
// Thread-safety: pure functions over the file system, the environment and
// the given layers; a status blocks its thread for the version probes
// (both at once, each bounded).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_owner.h"
#include "platform/url_schemes.h"
#include "platform/version_probe.h"
#include "records/ai_tools.h"

namespace ai_tools {

using records::AiToolId;
using records::AiToolsPreferenceScope;
using records::AiToolsStatus;
using records::AiToolStatus;
using records::HalvetsLocalRootEntry;
using records::LocalRootSummary;

inline constexpr std::string_view k_cursor_unavailable =
    "Cursor desktop prompt and cwd deep links have not been verified yet.";
inline constexpr std::string_view k_codex_cli_unavailable =
    "Codex CLI detection is available, but visible terminal launch is not wired yet.";
inline constexpr std::string_view k_claude_cli_unavailable =
    "Claude CLI detection is available, but visible terminal launch is not wired yet.";

inline constexpr std::string_view k_local_roots_file_name = "local-roots.json";

// What detection asks of this computer besides the search path.
struct DetectionLayers {
    const platform::UrlSchemes* schemes = nullptr; // none: no scheme is registered
    platform::ProcessOwner* processes = nullptr;   // none: no version probe runs
    std::chrono::nanoseconds probe_time_limit = platform::k_version_probe_time_limit;
};

// One registered folder as one status sees it; never stored or sent.
struct InspectedLocalRoot {
    LocalRootSummary summary;
    // From the configuration file's `enabledTools`, else the markers; none
    // when neither says anything (or the folder is stale). May repeat.
    std::optional<std::vector<AiToolId>> configured_tools;
    bool stale = false;
};

// The tools one `enabledTools` word names; none for an unknown word.
std::vector<AiToolId> parse_enabled_tool(std::string_view word);

// The last component of `root_dir` when it is valid text and not blank,
// else the whole text.
std::string root_display_name(const std::string& root_dir);

// The folder's configured tools: the configuration file's
// `integrations.enabledTools` when it is an array (even an empty one), else
// the ".codex", ".claude" / "CLAUDE.md" and ".cursor" markers, else none.
std::optional<std::vector<AiToolId>> read_root_integrations(
    const std::filesystem::path& root_dir, const std::filesystem::path& config_path);

// The entry as a summary with its configured tools; none for an entry whose
// `rootDir` is blank.
std::optional<InspectedLocalRoot> inspect_root_ai_tools(const HalvetsLocalRootEntry& entry);

// The registry's entries from "local-roots.json" in the command-line tool's
// configuration folder; none when there is no folder or the file cannot be
// read, and none with a warning when it does not parse.
std::vector<HalvetsLocalRootEntry> read_local_roots();

// The six tools in AiToolId order.
std::vector<AiToolStatus> detect_ai_tools(const DetectionLayers& layers);

// True when the status says installed and can send a prompt.
bool is_prompt_ready(const AiToolStatus& tool);

// The tools switched on by default for one folder: its configured tools
// that are prompt-ready; without configured tools, the first two
// prompt-ready tools; nothing for a stale folder.
std::vector<AiToolId> default_tool_set(const InspectedLocalRoot& root, const std::vector<AiToolStatus>& tools);

// The answer of `get_ai_tools_status`.
AiToolsStatus compute_ai_tools_status(const DetectionLayers& layers, const std::optional<AiToolsPreferenceScope>& scope);

} // namespace ai_tools
