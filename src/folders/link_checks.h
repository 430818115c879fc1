// The desktop side's checks of the first-halvet and folder-link commands
// and the tool's argument vectors they build; each check gives the value
// to use, or the sentence the page is shown.
//
// An absolute folder is a POSIX one: it starts with "/". The texts are
// never trimmed, normalised or resolved.
//
// Thread-safety: pure functions, except that the folder checks look at the
// file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "records/folders.h"
#include "util/json_text.h"
#include "util/result.h"

namespace folders {

using records::FolderLinkError;

template<typename T>
using LinkCheck = tl::expected<T, FolderLinkError>;

inline constexpr std::size_t k_max_halvet_name_chars = 80;

inline constexpr std::string_view k_halvet_name_length = "A Halvet's name has 1 to 80 characters.";
inline constexpr std::string_view k_halvet_name_unusable = "That name can't be used for a Halvet.";
inline constexpr std::string_view k_project_folder_not_absolute = "The project folder must be an absolute path.";
inline constexpr std::string_view k_project_folder_gone = "The project folder is no longer there.";
inline constexpr std::string_view k_halvet_not_linkable = "That Halvet can't be linked.";
inline constexpr std::string_view k_repository_choice_invalid =
    "A folder links to one of the Halvet's repositories, or to none.";

// The tool names that link_halvet_folder sets up.
inline constexpr std::string_view k_link_tools[] = {"codex", "copilot", "claude", "cursor", "gemini"};

// The name without white space at its ends, when it has 1 to 80
// characters, no control character and does not start with "-"; else
// the length or the unusable-name sentence, tested in that order.
util::Result<std::string> check_halvet_name(std::string_view name);

// The folder, unchanged, when it is absolute and an existing directory
// (links followed); else the matching sentence.
util::Result<std::filesystem::path> check_project_folder(std::string_view folder);

// "init", "--new-halvet", "--name", the name and the fixed options.
std::vector<std::string> build_first_halvet_args(const std::string& name);
std::vector<std::string> build_folder_candidates_args();

FolderLinkError new_folder_link_error(std::string code, std::string message);

// `folder_unavailable` "<label> must be an absolute path." unless the text
// is absolute and holds no control character.
LinkCheck<std::filesystem::path> check_absolute_folder(std::string_view text, std::string_view label);
// check_absolute_folder, then `folder_unavailable` "<label> is no longer
// there." unless it names an existing directory (links followed).
LinkCheck<std::filesystem::path> check_existing_folder(std::string_view text, std::string_view label);
// "halvet_" and 1 to 100 of A-Z a-z 0-9 - _.
LinkCheck<std::string> check_halvet_id(std::string_view id);
// The names joined with ",", in order and with repeats; `invalid_tools`
// names the first one that is not a known tool.
LinkCheck<std::string> check_link_tools(const std::vector<std::string>& tools);
// "none", or "cs_" and 1 to 100 of A-Z a-z 0-9 - _.
LinkCheck<std::string> check_repository_choice(std::string_view choice);

std::vector<std::string> build_relocate_args(const std::string& from, const std::string& to, bool plan);
std::vector<std::string> build_link_init_args(
    const std::string& halvet_id, const std::string& tools, const std::string& repository);
std::vector<std::string> build_codex_app_link_args(const std::string& halvet_id);

// A run's outcome as the folder-link commands answer it: the outcome
// itself when its `ok` is the boolean true; else its `code` and `message`
// when they are strings ("cli_failed" and "The bundled CLI could not
// finish." when not), the rest dropped.
LinkCheck<util::Json> read_folder_link_reply(const util::Json& outcome);

} // namespace folders
