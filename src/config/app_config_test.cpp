/*
 * Checks the built-in configuration against literal values, so an unintended change of a setting
 * fails here. The policy text is taken apart again with split, while other tests call a builder
 * and compare its fields. Sizes are checked with ASSERT before results are indexed, which ends the
 * test instead of reading out of range.
 */
#include "config/app_config.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace config {
namespace {

// Keeps empty pieces, so a doubled, leading or trailing separator shows up as an empty string. The
// result has at least one element even for empty text, which makes front() valid on it.
std::vector<std::string> split(std::string_view text, std::string_view separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        // When no separator is left, at is npos and the count is far larger than the rest of the
        // text; substr cuts it to what remains, giving the last piece.
        parts.emplace_back(text.substr(start, at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + separator.size();
    }
}

TEST(AppConfigTest, DevelopmentIdentifierEndsInDotDevWithCase)
{
    EXPECT_TRUE(is_development_identifier("app.halvets.desktop.dev"));
    EXPECT_TRUE(is_development_identifier(".dev"));
    EXPECT_FALSE(is_development_identifier("app.halvets.desktop.DEV"));
    EXPECT_FALSE(is_development_identifier("app.halvets.desktop"));
    // The dot is part of the suffix, so the bare word doesn't count.
    EXPECT_FALSE(is_development_identifier("dev"));
}

TEST(AppConfigTest, PolicyHasNineDirectivesInOrderWithTheirSourceCounts)
{
    struct Expected {
        std::string_view name;
        std::size_t sources;
    };
    // The counts exclude the directive's name. For frame-src, 10 is the four sources listed in
    // csp_directives plus the six embed hosts.
    const Expected expected[] = {
        {"default-src", 1}, {"connect-src", 13}, {"font-src", 2},
        {"style-src", 2}, {"img-src", 5}, {"media-src", 9},
        {"frame-src", 10}, {"script-src", 3}, {"worker-src", 2},
    };

    std::string policy = content_security_policy();
    ASSERT_FALSE(policy.ends_with(";"));
    ASSERT_FALSE(policy.ends_with(" "));
    auto directives = split(policy, "; ");
    ASSERT_EQ(directives.size(), std::size(expected)) << policy;
    for (std::size_t i = 0; i < directives.size(); ++i) {
        auto words = split(directives[i], " ");
        EXPECT_EQ(words.front(), expected[i].name) << directives[i];
        // The first word is the name, so the sources are one fewer than the words: "worker-src
        // 'self' blob:" has three words and two sources.
        EXPECT_EQ(words.size() - 1, expected[i].sources) << directives[i];
        for (const auto& word : words)
            EXPECT_FALSE(word.empty()) << directives[i];
    }
    EXPECT_EQ(directives[0], "default-src 'self'");
    EXPECT_EQ(directives[8], "worker-src 'self' blob:");
}

TEST(AppConfigTest, MainWindowIsTheOnlyWindowAndStartsHiddenAndCentred)
{
    AppConfig config = build_app_config();
    ASSERT_EQ(config.app.windows.size(), 1u);
    const WindowConfig& window = config.app.windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_TRUE(window.create);
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Halvets");
    EXPECT_EQ(window.width, 1200);
    EXPECT_EQ(window.height, 800);
    EXPECT_EQ(window.min_width, 800);
    EXPECT_EQ(window.min_height, 600);
    // An unset optional converts to false, so this checks that no maximum was given, not that it
    // is 0.
    EXPECT_FALSE(window.max_width);
    EXPECT_FALSE(window.x);
    EXPECT_TRUE(window.center);
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(window.drag_drop_enabled);
    EXPECT_EQ(window.title_bar_style, TitleBarStyle::Overlay);
    EXPECT_TRUE(window.hidden_title);
    EXPECT_FALSE(window.fullscreen);
}

TEST(AppConfigTest, PluginSettingsCarryTheSchemeAndTheUpdater)
{
    util::Json plugins = build_app_config().plugins;
    EXPECT_EQ(plugins["deep-link"]["desktop"]["schemes"], util::Json::array({"halvets"}));

    const util::Json& updater = plugins["updater"];
    EXPECT_EQ(updater["windows"], util::Json({{"installMode", "passive"}}));
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    std::string endpoint = updater["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("latest.json")) << endpoint;
}

TEST(AppConfigTest, PackageVersionIsParsed)
{
    EXPECT_EQ(build_package_info().version, (SemanticVersion {2, 19, 0}));
    // In order: no digits, a missing third part, text after the third part, a leading zero, a
    // pre-release suffix, an empty middle part and a first character that isn't a digit.
    for (std::string_view bad : {"", "2.19", "2.19.0.1", "02.19.0", "2.19.0-beta", "2..0", "v2.19.0"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(AppConfigTest, DefaultIconIsSixteenSquareRgba)
{
    WindowIcon icon = default_window_icon();
    EXPECT_EQ(icon.width, 16u);
    EXPECT_EQ(icon.height, 16u);
    // 16 * 16 pixels of four bytes each.
    EXPECT_EQ(icon.rgba.size(), 1024u);
}

TEST(AppConfigTest, TenPluginScriptsInOrder)
{
    const std::optional<std::string> properties[] = {
        std::nullopt, "clipboardManager", "deepLink", "dialog", "log",
        "notification", "opener", "store", "updater", "windowState",
    };
    auto scripts = plugin_api_scripts();
    ASSERT_EQ(scripts.size(), std::size(properties));
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        // Order numbers start at 1 while the index starts at 0.
        EXPECT_EQ(scripts[i].order, i + 1);
        EXPECT_EQ(scripts[i].property, properties[i]) << scripts[i].serves;
    }
}

} // namespace
} // namespace config
