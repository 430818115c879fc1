/*
 * Checks the texts that the first-halvet and folder-link commands are given, and builds the tool's
 * argument vectors. The name and project folder checks fail with a plain error sentence, the
 * folder-link checks with a code and a message. The builders check nothing themselves, so a caller
 * has to pass them values that went through the checks first. At the end of a folder-link run,
 * read_folder_link_reply brings the tool's answer into the same code-and-message form.
 */
#include "folders/link_checks.h"

#include <algorithm>
#include <system_error>

#include "util/ascii.h"
#include "util/text.h"

namespace folders {

namespace fs = std::filesystem;

namespace {

// A drive path such as "C:/real" fails this test, whatever the platform.
bool is_posix_absolute(std::string_view text) { return text.starts_with('/'); }

bool is_existing_directory(const fs::path& path)
{
    std::error_code ec;
    // The error_code overload doesn't throw: a path that can't be examined gives false and is then
    // reported as gone.
    return fs::is_directory(path, ec);
}

// `prefix` followed by 1 to `max_tail` bytes of A-Z a-z 0-9 - _.
bool is_prefixed_token(std::string_view text, std::string_view prefix, std::size_t max_tail)
{
    if (!text.starts_with(prefix))
        return false;
    auto tail = text.substr(prefix.size());
    // The empty tail needs its own test because all_of is true for an empty range; the size is in
    // bytes.
    if (tail.empty() || tail.size() > max_tail)
        return false;
    return std::all_of(tail.begin(), tail.end(), util::ascii::is_identifier_char);
}

} // namespace

util::Result<std::string> check_halvet_name(std::string_view name)
{
    auto trimmed = util::trim_unicode(name);
    // Counts characters, not bytes: 80 euro signs take 240 bytes and pass.
    auto length = util::count_scalars(trimmed);
    if (length == 0 || length > k_max_halvet_name_chars)
        return util::refuse(k_halvet_name_length);
    // front() is allowed because a length of 0 was refused above. The name follows "--name" as its
    // own argument, where a leading "-" could make it look like an option.
    if (util::contains_control(trimmed) || trimmed.front() == '-')
        return util::refuse(k_halvet_name_unusable);
    return std::string(trimmed);
}

util::Result<fs::path> check_project_folder(std::string_view folder)
{
    if (!is_posix_absolute(folder))
        return util::refuse(k_project_folder_not_absolute);
    fs::path path(folder);
    // The system would read a folder with a NUL only up to it.
    if (folder.find('\0') != std::string_view::npos || !is_existing_directory(path))
        return util::fail(util::Error::not_found(std::string(k_project_folder_gone)));
    return path;
}

std::vector<std::string> build_first_halvet_args(const std::string& name)
{
    return {"init", "--new-halvet", "--name", name, "--visibility", "private", "--auth", "desktop",
        "--codex-network-access", "preserve", "--codex-command-access", "preserve", "--git-hook", "leave",
        "--general-guidance", "off", "--needs-setup", "--yes", "--json"};
}

std::vector<std::string> build_folder_candidates_args() { return {"folder", "candidates", "--json"}; }

FolderLinkError new_folder_link_error(std::string code, std::string message)
{
    return FolderLinkError {std::move(code), std::move(message)};
}

LinkCheck<fs::path> check_absolute_folder(std::string_view text, std::string_view label)
{
    // The control check also refuses a NUL, so check_existing_folder needs no NUL test like the
    // one in check_project_folder.
    if (!is_posix_absolute(text) || util::contains_control(text))
        return tl::unexpected(new_folder_link_error("folder_unavailable", std::string(label) + " must be an absolute path."));
    return fs::path(text);
}

LinkCheck<fs::path> check_existing_folder(std::string_view text, std::string_view label)
{
    auto path = check_absolute_folder(text, label);
    if (!path)
        return path;
    if (!is_existing_directory(*path))
        return tl::unexpected(new_folder_link_error("folder_unavailable", std::string(label) + " is no longer there."));
    return path;
}

LinkCheck<std::string> check_halvet_id(std::string_view id)
{
    // The limit is for the part after the prefix, so a whole id has at most 107 bytes.
    if (!is_prefixed_token(id, "halvet_", 100))
        return tl::unexpected(new_folder_link_error("invalid_halvet", std::string(k_halvet_not_linkable)));
    return std::string(id);
}

LinkCheck<std::string> check_link_tools(const std::vector<std::string>& tools)
{
    std::string joined;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const auto& tool = tools[i];
        // The match is exact: "Codex" and " cursor" are both refused. No known name holds a comma,
        // so the joined text can be split again without doubt.
        if (std::find(std::begin(k_link_tools), std::end(k_link_tools), tool) == std::end(k_link_tools))
            return tl::unexpected(
                new_folder_link_error("invalid_tools", "Halvets doesn't set up a tool named " + tool + "."));
        if (i > 0)
            joined += ',';
        joined += tool;
    }
    // An empty list is not refused and gives an empty string.
    return joined;
}

LinkCheck<std::string> check_repository_choice(std::string_view choice)
{
    if (choice != "none" && !is_prefixed_token(choice, "cs_", 100))
        return tl::unexpected(new_folder_link_error("invalid_repository", std::string(k_repository_choice_invalid)));
    return std::string(choice);
}

std::vector<std::string> build_relocate_args(const std::string& from, const std::string& to, bool plan)
{
    std::vector<std::string> args {"roots", "relocate", "--from", from, "--to", to};
    if (plan)
        args.push_back("--plan");
    args.push_back("--json");
    return args;
}

std::vector<std::string> build_link_init_args(
    const std::string& halvet_id, const std::string& tools, const std::string& repository)
{
    // `tools` is one argument even when it is empty, so "--general-guidance" can't slip into its
    // place.
    return {"init", "--halvet", halvet_id, "--yes", "--auth", "desktop", "--tools", tools, "--general-guidance", "off",
        "--git-hook", "leave", "--codex-network-access", "preserve", "--codex-command-access", "preserve",
        "--repository", repository, "--json"};
}

std::vector<std::string> build_codex_app_link_args(const std::string& halvet_id)
{
    return {"agent", "halvet-folder", "--halvet", halvet_id, "--json"};
}

LinkCheck<util::Json> read_folder_link_reply(const util::Json& outcome)
{
    auto ok = outcome.find("ok");
    // Both the type and the value count: 1 and "true" are failures, as is an outcome without `ok`.
    if (ok != outcome.end() && ok->is_boolean() && ok->get<bool>())
        return outcome;
    // The fallback covers a member that is absent or not a string; an empty string is kept as it
    // is.
    auto text = [&outcome](const char* key, std::string_view fallback) {
        auto member = outcome.find(key);
        return member != outcome.end() && member->is_string() ? member->get<std::string>() : std::string(fallback);
    };
    return tl::unexpected(
        new_folder_link_error(text("code", "cli_failed"), text("message", "The bundled CLI could not finish.")));
}

} // namespace folders
