/*
 * Works through the manifest of old automations, removes what each recognised entry names on disk,
 * and writes back the entries that remain. Every entry passes is_managed_automation before its id
 * becomes part of a path, and is then handled by the Codex or the Claude branch. A failed removal
 * keeps its entry and the loop goes on, whereas a failure to read or write the manifest ends the
 * run. The manifest is rewritten only after the removals, so a run cut short is repeated by the
 * next one, which finds the finished parts gone and carries on.
 */
#include "ai_tools/retired_automations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/environment.h"
#include "records/ai_tools_preferences_store.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/json_text.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace ai_tools {

namespace fs = std::filesystem;

using records::AiToolId;
using records::AiToolsAutomationManifestFile;

namespace {

constexpr std::size_t k_automation_digits = 16;

enum class Found { Nothing, Folder, Link, SomethingElse };

// What is at `path` itself: a link is a link, never its target.
Found what_is_at(const fs::path& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return Found::Nothing;
    if (S_ISLNK(st.st_mode))
        return Found::Link;
    return S_ISDIR(st.st_mode) ? Found::Folder : Found::SomethingElse;
}

// Removes what is at `path`: a real folder with everything in it (links
// inside are removed, not followed), or a link itself, dangling or not,
// never its target. False when nothing is there.
util::Result<bool> remove_folder(const fs::path& path)
{
    switch (what_is_at(path)) {
    case Found::Nothing:
        return false;
    case Found::SomethingElse:
        return util::fail(util::Error::io(path.string() + " is not a folder"));
    case Found::Link:
        if (::unlink(path.c_str()) == 0)
            return true;
        // The link vanished between the look and the unlink, which counts as nothing being there.
        if (errno == ENOENT)
            return false;
        return util::fail(util::Error::from_errno("Failed to remove " + path.string(), errno));
    case Found::Folder:
        break;
    }
    std::error_code ec;
    // The overload with an error code reports a failure through ec, where the other one would
    // throw.
    fs::remove_all(path, ec);
    if (ec)
        return util::fail(util::Error::from_errno("Failed to remove " + path.string(), ec.value()));
    return true;
}

fs::path tool_folder(const char* variable, std::string_view fallback)
{
    auto value = platform::environment::get(variable);
    // A value that isn't valid UTF-8 is treated like an unset one and gives the fallback.
    if (value && util::is_valid_utf8(*value) && !util::is_blank(*value))
        return expand_home_path(util::trim_unicode(*value));
    return expand_home_path(fallback);
}

using util::ascii::is_hex_digit;

// Writes `text` over the task profile `file` in place: the same file
// (inode, mode, owner), truncated and written, so that a writable profile
// in a folder we may not write works and the tool's file stays the
// tool's. `read` is the file as it was read; a file
// replaced since is not written.
util::Result<void> rewrite_in_place(const fs::path& file, const struct stat& read, std::string_view text)
{
    // O_TRUNC is left out on purpose: the contents must stay untouched until the checks below have
    // passed. O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting on a pipe that has no reader.
    util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return util::fail(util::Error::from_errno("Failed to open " + file.string(), errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return util::fail(util::Error::from_errno("Failed to write " + file.string(), errno));
    // Device and inode together identify a file. If either differs from what was seen before the
    // read, the new text was made from another file's contents and must not be written here.
    if (!S_ISREG(st.st_mode) || st.st_dev != read.st_dev || st.st_ino != read.st_ino)
        return util::fail(util::Error::io(file.string() + " was replaced while it was rewritten"));
    // Emptied first, because the new text is usually shorter and the old tail would otherwise
    // remain behind it.
    if (::ftruncate(fd.get(), 0) != 0)
        return util::fail(util::Error::from_errno("Failed to truncate " + file.string(), errno));
    // A write may take fewer bytes than it was offered, so the loop drops what was taken and
    // offers the rest. An interrupted call wrote nothing and is simply repeated.
    while (!text.empty()) {
        ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return util::fail(util::Error::from_errno("Failed to write " + file.string(), errno));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Waits for the data to reach the disk, so that a late write error is still reported and the
    // manifest entry is kept.
    if (::fsync(fd.get()) != 0)
        return util::fail(util::Error::from_errno("Failed to sync " + file.string(), errno));
    return {};
}

// Whether the profile's task list lost the automation's task (and was
// rewritten without it).
util::Result<bool> remove_task_from_profile(const fs::path& profile, std::string_view automation_id)
{
    fs::path file = profile / "scheduled-tasks.json";
    // Taken before the file is read, so that a replacement at any moment from here until the
    // rewrite shows up as a different inode.
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0)
        return false;
    // Never through a link, a pipe or a device, and bounded: the entry
    // waits for review instead.
    auto text = TRY(util::read_file(file, k_task_profile_limit, util::Links::Refuse));
    if (!util::is_valid_utf8(text))
        return util::fail(util::Error::parse(file.string() + " is not UTF-8"));
    auto document = TRY(util::parse_json(text));
    // Valid JSON of another shape holds no task to remove. It is left as it is and is not a
    // failure.
    if (!document.is_object())
        return false;
    auto tasks = document.find("scheduledTasks");
    if (tasks == document.end() || !tasks->is_array())
        return false;
    // The removal reports nothing itself, so the sizes are compared. If they are equal the file
    // isn't written, and its formatting stays as it was.
    std::size_t before = tasks->size();
    remove_scheduled_task_by_id(*tasks, automation_id);
    if (tasks->size() == before)
        return false;
    // Members in byte order of the keys, as the JSON value keeps them.
    std::string out;
    // The whole document is written, not just the task list, so the profile's other members are
    // preserved.
    util::JsonWriter(out, {.indent = 2}).value(document);
    out += '\n';
    TRY(rewrite_in_place(file, st, out));
    return true;
}

} // namespace

fs::path expand_home_path(std::string_view text)
{
    auto home = platform::environment::get("HOME");
    if (!home)
        return fs::path(text);
    if (text == "~")
        return fs::path(*home);
    // Both leading characters are dropped because joining a path with one that starts with "/"
    // would discard the home folder. With HOME set to /Users/a, "~/.codex" becomes
    // /Users/a/.codex, while "~bob/x" matches no case and stays unchanged.
    if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\'))
        return fs::path(*home) / fs::path(text.substr(2));
    return fs::path(text);
}

fs::path codex_home() { return tool_folder("CODEX_HOME", "~/.codex"); }
fs::path claude_support_dir() { return tool_folder("CLAUDE_APP_SUPPORT_DIR", "~/Library/Application Support/Claude"); }
fs::path claude_config_dir() { return tool_folder("CLAUDE_CONFIG_DIR", "~/.claude"); }

bool is_managed_automation(const AiToolManagedAutomationEntry& entry)
{
    std::string_view prefix;
    // The prefix is chosen by the entry's own tool, so a Codex entry carrying a Claude id is
    // refused. Other tools have no prefix and are never ours.
    if (entry.tool_id == AiToolId::CodexDesktop)
        prefix = k_codex_automation_prefix;
    else if (entry.tool_id == AiToolId::ClaudeDesktop)
        prefix = k_claude_automation_prefix;
    else
        return false;
    std::string_view id(entry.automation_id);
    // The exact length is required: 30 + 16 = 46 characters for Codex and 31 + 16 = 47 for Claude.
    // It also guarantees that the iterator below, moved past the prefix, stays within the id.
    if (id.size() != prefix.size() + k_automation_digits || !id.starts_with(prefix))
        return false;
    // Hexadecimal digits include neither "/" nor ".", so an accepted id is always a single path
    // component.
    return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), is_hex_digit);
}

// A strict ordering, as sorting requires: a field counts only when all those before it are equal,
// and two equal entries give false in both directions.
bool compare_ai_tool_entries(const AiToolManagedAutomationEntry& a, const AiToolManagedAutomationEntry& b)
{
    if (a.scope_key != b.scope_key)
        return a.scope_key < b.scope_key;
    auto tool_a = records::ai_tool_short_name(a.tool_id);
    auto tool_b = records::ai_tool_short_name(b.tool_id);
    if (tool_a != tool_b)
        return tool_a < tool_b;
    if (a.event_id != b.event_id)
        return a.event_id < b.event_id;
    return a.automation_id < b.automation_id;
}

util::Result<bool> retire_codex_automation(const fs::path& codex_home, const std::string& automation_id)
{
    // The id goes into the path as it is, so the caller must have had it accepted by
    // is_managed_automation. An empty id would point at the "automations" folder itself.
    return remove_folder(codex_home / "automations" / automation_id);
}

util::Result<std::vector<fs::path>> collect_claude_task_profiles(const fs::path& support_dir)
{
    std::vector<fs::path> profiles;
    fs::path sessions = support_dir / "claude-code-sessions";
    std::error_code ec;
    fs::directory_iterator outer(sessions, ec);
    // A missing folder means there are no profiles; any other error is a failure, so that an
    // unreadable folder doesn't pass for an empty one.
    if (ec == std::errc::no_such_file_or_directory)
        return profiles;
    if (ec)
        return util::fail(util::Error::from_errno("Failed to list " + sessions.string(), ec.value()));
    // When increment fails it makes the iterator equal to the end, so the loop just stops. That is
    // why ec is checked again after each of the two loops.
    for (; outer != fs::directory_iterator(); outer.increment(ec)) {
        // Looks at the entry itself and not at a link's target, so a link to a folder isn't
        // entered.
        auto outer_status = outer->symlink_status(ec);
        if (ec)
            return util::fail(util::Error::from_errno("Failed to read " + outer->path().string(), ec.value()));
        if (!fs::is_directory(outer_status))
            continue;
        fs::directory_iterator inner(outer->path(), ec);
        if (ec == std::errc::no_such_file_or_directory) {
            // The folder went away after it was listed. The error code is shared with the outer
            // loop, so this expected absence is cleared before moving on.
            ec.clear();
            continue;
        }
        if (ec)
            return util::fail(util::Error::from_errno("Failed to list " + outer->path().string(), ec.value()));
        for (; inner != fs::directory_iterator(); inner.increment(ec)) {
            auto inner_status = inner->symlink_status(ec);
            if (ec)
                return util::fail(util::Error::from_errno("Failed to read " + inner->path().string(), ec.value()));
            if (fs::is_directory(inner_status))
                profiles.push_back(inner->path());
        }
        // Has to be checked here, before the outer increment reuses ec and the error is lost.
        if (ec)
            return util::fail(util::Error::from_errno("Failed to list " + outer->path().string(), ec.value()));
    }
    if (ec)
        return util::fail(util::Error::from_errno("Failed to list " + sessions.string(), ec.value()));
    // Directory order is unspecified; sorting makes the order of the rewrites, and so which
    // failure comes first, repeatable.
    std::sort(profiles.begin(), profiles.end());
    return profiles;
}

void remove_scheduled_task_by_id(util::Json& tasks, std::string_view automation_id)
{
    if (!tasks.is_array())
        return;
    // The tasks to keep are moved into a new array, which avoids erasing from the list while
    // walking it.
    util::Json kept = util::Json::array();
    for (auto& task : tasks) {
        bool matches = false;
        if (task.is_object()) {
            auto id = task.find("id");
            // The type is checked before get_ref, which needs the value to hold a string. A
            // numeric id 5 therefore never matches "5", and if several tasks share the id they all
            // go.
            matches = id != task.end() && id->is_string() && id->get_ref<const std::string&>() == automation_id;
        }
        if (!matches)
            kept.push_back(std::move(task));
    }
    tasks = std::move(kept);
}

util::Result<bool> retire_claude_automation(const std::string& automation_id)
{
    auto profiles = TRY(collect_claude_task_profiles(claude_support_dir()));
    fs::path config_dir = claude_config_dir();
    bool changed = false;
    // The call stands before "|| changed" so that it runs for every profile. The other way round,
    // the first change would short-circuit the rest and leave their tasks in place.
    for (const auto& profile : profiles)
        changed = TRY(remove_task_from_profile(profile, automation_id)) || changed;
    // Comes after the profiles, so a failed profile leaves the skill folder for a later run.
    // Profiles already rewritten then report no change.
    bool skill_removed = TRY(remove_folder(config_dir / "scheduled-tasks" / automation_id));
    return skill_removed || changed;
}

util::Result<AiToolsAutomationManifestFile> read_automation_manifest(const fs::path& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return AiToolsAutomationManifestFile{1, {}};
    // A FIFO or a device there fails the clean-up (the manifest stays as it
    // is, for the next start) instead of hanging start-up.
    auto text = TRY(util::read_file(path, util::k_config_file_limit));
    if (!util::is_valid_utf8(text))
        return util::fail(util::Error::parse(path.string() + " is not UTF-8"));
    return records::read_automation_manifest_file(text);
}

util::Result<void> write_automation_manifest(const fs::path& path, const AiToolsAutomationManifestFile& manifest)
{
    return util::write_file_atomic(path, records::write_automation_manifest_file(manifest));
}

util::Result<CleanupCounts> cleanup_retired_scheduler_automations(const fs::path& config_folder)
{
    // An empty folder would turn the manifest path into a relative one, looked up in the current
    // directory.
    if (config_folder.empty())
        return util::fail(util::Error::io("the application's configuration folder is unknown"));
    fs::path manifest_path = config_folder / k_automation_manifest_file_name;
    auto manifest = TRY(read_automation_manifest(manifest_path));

    fs::path codex = codex_home();
    CleanupCounts counts;
    std::vector<AiToolManagedAutomationEntry> kept;
    for (auto& entry : manifest.entries) {
        if (!is_managed_automation(entry)) {
            kept.push_back(std::move(entry));
            continue;
        }
        // Only two tools pass the check above, so anything that isn't Codex Desktop is Claude
        // Desktop here.
        auto retired = entry.tool_id == AiToolId::CodexDesktop ? retire_codex_automation(codex, entry.automation_id)
                                                               : retire_claude_automation(entry.automation_id);
        // The error itself is dropped and the entry kept, so one failure doesn't hold up the
        // others. An entry whose automation was already gone is neither kept nor counted: of five
        // entries with two removed, one already gone, one failed and one unrecognised, removed is
        // 2 and pending is 2.
        if (!retired)
            kept.push_back(std::move(entry));
        else if (*retired)
            ++counts.removed;
    }

    std::stable_sort(kept.begin(), kept.end(), compare_ai_tool_entries);
    // Must be read before kept is moved into the manifest on the next line.
    counts.pending = kept.size();
    AiToolsAutomationManifestFile written{manifest.version, std::move(kept)};
    // Saved before the preferences are touched, so a failure there doesn't bring finished entries
    // back.
    TRY(write_automation_manifest(manifest_path, written));

    auto preferences = TRY(records::read_ai_tools_preferences(config_folder));
    // The preferences file is written only if scheduler preferences were read from it; otherwise
    // it is left alone.
    if (!preferences.scheduler_preferences.empty())
        TRY(records::write_ai_tools_preferences(config_folder, preferences));
    return counts;
}

} // namespace ai_tools
