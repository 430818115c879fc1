#include "util/atomic_file.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "util/blocking.h"
#include "util/read_file.h"
#include "util/unique_fd.h"

namespace util {

namespace {

constexpr std::string_view k_temp_infix = ".tmp-";

// "<name>.tmp-<pid>.<n>": the writer's process id tells a leftover from a
// write under way in another process.
std::filesystem::path temp_beside(const std::filesystem::path& path)
{
    std::random_device random;
    auto temp = path;
    temp += std::string(k_temp_infix) + std::to_string(::getpid()) + "." + std::to_string(random());
    return temp;
}

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the entry `entry` of a folder is a temporary file that a write of
// `name` left behind when its process died before the rename (kill -9, a
// crash): ours by its name, and its writer gone. Older versions named them
// "<name>.tmp-<n>", without the process id.
bool is_leftover(std::string_view entry, std::string_view name)
{
    if (entry.size() <= name.size() + k_temp_infix.size() || !entry.starts_with(name)
        || entry.substr(name.size(), k_temp_infix.size()) != k_temp_infix)
        return false;
    auto rest = entry.substr(name.size() + k_temp_infix.size());
    auto dot = rest.find('.');
    if (dot == std::string_view::npos)
        return all_digits(rest);
    auto pid_text = rest.substr(0, dot);
    if (!all_digits(pid_text) || !all_digits(rest.substr(dot + 1)) || pid_text.size() > 9)
        return false;
    auto pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
    // A live writer (or one we may not signal) is left alone.
    return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the regular files in the open folder `dir` that is_leftover()
// names for `name`. Best effort: a failure here never fails the write.
void remove_leftovers(int dir, const std::string& name)
{
    int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0)
        return;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_leftover(entry->d_name, name))
            leftovers.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const auto& leftover : leftovers) {
        struct stat st;
        if (::fstatat(dir, leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(dir, leftover.c_str(), 0);
    }
}

// Writes `contents` to the new file `temp`, then renames it over `path`;
// both are entries of the open folder `dir`, so a folder swapped for a link
// meanwhile changes nothing.
Result<void> replace_in(int dir, const std::filesystem::path& path, const std::filesystem::path& temp,
    std::string_view contents)
{
    auto temp_name = temp.filename();
    remove_leftovers(dir, path.filename().string());
    UniqueFd fd(::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return fail(Error::from_errno("Failed to create " + temp.string(), errno));
    Result<void> written;
    if (auto all = write_all(fd.get(), contents); !all)
        written = fail(Error::from_errno("Failed to write " + temp.string(), all.error().os_error()));
    if (written && ::fsync(fd.get()) != 0)
        written = fail(Error::from_errno("Failed to sync " + temp.string(), errno));
    fd.reset();
    if (written && ::renameat(dir, temp_name.c_str(), dir, path.filename().c_str()) != 0)
        written = fail(Error::from_errno("Failed to replace " + path.string(), errno));
    if (!written) {
        ::unlinkat(dir, temp_name.c_str(), 0);
        return written;
    }
    // The rename is durable only once the folder itself is synced.
    ::fsync(dir);
    return {};
}

Error link_refused(const std::filesystem::path& link)
{
    return Error::invalid("Refusing to follow the symbolic link " + link.string());
}

// The components of `name`, each a plain name: no empty, "." or ".."
// component and no NUL, which the system would take as the name's end.
Result<std::vector<std::string>> plain_names(const std::filesystem::path& folder, const std::filesystem::path& name)
{
    auto invalid = [&] {
        return fail(Error::invalid("Invalid file name " + name.string() + " below " + folder.string()));
    };
    if (name.empty() || name.is_absolute() || folder.native().find('\0') != std::string::npos)
        return invalid();
    std::vector<std::string> names;
    for (const auto& part : name) {
        const auto& text = part.native();
        if (text.empty() || text == "." || text == ".." || text.find('\0') != std::string::npos)
            return invalid();
        names.push_back(text);
    }
    return names;
}

// Why opening the entry `name` of `dir` failed with `err`; `path` is its
// full path. A link is told apart from other failures.
Error open_failed(int dir, const std::string& name, const std::filesystem::path& path, int err)
{
    struct stat st;
    // O_NOFOLLOW fails a link with ELOOP, or with ENOTDIR under O_DIRECTORY.
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(st.st_mode))
        return link_refused(path);
    if (err == ENOENT)
        return Error::not_found(path.string() + " does not exist");
    return Error::from_errno("Failed to open " + path.string(), err);
}

enum class Missing { Fail, Create };

// The folder that holds the last of `names`, reached from `folder` through
// the others without following a link; with Missing::Create, missing
// folders on the way are made 0700.
Result<UniqueFd> open_parent_below(const std::filesystem::path& folder, const std::vector<std::string>& names, Missing missing)
{
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        int err = errno;
        if (err == ENOENT)
            return fail(Error::not_found(folder.string() + " does not exist"));
        return fail(Error::from_errno("Failed to open " + folder.string(), err));
    }
    auto path = folder;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const char* name = names[i].c_str();
        path /= names[i];
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(dir.get(), name, flags));
        if (!next && errno == ENOENT && missing == Missing::Create) {
            if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST)
                return fail(Error::from_errno("Failed to create " + path.string(), errno));
            next.reset(::openat(dir.get(), name, flags));
        }
        if (!next)
            return fail(open_failed(dir.get(), names[i], path, errno));
        dir = std::move(next);
    }
    return dir;
}

} // namespace

Result<void> make_private_dirs(const std::filesystem::path& dir)
{
    if (dir.empty())
        return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return fail(Error::from_errno("Failed to create " + dir.string(), ENOTDIR));
    }
    TRY(make_private_dirs(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::from_errno("Failed to create " + dir.string(), errno));
    return {};
}

Result<void> write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::from_errno("write", errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents)
{
    blocking::check("atomic file write");
    auto dir = path.parent_path();
    TRY(make_private_dirs(dir));
    auto temp = temp_beside(path);
    UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd)
        return fail(Error::from_errno("Failed to create " + temp.string(), errno));
    return replace_in(dir_fd.get(), path, temp, contents);
}

Result<void> write_file_atomic_below(
    const std::filesystem::path& folder, const std::filesystem::path& name, std::string_view contents)
{
    blocking::check("atomic file write");
    auto names = TRY(plain_names(folder, name));
    TRY(make_private_dirs(folder));
    auto dir = TRY(open_parent_below(folder, names, Missing::Create));
    auto path = folder / name;
    // The rename would put the file in the link's place: a link there is
    // refused as on reading, not quietly undone.
    struct stat st;
    if (::fstatat(dir.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(link_refused(path));
    return replace_in(dir.get(), path, temp_beside(path), contents);
}

Result<std::string> read_file_below(
    const std::filesystem::path& folder, const std::filesystem::path& name, std::size_t limit)
{
    auto names = TRY(plain_names(folder, name));
    auto dir = TRY(open_parent_below(folder, names, Missing::Fail));
    return read_file_at(dir.get(), names.back().c_str(), folder / name, limit, Links::Refuse);
}

} // namespace util
