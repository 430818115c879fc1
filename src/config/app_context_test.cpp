/*
 * Builds a context and compares parts of it with fresh results from the matching builders. This
 * works because those builders return equal values on every call.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

namespace config {
namespace {

// The context carries each part as its own builder makes it: none left out,
// none taken from another.
TEST(AppContextTest, EachPartIsTheOneItsBuilderMakes)
{
    const AppContext context = run_context_builder();

    const AppConfig config = build_app_config();
    // The comparison alone would also pass if both sides were empty, so a non-empty check comes
    // first; the package, icon and script checks below do the same.
    EXPECT_FALSE(context.config.identifier.empty());
    EXPECT_EQ(context.config.identifier, config.identifier);
    EXPECT_EQ(context.config.app.security.capabilities, config.app.security.capabilities);
    EXPECT_EQ(context.config.plugins, config.plugins);

    const PackageInfo package = build_package_info();
    EXPECT_FALSE(context.package.package_name.empty());
    EXPECT_EQ(context.package.package_name, package.package_name);
    EXPECT_EQ(context.package.version, package.version);

    const WindowIcon icon = default_window_icon();
    EXPECT_FALSE(context.default_window_icon.rgba.empty());
    EXPECT_EQ(context.default_window_icon.rgba, icon.rgba);

    const auto scripts = plugin_api_scripts();
    // ASSERT on the sizes keeps the loop from indexing past the shorter list.
    ASSERT_FALSE(context.plugin_scripts.empty());
    ASSERT_EQ(context.plugin_scripts.size(), scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        EXPECT_EQ(context.plugin_scripts[i].serves, scripts[i].serves);
        EXPECT_EQ(context.plugin_scripts[i].property, scripts[i].property);
    }
}

} // namespace
} // namespace config
