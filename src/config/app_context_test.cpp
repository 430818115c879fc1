#include "config/app_context.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(AppContextTest, BuilderAssemblesEveryPart)
{
    AppContext context = run_context_builder();
    EXPECT_EQ(context.config.identifier, "app.halvets.desktop");
    EXPECT_EQ(context.config.version, "2.19.0");
    EXPECT_EQ(context.config.app.security.capabilities, std::vector<std::string> {"default"});
    EXPECT_EQ(context.package.package_name, "halvets-desktop");
    EXPECT_EQ(context.default_window_icon.rgba.size(), 1024u);
    EXPECT_EQ(context.plugin_scripts.size(), 10u);
}

} // namespace
} // namespace config
