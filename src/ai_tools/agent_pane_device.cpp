/*
 * Reads single values out of the runner device record and picks the cache age for a caller. Both
 * path readers look up their member step by step, giving no value at the first wrong type or
 * absent key, and share accepted_path for the text rules. A tool path must also exist on disk,
 * while the mailbox path is returned without touching the file system.
 */
#include "ai_tools/agent_pane_device.h"

#include <string>
#include <system_error>

namespace ai_tools {
namespace {

// Windows drive-letter and network forms are not accepted, nor a path
// with a NUL: the system would read it only up to the NUL.
std::optional<std::filesystem::path> accepted_path(const util::Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
        return std::nullopt;
    return std::filesystem::path(text);
}

} // namespace

std::optional<std::chrono::nanoseconds> runner_device_max_age(RunnerDeviceCaller caller)
{
    // The other callers get no limit, so whatever record is cached will do for them.
    if (caller == RunnerDeviceCaller::ToolInstall)
        return k_tool_install_max_age;
    return std::nullopt;
}

std::optional<std::filesystem::path> runner_tool_install(const util::Json& record, std::string_view executable)
{
    if (!record.is_object())
        return std::nullopt;
    auto installs = record.find("toolInstalls");
    if (installs == record.end() || !installs->is_object())
        return std::nullopt;
    auto entry = installs->find(std::string(executable));
    if (entry == installs->end())
        return std::nullopt;
    auto path = accepted_path(*entry);
    if (!path)
        return std::nullopt;
    std::error_code ec;
    // Both checks follow symbolic links, so a dangling link is refused and a link to a folder
    // counts as a folder. The error_code overloads keep file system errors from throwing.
    if (!std::filesystem::exists(*path, ec) || std::filesystem::is_directory(*path, ec))
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> runner_announcement_mailbox(const util::Json& record)
{
    if (!record.is_object())
        return std::nullopt;
    auto mailbox = record.find("announcementMailbox");
    if (mailbox == record.end())
        return std::nullopt;
    return accepted_path(*mailbox);
}

} // namespace ai_tools
