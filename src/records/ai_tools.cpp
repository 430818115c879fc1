/*
 * Holds the tool name table and turns the AI tool files into records and back. Reading hands the
 * text straight to the record reader, which applies the field rules declared in the header.
 * Writing first builds a separate form, so version and flag adjustments don't reach the caller's
 * record. The scope key is assembled here as well, from trimmed parts with a fallback.
 */
#include "records/ai_tools.h"

#include "util/text.h"

namespace records {

namespace {

struct ToolNames {
    std::string_view short_name;
    std::string_view label;
};

// Indexed by the numeric value of AiToolId, so the rows must stay in enumerator order: CodexCli is
// 4 and finds "codex-cli". A new tool needs its row at the matching place.
constexpr std::array<ToolNames, 6> k_tool_names = {{
    {"codex", "Codex Desktop"},
    {"claude", "Claude Desktop"},
    {"vscode", "VS Code"},
    {"cursor", "Cursor"},
    {"codex-cli", "Codex CLI"},
    {"claude-cli", "Claude CLI"},
}};

// What the preferences file holds on disk: the scheduler preferences that
// the reader accepts are never written back.
struct PreferencesFileForm {
    std::uint32_t version = 0;
    std::vector<AiToolPreference> preferences;
};

// Only 0 changes: a file read with version 3 is written back with 3.
std::uint32_t written_version(std::uint32_t version) { return version == 0 ? 1 : version; }

} // namespace

// Placed after the unnamed namespace closes, because a template specialisation must be declared in
// a namespace that encloses the template.
template<>
struct RecordTraits<PreferencesFileForm> {
    using R = PreferencesFileForm;
    static constexpr std::string_view name = "AiToolsPreferencesFile";
    static constexpr auto fields = std::make_tuple(
        required("version", &R::version),
        required("preferences", &R::preferences));
};

// There is no range check, so `tool` must be one of the declared enumerators.
std::string_view ai_tool_short_name(AiToolId tool) { return k_tool_names[static_cast<std::size_t>(tool)].short_name; }

std::string_view ai_tool_label(AiToolId tool) { return k_tool_names[static_cast<std::size_t>(tool)].label; }

Result<HalvetsLocalRootsRegistry> read_local_roots_registry(std::string_view text)
{
    return read_from_text<HalvetsLocalRootsRegistry>(text);
}

Result<AiToolsPreferencesFile> read_ai_tools_preferences_file(std::string_view text)
{
    return read_from_text<AiToolsPreferencesFile>(text);
}

std::string write_ai_tools_preferences_file(const AiToolsPreferencesFile& file)
{
    PreferencesFileForm form{written_version(file.version), file.preferences};
    // The flag only marks preferences reported to the page, never stored ones.
    for (auto& preference : form.preferences)
        preference.defaulted = false;
    return to_pretty_text(form);
}

Result<AiToolsAutomationManifestFile> read_automation_manifest_file(std::string_view text)
{
    return read_from_text<AiToolsAutomationManifestFile>(text);
}

std::string write_automation_manifest_file(const AiToolsAutomationManifestFile& file)
{
    AiToolsAutomationManifestFile form = file;
    form.version = written_version(file.version);
    return to_pretty_text(form);
}

Result<AiToolManagedAutomationEntry> read_automation_entry(std::string_view text)
{
    return read_from_text<AiToolManagedAutomationEntry>(text);
}

std::string write_automation_entry_pretty(const AiToolManagedAutomationEntry& entry) { return to_pretty_text(entry); }

std::string ai_tools_scope_key(const std::optional<AiToolsPreferenceScope>& scope)
{
    // A user of " u1 ", a blank account and no workspace give
    // "user:u1:account:local:workspace:local".
    auto part = [](const std::optional<std::string>& field) {
        if (!field || util::is_blank(*field))
            return std::string("local");
        return std::string(util::trim_unicode(*field));
    };
    // The same key as a scope whose three parts are all none, so the two cases can't be told apart
    // by key.
    if (!scope)
        return "user:local:account:local:workspace:local";
    return "user:" + part(scope->user_id) + ":account:" + part(scope->account_id) + ":workspace:"
        + part(scope->workspace);
}

} // namespace records
