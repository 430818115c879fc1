#include "repository/destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "util/ascii.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace repository {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_subpath_unsafe = "The repository subpath is not a safe relative folder.";

using util::refuse;

tl::unexpected<util::Error> refuse(std::string_view message, int err)
{
    return util::fail(util::Error::io(std::string(message) + util::errno_text(err)));
}

tl::unexpected<util::Error> refuse(std::string_view message, const util::Error& error)
{
    return refuse(message, error.os_error());
}

fs::path joined_components(bool absolute, const std::vector<std::string>& parts)
{
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += '/';
        text += parts[i];
    }
    return text.empty() ? fs::path(".") : fs::path(text);
}

// `path` as the components the system walks, so that an examination of the
// last one (and of its parent's last one) without following a link sees
// the entry the system would use: a trailing slash, a "." or an empty
// component would make it follow a final link ("<d>/ln/.", "<d>/ln/./new"),
// so they are dropped. A ".." takes back the component before it: that
// written component, when it is a real folder (the same folder is named;
// "<d>/ln/sub/.." is "<d>/ln", a link); its target's parent when it is a
// link to a folder, as the system goes (a link higher up is followed).
// When the component before a ".." is no folder or can't be examined, the
// rest stays as written and the examination fails as the system's would.
fs::path walked_components(const fs::path& path)
{
    const std::string& text = path.native();
    bool absolute = text.starts_with('/');
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t slash = text.find('/', at);
        std::size_t end = slash == std::string::npos ? text.size() : slash;
        std::string component = text.substr(at, end - at);
        const std::size_t next = end + 1;
        if (component.empty() || component == ".") {
            at = next;
            continue;
        }
        if (component != ".." || (!absolute && (parts.empty() || parts.back() == ".."))) {
            parts.push_back(std::move(component));
            at = next;
            continue;
        }
        if (parts.empty()) { // "/.." is "/"
            at = next;
            continue;
        }
        fs::path before = joined_components(absolute, parts);
        struct stat st, followed;
        bool walkable = ::lstat(before.c_str(), &st) == 0 && ::stat(before.c_str(), &followed) == 0
            && S_ISDIR(followed.st_mode);
        if (walkable && S_ISLNK(st.st_mode)) {
            std::error_code error;
            fs::path resolved = fs::canonical(before, error);
            walkable = !error;
            if (walkable) { // canonical() is absolute: so is the rest of the walk
                absolute = true;
                parts.clear();
                for (const auto& name : resolved.relative_path())
                    parts.push_back(name.native());
            }
        }
        if (!walkable) {
            fs::path rest = before;
            rest += "/" + text.substr(at);
            return rest;
        }
        if (!parts.empty())
            parts.pop_back();
        at = next;
    }
    return joined_components(absolute, parts);
}

util::Result<fs::path> resolve(const fs::path& path)
{
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error)
        return util::fail(util::Error::from_errno("canonical", error.value() ? error.value() : EIO));
    return resolved;
}

int open_folder_nofollow(const fs::path& path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int open_folder_at(int dir, const char* name)
{
    return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

FolderIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Whether the open folder `fd` has an entry; an entry that can't be read
// still counts.
util::Result<bool> has_entry(util::UniqueFd fd)
{
    DIR* dir = ::fdopendir(fd.get());
    if (!dir)
        return util::fail(util::Error::from_errno("fdopendir", errno));
    fd.release(); // the stream owns it now
    bool found = false;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            found = errno != 0;
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The names in open folder `fd` (not "." or ".."); none when it can't be
// listed. Leaves `fd` open.
std::optional<std::vector<std::string>> entry_names(int fd)
{
    util::UniqueFd copy(::dup(fd));
    if (!copy)
        return std::nullopt;
    DIR* dir = ::fdopendir(copy.get());
    if (!dir)
        return std::nullopt;
    copy.release(); // the stream owns it now
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// A folder on the way down from the destination: what it is, the names
// still to look at, and its name in its parent.
struct Level {
    FolderIdentity identity;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::string name;
};

// Removes every entry of open folder `top`; false when one removal failed.
// Only the folder being emptied is held open: a tree thousands of folders
// deep would otherwise run out of descriptors and stay behind. The way back
// up is "..", checked against the folder it left, so a folder moved away
// meanwhile ends the walk instead of leading it elsewhere.
bool remove_entries(int top)
{
    struct stat top_st;
    util::UniqueFd fd(::dup(top));
    if (!fd || ::fstat(fd.get(), &top_st) != 0)
        return false;
    auto top_names = entry_names(fd.get());
    if (!top_names)
        return false;
    std::vector<Level> levels;
    levels.push_back({identity_of(top_st), std::move(*top_names), 0, {}});
    bool all = true;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.names.size()) {
            const std::string& name = level.names[level.next++];
            struct stat st;
            if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // unreadable, or gone meanwhile
            if (!S_ISDIR(st.st_mode)) {
                all = ::unlinkat(fd.get(), name.c_str(), 0) == 0 && all;
                continue;
            }
            util::UniqueFd child(open_folder_at(fd.get(), name.c_str()));
            struct stat opened;
            if (!child || ::fstat(child.get(), &opened) != 0) {
                all = false;
                continue;
            }
            // A read-only folder's entries can't be removed until it is writable.
            if ((opened.st_mode & S_IRWXU) != S_IRWXU)
                ::fchmod(child.get(), (opened.st_mode & 07777) | S_IRWXU);
            auto names = entry_names(child.get());
            if (!names) {
                all = false;
                continue;
            }
            levels.push_back({identity_of(opened), std::move(*names), 0, name});
            fd = std::move(child);
            continue;
        }
        std::string name = std::move(level.name);
        levels.pop_back();
        if (levels.empty())
            break;
        util::UniqueFd parent(open_folder_at(fd.get(), ".."));
        struct stat st;
        if (!parent || ::fstat(parent.get(), &st) != 0 || identity_of(st) != levels.back().identity)
            return false;
        fd = std::move(parent);
        all = ::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) == 0 && all;
    }
    return all;
}

// Whether `path` is made of plain names only: no root, no "." first, no ".."
bool is_safe_relative(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    if (path.size() >= 2 && util::ascii::is_alpha(path[0]) && path[1] == ':')
        return false;
    bool first = true;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view component = path.substr(0, slash);
        if (component == ".." || (first && component == "."))
            return false;
        first = false;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return true;
}

bool is_within(const fs::path& inner, const fs::path& outer)
{
    auto it = inner.begin();
    for (const auto& component : outer) {
        if (it == inner.end() || *it != component)
            return false;
        ++it;
    }
    return true;
}

} // namespace

util::Result<fs::path> validate_destination_dir(std::string_view text)
{
    std::string_view trimmed = util::trim_unicode(text);
    if (trimmed.empty() || util::contains_control(trimmed))
        return refuse("Choose a valid local destination folder.");
    if (trimmed.front() != '/')
        return refuse("Choose an absolute local destination folder.");
    return fs::path(std::string(trimmed));
}

util::Result<FolderState> examine_destination(const fs::path& path)
{
    fs::path entry = walked_components(path);
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return FolderState::Missing;
        return util::fail(util::Error::from_errno("lstat", errno));
    }
    if (!S_ISDIR(st.st_mode))
        return FolderState::NotAFolder;
    util::UniqueFd fd(open_folder_nofollow(entry));
    if (!fd)
        return util::fail(util::Error::from_errno("open", errno));
    return TRY(has_entry(std::move(fd))) ? FolderState::NotEmpty : FolderState::Empty;
}

util::Result<PreparedDestination> prepare_repository_destination(const fs::path& path)
{
    const fs::path entry = walked_components(path);
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return refuse("The selected destination is a symbolic link.");
        if (!S_ISDIR(st.st_mode))
            return refuse("The selected destination is not a folder.");
        auto resolved = resolve(entry);
        if (!resolved)
            return refuse("The selected destination could not be resolved: ", resolved.error());
        util::UniqueFd fd(open_folder_nofollow(*resolved));
        struct stat opened;
        if (!fd || ::fstat(fd.get(), &opened) != 0)
            return refuse("The selected destination could not be inspected: ", errno);
        auto found = has_entry(std::move(fd));
        if (!found)
            return refuse("The selected destination could not be inspected: ", found.error());
        return PreparedDestination{std::move(*resolved), !*found, identity_of(opened)};
    }
    if (errno != ENOENT)
        return refuse("The selected destination could not be inspected: ", errno);

    fs::path parent = entry.parent_path();
    if (parent.empty() || parent == entry)
        return refuse("The selected destination must have an existing parent folder.");
    struct stat parent_st;
    if (::lstat(parent.c_str(), &parent_st) != 0)
        return refuse("The destination parent folder is unavailable: ", errno);
    if (S_ISLNK(parent_st.st_mode))
        return refuse("The destination parent is a symbolic link.");
    if (!S_ISDIR(parent_st.st_mode))
        return refuse("The destination parent is not a folder.");
    auto resolved_parent = resolve(parent);
    if (!resolved_parent)
        return refuse("The destination parent could not be resolved: ", resolved_parent.error());
    fs::path name = entry.filename();
    if (name.empty() || name == "." || name == "..")
        return refuse("Choose a new folder inside an existing destination.");
    fs::path created = *resolved_parent / name;
    if (::mkdir(created.c_str(), 0777) != 0)
        return refuse("The destination folder could not be created: ", errno);
    util::UniqueFd fd(open_folder_nofollow(created));
    struct stat opened;
    if (!fd || ::fstat(fd.get(), &opened) != 0) {
        int err = errno;
        ::rmdir(created.c_str());
        return refuse("The destination folder could not be created: ", err);
    }
    return PreparedDestination{std::move(created), true, identity_of(opened)};
}

util::Result<fs::path> resolve_repository_subpath(const fs::path& root, const std::optional<std::string>& subpath)
{
    std::string_view trimmed = subpath ? util::trim_unicode(*subpath) : std::string_view();
    if (trimmed.empty())
        return root;
    if (util::contains_control(trimmed) || trimmed.find('\\') != std::string_view::npos || !is_safe_relative(trimmed))
        return refuse(k_subpath_unsafe);
    fs::path joined = root / fs::path(std::string(trimmed));
    struct stat st;
    if (::stat(joined.c_str(), &st) != 0)
        return refuse("The repository subpath does not exist in this checkout.");
    if (!S_ISDIR(st.st_mode))
        return refuse("The repository subpath is not a folder.");
    auto resolved_root = resolve(root);
    if (!resolved_root)
        return refuse("The repository root could not be resolved: ", resolved_root.error());
    auto resolved = resolve(joined);
    if (!resolved)
        return refuse("The repository subpath could not be resolved: ", resolved.error());
    if (!is_within(*resolved, *resolved_root))
        return refuse("The repository subpath resolves outside this checkout.");
    return *resolved;
}

bool empty_destination_folder(const PreparedDestination& destination)
{
    util::UniqueFd fd(open_folder_nofollow(destination.path));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || identity_of(st) != destination.identity)
        return false;
    return remove_entries(fd.get());
}

} // namespace repository
