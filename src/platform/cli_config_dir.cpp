/*
 * Picks the tool's configuration folder from the environment, taking the first variable that
 * qualifies.
 */
#include "platform/cli_config_dir.h"

#include "platform/environment.h"

namespace platform {

namespace {

// An empty value counts as unset, so an empty APPDATA falls through to XDG_CONFIG_HOME, and then
// to HOME.
std::optional<std::string> non_empty_env(const char* name)
{
    auto value = environment::get(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<std::filesystem::path> cli_config_dir()
{
    if (auto app_data = non_empty_env("APPDATA"))
        return std::filesystem::path(*app_data) / "halvets";
    // A relative XDG value is invalid and ignored.
    if (auto config = non_empty_env("XDG_CONFIG_HOME"); config && config->front() == '/')
        return std::filesystem::path(*config) / "halvets";
    if (auto home = non_empty_env("HOME"))
        return std::filesystem::path(*home) / ".config" / "halvets";
    return std::nullopt;
}

} // namespace platform
