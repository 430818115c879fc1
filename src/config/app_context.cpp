#include "config/app_context.h"

#include <utility>

namespace config {

AppContext build_app_context()
{
    AppConfig config = build_app_config();
    PackageInfo package = build_package_info();

    AppContext context;
    context.config = std::move(config);
    context.package = std::move(package);
    context.default_window_icon = default_window_icon();
    context.plugin_scripts = plugin_api_scripts();
    return context;
}

AppContext run_context_builder()
{
    return build_app_context();
}

} // namespace config
