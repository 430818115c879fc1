// Setup folders: the note folders in the user's home folder that a new
// setup could keep its notes in, and the folder "Halvets/<name>" there
// that it can create instead.
//
// Thread-safety: pure functions over the file system and the environment;
// any thread. The commands do their file-system work on the blocking pool
// and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatcher.h"
#include "records/folders.h"
#include "util/result.h"

namespace folders {

inline constexpr std::string_view k_setup_folders_parent = "Halvets";
inline constexpr std::size_t k_markdown_entry_budget = 400;
inline constexpr std::size_t k_max_suggested_notes = 2;

inline constexpr std::string_view k_no_home_folder = "Couldn't find your home folder.";
inline constexpr std::string_view k_bad_setup_folder_name = "That folder name can't be used.";

// `HOME` when it is set (even empty), else `USERPROFILE`; none unless the
// chosen value is an absolute path.
std::optional<std::filesystem::path> home_folder();

// 1 to 63 bytes of "-", 0-9 and a-z, neither starting nor ending with "-"
// and without "--".
bool is_valid_setup_folder_name(std::string_view name);

// The note folders to look at, in order: the fixed ones under `home`,
// then the vault folders of the notes app's synced documents folder
// (real folders only, sorted by their bytes).
std::vector<std::filesystem::path> note_folder_candidates(const std::filesystem::path& home);

// Markdown files (".md" in any letter case) among the first 400 entries
// of `folder` and its direct subfolders, the folder's own entries first;
// entries whose name starts with "." and links are passed over but use
// the budget.
std::uint64_t count_markdown_files(const std::filesystem::path& folder);

// Creates home/Halvets/name with its missing parents; the path as text,
// or the failure message.
util::Result<std::string> create_named_setup_folder(const std::filesystem::path& home, std::string_view name);

// Up to two note folders holding Markdown files (by their canonical
// paths, each once) and the folder that `name` gives, when it is valid.
records::SetupFolderSuggestions suggest_setup_folders(const std::filesystem::path& home, std::string_view name);

// Commands (asynchronous), both reading `folderName`.
dispatch::Outcome create_setup_folder(dispatch::Invocation& call);
dispatch::Outcome setup_folder_suggestions(dispatch::Invocation& call);

} // namespace folders
