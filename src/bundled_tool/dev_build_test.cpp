/*
 * Checks that isolate_dev_build_cli_for acts only for the exact development identifier together
 * with a non-empty data folder, and that the bundled tool's child process then receives the
 * overrides. The single test takes one process through its states in a fixed order: ignored
 * identifiers, no data folder, the first real setting, a repeated setting, and a value given for
 * one call. The overrides are process-wide and stay set, so the steps that expect none must come
 * first.
 */
#include "bundled_tool/dev_build.h"

#include <sstream>

#include <gtest/gtest.h>

#include "bundled_tool/runner.h"
#include "platform/environment.h"
#include "tests/fixtures/fake_tool.h"
#include "util/log.h"

namespace bundled_tool {
namespace {

namespace fs = std::filesystem;

const fake::json k_names = {"HALVETS_CONFIG_DIR", "HALVETS_DESKTOP_STORE_DIR", "HALVETS_NATIVE_VAULT"};

// One test: the overrides are set once for the whole process.
TEST(DevBuildTest, OnlyADevBuildWithADataFolderIsolatesItsChildren)
{
    fake::Sandbox sandbox;
    platform::ProcessOwner owner;
    sandbox.install("resources/bin", "halvets");
    sandbox.answer({{"stdout", R"({"ok":true,"installationKey":"k"})"}}, k_names);
    std::ostringstream log_out;
    util::log::install(std::make_shared<util::log::Logger>(
        util::log::LoggerOptions{.folder = sandbox.dir() / "logs", .out = &log_out}));

    // The second identifier differs from the accepted one only in letter case, so the comparison
    // has to be case-sensitive.
    auto data = sandbox.dir() / "data";
    isolate_dev_build_cli_for("app.halvets.desktop", data);
    isolate_dev_build_cli_for("app.halvets.desktop.DEV", data);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_EQ(log_out.str(), "");

    isolate_dev_build_cli_for("app.halvets.desktop.dev", "");
    EXPECT_NE(log_out.str().find("[WARN][halvets_desktop_lib::dev_build] Halvets Dev: no app data folder; the bundled CLI is not isolated"),
        std::string::npos)
        << log_out.str();
    EXPECT_TRUE(platform::environment::child_overrides().empty());

    ASSERT_TRUE(run_bundled_cli_json_in(owner, sandbox.dir() / "resources", std::nullopt, {"agent", "device"}, {}));
    for (const auto& name : k_names)
        EXPECT_EQ(sandbox.calls().at(0)["env"][name.get<std::string>()], nullptr) << name;

    // Emptying the buffer keeps the earlier warning out of the text searched below.
    log_out.str("");
    isolate_dev_build_cli_for("app.halvets.desktop.dev", data);
    EXPECT_TRUE(fs::is_directory(data / "cli"));
    EXPECT_NE(log_out.str().find("[INFO][halvets_desktop_lib::dev_build] Halvets Dev: the CLI link, login item, "
                                 "updater, and OS credential vault are off; the bundled CLI uses "
                                 + (data / "cli").string()),
        std::string::npos)
        << log_out.str();
    const platform::EnvPairs expected{
        {"HALVETS_CONFIG_DIR", (data / "cli").string()},
        {"HALVETS_DESKTOP_STORE_DIR", data.string()},
        {"HALVETS_NATIVE_VAULT", "off"},
    };
    EXPECT_EQ(platform::environment::child_overrides(), expected);

    // A second run keeps the first setting.
    isolate_dev_build_cli_for("app.halvets.desktop.dev", sandbox.dir() / "other");
    EXPECT_EQ(platform::environment::child_overrides(), expected);

    sandbox.answer({{"stdout", R"({"ok":true,"installationKey":"k"})"}}, k_names);
    // A value given for one call wins over the process-wide override of the same name, while the
    // other two overrides still reach the child.
    ASSERT_TRUE(run_bundled_cli_json_in(owner, sandbox.dir() / "resources", std::nullopt, {"agent", "device"},
        {{"HALVETS_NATIVE_VAULT", "on"}}));
    auto env = sandbox.calls().at(0)["env"];
    EXPECT_EQ(env["HALVETS_CONFIG_DIR"], (data / "cli").string());
    EXPECT_EQ(env["HALVETS_DESKTOP_STORE_DIR"], data.string());
    EXPECT_EQ(env["HALVETS_NATIVE_VAULT"], "on");
    // The logger holds a pointer to the local log_out, so it is uninstalled before that stream
    // goes out of scope.
    util::log::install(nullptr);
}

} // namespace
} // namespace bundled_tool
