/*
 * Exercises install_cli_on_path through its effects: the user path file, this process's PATH, the
 * status cache, left-over shims and the returned message. The fixture tests install the tool and
 * vary what the file already holds. The refusal test is a table whose rows each build their own
 * world and must leave both the file and PATH as they were. The file form written throughout is
 * one line: "PATH=", folders joined by colons, and a closing ${PATH}.
 */
#include "bundled_tool/user_path.h"

#include <gtest/gtest.h>

#include "bundled_tool/testing/world.h"
#include "platform/environment.h"
#include "tests/fixtures/log_capture.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace bundled_tool {
namespace {

using testing::BundledToolWorld;
namespace fs = std::filesystem;

// An unset PATH reads as empty text, so the before-and-after comparisons need no separate case for
// it.
std::string process_path()
{
    return platform::environment::get("PATH").value_or("");
}

// Folds both outcomes into one text, so an unexpected success shows up in the mismatch as
// "succeeded: ..." and error() is not called on a success.
std::string failure(const util::Result<std::string>& result)
{
    return result ? "succeeded: " + *result : result.error().message();
}

// GoogleTest builds a new fixture, and with it a new world, for each TEST_F, so file contents and
// shims are set up afresh by each test.
class InstallTest : public ::testing::Test {
protected:
    // The parent folder comes first because an ofstream does not create folders. Opening
    // truncates, so a call replaces the whole file, and the temporary stream is flushed and closed
    // at the end of its statement.
    void write_user_path_file(const std::string& contents)
    {
        fs::create_directories(m_world.user_path_file().parent_path());
        std::ofstream(m_world.user_path_file()) << contents;
    }

    BundledToolWorld m_world;
};

TEST_F(InstallTest, AddsTheToolFolderFirstAndToThisProcess)
{
    fake::LogCapture log;
    m_world.install_tool();
    const std::string before = process_path();
    // Fills the cache, so that finding it empty later proves the install emptied it.
    m_world.state().status_cache.store({});

    auto result = install_cli_on_path(m_world.context());

    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(*result, "CLI added to PATH. You may need to restart your terminal.");
    // The two places differ in order: the tool folder goes first in the user path file but last in
    // the running process's PATH.
    EXPECT_EQ(m_world.read(m_world.user_path_file()), "PATH=" + m_world.tool_folder().string() + ":${PATH}\n");
    EXPECT_EQ(process_path(), before + ":" + m_world.tool_folder().string());
    EXPECT_FALSE(m_world.state().status_cache.cached()) << "the cache is emptied";
    EXPECT_EQ(log.lines(),
        (std::vector<std::string>{"INFO halvets_desktop_lib: CLI first on PATH: " + m_world.tool_folder().string()}));

    // The second call finds the folder in the file and must not append it to the process PATH
    // again.
    auto again = install_cli_on_path(m_world.context());
    EXPECT_EQ(again, std::string("CLI is already on PATH"));
    EXPECT_EQ(process_path(), before + ":" + m_world.tool_folder().string());
}

TEST_F(InstallTest, KeepsOtherFoldersAndTheirOrder)
{
    m_world.install_tool();
    write_user_path_file("PATH=/home/u/bin:/opt/other:${PATH}\n");
    ASSERT_TRUE(install_cli_on_path(m_world.context()));
    EXPECT_EQ(m_world.read(m_world.user_path_file()),
        "PATH=" + m_world.tool_folder().string() + ":/home/u/bin:/opt/other:${PATH}\n");
}

TEST_F(InstallTest, AlreadyPresentInAnotherSpellingIsLeftAlone)
{
    m_world.install_tool();
    // The entry has a leading space and two trailing slashes and stands second, yet it still
    // counts as the tool folder. No shim stands ahead of it, so it need not be moved and the file
    // stays byte for byte the same.
    const std::string contents = "PATH=/a: " + m_world.tool_folder().string() + "//:/b:${PATH}\n";
    write_user_path_file(contents);
    EXPECT_EQ(install_cli_on_path(m_world.context()), std::string("CLI is already on PATH"));
    EXPECT_EQ(m_world.read(m_world.user_path_file()), contents);
}

TEST_F(InstallTest, ShimFolderAheadMovesTheToolFirstAndTheShimIsRemoved)
{
    m_world.install_tool();
    auto shim = m_world.make_shim("standalone");
    const std::string shim_dir = (m_world.root() / "standalone").string();
    // The tool is already listed, but behind the shim's folder, so a terminal would find the shim
    // first. The order /a, shim, tool therefore becomes tool, /a, shim: the old entry is moved,
    // not duplicated, and the shim's folder stays listed although the shim itself is deleted.
    write_user_path_file("PATH=/a:" + shim_dir + ":" + m_world.tool_folder().string() + ":${PATH}\n");

    EXPECT_EQ(install_cli_on_path(m_world.context()),
        std::string("CLI added to PATH. You may need to restart your terminal."));
    EXPECT_EQ(m_world.read(m_world.user_path_file()),
        "PATH=" + m_world.tool_folder().string() + ":/a:" + shim_dir + ":${PATH}\n");
    EXPECT_FALSE(fs::exists(shim.command_file));
    EXPECT_FALSE(fs::exists(shim.shim_folder));
}

TEST_F(InstallTest, ToolFolderAfterTheShimWithLeadingWhiteSpaceIsMovedFirst)
{
    m_world.install_tool();
    m_world.make_shim("standalone");
    const std::string shim_dir = (m_world.root() / "standalone").string();
    // The old entry must be recognised despite its two leading spaces, or the result would list
    // the tool folder twice.
    write_user_path_file("PATH=" + shim_dir + ":  " + m_world.tool_folder().string() + ":${PATH}\n");

    EXPECT_EQ(install_cli_on_path(m_world.context()),
        std::string("CLI added to PATH. You may need to restart your terminal."));
    EXPECT_EQ(m_world.read(m_world.user_path_file()),
        "PATH=" + m_world.tool_folder().string() + ":" + shim_dir + ":${PATH}\n");
}

TEST_F(InstallTest, ShimFolderAfterChangesNothingButTheShimIsRemoved)
{
    m_world.install_tool();
    auto shim = m_world.make_shim("standalone");
    // With the tool ahead of the shim the order is already right. Removing the shim must not
    // depend on the file having been changed.
    const std::string contents = "PATH=" + m_world.tool_folder().string() + ":" + (m_world.root() / "standalone").string()
        + ":${PATH}\n";
    write_user_path_file(contents);
    EXPECT_EQ(install_cli_on_path(m_world.context()), std::string("CLI is already on PATH"));
    EXPECT_EQ(m_world.read(m_world.user_path_file()), contents);
    EXPECT_FALSE(fs::exists(shim.shim_folder));
}

TEST_F(InstallTest, LengthLimitCountsUtf8BytesOfTheNewValue)
{
    m_world.install_tool();
    const std::size_t tool = m_world.tool_folder().string().size();
    // The new value is the tool folder, ":", then the current value.
    const std::size_t room = 2048 - tool - 1;
    struct Case {
        std::string current;
        bool written;
    };
    // One byte for the slash, room - 3 letters and two bytes for the last character add up to
    // room, so the tool folder, the colon and this text make exactly 2048 bytes. That is only 2047
    // characters, so a limit counted in characters would wrongly let the row with the extra "b"
    // through.
    std::string at_limit = "/" + std::string(room - 3, 'a') + "\u00e9"; // é is two bytes
    const Case cases[] = {
        {at_limit, true},
        {at_limit + "b", false},
    };
    for (const auto& c : cases) {
        // Guards the arithmetic above: the rows must fall on either side of the limit. The closing
        // ${PATH} is not part of the count.
        ASSERT_EQ(c.current.size() + tool + 1, c.written ? 2048u : 2049u);
        write_user_path_file("PATH=" + c.current + ":${PATH}\n");
        // Taken anew in each round, because the row that succeeds may change PATH before the
        // refused row runs.
        const std::string before_path = process_path();
        auto result = install_cli_on_path(m_world.context());
        if (c.written) {
            EXPECT_TRUE(result) << failure(result);
            EXPECT_EQ(m_world.read(m_world.user_path_file()),
                "PATH=" + m_world.tool_folder().string() + ":" + c.current + ":${PATH}\n");
        } else {
            EXPECT_EQ(failure(result), "PATH is too long (>2048 chars). Cannot add CLI directory.");
            EXPECT_EQ(m_world.read(m_world.user_path_file()), "PATH=" + c.current + ":${PATH}\n");
            EXPECT_EQ(process_path(), before_path);
        }
    }
}

TEST(InstallRefusalTest, RefusalsInTheirOrder)
{
    struct Case {
        const char* what;
        std::string identifier;
        // Gets the context by reference as well as the world, so a row can point the resources at
        // another folder before the call.
        std::function<void(BundledToolWorld&, BundledToolContext&)> arrange;
        std::string failure;
    };
    // The development row installs the tool, so its refusal can't be blamed on a missing binary.
    const Case cases[] = {
        {"development build", testing::k_dev_id, [](BundledToolWorld& w, BundledToolContext&) { w.install_tool(); },
            std::string(k_dev_build_refusal)},
        {"no tool", testing::k_production_id, [](BundledToolWorld&, BundledToolContext&) {}, "CLI binary not found in app resources"},
        {"unmanaged command", testing::k_production_id,
            [](BundledToolWorld& w, BundledToolContext&) {
                w.install_tool();
                w.copy_fake("foreign");
                w.set_path({w.root() / "foreign"});
            },
            "An unmanaged 'halvets' command is already on PATH. Back it up before installing the bundled CLI."},
        {"no config home", testing::k_production_id,
            [](BundledToolWorld& w, BundledToolContext&) {
                w.install_tool();
                // Both variables must go, since HOME is the usual fallback when XDG_CONFIG_HOME is
                // unset.
                platform::environment::unset("XDG_CONFIG_HOME");
                platform::environment::unset("HOME");
            },
            "Failed to open registry: No such file or directory (os error 2)"},
        {"a file of another form", testing::k_production_id,
            [](BundledToolWorld& w, BundledToolContext&) {
                w.install_tool();
                fs::create_directories(w.user_path_file().parent_path());
                // The closing $PATH lacks the braces of the form used elsewhere, so the file is
                // refused and kept rather than rewritten.
                std::ofstream(w.user_path_file()) << "PATH=/mine:$PATH\n";
            },
            "Failed to read PATH: Invalid argument (os error 22)"},
        {"a folder the file can't hold", testing::k_production_id,
            [](BundledToolWorld& w, BundledToolContext& context) {
                // The tool is copied to where the changed resources point, so the call gets past
                // the missing-binary check and fails only when it updates the file.
                context.resources = w.root() / "odd$dir";
                w.copy_fake(context.resources / "bin");
            },
            "Failed to update PATH: Invalid argument (os error 22)"},
        {"a folder the file would split", testing::k_production_id,
            [](BundledToolWorld& w, BundledToolContext& context) {
                // A colon separates entries, so this one folder would be read back as two, one
                // ending in "odd" and one starting with "dir".
                context.resources = w.root() / "odd:dir";
                w.copy_fake(context.resources / "bin");
            },
            "Failed to update PATH: Invalid argument (os error 22)"},
        {"a folder whose name is not UTF-8", testing::k_production_id,
            [](BundledToolWorld& w, BundledToolContext& context) {
                // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the slash that follows
                // it in the full path can't continue one.
                context.resources = w.root() / "caf\xe9";
                w.copy_fake(context.resources / "bin");
            },
            "Failed to update PATH: Invalid or incomplete multibyte or wide character (os error 84)"},
    };
    for (const auto& c : cases) {
        BundledToolWorld world;
        auto context = world.context(c.identifier);
        c.arrange(world, context);
        // The snapshots come after arrange, since some rows change the environment or the file
        // themselves. The comparisons then cover only what the install call does.
        const std::string before = process_path();
        const auto file_before = world.read(world.user_path_file());
        // Filled on purpose: a refused install must empty the cache too.
        world.state().status_cache.store({});
        auto result = install_cli_on_path(context);
        EXPECT_EQ(failure(result), c.failure) << c.what;
        EXPECT_EQ(process_path(), before) << c.what;
        EXPECT_EQ(world.read(world.user_path_file()), file_before) << c.what;
        EXPECT_FALSE(world.state().status_cache.cached()) << c.what;
    }
}

} // namespace
} // namespace bundled_tool
