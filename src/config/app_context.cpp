/*
 * Puts together the record that the shell is started with: it calls each part's builder, gathers
 * the results in one AppContext and adds the given asset table, which run_context_builder takes
 * from the embedded front end.
 */
#include "config/app_context.h"

#include <utility>

namespace config {

AppContext build_app_context(EmbeddedAssetTable assets)
{
    AppConfig config = build_app_config();
    PackageInfo package = build_package_info();
    PermissionSet permissions = build_permission_set();

    AppContext context;
    context.config = std::move(config);
    context.package = std::move(package);
    context.permissions = std::move(permissions);
    context.assets = assets;
    context.default_window_icon = default_window_icon();
    context.plugin_scripts = plugin_api_scripts();
    return context;
}

AppContext run_context_builder()
{
    return build_app_context(embedded_asset_table());
}

} // namespace config
