/*
 * Looks for existing note folders under the user's home folder, and proposes or creates a folder
 * for new notes. Both commands work on the blocking pool and begin with home_folder. For
 * suggestions, the paths from note_folder_candidates are resolved to real ones and kept when
 * count_markdown_files finds something. Proposing and creating a folder share one name rule and
 * one parent. Errors met while searching drop an entry or end a listing, whereas a failed creation
 * is reported.
 */
#include "folders/setup_folders.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/environment.h"
#include "util/ascii.h"
#include "util/path_text.h"
#include "util/task_failure.h"

namespace folders {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_fixed_note_folders[] = {
    "Notes", "notes", "Documents/Notes", "Documents/notes", "Obsidian", "Documents/Obsidian"};
constexpr std::string_view k_synced_vaults = "Library/Mobile Documents/iCloud~md~obsidian/Documents";

using util::path_text;

bool is_markdown_name(const fs::path& name)
{
    return util::ascii::to_lower(name.extension().native()) == ".md";
}

} // namespace

std::optional<fs::path> home_folder()
{
    auto value = platform::environment::get("HOME");
    if (!value)
        value = platform::environment::get("USERPROFILE");
    if (!value)
        return std::nullopt;
    fs::path home(*value);
    // A relative path would depend on the current directory. An empty value lands here too, so
    // HOME "" gives none even with USERPROFILE "/profile".
    if (!home.is_absolute())
        return std::nullopt;
    return home;
}

bool is_valid_setup_folder_name(std::string_view name)
{
    // Empty is tested first because front() and back() need a byte. The characters allowed below
    // include neither "/" nor ".", so a valid name joined to the parent stays directly inside it.
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-')
        return false;
    if (name.find("--") != std::string_view::npos)
        return false;
    return std::all_of(name.begin(), name.end(),
        [](char c) { return c == '-' || util::ascii::is_digit(c) || util::ascii::is_lower(c); });
}

std::vector<fs::path> note_folder_candidates(const fs::path& home)
{
    std::vector<fs::path> candidates;
    for (auto name : k_fixed_note_folders)
        candidates.push_back(home / name);

    std::vector<fs::path> vaults;
    std::error_code ec;
    // A folder that can't be opened sets `ec` and the loop is skipped. Errors of one entry go to
    // `type_ec` instead, so they don't end the listing.
    for (fs::directory_iterator it(home / k_synced_vaults, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (!type_ec && fs::is_directory(status))
            vaults.push_back(it->path());
    }
    // Directory order is unspecified, and suggest_setup_folders stops at k_max_suggested_notes, so
    // this order decides which vaults are offered.
    std::sort(vaults.begin(), vaults.end());
    candidates.insert(candidates.end(), vaults.begin(), vaults.end());
    return candidates;
}

std::uint64_t count_markdown_files(const fs::path& folder)
{
    // Folders still to read, with their depth. Subfolders found at depth 0 wait here until the
    // current folder is done; at depth 1 nothing more is added.
    std::vector<std::pair<fs::path, int>> work {{folder, 0}};
    std::size_t budget = k_markdown_entry_budget;
    std::uint64_t count = 0;
    while (!work.empty()) {
        auto [current, depth] = std::move(work.back());
        work.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            auto status = it->symlink_status(type_ec);
            if (type_ec)
                continue;
            // One budget serves all folders of the call and is spent before the name and type
            // filters, so it bounds the work and not the count: 397 hidden files and one subfolder
            // leave 2 entries for that subfolder.
            if (budget == 0)
                return count;
            --budget;
            const fs::path name = it->path().filename();
            if (name.native().starts_with('.') || fs::is_symlink(status))
                continue;
            if (fs::is_regular_file(status) && is_markdown_name(name))
                ++count;
            else if (fs::is_directory(status) && depth == 0)
                work.emplace_back(it->path(), depth + 1);
        }
    }
    return count;
}

util::Result<std::string> create_named_setup_folder(const fs::path& home, std::string_view name)
{
    if (!is_valid_setup_folder_name(name))
        return util::refuse(k_bad_setup_folder_name);
    const fs::path folder = home / k_setup_folders_parent / name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // `ec` decides and not the returned bool, which is false for a folder that already exists;
    // that case is a success.
    if (ec)
        return util::fail(util::Error::from_errno("Couldn't create " + path_text(folder), ec.value()));
    return path_text(folder);
}

records::SetupFolderSuggestions suggest_setup_folders(const fs::path& home, std::string_view name)
{
    records::SetupFolderSuggestions suggestions;
    std::vector<fs::path> taken;
    for (const auto& candidate : note_folder_candidates(home)) {
        if (suggestions.notes.size() >= k_max_suggested_notes)
            break;
        std::error_code ec;
        fs::path canonical = fs::canonical(candidate, ec);
        if (ec || !fs::is_directory(canonical, ec))
            continue;
        if (std::find(taken.begin(), taken.end(), canonical) != taken.end())
            continue;
        // Noted before counting, so a folder without Markdown files isn't read again under another
        // name.
        taken.push_back(canonical);
        if (auto count = count_markdown_files(canonical); count > 0)
            suggestions.notes.push_back({path_text(canonical), count});
    }
    if (is_valid_setup_folder_name(name)) {
        const fs::path folder = home / k_setup_folders_parent / name;
        std::error_code ec;
        suggestions.new_folder = records::SetupFolderCandidate {path_text(folder), fs::is_directory(folder, ec)};
    }
    return suggestions;
}

dispatch::Outcome create_setup_folder(dispatch::Invocation& call)
{
    auto name = TRY(call.arg<std::string>("folderName"));
    // A failed task answers its description alone.
    return call.answer_on_blocking("", [name = std::move(name)]() -> dispatch::Outcome {
        // The home folder is looked up before the name is judged, so with both wrong the answer is
        // about the home folder.
        auto home = home_folder();
        if (!home)
            return dispatch::fail_message(std::string(k_no_home_folder));
        auto created = create_named_setup_folder(*home, name);
        if (!created)
            return dispatch::fail_message(created.error().message());
        return dispatch::ok(*created);
    });
}

dispatch::Outcome setup_folder_suggestions(dispatch::Invocation& call)
{
    auto name = TRY(call.arg<std::string>("folderName"));
    return call.answer_on_blocking("", [name = std::move(name)]() -> dispatch::Outcome {
        auto home = home_folder();
        // Having no home folder gives empty suggestions here, not a failure as in
        // create_setup_folder.
        if (!home)
            return dispatch::ok(records::SetupFolderSuggestions {});
        return dispatch::ok(suggest_setup_folders(*home, name));
    });
}

} // namespace folders
