/*
 * Finds a standalone installation through a chain of checks that starts at LOCALAPPDATA and gives
 * up at the first that fails, then deletes it in a fixed order: command file, companion script,
 * folder. The search hands the removal two paths and nothing else. A script counts as belonging to
 * the installation only when its text contains the normalised folder path, and both halves use
 * that same test. Since the search needs a readable command file, a removal that gets past its
 * first step is not found again, even if the folder stays behind.
 */
#include "bundled_tool/shim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace bundled_tool {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_adoption_log_target = util::log::target<"windows_cli_adoption">;

// Links is for shim-path, which is only read; Never is for the two scripts, which may be deleted
// after their text is checked.
enum class Follow { Links, Never };

// The whole file as UTF-8 text; none when it can't be read (util::read_file:
// not a regular file, or too large) or isn't UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path, Follow follow)
{
    auto text = util::read_file(path, util::k_config_file_limit,
        follow == Follow::Never ? util::Links::Refuse : util::Links::Follow);
    if (!text || !util::is_valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

using util::path_text;

// The non-empty, non-"." components of `text`, and whether it is absolute.
std::pair<bool, std::vector<std::string_view>> components(std::string_view text)
{
    // The flag is needed because a leading "/" yields only an empty component, which is dropped:
    // without it "/a" and "a" would compare equal. "/no//such/./a/" gives true and no, such, a. A
    // ".." is kept, as its meaning depends on links. The views point into `text`, which must
    // outlive them.
    std::pair<bool, std::vector<std::string_view>> out{!text.empty() && text.front() == '/', {}};
    while (!text.empty()) {
        auto slash = text.find('/');
        auto part = text.substr(0, slash);
        if (!part.empty() && part != ".")
            out.second.push_back(part);
        // After the last component there is no slash; npos + 1 would wrap to 0, remove nothing and
        // loop for ever.
        if (slash == std::string_view::npos)
            break;
        text.remove_prefix(slash + 1);
    }
    return out;
}

std::optional<fs::path> resolved_path(const fs::path& path)
{
    // With a null buffer realpath allocates the result, so it has to be freed here. It fails when
    // any component is missing.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// Whether the shim's scripts name `folder`: the form the standalone
// installer writes into both of them.
bool mentions_folder(std::string_view text, const std::string& normalized_folder)
{
    // An empty string is found in every text, so an empty folder must be refused first.
    return !normalized_folder.empty() && text.find(normalized_folder) != std::string_view::npos;
}

// Empties the open folder `dir` and everything below it. Entries are looked at without following them, and folders are
// entered with O_NOFOLLOW, so a link swapped in on the way fails instead of
// leading elsewhere. Returns 0 or an errno.
int remove_contents(util::UniqueFd owned)
{
    // The stream takes over the descriptor only on success; on failure `owned` still closes it.
    DIR* stream = ::fdopendir(owned.get());
    if (!stream)
        return errno;
    const int dir = owned.release(); // the stream owns it now
    // The names are gathered before anything is deleted, because readdir makes no promise about
    // entries that change while it is reading.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    errno = 0;
    while (dirent* entry = ::readdir(stream)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    int err = errno;
    for (const auto& name : names) {
        if (err != 0)
            break;
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing counts as removed; any other error ends the
            // loop at its next turn.
            if (errno != ENOENT)
                err = errno;
            continue;
        }
        // A folder must be empty before AT_REMOVEDIR can take it. Each level stays open while the
        // one below is emptied, so open descriptors grow with the depth.
        if (S_ISDIR(st.st_mode)) {
            util::UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                err = errno == ENOENT ? 0 : errno;
                continue;
            }
            err = remove_contents(std::move(child));
            if (err == 0 && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                err = errno;
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            err = errno;
        }
    }
    ::closedir(stream);
    return err;
}

// Removes `folder` and everything in it, never following a link: a link
// in its place is removed itself. Gone already counts as removed.
int remove_tree(const fs::path& folder)
{
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    // The `||` binds tighter than `?:`, so both success and ENOENT give 0. The last line of this
    // function works the same way.
    if (!S_ISDIR(st.st_mode))
        return ::unlink(folder.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return errno == ENOENT ? 0 : errno;
    if (int err = remove_contents(std::move(dir)))
        return err;
    return ::rmdir(folder.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// Only logs: the caller must return by itself to leave the remaining parts in place.
void defer(const std::string& message)
{
    util::log::warn(util::log::k_target, "Deferred removing the standalone halvets CLI: " + message);
}

} // namespace

std::string normalize_path_entry(std::string_view entry)
{
    // White space goes first, so that slashes before a final newline are at the end when the loop
    // looks for them. "/" becomes empty.
    std::string_view text = util::trim_unicode(entry);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

bool same_file_path(const fs::path& a, const fs::path& b)
{
    auto resolved_a = resolved_path(a);
    auto resolved_b = resolved_path(b);
    // One resolved path is not compared with one unresolved: a link in the latter could make equal
    // files look different.
    if (resolved_a && resolved_b)
        return components(resolved_a->native()) == components(resolved_b->native());
    return components(a.native()) == components(b.native());
}

std::optional<StandaloneCliShim> standalone_cli_shim()
{
    auto local = platform::environment::get_non_empty("LOCALAPPDATA");
    if (!local)
        return std::nullopt;
    fs::path folder = fs::path(*local) / "Halvets" / "CLI";
    auto named = read_utf8_file(folder / "shim-path", Follow::Links);
    if (!named)
        return std::nullopt;
    std::string command_text(util::trim_unicode(*named));
    // A relative name would depend on whichever folder the program runs in.
    if (command_text.empty() || command_text.front() != '/')
        return std::nullopt;
    fs::path command_file(command_text);
    // A failed lstat decides nothing here; a missing file is caught by the read below.
    struct stat st;
    if (::lstat(command_file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::nullopt;
    auto script = read_utf8_file(command_file, Follow::Never);
    if (!script)
        return std::nullopt;
    std::string_view name = command_text;
    // Comparing the whole last component, not just the ending, keeps "xhalvets.cmd" from matching.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (util::ascii::to_lower(name) != "halvets.cmd")
        return std::nullopt;
    if (!mentions_folder(*script, normalize_path_entry(path_text(folder))))
        return std::nullopt;
    return StandaloneCliShim{folder, command_file};
}

util::Result<void> remove_shim_file(const fs::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return util::fail(util::Error::io(os_error_text(errno)));
    return {};
}

void remove_standalone_cli_shim(const StandaloneCliShim& shim)
{
    // Nothing else is touched until the command file is gone, so after a failure here a later
    // search can still find the installation.
    if (auto removed = remove_shim_file(shim.command_file); !removed) {
        defer("Could not remove the standalone halvets shim at " + path_text(shim.command_file) + ": "
            + removed.error().message());
        return;
    }

    const std::string folder = normalize_path_entry(path_text(shim.shim_folder));
    fs::path companion = shim.command_file.parent_path() / "halvets";
    auto text = read_utf8_file(companion, Follow::Never);
    // A companion that is missing, a link, unreadable or unrelated is left alone and the removal
    // goes on; only failing to delete a matching one stops it.
    if (text && text->size() >= 2 && text->starts_with("#!") && mentions_folder(*text, folder)) {
        if (auto removed = remove_shim_file(companion); !removed) {
            defer("Could not remove the standalone halvets shim at " + path_text(companion) + ": "
                + removed.error().message());
            return;
        }
    }

    if (int err = remove_tree(shim.shim_folder)) {
        defer("Could not remove the standalone halvets CLI at " + path_text(shim.shim_folder) + ": "
            + os_error_text(err));
        return;
    }
    util::log::info(k_adoption_log_target,
        "Adopted the standalone halvets CLI: removed " + path_text(shim.command_file) + " and "
            + path_text(shim.shim_folder));
}

} // namespace bundled_tool
