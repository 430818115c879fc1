/*
 * Moves an unmanaged command out of the way and installs the bundled tool in its stead. The
 * refusals come before the rename, so a refused call renames nothing. After the rename, a failed
 * installation returns at once: the backup keeps its new name, and the steps that clear the
 * recorded error and store a new status are not reached.
 */
#include "bundled_tool/backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "bundled_tool/reconcile.h"
#include "bundled_tool/runner.h"
#include "bundled_tool/shim.h"
#include "bundled_tool/user_path.h"
#include "platform/path_search.h"
#include "util/path_text.h"

namespace bundled_tool {

namespace {

namespace fs = std::filesystem;

// Renames without ever replacing what is at `to`: an earlier backup of the
// same second must survive. Returns 0 or an errno.
int rename_no_replace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two errors lead to the fallback; any other, such as EEXIST for a taken name, is
    // the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE: a link refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    // The file has both names at this point. If the old one cannot be removed, the new one is
    // taken back, so the command stays where it was.
    if (::unlink(from.c_str()) != 0) {
        // Saved first, because the second unlink may overwrite errno.
        int err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

} // namespace

fs::path cli_backup_path(const fs::path& command, std::uint64_t stamp)
{
    std::string name = command.filename().native();
    auto dot = name.rfind('.');
    // A dot at index 0 starts a hidden name, not an extension: ".halvets" stays whole, while
    // "a.b.c" gives the base "a.b".
    bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
    std::string base = has_extension ? name.substr(0, dot) : name;
    return command.parent_path() / (base + ".backup-" + std::to_string(stamp) + ".exe");
}

std::uint64_t backup_time_stamp(std::chrono::system_clock::time_point now)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A negative count would wrap to a huge number in the cast, so it becomes 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

util::Result<CliRepairOutcome> backup_and_replace_cli_body(const BundledToolContext& context, const WallClock& clock)
{
    auto status = compute_cli_status(context);
    if (status.install_state != CliInstallState::UnmanagedBinary)
        return util::fail(util::Error::invalid("No unmanaged 'halvets' command needs to be replaced."));
    auto stamp = backup_time_stamp(clock ? clock() : std::chrono::system_clock::now());

    auto found = platform::find_on_path("halvets");
    if (!found)
        return util::fail(util::Error::not_found("The unmanaged 'halvets' command is no longer on PATH."));
    if (auto shim = standalone_cli_shim(); shim && same_file_path(*found, shim->command_file))
        return util::fail(util::Error::invalid("The standalone halvets CLI is adopted automatically."));

    if (int err = rename_no_replace(*found, cli_backup_path(*found, stamp)))
        return util::fail(util::Error::io("Failed to back up the existing command at "
            + util::path_text(*found) + ": " + os_error_text(err)));

    TRY(install_cli_on_path(context));
    record_automatic_install_error(*context.state, std::nullopt);
    // Computed anew, since the first status describes the replaced command; the cache and the
    // caller get the same record.
    auto after = compute_cli_status(context);
    context.state->status_cache.store(after);
    return CliRepairOutcome{true, false, std::string(k_backed_up_and_installed), std::move(after)};
}

} // namespace bundled_tool
