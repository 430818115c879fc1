/*
 * Puts the desktop's tool folder on the user's PATH, in an environment.d file for later sessions
 * and in this process's own environment. install_cli_on_path drives the rest: it computes a
 * status, reads the file's value, plans a new one as plain text, writes it, then adds the folder
 * to the process and removes the standalone shim. Reader and writer keep one rule: a value must
 * come back from the file as it was written, and one that would not is refused. The shim goes
 * last, when the tool's folder is already in place.
 */
#include "bundled_tool/user_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <vector>

#include "bundled_tool/runner.h"
#include "bundled_tool/shim.h"
#include "bundled_tool/status.h"
#include "platform/environment.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace bundled_tool {

namespace {

namespace fs = std::filesystem;

// The file is a single line, the value between these two: "/a:/b" is written as
// PATH=/a:/b:${PATH}, so the folders come before the PATH the session already has.
constexpr std::string_view k_prefix = "PATH=";
constexpr std::string_view k_suffix = ":${PATH}";

// Installations read, plan and write one file and one variable; two at
// once would lose one of the changes.
std::mutex g_install_mutex;

// Empty entries are kept: "" gives one of them and "/a::/b" gives three entries, so joining
// restores the text. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_entries(std::string_view text)
{
    std::vector<std::string_view> entries;
    while (true) {
        auto colon = text.find(':');
        entries.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos)
            return entries;
        text.remove_prefix(colon + 1);
    }
}

std::string join_entries(const std::vector<std::string_view>& entries)
{
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out += ':';
        out += entries[i];
    }
    return out;
}

// Whether the session manager would read `entry` back as written, as one
// entry: it expands "$", takes "\" and quotes as escapes, ends the value at
// a line break and splits it at ":".
bool renders_verbatim(std::string_view entry)
{
    std::size_t at = 0;
    while (at < entry.size()) {
        char c = entry[at];
        if (c == '$' || c == '\\' || c == '"' || c == '\'' || c == ':')
            return false;
        // next_scalar moves `at` on, so the loop depends on this call. The text must be UTF-8; the
        // callers check that first.
        if (util::is_control(util::next_scalar(entry, at)))
            return false;
    }
    return true;
}

// ":/a::/b:" becomes "/a:/b". The first entry kept may be one that was not at the front before, so
// white space is checked on the result.
std::string without_empty_entries(std::string_view value)
{
    std::vector<std::string_view> kept;
    for (auto entry : split_entries(value)) {
        if (!entry.empty())
            kept.push_back(entry);
    }
    return join_entries(kept);
}

// The same for a whole value, whose leading white space it would drop.
bool value_renders_verbatim(std::string_view value)
{
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        return false;
    for (auto entry : split_entries(value)) {
        if (!renders_verbatim(entry))
            return false;
    }
    return true;
}

util::Error read_failure(int err) { return util::Error::io("Failed to read PATH: " + os_error_text(err)); }

// Temporary file beside `file`, synced, renamed over it, folder synced.
int replace_file(const fs::path& file, std::string_view contents)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec)
        return ec.value();
    fs::path temp = file;
    temp += ".tmp-" + std::to_string(std::random_device()());
    // O_EXCL makes a name that is taken fail instead of writing into that file. The temporary file
    // is in the same folder because rename can't cross file systems.
    util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd)
        return errno;
    auto written = util::write_all(fd.get(), contents);
    int err = written ? 0 : written.error().os_error();
    // The contents must reach the disk before the rename does, or a crash could leave the final
    // name on an incomplete file.
    if (err == 0 && ::fsync(fd.get()) != 0)
        err = errno;
    fd.reset();
    if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    // The new file is already in place, so a failure to sync the folder is not reported.
    util::UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
    return 0;
}

using util::path_text;

} // namespace

bool path_entries_equal(std::string_view a, std::string_view b)
{
    // A blank entry matches nothing, not even another blank one. Only `a` is tested, so
    // plan_user_path passes the entry from PATH first.
    if (util::is_blank(a))
        return false;
    return normalize_path_entry(a) == normalize_path_entry(b);
}

// No value means that nothing has to change. With tool /t and shim /s, "/a" becomes "/t:/a",
// "/a:/s:/t" becomes "/t:/a:/s", and "/a:/t:/s" stays, since the tool is already found before the
// shim. Without a shim, the tool's folder anywhere in the value is enough.
std::optional<std::string> plan_user_path(std::string_view current, std::string_view tool,
    std::optional<std::string_view> shim)
{
    auto entries = split_entries(current);
    auto position = [&entries](std::string_view folder) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (path_entries_equal(entries[i], folder))
                return i;
        }
        return std::nullopt;
    };

    auto tool_at = position(tool);
    if (!tool_at) {
        // An empty entry on PATH means the working folder: never add one.
        if (current.empty())
            return std::string(tool);
        return std::string(tool) + ":" + std::string(current);
    }
    if (!shim || path_entries_equal(*shim, tool))
        return std::nullopt;
    auto shim_at = position(*shim);
    if (!shim_at || *shim_at > *tool_at)
        return std::nullopt;
    // First in the value, the entry's leading white space would be dropped
    // by the file's reader: move it without.
    std::string_view moved = entries[*tool_at];
    // trim_unicode returns a view into `moved`, so the distance between the two starts is the
    // number of leading bytes to drop; white space at the end stays.
    moved.remove_prefix(static_cast<std::size_t>(util::trim_unicode(moved).data() - moved.data()));
    std::vector<std::string_view> reordered{moved};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != *tool_at)
            reordered.push_back(entries[i]);
    }
    return join_entries(reordered);
}

std::optional<fs::path> user_path_file()
{
    fs::path home;
    auto config = platform::environment::get("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME falls back to .config in HOME, which must be
    // absolute too.
    if (config && config->starts_with('/')) {
        home = *config;
    } else {
        auto user_home = platform::environment::get("HOME");
        if (!user_home || !user_home->starts_with('/'))
            return std::nullopt;
        home = fs::path(*user_home) / ".config";
    }
    return home / "environment.d" / std::string(k_user_path_file_name);
}

util::Result<std::string> read_user_path(const fs::path& file)
{
    // A file that doesn't exist is an empty value and not an error, so a first installation starts
    // from nothing.
    auto read = util::read_file(file, util::k_config_file_limit);
    if (!read) {
        if (read.error().kind() == util::ErrorKind::NotFound)
            return std::string();
        int err = read.error().os_error();
        // Not a regular file, or too large: the reader's sentence says which.
        return util::fail(err != 0 ? read_failure(err) : util::Error::io("Failed to read PATH: " + read.error().message()));
    }
    std::string contents = std::move(*read);
    std::string_view text = contents;
    if (!util::is_valid_utf8(text))
        return util::fail(read_failure(EILSEQ));
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    // Anything but the one framed line is refused: with a second line such as X=1 the text no
    // longer ends in the suffix. The size test keeps the subtraction below from wrapping around.
    if (!text.starts_with(k_prefix) || !text.ends_with(k_suffix) || text.size() < k_prefix.size() + k_suffix.size())
        return util::fail(read_failure(EINVAL));
    text = text.substr(k_prefix.size(), text.size() - k_prefix.size() - k_suffix.size());
    // Only values the writer would write back: its empty entries go, so
    // what follows them must not be leading white space.
    if (!value_renders_verbatim(without_empty_entries(text)))
        return util::fail(read_failure(EINVAL));
    // Empty entries are still in it; they go when the value is written.
    return std::string(text);
}

util::Result<void> write_user_path(const fs::path& file, std::string_view value)
{
    // The reader refuses what is not UTF-8: never write what can't be read back.
    if (!util::is_valid_utf8(value))
        return util::fail(util::Error::invalid(os_error_text(EILSEQ)));
    std::string kept = without_empty_entries(value);
    if (!value_renders_verbatim(kept))
        return util::fail(util::Error::invalid(os_error_text(EINVAL)));
    std::string contents = std::string(k_prefix) + kept + std::string(k_suffix) + "\n";
    if (int err = replace_file(file, contents))
        return util::fail(util::Error::io(os_error_text(err)));
    return {};
}

// Compares entries as plain bytes, without the normalizing of path_entries_equal, and adds at the
// end: "/bin" becomes "/bin:/t", and an unset or empty PATH becomes "/t" without a leading empty
// entry.
void add_to_process_path(std::string_view folder)
{
    // One read-and-change: children are spawned, and PATH read, from other
    // threads while this runs.
    auto added = [folder](const std::optional<std::string>& value) -> std::optional<std::string> {
        std::string current = value.value_or("");
        if (!util::is_valid_utf8(current))
            return std::nullopt;
        if (!current.empty()) {
            for (auto entry : split_entries(current)) {
                if (entry == folder)
                    return std::nullopt;
            }
            current += ':';
        }
        current += folder;
        return current;
    };
    platform::environment::update("PATH", added);
}

util::Result<std::string> install_cli_on_path(const BundledToolContext& context)
{
    // Comes before the first refusal, so even a refused installation makes the next check compute
    // a fresh status.
    context.state->status_cache.invalidate();
    if (context.is_dev_build())
        return util::refuse(k_dev_build_refusal);
    auto tool = bundled_cli_path_in(context.resources);
    if (!tool)
        return util::fail(cli_missing_from(context.resources));

    std::lock_guard lock(g_install_mutex);
    // Computed under the lock and not taken from the cache, so it can't describe PATH as it was
    // before an installation that has just ended.
    auto status = compute_cli_status(context);
    if (status.install_state == CliInstallState::UnmanagedBinary)
        return util::fail(util::Error::invalid(
            "An unmanaged 'halvets' command is already on PATH. Back it up before installing the bundled CLI."));
    fs::path tool_folder = tool->parent_path();
    if (tool_folder.empty())
        return util::fail(util::Error::invalid("Cannot determine binary directory"));
    // A lossy copy would name a folder that does not exist.
    if (!util::is_valid_utf8(tool_folder.native()))
        return util::fail(util::Error::io("Failed to update PATH: " + os_error_text(EILSEQ)));
    const std::string tool_text = path_text(tool_folder);

    auto file = user_path_file();
    if (!file) {
        util::log::warn(util::log::k_target,
            "The user's PATH file (environment.d) has no folder: neither XDG_CONFIG_HOME nor HOME is an absolute "
            "path. Set HOME to the user's home folder and start again");
        return util::fail(util::Error::io("Failed to open registry: " + os_error_text(ENOENT)));
    }
    // A file the reader refuses ends the installation here, before the file, the process's PATH or
    // the shim is changed.
    auto current = TRY(read_user_path(*file));

    auto shim = standalone_cli_shim();
    std::optional<std::string> shim_text;
    if (shim && !shim->command_file.parent_path().empty())
        shim_text = path_text(shim->command_file.parent_path());

    auto planned = plan_user_path(current, tool_text, shim_text);
    if (!planned) {
        // The file needs no change, but this process may have started with an older PATH, and a
        // shim may still be there.
        add_to_process_path(tool_text);
        if (shim)
            remove_standalone_cli_shim(*shim);
        return std::string(k_already_on_path);
    }
    // Counts the value in bytes, without the prefix and suffix and before empty entries are
    // dropped.
    if (planned->size() > k_user_path_limit)
        return util::fail(util::Error::invalid("PATH is too long (>2048 chars). Cannot add CLI directory."));
    // The written value is split at ":" too, so the folder's own must be caught here.
    if (!renders_verbatim(tool_text))
        return util::fail(util::Error::io("Failed to update PATH: " + os_error_text(EINVAL)));
    if (auto written = write_user_path(*file, *planned); !written)
        return util::fail(util::Error::io("Failed to update PATH: " + written.error().message()));
    // Reached only once the file is written: after a failed write the process's PATH and the shim
    // are as they were.
    add_to_process_path(tool_text);
    if (shim)
        remove_standalone_cli_shim(*shim);
    util::log::info(util::log::k_target, "CLI first on PATH: " + tool_text);
    return std::string(k_added_to_path);
}

} // namespace bundled_tool
