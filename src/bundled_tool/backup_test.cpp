/*
 * Runs the backup against a throwaway world holding an installed tool and, in most cases, a
 * foreign command on PATH. The clock is fixed, so the backup's name is known beforehand. The tests
 * follow one call through its possible ends: success, a rename that finds its name taken, an
 * installation that fails after the rename, and a refusal before anything is renamed. Each looks
 * at the files and the shared state as well as the outcome, because what a failure leaves behind
 * is part of the behaviour.
 */
#include "bundled_tool/backup.h"

#include <gtest/gtest.h>

#include "bundled_tool/testing/world.h"
#include "platform/environment.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace bundled_tool {
namespace {

using testing::BundledToolWorld;
namespace fs = std::filesystem;

constexpr std::uint64_t k_stamp = 1'700'000'000;

// Passed as the clock, so that each backup in these tests falls in the same second.
std::chrono::system_clock::time_point at_stamp()
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(k_stamp));
}

TEST(BackupNameTest, ExtensionReplacedOrAdded)
{
    struct Case {
        std::string command;
        std::string backup;
    };
    // The last dot decides: "a.b.c" loses only ".c", ".halvets" loses nothing because its dot
    // comes first, and "halvets." loses the bare dot.
    const Case cases[] = {
        {"/t/halvets", "/t/halvets.backup-7.exe"},
        {"/t/halvets.exe", "/t/halvets.backup-7.exe"},
        {"/t/halvets.cmd", "/t/halvets.backup-7.exe"},
        {"/t/a.b.c", "/t/a.b.backup-7.exe"},
        {"/t/.halvets", "/t/.halvets.backup-7.exe"},
        {"/t/halvets.", "/t/halvets.backup-7.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli_backup_path(c.command, 7), fs::path(c.backup)) << c.command;
}

TEST(BackupNameTest, TimeStampIsWholeSecondsAndNeverNegative)
{
    using namespace std::chrono;
    // 5,999 ms is cut down to 5 s, not rounded up to 6.
    EXPECT_EQ(backup_time_stamp(system_clock::time_point(milliseconds(5'999))), 5u);
    EXPECT_EQ(backup_time_stamp(system_clock::time_point(seconds(-3))), 0u);
}

// Puts the fake command's folder alone on PATH, outside the tool's own folder, so the status calls
// it unmanaged and the backup goes ahead.
class BackupTest : public ::testing::Test {
protected:
    BackupTest()
    {
        m_world.install_tool();
        m_foreign = m_world.copy_fake("tools");
        m_world.set_path({m_world.root() / "tools"});
    }

    fs::path backup() const { return m_world.root() / "tools" / ("halvets.backup-" + std::to_string(k_stamp) + ".exe"); }

    BundledToolWorld m_world;
    fs::path m_foreign;
};

TEST_F(BackupTest, RenamesTheCommandInstallsAndReports)
{
    // Set beforehand so that the test can see a successful replacement clear it.
    m_world.state().install_error.set("An unmanaged 'halvets' command was found and was left unchanged.");

    auto outcome = backup_and_replace_cli_body(m_world.context(), at_stamp);

    ASSERT_THAT(outcome, IsOk());
    EXPECT_FALSE(fs::exists(m_foreign));
    EXPECT_TRUE(fs::exists(backup()));
    EXPECT_TRUE(outcome->repaired);
    EXPECT_FALSE(outcome->admin_required);
    EXPECT_EQ(outcome->message, "The existing command was backed up and the bundled CLI was installed.");
    EXPECT_EQ(outcome->status.install_state, CliInstallState::Current);
    EXPECT_EQ(outcome->status.automatic_install_error, std::nullopt);
    EXPECT_EQ(m_world.state().install_error.get(), std::nullopt);
    // The call must also leave its final status in the cache, equal to the one it returns.
    auto cached = m_world.state().status_cache.cached();
    ASSERT_TRUE(cached);
    EXPECT_EQ(records::to_json_text(*cached), records::to_json_text(outcome->status));
    // The tool's folder goes ahead of the inherited PATH, so its command is found first.
    EXPECT_EQ(m_world.read(m_world.user_path_file()), "PATH=" + m_world.tool_folder().string() + ":${PATH}\n");
    // Searching backwards from position 0 can match only at the start, so this fixes the first
    // keys and their order.
    EXPECT_EQ(records::to_json_text(*outcome).rfind(R"({"repaired":true,"adminRequired":false,"message":)", 0), 0u);
}

TEST_F(BackupTest, AnEarlierBackupIsNeverReplaced)
{
    // Takes the very name the rename will ask for, as the stamp is fixed.
    std::ofstream(backup()) << "earlier backup";
    m_world.state().install_error.set("earlier error");
    const auto path_before = platform::environment::get("PATH");

    auto outcome = backup_and_replace_cli_body(m_world.context(), at_stamp);

    ASSERT_FALSE(outcome);
    // Error 17 is EEXIST: the rename refuses the taken name instead of replacing the file.
    EXPECT_EQ(outcome.error().message(),
        "Failed to back up the existing command at " + m_foreign.string() + ": File exists (os error 17)");
    EXPECT_TRUE(fs::exists(m_foreign));
    EXPECT_EQ(m_world.read(backup()), "earlier backup");
    // The rename failed, so the installation never began: no user path file, the same PATH and the
    // earlier error still recorded.
    EXPECT_FALSE(fs::exists(m_world.user_path_file()));
    EXPECT_EQ(platform::environment::get("PATH"), path_before);
    EXPECT_EQ(m_world.state().install_error.get(), "earlier error");
}

TEST_F(BackupTest, AFailedInstallationKeepsTheBackupName)
{
    fs::create_directories(m_world.user_path_file().parent_path());
    // The value alone is 2,057 characters (a slash, 2,048 letters and the 8 of ":${PATH}"), past
    // the 2,048 limit before the tool's folder is added.
    const std::string long_value = "PATH=/" + std::string(2048, 'a') + ":${PATH}\n";
    std::ofstream(m_world.user_path_file()) << long_value;
    m_world.state().install_error.set("earlier error");

    auto outcome = backup_and_replace_cli_body(m_world.context(), at_stamp);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "PATH is too long (>2048 chars). Cannot add CLI directory.");
    // The rename has already happened and is not undone, so the command is found only under its
    // backup name.
    EXPECT_FALSE(fs::exists(m_foreign));
    EXPECT_TRUE(fs::exists(backup()));
    EXPECT_EQ(m_world.read(m_world.user_path_file()), long_value);
    EXPECT_EQ(m_world.state().install_error.get(), "earlier error");
    // The failure returns before the new status is stored, so the cache is still empty.
    EXPECT_FALSE(m_world.state().status_cache.cached());
}

TEST(BackupRefusalTest, OnlyAnUnmanagedCommandIsReplaced)
{
    struct Case {
        const char* what;
        std::function<void(BundledToolWorld&)> arrange;
    };
    const Case cases[] = {
        {"missing", [](BundledToolWorld& w) { w.install_tool(); }},
        {"current",
            [](BundledToolWorld& w) {
                w.install_tool();
                w.set_path({w.tool_folder()});
            }},
        {"the shim's command",
            [](BundledToolWorld& w) {
                w.install_tool();
                auto shim = w.make_shim();
                fs::create_directories(w.root() / "onpath");
                // A link on PATH that leads to the shim's command. The expected message shows that
                // the status check already refuses it, before the later comparison with the shim.
                fs::create_symlink(shim.command_file, w.root() / "onpath" / "halvets");
                w.set_path({w.root() / "onpath"});
            }},
    };
    for (const auto& c : cases) {
        BundledToolWorld world;
        c.arrange(world);
        auto outcome = backup_and_replace_cli_body(world.context(), at_stamp);
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error().message(), "No unmanaged 'halvets' command needs to be replaced.") << c.what;
        // No user path file means that the refusal came before any installation.
        EXPECT_FALSE(fs::exists(world.user_path_file())) << c.what;
    }
}

} // namespace
} // namespace bundled_tool
