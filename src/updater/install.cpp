/*
 * Replaces an install folder with an unpacked package and cleans up what earlier updates left.
 * install_package() builds the new version in a staging folder beside the install, checks it,
 * removes the owner marker and only then swaps the names. The staging folder and the previous
 * install share the install's parent, so each switch is a rename. A locked marker file tells a
 * staging folder in use from an abandoned one, and remove_temporary_folders() relies on that lock
 * before it deletes.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "updater/package.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/temp_folder.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_log_target = util::log::target<"updater">;

// For "/opt/halvets" this is ".halvets.update-". Creating and sweeping must use the same prefix,
// or abandoned folders would not be found.
std::string staging_prefix(const fs::path& install_dir)
{
    return "." + install_dir.filename().string() + ".update-";
}

// Whether `folder` holds an owner marker that no process holds locked.
bool owner_has_gone(const fs::path& folder)
{
    fs::path marker = folder / k_owner_marker;
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging if the name is a FIFO.
    util::UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    // The kernel drops a flock when its holder exits, even by a crash, so getting the lock means
    // that the maker is gone. Our own lock ends as fd closes on return.
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

} // namespace

util::Result<UpdateFolder> UpdateFolder::create(const fs::path& parent, std::string_view prefix)
{
    UpdateFolder made;
    made.m_folder = TRY(util::TempFolder::create(parent, prefix));
    // Locked before it takes its name, so no one ever sees it unlocked
    // while we live.
    fs::path pending = made.path() / (std::string(k_owner_marker) + ".new");
    // The lock belongs to the open file, not to its name, so it survives the rename below.
    made.m_lock.reset(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.m_lock || ::flock(made.m_lock.get(), LOCK_EX) != 0
        || ::rename(pending.c_str(), (made.path() / k_owner_marker).c_str()) != 0)
        return util::fail(util::Error::from_errno("Failed to prepare " + made.path().string(), errno));
    return made;
}

util::Result<void> UpdateFolder::unmark()
{
    fs::path marker = path() / k_owner_marker;
    // A marker that is already missing counts as removed.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
        return util::fail(util::Error::from_errno("Failed to prepare " + path().string(), errno));
    // Unlocked only after the unlink: in the other order a sweep could find the marker unlocked
    // and delete a folder still in use.
    m_lock.reset();
    return {};
}

bool is_install(const fs::path& dir)
{
    std::error_code ec;
    // symlink_status does not follow links, so a link named like the marker does not count. An
    // error also gives false.
    return fs::is_regular_file(fs::symlink_status(dir / k_install_marker, ec));
}

util::Result<void> check_installable(const fs::path& install_dir)
{
    if (!is_install(install_dir))
        return util::fail(util::Error::invalid("Updates install only into an installed copy of Halvets; "
            + install_dir.string() + " is not one"));
    // The switch makes a folder beside the install and renames both.
    fs::path parent = install_dir.parent_path();
    if (::access(parent.c_str(), W_OK) != 0)
        return util::fail(util::Error::from_errno("The install folder " + parent.string() + " is not writable", errno));
    return {};
}

fs::path previous_install_dir(const fs::path& install_dir)
{
    // For "/opt/halvets" this is "/opt/.halvets.previous".
    return install_dir.parent_path() / ("." + install_dir.filename().string() + ".previous");
}

util::Result<fs::path> install_package(const fs::path& package, const fs::path& install_dir)
{
    TRY(check_installable(install_dir));
    fs::path parent = install_dir.parent_path();
    auto made = UpdateFolder::create(parent, staging_prefix(install_dir));
    if (!made) {
        int err = made.error().os_error();
        return util::fail(util::Error::from_errno("The install folder " + parent.string() + " is not writable", err));
    }
    UpdateFolder staging = std::move(*made);
    // Temporary folders are made private to their owner, but this one becomes the install, which
    // other users must be able to read.
    if (::chmod(staging.path().c_str(), 0755) != 0)
        return util::fail(util::Error::from_errno("Failed to prepare " + staging.path().string(), errno));

    TRY(unpack_package(package, staging.path()));
    fs::path executable = staging.path() / k_executable_name;
    struct stat info{};
    // lstat looks at the entry itself, so a link in place of the program is refused, as is a file
    // its owner cannot execute.
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return util::fail(util::Error::invalid("The update package was refused: it holds no "
            + std::string(k_executable_name) + " program"));
    {
        // Without this marker the new version would not pass is_install(), and the next update
        // would refuse it. The block closes the file before the switch.
        std::ofstream marker(staging.path() / k_install_marker);
        if (!marker)
            return util::fail(util::Error::io("Failed to write " + (staging.path() / k_install_marker).string()));
    }
    // Must come before the switch, or the owner marker would end up inside the live install.
    TRY(staging.unmark());

    fs::path previous = previous_install_dir(install_dir);
    std::error_code ec;
    // A rename cannot replace a folder that has content, so the name is cleared first. A missing
    // folder is no error.
    fs::remove_all(previous, ec);
    if (ec)
        return util::fail(util::Error::from_errno("Failed to remove the earlier install " + previous.string(), ec.value()));

    // The exchange swaps both names in one step, so install_dir names a whole install at every
    // moment.
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) {
        // The staging name now holds the old install.
        if (::rename(staging.path().c_str(), previous.c_str()) != 0)
            util::log::warn(k_log_target, "Failed to keep the previous install as " + previous.string());
        else
            staging.release();
        // The update stands even if the old install could not be kept; staging was then not
        // released and removes it.
        return install_dir / k_executable_name;
    }
    // These three errors mean that the kernel or file system lacks the exchange. Other errors are
    // real failures and end here, with the install untouched.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return util::fail(util::Error::from_errno("Failed to switch " + install_dir.string() + " to the update", errno));

    // No exchange on this file system: two renames, undone if the second fails.
    if (::rename(install_dir.c_str(), previous.c_str()) != 0)
        return util::fail(util::Error::from_errno("Failed to switch " + install_dir.string() + " to the update", errno));
    // Nothing stands at install_dir between the two renames, so a failure here first moves the old
    // install back.
    if (::rename(staging.path().c_str(), install_dir.c_str()) != 0) {
        // Saved now, because the rename back may overwrite errno.
        int err = errno;
        if (::rename(previous.c_str(), install_dir.c_str()) != 0)
            util::log::error(k_log_target, "Failed to restore " + install_dir.string() + " from " + previous.string());
        return util::fail(util::Error::from_errno("Failed to switch " + install_dir.string() + " to the update", err));
    }
    // The folder now lives at install_dir, so staging must give up its old name.
    staging.release();
    return install_dir / k_executable_name;
}

void forget_previous_install(const fs::path& install_dir)
{
    fs::path previous = previous_install_dir(install_dir);
    // Deletes only a folder that carries the install marker, which also covers there being no
    // previous install.
    if (!is_install(previous))
        return;
    std::error_code ec;
    fs::remove_all(previous, ec);
    if (ec)
        util::log::warn(k_log_target, "Failed to remove the previous install " + previous.string() + ": " + util::errno_text(ec.value()));
}

void remove_temporary_folders(const fs::path& dir, std::string_view prefix)
{
    constexpr std::size_t k_random = 6;
    // With the 16-character prefix ".halvets.update-", a name must have 22 characters:
    // ".halvets.update-a1B2c3" matches, ".halvets.update-notes" does not.
    auto ours = [&](const std::string& name) {
        return name.size() == prefix.size() + k_random && name.compare(0, prefix.size(), prefix) == 0
            && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), util::ascii::is_alnum);
    };
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat info{};
        // The lock is tried last, on a real folder of this user with a matching name; lstat keeps
        // links out.
        if (!ours(it->path().filename().string()) || ::lstat(it->path().c_str(), &info) != 0
            || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || !owner_has_gone(it->path()))
            continue;
        // Kept apart from ec, which ends the loop, so one folder that cannot be removed does not
        // stop the sweep.
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        if (removed)
            util::log::warn(k_log_target,
                "Failed to remove the interrupted update " + it->path().string() + ": " + util::errno_text(removed.value()));
    }
}

void remove_interrupted_installs(const fs::path& install_dir)
{
    remove_temporary_folders(install_dir.parent_path(), staging_prefix(install_dir));
}

} // namespace updater
