// The clean-up of retired scheduled automations. An older scheduler put
// Codex automations (a folder each under the Codex home) and Claude
// scheduled tasks (entries in the task lists of Claude's task profiles,
// and a skill folder each under Claude's configuration folder) in place
// for the workspace's scheduled events, and listed them in the manifest
// "ai-tools-scheduler-automations.json" in the application's configuration
// folder. Nothing adds to the manifest any more: at every start the
// clean-up removes what it still lists, keeps what failed (for the next
// start) and what isn't recognisably ours (for review), rewrites it, and
// drops the scheduler preferences from the AI tools preferences file.
//
// Nothing is removed for an entry whose automation id isn't ours in full
// (the tool's prefix and 16 hexadecimal digits), so no path built from one
// can leave its folder. Symbolic links are never followed into: a link
// where an automation or skill folder is expected is removed itself
// (dangling or not, never its target), a linked task profile is not a
// profile, and a linked "scheduled-tasks.json" is a failure. Every file is
// read with util::read_file (not blocking, regular files only, bounded).
// A task profile belongs to Claude: it is truncated and rewritten in place
// (same file, mode and owner), never replaced. The manifest is ours and is
// replaced atomically: written in place, a crash mid-write would leave a
// torn manifest that every later start fails to read, so nothing would
// ever be cleaned up again.
//
// Thread-safety: no state; the clean-up runs once, on the main thread,
// during start-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/ai_tools.h"
#include "util/json_text.h"
#include "util/result.h"

namespace ai_tools {

using records::AiToolManagedAutomationEntry;

inline constexpr std::string_view k_automation_manifest_file_name = "ai-tools-scheduler-automations.json";
inline constexpr std::string_view k_codex_automation_prefix = "halvets-scheduled-event-codex-";
inline constexpr std::string_view k_claude_automation_prefix = "halvets-scheduled-event-claude-";
// A Claude task profile ("scheduled-tasks.json") holds its tasks' prompts:
// far beyond any real one, and read only when the manifest names a task.
inline constexpr std::size_t k_task_profile_limit = std::size_t{16} << 20;

struct CleanupCounts {
    std::size_t removed = 0; // entries whose automation was removed
    std::size_t pending = 0; // entries written back: failed and unrecognised ones
};

// "~" alone, or "~/" and "~\" followed by the rest, expanded with HOME;
// anything else, or any text without HOME, taken unchanged.
std::filesystem::path expand_home_path(std::string_view text);

// The folders of the AI tools: CODEX_HOME, CLAUDE_APP_SUPPORT_DIR and
// CLAUDE_CONFIG_DIR when set and not blank (trimmed), else "~/.codex",
// "~/Library/Application Support/Claude" and "~/.claude"; either through
// expand_home_path.
std::filesystem::path codex_home();
std::filesystem::path claude_support_dir();
std::filesystem::path claude_config_dir();

// A Codex Desktop entry with the Codex prefix or a Claude Desktop one with
// the Claude prefix, followed by exactly 16 hexadecimal digits.
bool is_managed_automation(const AiToolManagedAutomationEntry& entry);

// Scope key, the tool's short name, event id, automation id, by bytes.
bool compare_ai_tool_entries(const AiToolManagedAutomationEntry& a, const AiToolManagedAutomationEntry& b);

// Removes "<codex_home>/automations/<id>" with everything in it, or the
// link there itself. False when there is nothing there; a failure when it
// is another kind of file or can't be removed.
util::Result<bool> retire_codex_automation(const std::filesystem::path& codex_home, const std::string& automation_id);

// The folders two levels below "<support_dir>/claude-code-sessions", in
// path order; none when that folder doesn't exist.
util::Result<std::vector<std::filesystem::path>> collect_claude_task_profiles(const std::filesystem::path& support_dir);

// Removes, in place, every element of `tasks` that is an object whose "id"
// is `automation_id` as a text; the others keep their order.
void remove_scheduled_task_by_id(util::Json& tasks, std::string_view automation_id);

// Removes the task from every profile's "scheduled-tasks.json" (rewritten
// in place) and the skill folder "<claude_config_dir>/scheduled-tasks/<id>"
// (or the link there). True when something was removed; the first failure
// ends it.
util::Result<bool> retire_claude_automation(const std::string& automation_id);

// The manifest at `path`; a file that isn't there reads as empty
// (version 1).
util::Result<records::AiToolsAutomationManifestFile> read_automation_manifest(const std::filesystem::path& path);

// Replaces the manifest at `path` whole, by a rename.
util::Result<void> write_automation_manifest(const std::filesystem::path& path,
    const records::AiToolsAutomationManifestFile& manifest);

// The whole clean-up over the manifest and the preferences file in
// `config_folder`. A failure leaves the rest for the next start.
util::Result<CleanupCounts> cleanup_retired_scheduler_automations(const std::filesystem::path& config_folder);

} // namespace ai_tools
