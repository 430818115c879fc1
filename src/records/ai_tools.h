// AI tool records: the tools the integration knows, the command-line tool's
// local roots registry, the preferences and automation manifest files, and
// the arguments and replies of `get_ai_tools_status` and
// `send_workstream_to_ai_tool`.
//
// Thread-safety: pure data and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_form.h"

namespace records {

// The order matters beyond this header: the numeric value indexes the name table behind
// ai_tool_short_name and ai_tool_label. Insert, remove or move an enumerator only together with
// the names below and that table.
enum class AiToolId { CodexDesktop, ClaudeDesktop, VsCode, Cursor, CodexCli, ClaudeCli };

template<>
struct EnumTraits<AiToolId> {
    // The spellings used in JSON, in enumerator order. They are distinct from the short names:
    // VsCode is "vs_code" here and "vscode" there. Stored files contain these texts, so changing
    // one makes existing entries unreadable.
    static constexpr std::array<std::string_view, 6> names = {
        "codex_desktop", "claude_desktop", "vs_code", "cursor", "codex_cli", "claude_cli"};
};

// The tool's short name: the key the automation manifest sorts entries by.
std::string_view ai_tool_short_name(AiToolId tool);

// The tool's name as shown to the user ("Codex Desktop").
std::string_view ai_tool_label(AiToolId tool);

enum class AiToolInstallStatus { Installed, Missing };

template<>
struct EnumTraits<AiToolInstallStatus> {
    static constexpr std::array<std::string_view, 2> names = {"installed", "missing"};
};

// ---------------------------------------------------------------------------
// "local-roots.json", owned by the command-line tool; read only.

struct HalvetsLocalRootEntry {
    // The one member that an entry must supply; the others may be missing from the file.
    std::string root_dir;
    std::optional<std::string> display_name;
    std::optional<std::string> workspace;
    std::optional<std::string> profile;
    std::optional<std::string> binding_id;
    std::optional<std::string> halvet_id;
    std::optional<std::string> code_source_id;
    std::optional<std::string> repository_subpath;
    std::optional<std::int64_t> binding_revision;
    // None: the folder's ".halvets/config.json".
    std::optional<std::string> config_path;

    // Compares every member, so two entries for the same folder differ as soon as one of them has,
    // say, another binding revision.
    bool operator==(const HalvetsLocalRootEntry&) const = default;
};

template<>
struct RecordTraits<HalvetsLocalRootEntry> {
    using R = HalvetsLocalRootEntry;
    static constexpr std::string_view name = "HalvetsLocalRootEntry";
    static constexpr auto fields = std::make_tuple(
        required("rootDir", &R::root_dir),
        optional("displayName", &R::display_name),
        optional("workspace", &R::workspace),
        optional("profile", &R::profile),
        optional("bindingId", &R::binding_id),
        optional("halvetId", &R::halvet_id),
        optional("codeSourceId", &R::code_source_id),
        optional("repositorySubpath", &R::repository_subpath),
        optional("bindingRevision", &R::binding_revision),
        optional("configPath", &R::config_path));
};

struct HalvetsLocalRootsRegistry {
    // An empty list is a valid registry, but the key itself has to be there.
    std::vector<HalvetsLocalRootEntry> roots;
};

template<>
struct RecordTraits<HalvetsLocalRootsRegistry> {
    using R = HalvetsLocalRootsRegistry;
    static constexpr std::string_view name = "HalvetsLocalRootsRegistry";
    // Required, unlike the lists in the preferences and manifest files: a text without "roots" is
    // refused instead of being read as an empty registry.
    static constexpr auto fields = std::make_tuple(required("roots", &R::roots));
};

// The registry from the text of "local-roots.json". One entry without
// `rootDir` fails the whole file.
Result<HalvetsLocalRootsRegistry> read_local_roots_registry(std::string_view text);

// ---------------------------------------------------------------------------
// The reply of `get_ai_tools_status`; written only.

struct LocalRootSummary {
    std::string root_dir;
    // Plain text here but optional in HalvetsLocalRootEntry, so code that builds a summary from an
    // entry has to choose a text when the entry has none.
    std::string display_name;
    std::optional<std::string> workspace;
    std::optional<std::string> profile;
    std::optional<std::string> config_path;
    bool stale = false;
    std::optional<std::string> binding_id;
    std::optional<std::string> halvet_id;
    std::optional<std::string> code_source_id;
    std::optional<std::string> repository_subpath;
    std::optional<std::int64_t> binding_revision;
};

template<>
struct RecordTraits<LocalRootSummary> {
    using R = LocalRootSummary;
    static constexpr std::string_view name = "LocalRootSummary";
    // The key order differs from the registry entry's: "configPath" and "stale" come before the
    // binding fields. The two descriptions are separate, so a field added to one doesn't appear in
    // the other.
    static constexpr auto fields = std::make_tuple(
        required("rootDir", &R::root_dir),
        required("displayName", &R::display_name),
        required("workspace", &R::workspace),
        required("profile", &R::profile),
        required("configPath", &R::config_path),
        required("stale", &R::stale),
        required("bindingId", &R::binding_id),
        required("halvetId", &R::halvet_id),
        required("codeSourceId", &R::code_source_id),
        required("repositorySubpath", &R::repository_subpath),
        required("bindingRevision", &R::binding_revision));
};

struct AiToolStatus {
    // The first enumerator is just a starting value; set it together with `label`, since nothing
    // in the record ties the two.
    AiToolId tool_id = AiToolId::CodexDesktop;
    std::string label;
    // Starts as Missing, and `can_send_prompt` as false, so a status that is only partly filled in
    // doesn't report a usable tool.
    AiToolInstallStatus install_status = AiToolInstallStatus::Missing;
    bool can_send_prompt = false;
    std::optional<std::string> unavailable_reason;
    std::optional<std::string> detected_path;
    std::optional<std::string> protocol_scheme;
    std::optional<std::string> version;
};

template<>
struct RecordTraits<AiToolStatus> {
    using R = AiToolStatus;
    static constexpr std::string_view name = "AiToolStatus";
    static constexpr auto fields = std::make_tuple(
        required("toolId", &R::tool_id),
        required("label", &R::label),
        required("installStatus", &R::install_status),
        required("canSendPrompt", &R::can_send_prompt),
        required("unavailableReason", &R::unavailable_reason),
        required("detectedPath", &R::detected_path),
        required("protocolScheme", &R::protocol_scheme),
        required("version", &R::version));
};

// ---------------------------------------------------------------------------
// "ai-tools-preferences.json"

// The user's choice of one tool for one coding folder.
struct AiToolPreference {
    // Matched byte for byte when a folder's preferences are forgotten: "/p/one" and "/p/one/"
    // count as two folders.
    std::string root_dir;
    AiToolId tool_id = AiToolId::CodexDesktop;
    bool enabled = false;
    // Accepted from a stored file as it stands, but set to false in each preference that
    // write_ai_tools_preferences_file writes.
    bool defaulted = false;
    std::optional<std::string> scope_key;

    // Takes `defaulted` and `scope_key` into account, so a preference with `defaulted` true no
    // longer equals itself after being written and read back.
    bool operator==(const AiToolPreference&) const = default;
};

template<>
struct RecordTraits<AiToolPreference> {
    using R = AiToolPreference;
    static constexpr std::string_view name = "AiToolPreference";
    // Given {"rootDir":"/p/one","toolId":"codex_desktop","enabled":true}, `defaulted` reads as
    // false and `scope_key` as none. Written again, the entry gains "defaulted": false and still
    // has no "scopeKey", because that key is left out when none.
    static constexpr auto fields = std::make_tuple(
        required("rootDir", &R::root_dir),
        required("toolId", &R::tool_id),
        required("enabled", &R::enabled),
        defaulted("defaulted", &R::defaulted),
        optional_defaulted("scopeKey", &R::scope_key, WhenNone::LeaveOut));
};

// Read only: the file keeps these until its next write drops them.
struct AiToolSchedulerPreference {
    AiToolId tool_id = AiToolId::CodexDesktop;
    bool scheduler_enabled = false;
    // Optional here, while AiToolPreference requires a folder: a scheduler preference may stand
    // without one.
    std::optional<std::string> root_dir;
    bool defaulted = false;
    std::optional<std::string> unavailable_reason;
    std::optional<std::string> scope_key;

    bool operator==(const AiToolSchedulerPreference&) const = default;
};

template<>
struct RecordTraits<AiToolSchedulerPreference> {
    using R = AiToolSchedulerPreference;
    static constexpr std::string_view name = "AiToolSchedulerPreference";
    // These entries are still checked although they aren't kept: one without "schedulerEnabled"
    // makes the whole preferences file fail to read.
    static constexpr auto fields = std::make_tuple(
        required("toolId", &R::tool_id),
        required("schedulerEnabled", &R::scheduler_enabled),
        optional("rootDir", &R::root_dir),
        defaulted("defaulted", &R::defaulted),
        optional_defaulted("unavailableReason", &R::unavailable_reason),
        optional_defaulted("scopeKey", &R::scope_key));
};

struct AiToolsPreferencesFile {
    // The 0 is only the in-memory start value. A file has to state its version, and a stored 0
    // stays 0 in memory until the next write turns it into 1.
    std::uint32_t version = 0;
    std::vector<AiToolPreference> preferences;
    std::vector<AiToolSchedulerPreference> scheduler_preferences;
};

template<>
struct RecordTraits<AiToolsPreferencesFile> {
    using R = AiToolsPreferencesFile;
    static constexpr std::string_view name = "AiToolsPreferencesFile";
    // Describes what is read. For storing, go through write_ai_tools_preferences_file, which uses
    // a narrower form; handing this record directly to the JSON writer would bring
    // "schedulerPreferences" back into the file.
    static constexpr auto fields = std::make_tuple(
        required("version", &R::version),
        defaulted("preferences", &R::preferences),
        defaulted("schedulerPreferences", &R::scheduler_preferences));
};

// Fails on malformed JSON, on a missing "version" and on any entry that lacks a required key.
// Missing lists read as empty, so {"version":1} is a complete file.
Result<AiToolsPreferencesFile> read_ai_tools_preferences_file(std::string_view text);

// The file's pretty text: version (0 written as 1) and the preferences, each
// with `defaulted` false. Scheduler preferences are never written.
std::string write_ai_tools_preferences_file(const AiToolsPreferencesFile& file);

// ---------------------------------------------------------------------------
// "ai-tools-scheduler-automations.json"

struct AiToolManagedAutomationEntry {
    // Required text, whereas the scope key of a preference may be none.
    std::string scope_key;
    AiToolId tool_id = AiToolId::CodexDesktop;
    std::string event_id;
    std::string automation_id;
    std::optional<std::string> path;

    bool operator==(const AiToolManagedAutomationEntry&) const = default;
};

template<>
struct RecordTraits<AiToolManagedAutomationEntry> {
    using R = AiToolManagedAutomationEntry;
    static constexpr std::string_view name = "AiToolManagedAutomationEntry";
    // An entry without "path" is valid and is written back without that key, so reading and
    // rewriting doesn't add a null.
    static constexpr auto fields = std::make_tuple(
        required("scopeKey", &R::scope_key),
        required("toolId", &R::tool_id),
        required("eventId", &R::event_id),
        required("automationId", &R::automation_id),
        optional_defaulted("path", &R::path, WhenNone::LeaveOut));
};

struct AiToolsAutomationManifestFile {
    std::uint32_t version = 0;
    std::vector<AiToolManagedAutomationEntry> entries;
};

template<>
struct RecordTraits<AiToolsAutomationManifestFile> {
    using R = AiToolsAutomationManifestFile;
    static constexpr std::string_view name = "AiToolsAutomationManifestFile";
    // {"version":1} reads as a manifest with no entries, while {"entries":[]} is refused for its
    // missing version.
    static constexpr auto fields = std::make_tuple(
        required("version", &R::version),
        defaulted("entries", &R::entries));
};

// One bad entry fails the whole manifest; no partial list is returned.
Result<AiToolsAutomationManifestFile> read_automation_manifest_file(std::string_view text);

// The file's pretty text, version 0 written as 1.
std::string write_automation_manifest_file(const AiToolsAutomationManifestFile& file);

Result<AiToolManagedAutomationEntry> read_automation_entry(std::string_view text);
// Writes the entry as given. The version rule of the two file writers has no counterpart here,
// because a single entry carries no version.
std::string write_automation_entry_pretty(const AiToolManagedAutomationEntry& entry);

// ---------------------------------------------------------------------------
// `get_ai_tools_status`

struct AiToolsPreferenceScope {
    // None and blank text mean the same for each part once ai_tools_scope_key builds the key,
    // though the record itself keeps them apart.
    std::optional<std::string> user_id;
    std::optional<std::string> account_id;
    std::optional<std::string> workspace;
};

template<>
struct RecordTraits<AiToolsPreferenceScope> {
    using R = AiToolsPreferenceScope;
    static constexpr std::string_view name = "AiToolsPreferenceScope";
    // With all three optional, {} is a valid scope and yields the same key as passing no scope.
    static constexpr auto fields = std::make_tuple(
        optional("userId", &R::user_id),
        optional("accountId", &R::account_id),
        optional("workspace", &R::workspace));
};

// "user:<u>:account:<a>:workspace:<w>", each part trimmed of white space, or
// "local" for a part that is none or blank (all three without a scope).
std::string ai_tools_scope_key(const std::optional<AiToolsPreferenceScope>& scope);

struct AiToolsStatus {
    std::vector<LocalRootSummary> roots;
    std::vector<AiToolStatus> tools;
    // The element type is shared with the preferences file, but here `defaulted` keeps its value,
    // since only the file writer clears it.
    std::vector<AiToolPreference> preferences;
};

template<>
struct RecordTraits<AiToolsStatus> {
    using R = AiToolsStatus;
    static constexpr std::string_view name = "AiToolsStatus";
    static constexpr auto fields = std::make_tuple(
        required("roots", &R::roots),
        required("tools", &R::tools),
        required("preferences", &R::preferences));
};

// ---------------------------------------------------------------------------
// `send_workstream_to_ai_tool`

struct SendWorkstreamToAiToolRequest {
    // "toolId" is required below, so a request that omits it is refused instead of falling back to
    // this default.
    AiToolId tool_id = AiToolId::CodexDesktop;
    std::string root_dir;
    std::string workstream_id;
    std::string workstream_name;
    std::string goal;
};

template<>
struct RecordTraits<SendWorkstreamToAiToolRequest> {
    using R = SendWorkstreamToAiToolRequest;
    static constexpr std::string_view name = "SendWorkstreamToAiToolRequest";
    // All five keys must be present; a request lacking any one of them fails to read as a whole.
    static constexpr auto fields = std::make_tuple(
        required("toolId", &R::tool_id),
        required("rootDir", &R::root_dir),
        required("workstreamId", &R::workstream_id),
        required("workstreamName", &R::workstream_name),
        required("goal", &R::goal));
};

struct SendWorkstreamResult {
    // False until set, so a result returned early with only a message reports that nothing was
    // opened.
    bool opened = false;
    std::string message;
    std::optional<std::string> url;
};

template<>
struct RecordTraits<SendWorkstreamResult> {
    using R = SendWorkstreamResult;
    static constexpr std::string_view name = "SendWorkstreamResult";
    static constexpr auto fields = std::make_tuple(
        required("opened", &R::opened),
        required("message", &R::message),
        required("url", &R::url));
};

} // namespace records
