/*
 * Checks how the status of the user's command is decided, probed, written as JSON and cached. The
 * first test feeds booleans straight to the decision table; the others build a BundledToolWorld,
 * whose fake commands run as child processes. Files, PATH and the fakes' answer are arranged
 * before the call under test, which looks at them as it runs. The cache test alone replaces the
 * clock, so that fifteen seconds can pass without waiting.
 */
#include "bundled_tool/status.h"

#include <functional>

#include <gtest/gtest.h>

#include "bundled_tool/testing/world.h"
#include "records/json_form.h"

namespace bundled_tool {
namespace {

using testing::BundledToolWorld;
namespace fs = std::filesystem;

// The rows show which input wins. Nothing found gives Missing even when the other three are true;
// a command that matches neither file is unmanaged even with equal versions. Current needs both
// the desktop's tool and equal versions, so a match with the shim alone is stale at any version.
TEST(CliDecisionTest, ProductionTable)
{
    struct Case {
        bool found, matches_tool, matches_shim, versions_equal;
        CliInstallState state;
        CliRepairAction action;
    };
    using S = CliInstallState;
    using A = CliRepairAction;
    const Case cases[] = {
        {false, false, false, false, S::Missing, A::Install},
        {false, true, true, true, S::Missing, A::Install},
        {true, false, false, true, S::UnmanagedBinary, A::ManualReplace},
        {true, true, false, true, S::Current, A::None},
        {true, true, true, true, S::Current, A::None},
        {true, true, false, false, S::StaleHalvetsBundle, A::AutoRepair},
        {true, true, true, false, S::StaleHalvetsBundle, A::AutoRepair},
        {true, false, true, true, S::StaleHalvetsBundle, A::AutoRepair},
        {true, false, true, false, S::StaleHalvetsBundle, A::AutoRepair},
    };
    for (const auto& c : cases) {
        auto d = decide_cli_state(c.found, c.matches_tool, c.matches_shim, c.versions_equal);
        EXPECT_EQ(d.state, c.state) << c.found << c.matches_tool << c.matches_shim << c.versions_equal;
        EXPECT_EQ(d.action, c.action) << c.found << c.matches_tool << c.matches_shim << c.versions_equal;
    }
}

// What one case must give. installed_version is also expected in the status's version field; the
// last two flags say whether the fixed warning and the seeded error appear.
struct Expected {
    bool available;
    bool installed;
    std::string target_path; // "<tool>" for the desktop's tool
    bool source_is_tool;
    std::optional<std::string> bundled_version;
    std::optional<std::string> installed_version;
    CliInstallState state;
    CliRepairAction action;
    bool warning;
    bool install_error;
};

TEST(CliStatusTest, EachStateOfTheUsersCommand)
{
    const std::string warning(k_cli_mismatch_warning);
    struct Case {
        const char* what;
        std::string identifier;
        // Runs on a new world whose PATH holds just the empty folder and whose fakes print 1.4.2
        // with exit code 0.
        std::function<void(BundledToolWorld&)> arrange;
        Expected expected;
    };
    using S = CliInstallState;
    using A = CliRepairAction;
    const Case cases[] = {
        {"missing", testing::k_production_id, [](BundledToolWorld& w) { w.install_tool(); },
            {true, false, "PATH", true, "1.4.2", std::nullopt, S::Missing, A::Install, false, true}},
        {"current: the desktop's tool itself", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                w.set_path({w.root() / "empty", w.tool_folder()});
            },
            {true, true, "PATH", true, "1.4.2", "1.4.2", S::Current, A::None, false, true}},
        {"current through a link to it", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                fs::create_directories(w.root() / "linked");
                // The path found differs from the tool's own path; Current is reached only if the
                // comparison follows the link.
                fs::create_symlink(w.tool(), w.root() / "linked" / "halvets");
                w.set_path({w.root() / "linked"});
            },
            {true, true, "PATH", true, "1.4.2", "1.4.2", S::Current, A::None, false, true}},
        {"stale: the desktop's tool with no version", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                // Exit code 1 makes the probe drop the printed text, so both versions are none.
                // Two absent versions don't count as equal, and the matching tool comes out as
                // stale.
                w.answer_version("1.4.2\n", 1);
                w.set_path({w.tool_folder()});
            },
            {true, true, "PATH", true, std::nullopt, std::nullopt, S::StaleHalvetsBundle, A::AutoRepair, true, true}},
        {"stale: the shim's command file, same version", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                auto shim = w.make_shim();
                fs::create_directories(w.root() / "onpath");
                fs::create_symlink(shim.command_file, w.root() / "onpath" / "halvets");
                // The tool's folder is on PATH too, but second: the first command found decides.
                // It resolves to the shim's file, so equal versions don't make it current.
                w.set_path({w.root() / "onpath", w.tool_folder()});
            },
            {true, true, "PATH", true, "1.4.2", "1.4.2", S::StaleHalvetsBundle, A::AutoRepair, true, true}},
        {"foreign: another copy first", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                // Same bytes and same version as the desktop's tool, yet another file: identity
                // goes by the file, not by its contents.
                w.copy_fake("foreign");
                w.set_path({w.root() / "foreign", w.tool_folder()});
            },
            {true, true, "PATH", true, "1.4.2", "1.4.2", S::UnmanagedBinary, A::ManualReplace, true, true}},
        {"no bundled tool, a foreign command", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.copy_fake("foreign");
                w.set_path({w.root() / "foreign"});
            },
            {false, true, "PATH", false, std::nullopt, "1.4.2", S::UnmanagedBinary, A::ManualReplace, true, true}},
        {"no bundled tool, nothing on PATH", testing::k_production_id, [](BundledToolWorld&) {},
            {false, false, "PATH", false, std::nullopt, std::nullopt, S::Missing, A::Install, false, true}},
        {"development build with its tool", testing::k_dev_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                w.copy_fake("foreign");
                // A foreign command on PATH has no effect here: the development build reports its
                // own tool as the installed one and leaves out the earlier error.
                w.set_path({w.root() / "foreign"});
            },
            {true, true, "<tool>", true, "1.4.2", "1.4.2", S::Current, A::None, false, false}},
        {"development build without its tool", testing::k_dev_id,
            [](BundledToolWorld& w) {
                w.copy_fake("foreign");
                w.set_path({w.root() / "foreign"});
            },
            {false, false, "", false, std::nullopt, std::nullopt, S::Missing, A::None, false, false}},
    };
    for (const auto& c : cases) {
        // One world per case: its destructor restores the environment before the next case starts,
        // so PATH and a shim folder don't carry over.
        BundledToolWorld world;
        c.arrange(world);
        // Set for every case, so its absence in the two development rows shows that it was left
        // out, not that there was none.
        world.state().install_error.set("earlier failure");
        auto status = compute_cli_status(world.context(c.identifier));
        const auto& e = c.expected;
        EXPECT_EQ(status.cli_available, e.available) << c.what;
        EXPECT_EQ(status.cli_installed, e.installed) << c.what;
        EXPECT_FALSE(status.cli_broken) << c.what;
        EXPECT_EQ(status.target_path, e.target_path == "<tool>" ? world.tool().string() : e.target_path) << c.what;
        EXPECT_EQ(status.source_path, e.source_is_tool ? std::optional(world.tool().string()) : std::nullopt) << c.what;
        EXPECT_EQ(status.bundled_version, e.bundled_version) << c.what;
        EXPECT_EQ(status.installed_version, e.installed_version) << c.what;
        EXPECT_EQ(status.version, e.installed_version) << c.what;
        EXPECT_EQ(status.link_target, std::nullopt) << c.what;
        EXPECT_EQ(status.install_state, e.state) << c.what;
        EXPECT_EQ(status.repair_action, e.action) << c.what;
        EXPECT_EQ(status.desktop_version, "2.19.0") << c.what;
        EXPECT_EQ(status.warning, e.warning ? std::optional(warning) : std::nullopt) << c.what;
        EXPECT_EQ(status.automatic_install_error,
            e.install_error ? std::optional<std::string>("earlier failure") : std::nullopt)
            << c.what;
    }
}

TEST(CliStatusTest, WrittenWithItsKeysInOrder)
{
    BundledToolWorld world;
    world.install_tool();
    auto status = compute_cli_status(world.context());
    // Comparing the whole text pins the order of the keys and the null for absent values. The
    // tool's path is inserted as it is, so the temporary folder's path must need no JSON escapes.
    EXPECT_EQ(records::to_json_text(status),
        R"({"cliAvailable":true,"cliInstalled":false,"cliBroken":false,"targetPath":"PATH","sourcePath":")"
            + world.tool().string()
            + R"(","bundledVersion":"1.4.2","installedVersion":null,"linkTarget":null,"installState":"missing",)"
              R"("repairAction":"install","desktopVersion":"2.19.0","version":null,"warning":null,)"
              R"("automaticInstallError":null})");
}

TEST(CliStatusTest, VersionProbe)
{
    BundledToolWorld world;
    auto tool = world.install_tool();
    struct Case {
        fake::json rule;
        std::optional<std::string> version;
        // Only the hang waits for its limit; the others end by themselves.
        std::chrono::nanoseconds limit = k_version_probe_time_limit;
    };
    // Outer white space is trimmed, and text that is blank after that counts as no version. A
    // failing exit code, a signal, the time limit or 70000 bytes of output discard what was
    // printed. The byte ff is not UTF-8 and comes back as U+FFFD, the bytes EF BF BD; the literal
    // is split before the 2 because the hex escape would otherwise take it in as another digit.
    const Case cases[] = {
        {{{"stdout", " halvets 1.4.2 (abc)\r\n"}}, "halvets 1.4.2 (abc)"},
        {{{"stdout", "1.4.2\n"}, {"exit", 1}}, std::nullopt},
        {{{"stdout", " \n"}}, std::nullopt},
        {{{"stdout", "1.4.2"}, {"signal", 9}}, std::nullopt},
        {{{"stdout", "1.4.2"}, {"wait", "forever"}}, std::nullopt, std::chrono::milliseconds(500)},
        {{{"stdout_hex", "31 ff 32"}}, "1\xEF\xBF\xBD" "2"},
        {{{"stdout_fill", 70000}}, std::nullopt},
    };
    for (const auto& c : cases) {
        world.answer(c.rule);
        EXPECT_EQ(bundled_cli_version(world.processes(), tool, c.limit), c.version) << c.rule.dump();
    }
    EXPECT_EQ(bundled_cli_version(world.processes(), world.root() / "nothing"), std::nullopt);
}

TEST(CliStatusTest, AHungProbeGivesANullVersion)
{
    BundledToolWorld world;
    world.install_tool();
    world.set_path({world.tool_folder()});
    world.answer({{"wait", "forever"}});
    auto context = world.context();
    context.probe_time_limit = std::chrono::milliseconds(300);
    auto status = compute_cli_status(context);
    EXPECT_EQ(status.bundled_version, std::nullopt);
    EXPECT_EQ(status.installed_version, std::nullopt);
    // The tool was found on PATH, so the state is stale and not missing, although no version could
    // be read.
    EXPECT_EQ(status.install_state, CliInstallState::StaleHalvetsBundle);
}

TEST(CliStatusTest, CacheServesForFewerThanFifteenSeconds)
{
    // The clock reads this variable by reference, so adding to it moves the cache's time. It is
    // declared before the world because it must outlive it.
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    BundledToolWorld world([&now] { return now; });
    world.install_tool();
    auto context = world.context();

    auto first = cli_status_for_check(context);
    const auto probes = world.probe_count();
    // One probe, for the desktop's tool: PATH holds just the empty folder, so there is no
    // installed command to ask.
    ASSERT_EQ(probes, 1u);

    now += std::chrono::milliseconds(14'900);
    // The tool now answers differently, so 1.4.2 below can come only from the cache. 14.9 seconds
    // count as 14 whole ones, which is fewer than 15.
    world.answer_version("1.4.3\n");
    auto cached = cli_status_for_check(context);
    EXPECT_EQ(world.probe_count(), 0u) << "answered from the cache";
    EXPECT_EQ(cached.bundled_version, "1.4.2");

    now += std::chrono::milliseconds(100);
    auto fresh = cli_status_for_check(context);
    EXPECT_EQ(world.probe_count(), 1u) << "15.0 seconds old: computed again";
    EXPECT_EQ(fresh.bundled_version, "1.4.3");
    // Read straight from the cache: the entry must carry the new time, or it would be stale and
    // cached() would return none.
    EXPECT_EQ(world.state().status_cache.cached()->bundled_version, "1.4.3") << "and stored again";

    world.state().status_cache.invalidate();
    EXPECT_FALSE(world.state().status_cache.cached().has_value());
}

} // namespace
} // namespace bundled_tool
