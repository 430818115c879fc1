/*
 * Runs the reconcile and repair entry points against a BundledToolWorld, which supplies a tool, a
 * PATH, a user path file and the shared state. Each test first arranges the world, then runs an
 * entry point on a context taken from it, and last compares the returned status with what was left
 * behind: the recorded install error, the cached status, the files and the log. Reconciling
 * records its outcome and stores the final status, while repairing leaves the status cache empty.
 * Tests build their own world, since a run changes both files and state.
 */
#include "bundled_tool/reconcile.h"

#include <gtest/gtest.h>

#include "bundled_tool/bundled_tool_service.h"
#include "bundled_tool/testing/world.h"
#include "platform/environment.h"
#include "tests/fixtures/log_capture.h"

namespace bundled_tool {
namespace {

using testing::BundledToolWorld;
namespace fs = std::filesystem;

// Folds a result into one string so that a table column can hold either outcome. Any success
// becomes "current", whatever status it carries, so the state has to be compared separately.
std::string failure_of(const util::Result<CliStatus>& result)
{
    return result ? "current" : result.error().message();
}

TEST(ReconcileTest, EachPathRecordsItsError)
{
    const std::string warning(k_cli_mismatch_warning);
    struct Case {
        const char* what;
        // Decides whether the run may touch anything: the development rows expect both the
        // recorded error and the user path file to stay as they were.
        std::string identifier;
        std::function<void(BundledToolWorld&)> arrange;
        std::optional<std::string> recorded; // after the run; "earlier" is what stood before
        CliInstallState state;
        std::string retry; // "current" or the retry's failure
        // Compared with the file as `arrange` left it, so a file written by the row itself does
        // not count.
        bool user_path_written;
    };
    using S = CliInstallState;
    const Case cases[] = {
        {"current, no shim", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                // The tool's own folder is already on PATH, so there is nothing to install and the
                // user path file must stay untouched.
                w.set_path({w.tool_folder()});
            },
            std::nullopt, S::Current, "current", false},
        {"missing, installed", testing::k_production_id, [](BundledToolWorld& w) { w.install_tool(); }, std::nullopt,
            S::Current, "current", true},
        {"missing, installation fails", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                // An ofstream does not create folders; without this the open would fail silently
                // and the row would have no file to trip over.
                fs::create_directories(w.user_path_file().parent_path());
                // The temporary stream closes at the end of this statement, so the text is on disk
                // before the run reads it. The installation rejects this content and must leave it
                // unchanged.
                std::ofstream(w.user_path_file()) << "PATH=/mine:$PATH\n";
            },
            "Failed to read PATH: Invalid argument (os error 22)", S::Missing,
            "Failed to read PATH: Invalid argument (os error 22)", false},
        {"unmanaged", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                w.copy_fake("foreign");
                // The copy in this folder is the command found on PATH, and it does not count as
                // the desktop's own, so the run reports it and writes nothing.
                w.set_path({w.root() / "foreign"});
            },
            std::string(k_unmanaged_left_unchanged), S::UnmanagedBinary, std::string(k_unmanaged_left_unchanged),
            false},
        {"stale, installed but still stale", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                // The answer stays the same after the installation, so the state is still stale at
                // the end. The installation itself worked: the file is written and no error is
                // recorded, yet the retry fails with the mismatch warning.
                w.answer_version("", 1);
                w.set_path({w.tool_folder()});
            },
            std::nullopt, S::StaleHalvetsBundle, warning, true},
        {"stale, installation fails", testing::k_production_id,
            [](BundledToolWorld& w) {
                w.install_tool();
                w.answer_version("", 1);
                w.set_path({w.tool_folder()});
                // The installation fails only once neither variable names a place for the user's
                // configuration, so both are removed.
                platform::environment::unset("XDG_CONFIG_HOME");
                platform::environment::unset("HOME");
            },
            "Failed to open registry: No such file or directory (os error 2)", S::StaleHalvetsBundle,
            "Failed to open registry: No such file or directory (os error 2)", false},
        {"development build with its tool", testing::k_dev_id, [](BundledToolWorld& w) { w.install_tool(); }, "earlier",
            S::Current, "current", false},
        {"development build without its tool", testing::k_dev_id, [](BundledToolWorld&) {}, "earlier", S::Missing,
            "The Halvets command-line tools were not changed.", false},
    };
    for (const auto& c : cases) {
        // Both entry points start from the same arranged world; reusing one would let the first
        // run's installation change what the second finds.
        for (bool retry : {false, true}) {
            BundledToolWorld world;
            c.arrange(world);
            // A value that no run produces tells the outcomes apart: none afterwards means the run
            // cleared it, "earlier" means the run left it alone.
            world.state().install_error.set("earlier");
            auto context = world.context(c.identifier);
            // Taken after `arrange`, so that only the run's own writing shows as a difference.
            const auto file_before = world.read(world.user_path_file());

            CliStatus status;
            if (retry) {
                auto result = retry_cli_reconciliation_body(context);
                EXPECT_EQ(failure_of(result), c.retry) << c.what;
                // A failed retry carries only an error, so the status is read from the cache,
                // which the retry must have filled even when it fails.
                status = *world.state().status_cache.cached();
            } else {
                status = reconcile_cli(context);
                auto cached = world.state().status_cache.cached();
                ASSERT_TRUE(cached) << c.what << ": the final status is stored";
                // Comparing the JSON texts covers every member that is written out, not just the
                // state.
                EXPECT_EQ(records::to_json_text(*cached), records::to_json_text(status)) << c.what;
            }
            EXPECT_EQ(world.state().install_error.get(), c.recorded) << c.what;
            EXPECT_EQ(status.install_state, c.state) << c.what;
            // A development row keeps "earlier" in the state; what its status reports for the
            // error is left open here.
            if (c.identifier == testing::k_production_id) {
                EXPECT_EQ(status.automatic_install_error, c.recorded) << c.what;
            }
            EXPECT_EQ(world.read(world.user_path_file()) != file_before, c.user_path_written) << c.what;
        }
    }
}

TEST(ReconcileTest, CurrentRemovesALeftOverShim)
{
    BundledToolWorld world;
    world.install_tool();
    // PATH leads straight to the tool and not through the shim, so the shim is a mere leftover
    // that can go without breaking the command.
    world.set_path({world.tool_folder()});
    auto shim = world.make_shim();
    auto status = reconcile_cli(world.context());
    EXPECT_EQ(status.install_state, CliInstallState::Current);
    EXPECT_FALSE(fs::exists(shim.command_file));
    // The folder is checked as well as the command, since deleting the file alone would leave an
    // empty folder behind.
    EXPECT_FALSE(fs::exists(shim.shim_folder));
    EXPECT_EQ(world.state().install_error.get(), std::nullopt);
}

TEST(ReconcileTest, StaleShimCommandIsAdopted)
{
    BundledToolWorld world;
    world.install_tool();
    auto shim = world.make_shim();
    fs::create_directories(world.root() / "onpath");
    // The link bears the command's name, so a search of PATH reaches the shim through it. Its
    // folder has to exist first, because create_symlink makes no parents.
    fs::create_symlink(shim.command_file, world.root() / "onpath" / "halvets");
    world.set_path({world.root() / "onpath"});

    auto status = reconcile_cli(world.context());

    EXPECT_FALSE(fs::exists(shim.shim_folder));
    // The tool's folder goes in front of ${PATH}, so it is found before an older entry of the same
    // name.
    EXPECT_EQ(world.read(world.user_path_file()), "PATH=" + world.tool_folder().string() + ":${PATH}\n");
    EXPECT_EQ(world.state().install_error.get(), std::nullopt);
    // The link left on PATH now points nowhere, so the desktop's tool is found.
    EXPECT_EQ(status.install_state, CliInstallState::Current);
}

TEST(ReconcileTest, StartUpThreadWorksWithTheServiceItIsHanded)
{
    fake::LogCapture log;
    BundledToolWorld world;
    world.install_tool();
    world.copy_fake("tools");
    world.set_path({world.root() / "tools"});
    // This service has its own state, so the checks below read cli.state() and not world.state();
    // the world only lends its files and PATH.
    BundledToolService cli(std::make_shared<platform::ProcessOwner>(), world.resources(), {testing::k_production_id, "2.19.0"});

    // Called directly on the test's thread, so the work is finished when it returns and no waiting
    // is needed.
    reconcile_cli_thread(cli);

    EXPECT_EQ(cli.state().install_error.get(), std::string(k_unmanaged_left_unchanged));
    auto cached = cli.state().status_cache.cached();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->install_state, CliInstallState::UnmanagedBinary);
    // The version given to the service comes back in the status, which shows that the run took its
    // details from there.
    EXPECT_EQ(cached->desktop_version, "2.19.0");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN halvets_desktop_lib: Automatic CLI reconciliation failed: "
                                                     + std::string(k_unmanaged_left_unchanged)});
}

TEST(RepairTest, Outcomes)
{
    struct Case {
        const char* what;
        std::function<void(BundledToolWorld&)> arrange;
        // In the row that fails, the two members after this one are not compared.
        std::string message; // or the failure
        bool repaired;
        CliInstallState state;
    };
    using S = CliInstallState;
    // Only the absent tool is an error. An unmanaged command is a normal outcome with `repaired`
    // false and a message telling the user what to do first.
    const Case cases[] = {
        {"no tool", [](BundledToolWorld&) {}, "CLI binary not found in app resources", false, S::Missing},
        {"current",
            [](BundledToolWorld& w) {
                w.install_tool();
                w.set_path({w.tool_folder()});
            },
            "CLI is already current.", false, S::Current},
        {"unmanaged",
            [](BundledToolWorld& w) {
                w.install_tool();
                w.copy_fake("foreign");
                w.set_path({w.root() / "foreign"});
            },
            "An unmanaged 'halvets' command must be backed up before it can be replaced.", false, S::UnmanagedBinary},
        {"missing", [](BundledToolWorld& w) { w.install_tool(); },
            "CLI added to PATH. You may need to restart your terminal.", true, S::Current},
    };
    for (const auto& c : cases) {
        BundledToolWorld world;
        c.arrange(world);
        // Filled beforehand, so that an empty cache after the repair shows it was dropped. The
        // check stands before the branch to cover the failing row too.
        world.state().status_cache.store({});
        auto outcome = repair_cli(world.context());
        EXPECT_FALSE(world.state().status_cache.cached()) << c.what;
        if (!outcome) {
            EXPECT_EQ(outcome.error().message(), c.message) << c.what;
            continue;
        }
        EXPECT_EQ(outcome->message, c.message) << c.what;
        EXPECT_EQ(outcome->repaired, c.repaired) << c.what;
        EXPECT_FALSE(outcome->admin_required) << c.what;
        EXPECT_EQ(outcome->status.install_state, c.state) << c.what;
    }
}

TEST(RepairSummaryTest, FirstPresentOfErrorWarningAndTheFixedText)
{
    CliStatus status;
    status.install_state = CliInstallState::Current;
    // A warning alone does not spoil a current installation. The same warning is returned as the
    // failure once the state is stale and no recorded error precedes it.
    status.warning = "ignored";
    EXPECT_TRUE(cli_repair_summary(status));

    status.install_state = CliInstallState::StaleHalvetsBundle;
    status.automatic_install_error = "recorded";
    EXPECT_EQ(cli_repair_summary(status).error().message(), "recorded");
    status.automatic_install_error.reset();
    EXPECT_EQ(cli_repair_summary(status).error().message(), "ignored");
    status.warning.reset();
    EXPECT_EQ(cli_repair_summary(status).error().message(), "The Halvets command-line tools were not changed.");
}

TEST(ReconcileTest, AGoodRunAfterAFailedOneEmptiesTheError)
{
    BundledToolWorld world;
    world.install_tool();
    world.copy_fake("foreign");
    world.set_path({world.root() / "foreign"});
    EXPECT_EQ(reconcile_cli(world.context()).automatic_install_error, std::string(k_unmanaged_left_unchanged));

    // The folder stays on PATH but no longer holds the command, so the second run finds it missing
    // and installs the tool. Both runs share one state, which is how the first error could linger.
    fs::remove(world.root() / "foreign" / "halvets");
    auto status = reconcile_cli(world.context());
    EXPECT_EQ(status.install_state, CliInstallState::Current);
    EXPECT_EQ(status.automatic_install_error, std::nullopt);
    // A status computed afresh must not bring the old error back, so clearing it in the returned
    // status alone would not be enough.
    EXPECT_EQ(compute_cli_status(world.context()).automatic_install_error, std::nullopt);
}

} // namespace
} // namespace bundled_tool
