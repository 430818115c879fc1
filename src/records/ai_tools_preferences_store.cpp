/*
 * Locates, reads, rewrites and prunes the preferences file. Reading and writing both resolve the
 * path first, so an empty configuration folder fails before the disk is touched. Pruning is a
 * read, an in-memory erase and, if something was erased, a full write. The private helpers return
 * the bare cause, and the public functions put the sentence naming the failed step in front of it.
 */
#include "records/ai_tools_preferences_store.h"

#include <algorithm>
#include <sys/stat.h>

#include "util/atomic_file.h"
#include "util/read_file.h"
#include "util/text.h"

namespace records {

namespace fs = std::filesystem;

namespace {

// The system's error where there is one, else the reader's sentence (a
// file that is not regular, or too large).
std::string cause(const util::Error& error)
{
    return error.os_error() != 0 ? util::os_error_text(error.os_error()) : error.message();
}

// Only the cause's words: the caller says what was being read.
util::Result<std::string> read_whole(const fs::path& path)
{
    auto text = util::read_file(path, util::k_config_file_limit);
    if (!text)
        return util::fail(util::Error::io(cause(text.error())));
    // Checked before parsing, so a stray byte such as 0xff is reported as a failed read and not as
    // a JSON error.
    if (!util::is_valid_utf8(*text))
        return util::fail(util::Error::parse("stream did not contain valid UTF-8"));
    return std::move(*text);
}

} // namespace

util::Result<fs::path> ai_tools_preferences_path(const fs::path& config_dir)
{
    if (config_dir.empty())
        return util::fail(util::Error::unavailable("Failed to resolve app config directory: no configuration folder"));
    return config_dir / k_ai_tools_preferences_file;
}

util::Result<AiToolsPreferencesFile> read_ai_tools_preferences(const fs::path& config_dir)
{
    auto path = ai_tools_preferences_path(config_dir);
    if (!path)
        return util::fail(path.error());
    struct stat info {};
    // A directory at this path passes the query and fails in read_whole instead, with the system's
    // error.
    if (::stat(path->c_str(), &info) != 0)
        return AiToolsPreferencesFile{.version = 1};
    auto text = read_whole(*path);
    if (!text)
        return util::fail(util::Error::io("Failed to read AI tools preferences: " + text.error().message()));
    auto file = read_ai_tools_preferences_file(*text);
    if (!file)
        return util::fail(util::Error::parse("Failed to parse AI tools preferences: " + file.error().message()));
    return std::move(*file);
}

util::Result<void> write_ai_tools_preferences(const fs::path& config_dir, const AiToolsPreferencesFile& file)
{
    auto path = ai_tools_preferences_path(config_dir);
    if (!path)
        return util::fail(path.error());
    auto parent = path->parent_path();
    std::error_code ec;
    // An existing folder is no error here; `ec` is set when, for example, a regular file occupies
    // the path.
    fs::create_directories(parent, ec);
    if (ec)
        return util::fail(util::Error::io("Failed to create AI tools preferences directory at " + parent.string()
                                          + ": " + util::os_error_text(ec.value())));
    // A rename, never an in-place rewrite: a crash mid-write must not leave
    // a file that every later read refuses.
    if (auto written = util::write_file_atomic(*path, write_ai_tools_preferences_file(file)); !written)
        return util::fail(util::Error::io("Failed to write AI tools preferences at " + path->string() + ": "
                                          + cause(written.error())));
    return {};
}

util::Result<void> forget_ai_tool_preferences_for_root(const fs::path& config_dir, std::string_view root_dir)
{
    auto file = read_ai_tools_preferences(config_dir);
    if (!file)
        return util::fail(file.error());
    // Removes the folder's entries for every tool and every scope key, not just the first match.
    auto removed = std::erase_if(file->preferences, [&](const AiToolPreference& p) { return p.root_dir == root_dir; });
    // Returning early also keeps an unmatched file's scheduler preferences, version and layout,
    // all of which a write would change. A missing file ends here too, so none is created.
    if (removed == 0)
        return {};
    return write_ai_tools_preferences(config_dir, *file);
}

} // namespace records
