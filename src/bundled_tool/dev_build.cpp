/*
 * Points the tool started by a development build at folders of its own, through environment
 * overrides for child processes; other builds are left as they are.
 */
#include "bundled_tool/dev_build.h"

#include <system_error>

#include "config/app_config.h"
#include "platform/environment.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/path_text.h"

namespace bundled_tool {

namespace {

constexpr std::string_view k_log_target = util::log::target<"dev_build">;

using util::path_text;

} // namespace

platform::EnvPairs dev_build_overrides(const std::filesystem::path& data_folder)
{
    return {
        {"HALVETS_CONFIG_DIR", path_text(data_folder / "cli")},
        {"HALVETS_DESKTOP_STORE_DIR", path_text(data_folder)},
        {"HALVETS_NATIVE_VAULT", "off"},
    };
}

void isolate_dev_build_cli_for(std::string_view identifier, const std::filesystem::path& data_folder)
{
    if (!config::is_development_identifier(identifier))
        return;
    // An empty folder would give the relative path "cli", which depends on the working folder, so
    // no overrides are set.
    if (data_folder.empty()) {
        util::log::warn(k_log_target, "Halvets Dev: no app data folder; the bundled CLI is not isolated");
        return;
    }
    auto cli_folder = data_folder / "cli";
    (void)util::make_private_dirs(cli_folder);
    util::log::info(k_log_target,
        "Halvets Dev: the CLI link, login item, updater, and OS credential vault are off; the bundled CLI uses "
            + cli_folder.string());
    // Set whether or not the folder could be made. Children started before this call do not get
    // the overrides.
    platform::environment::set_child_overrides(dev_build_overrides(data_folder));
}

} // namespace bundled_tool
