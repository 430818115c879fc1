/*
 * Walks PATH from left to right and returns the first match that this process may execute.
 */
#include "platform/path_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/environment.h"

namespace platform {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(std::string_view name)
{
    auto path = environment::path();
    if (!path || name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string_view entries(*path);
    while (true) {
        auto colon = entries.find(':');
        std::string_view entry = entries.substr(0, colon);
        // Empty entries, which a shell takes as the current folder, are skipped like relative
        // ones, so the result doesn't depend on the current folder.
        if (!entry.empty() && entry.front() == '/') {
            fs::path candidate = fs::path(entry) / name;
            struct stat st;
            // The S_ISREG test is needed because a searchable folder passes X_OK too.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        entries.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

} // namespace platform
