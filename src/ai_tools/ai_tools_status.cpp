/*
 * Reads the registry of folders and inspects each entry, then detects the six tools once and joins
 * the two results into default switches per folder. The folder side comes from a configuration
 * file or marker files, the tool side from URL schemes, the search path and version probes. They
 * meet in default_tool_set, which lets through only tools that are installed and can take a
 * prompt. An optional without a value and an empty list mean different things along this path: the
 * first asks for a fallback, the second switches everything off.
 */
#include "ai_tools/ai_tools_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "platform/cli_config_dir.h"
#include "platform/path_search.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/read_file.h"
#include "util/text.h"

namespace ai_tools {

namespace fs = std::filesystem;

using records::AiToolInstallStatus;

namespace {

// The order matters twice: it is the order of a folder's preference rows, and it decides which two
// ready tools are chosen when a folder configures none.
constexpr std::array<AiToolId, 6> k_all_tools = {AiToolId::CodexDesktop, AiToolId::ClaudeDesktop, AiToolId::VsCode,
    AiToolId::Cursor, AiToolId::CodexCli, AiToolId::ClaudeCli};

// Links are followed: a folder reached through one is there. A path with
// a NUL names nothing (the system would stop at the NUL).
bool can_query(const fs::path& path)
{
    // Any stat failure counts as not there, including a parent folder that may not be searched.
    struct stat st;
    return path.native().find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

using util::path_text;

void append(std::vector<AiToolId>& tools, std::initializer_list<AiToolId> more)
{
    tools.insert(tools.end(), more.begin(), more.end());
}

// No value sends the caller on to the marker files, while an empty vector is a real answer that
// stops it there. A list holding only unknown words therefore also gives an empty answer, not a
// missing one.
std::optional<std::vector<AiToolId>> enabled_tools_of(const fs::path& config_path)
{
    auto text = util::read_file(config_path, util::k_config_file_limit);
    if (!text || !util::is_valid_utf8(*text))
        return std::nullopt;
    auto value = util::parse_json(*text);
    if (!value || !value->is_object())
        return std::nullopt;
    auto integrations = value->find("integrations");
    if (integrations == value->end() || !integrations->is_object())
        return std::nullopt;
    auto enabled = integrations->find("enabledTools");
    if (enabled == integrations->end() || !enabled->is_array())
        return std::nullopt;
    std::vector<AiToolId> tools;
    for (const auto& item : *enabled) {
        // One item of another type is passed over so that the rest of the list still counts;
        // get_ref below needs a string.
        if (!item.is_string())
            continue;
        auto named = parse_enabled_tool(item.get_ref<const std::string&>());
        // Repeats are kept: "codex" twice gives four ids. The final rows only ask whether an id is
        // present, so this does no harm there.
        tools.insert(tools.end(), named.begin(), named.end());
    }
    return tools;
}

AiToolStatus status_entry(AiToolId tool, bool installed, bool can_send_prompt, std::optional<std::string_view> reason,
    const std::optional<fs::path>& detected_path, std::optional<std::string_view> scheme,
    std::optional<std::string> version)
{
    AiToolStatus status;
    status.tool_id = tool;
    status.label = std::string(records::ai_tool_label(tool));
    status.install_status = installed ? AiToolInstallStatus::Installed : AiToolInstallStatus::Missing;
    status.can_send_prompt = can_send_prompt;
    if (reason)
        status.unavailable_reason = std::string(*reason);
    if (detected_path)
        status.detected_path = path_text(*detected_path);
    if (scheme)
        status.protocol_scheme = std::string(*scheme);
    status.version = std::move(version);
    return status;
}

bool scheme_registered(const DetectionLayers& layers, std::string_view scheme)
{
    return layers.schemes && layers.schemes->is_registered(scheme);
}

// The registered scheme is the only evidence for a desktop app, so one answer serves as both
// installed and able to take a prompt. The other tools pass false for the prompt, which leaves
// these as the only ones that can become defaults.
AiToolStatus desktop_app_status(const DetectionLayers& layers, AiToolId tool, std::string_view scheme)
{
    bool registered = scheme_registered(layers, scheme);
    return status_entry(tool, registered, registered, std::nullopt, std::nullopt,
        registered ? std::optional(scheme) : std::nullopt, std::nullopt);
}

AiToolStatus cursor_status(const DetectionLayers& layers)
{
    auto cursor = platform::find_on_path("cursor");
    auto agent = platform::find_on_path("cursor-agent");
    // With both programs on the path, cursor-agent is the one whose path is reported.
    auto detected = agent ? agent : cursor;
    // A program on the path settles the matter without a scheme lookup, yet the entry still names
    // the "cursor" scheme.
    if (detected)
        return status_entry(AiToolId::Cursor, true, false, k_cursor_unavailable, detected, "cursor", std::nullopt);
    bool registered = scheme_registered(layers, "cursor");
    return status_entry(AiToolId::Cursor, registered, false,
        registered ? std::optional(k_cursor_unavailable) : std::nullopt, std::nullopt,
        registered ? std::optional<std::string_view>("cursor") : std::nullopt, std::nullopt);
}

// The reason explains why an installed tool takes no prompt, so a missing tool carries none, and
// no version either.
AiToolStatus command_line_status(
    AiToolId tool, const std::optional<fs::path>& found, std::string_view reason, std::optional<std::string> version)
{
    if (!found)
        return status_entry(tool, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    return status_entry(tool, true, false, reason, found, std::nullopt, std::move(version));
}

} // namespace

// Words match exactly, case included: "codex" gives two tools, "Codex" none.
std::vector<AiToolId> parse_enabled_tool(std::string_view word)
{
    if (word == "codex")
        return {AiToolId::CodexDesktop, AiToolId::CodexCli};
    if (word == "claude")
        return {AiToolId::ClaudeDesktop, AiToolId::ClaudeCli};
    if (word == "copilot")
        return {AiToolId::VsCode};
    if (word == "cursor")
        return {AiToolId::Cursor};
    return {};
}

std::string root_display_name(const std::string& root_dir)
{
    // The last normal component: "." pieces and empty ones (repeated or
    // trailing slashes) don't count, and ".." names no folder of its own.
    std::string_view rest(root_dir);
    // A view into root_dir's own characters, so the result has to be copied into a string on
    // return.
    std::string_view last;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        // Without a further slash the count is npos and the piece is all that is left. For
        // "/home/app/." the pieces are "", "home", "app" and ".", which leaves "app".
        std::string_view piece = rest.substr(0, slash);
        if (!piece.empty() && piece != ".")
            last = piece;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // A path such as "/" leaves no piece at all, and "/home/.." ends in one that names nothing;
    // both show the whole text instead.
    if (last.empty() || last == ".." || !util::is_valid_utf8(last) || util::is_blank(last))
        return root_dir;
    return std::string(last);
}

std::optional<std::vector<AiToolId>> read_root_integrations(const fs::path& root_dir, const fs::path& config_path)
{
    // This tests for presence, not content: an empty list beside a ".codex" folder still returns
    // here and the marker is ignored.
    if (auto tools = enabled_tools_of(config_path))
        return tools;
    std::vector<AiToolId> tools;
    if (can_query(root_dir / ".codex"))
        append(tools, {AiToolId::CodexDesktop, AiToolId::CodexCli});
    if (can_query(root_dir / ".claude") || can_query(root_dir / "CLAUDE.md"))
        append(tools, {AiToolId::ClaudeDesktop, AiToolId::ClaudeCli});
    if (can_query(root_dir / ".cursor"))
        append(tools, {AiToolId::Cursor});
    // Returning an empty vector here would read as "configured with nothing" and switch off the
    // fallback to the first two ready tools.
    if (tools.empty())
        return std::nullopt;
    return tools;
}

std::optional<InspectedLocalRoot> inspect_root_ai_tools(const HalvetsLocalRootEntry& entry)
{
    if (util::is_blank(entry.root_dir))
        return std::nullopt;
    fs::path root_dir(entry.root_dir);
    // A given path is used as it stands and is not joined to the root, so a relative one resolves
    // against the process's working folder.
    fs::path config_path = entry.config_path ? fs::path(*entry.config_path) : root_dir / ".halvets" / "config.json";

    InspectedLocalRoot inspected;
    bool config_there = can_query(config_path);
    bool root_there = can_query(root_dir);
    // A stale folder is still reported, but its integrations are not read and it gets no defaults.
    inspected.stale = !config_there || !root_there;
    if (!inspected.stale)
        inspected.configured_tools = read_root_integrations(root_dir, config_path);

    LocalRootSummary& summary = inspected.summary;
    summary.root_dir = entry.root_dir;
    // A blank name counts as none, while any other is kept with its outer spaces, so " Twice "
    // stays as written.
    summary.display_name = entry.display_name && !util::is_blank(*entry.display_name)
        ? *entry.display_name
        : root_display_name(entry.root_dir);
    summary.workspace = entry.workspace;
    summary.profile = entry.profile;
    summary.config_path = path_text(config_path);
    summary.stale = inspected.stale;
    summary.binding_id = entry.binding_id;
    summary.halvet_id = entry.halvet_id;
    summary.code_source_id = entry.code_source_id;
    summary.repository_subpath = entry.repository_subpath;
    summary.binding_revision = entry.binding_revision;
    return inspected;
}

std::vector<HalvetsLocalRootEntry> read_local_roots()
{
    auto folder = platform::cli_config_dir();
    if (!folder)
        return {};
    fs::path path = *folder / k_local_roots_file_name;
    // A missing file is the ordinary case before any folder is bound, so this branch, which also
    // takes text that is not UTF-8, stays silent.
    auto text = util::read_file(path, util::k_config_file_limit);
    if (!text || !util::is_valid_utf8(*text))
        return {};
    auto registry = records::read_local_roots_registry(*text);
    if (!registry) {
        util::log::warn(util::log::k_target, "Failed to parse Halvets local roots registry at " + path_text(path));
        return {};
    }
    return std::move(registry->roots);
}

std::vector<AiToolStatus> detect_ai_tools(const DetectionLayers& layers)
{
    std::vector<AiToolStatus> tools;
    tools.reserve(k_all_tools.size());
    // The pushes must follow AiToolId order, since callers may index the result by id.
    tools.push_back(desktop_app_status(layers, AiToolId::CodexDesktop, "codex"));
    tools.push_back(desktop_app_status(layers, AiToolId::ClaudeDesktop, "claude"));
    tools.push_back(desktop_app_status(layers, AiToolId::VsCode, "vscode"));
    tools.push_back(cursor_status(layers));

    auto codex = platform::find_on_path("codex");
    auto claude = platform::find_on_path("claude");
    std::vector<fs::path> probed;
    if (codex)
        probed.push_back(*codex);
    if (claude)
        probed.push_back(*claude);
    // One empty slot per program found, so that front() and back() below have something to read
    // when no process owner is given.
    std::vector<std::optional<std::string>> versions(probed.size());
    if (layers.processes)
        versions = platform::probe_versions(*layers.processes, probed, layers.probe_time_limit);
    // Both programs found: front is codex and back is claude. Only one found: front and back are
    // the same element, and the check on the matching path picks its owner. With none found the
    // checks also keep front() and back() off an empty vector.
    std::optional<std::string> codex_version = codex ? versions.front() : std::nullopt;
    std::optional<std::string> claude_version = claude ? versions.back() : std::nullopt;

    tools.push_back(command_line_status(AiToolId::CodexCli, codex, k_codex_cli_unavailable, std::move(codex_version)));
    tools.push_back(
        command_line_status(AiToolId::ClaudeCli, claude, k_claude_cli_unavailable, std::move(claude_version)));
    return tools;
}

bool is_prompt_ready(const AiToolStatus& tool)
{
    return tool.install_status == AiToolInstallStatus::Installed && tool.can_send_prompt;
}

std::vector<AiToolId> default_tool_set(const InspectedLocalRoot& root, const std::vector<AiToolStatus>& tools)
{
    auto ready = [&tools](AiToolId id) {
        return std::any_of(
            tools.begin(), tools.end(), [id](const AiToolStatus& t) { return t.tool_id == id && is_prompt_ready(t); });
    };
    std::vector<AiToolId> defaults;
    if (root.stale)
        return defaults;
    // A configured list is final: if none of its tools is ready, the folder gets no defaults
    // rather than the fallback below.
    if (root.configured_tools) {
        for (AiToolId id : *root.configured_tools) {
            if (ready(id))
                defaults.push_back(id);
        }
        return defaults;
    }
    for (AiToolId id : k_all_tools) {
        // With the codex, claude and vscode schemes all registered, the two desktop apps fill the
        // set and VS Code stays off.
        if (defaults.size() == 2)
            break;
        if (ready(id))
            defaults.push_back(id);
    }
    return defaults;
}

AiToolsStatus compute_ai_tools_status(const DetectionLayers& layers, const std::optional<AiToolsPreferenceScope>& scope)
{
    std::vector<InspectedLocalRoot> roots;
    for (const auto& entry : read_local_roots()) {
        if (auto inspected = inspect_root_ai_tools(entry))
            roots.push_back(std::move(*inspected));
    }

    AiToolsStatus status;
    // Done once, outside the loop over folders, so the number of folders does not multiply the
    // version probes.
    status.tools = detect_ai_tools(layers);
    std::string scope_key = records::ai_tools_scope_key(scope);
    for (auto& root : roots) {
        auto defaults = default_tool_set(root, status.tools);
        for (AiToolId id : k_all_tools) {
            // Every tool gets a row, switched on or not, so two folders give twelve rows. The same
            // value fills both flags because only defaults are worked out here.
            bool on = std::find(defaults.begin(), defaults.end(), id) != defaults.end();
            status.preferences.push_back({root.summary.root_dir, id, on, on, scope_key});
        }
        // The move has to come after the rows, which still read root_dir from this summary.
        status.roots.push_back(std::move(root.summary));
    }
    return status;
}

} // namespace ai_tools
