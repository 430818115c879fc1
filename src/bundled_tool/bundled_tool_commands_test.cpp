/*
 * Sends the commands through a real dispatcher and a headless shell, so their registration, the
 * service lookup and the JSON answers are tested together. The helper builds a shell with its own
 * service, invokes the commands in the given order and returns the answers. Commands of one run
 * share that service, and with it the status cache, which the production test relies on.
 */
#include "bundled_tool/bundled_tool_commands.h"

#include <thread>

#include <gtest/gtest.h>

#include "bundled_tool/bundled_tool_service.h"
#include "bundled_tool/testing/world.h"
#include "config/app_context.h"
#include "shell/headless/headless_shell.h"

namespace bundled_tool {
namespace {

using testing::BundledToolWorld;

// Runs `commands` one after another through the dispatcher of a running
// headless shell with `identifier`, and gives their answers.
std::vector<shell::Answer> run_commands(const BundledToolWorld& world, const std::string& identifier,
    const std::vector<std::string>& commands)
{
    shell::AppFolders folders;
    folders.resources = world.resources();
    shell::HeadlessShell shell(folders);
    shell.manage(std::make_shared<BundledToolService>(
        std::make_shared<platform::ProcessOwner>(), world.resources(), BundledToolAppIdentity{identifier, "2.19.0"}));
    dispatch::Pools pools;
    dispatch::Dispatcher dispatcher(shell, k_cli_status_commands, pools);
    // The handler keeps a reference to the dispatcher, so both must stay alive until the run has
    // ended.
    shell.set_invoke_handler([&dispatcher](shell::InvokeRequest& request) { return dispatcher.handle(request); });
    auto context = std::make_shared<config::AppContext>();
    context->config.identifier = identifier;
    context->config.version = "2.19.0";

    std::vector<shell::Answer> answers;
    std::thread caller;
    auto ran = shell.run(context, [&](shell::Shell&) -> util::Result<void> {
        // The commands go out from a thread of their own: get() blocks until an answer arrives,
        // and this callback has to return before the run can go on.
        caller = std::thread([&] {
            for (const auto& command : commands)
                answers.push_back(shell.invoke("main", command).get());
            // Ends the run once the last answer is in.
            shell.exit(0);
        });
        return {};
    });
    // Joined before the answers are read. The thread is not joinable if the run failed before
    // reaching the callback.
    if (caller.joinable())
        caller.join();
    EXPECT_TRUE(ran);
    return answers;
}

// Unwraps a failure that is a JSON string into its plain text; a success, or a failure of another
// shape, comes back as raw JSON.
std::string text_of(const shell::Answer& answer)
{
    auto value = util::parse_json(answer.json);
    return !answer.ok && value && value->is_string() ? value->get<std::string>() : answer.json;
}

class BundledToolCommandsTest : public ::testing::Test {
protected:
    BundledToolWorld m_world;
};

TEST_F(BundledToolCommandsTest, DevelopmentBuild)
{
    m_world.copy_fake("tools");
    m_world.set_path({m_world.root() / "tools"});
    auto answers = run_commands(m_world, testing::k_dev_id,
        {"backup_and_replace_cli", "retry_cli_reconciliation", "check_cli_status"});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(text_of(answers[0]), std::string(k_dev_build_refusal));
    // The refusal must leave the foreign command under its own name.
    EXPECT_TRUE(std::filesystem::exists(m_world.root() / "tools" / "halvets"));
    EXPECT_FALSE(answers[1].ok);
    EXPECT_EQ(text_of(answers[1]), "The Halvets command-line tools were not changed.");
    ASSERT_TRUE(answers[2].ok);
    // The development build reports "missing" although a command is on PATH. The whole text is
    // compared, so key order and the null members count too.
    EXPECT_EQ(answers[2].json,
        R"({"cliAvailable":false,"cliInstalled":false,"cliBroken":false,"targetPath":"","sourcePath":null,)"
        R"("bundledVersion":null,"installedVersion":null,"linkTarget":null,"installState":"missing",)"
        R"("repairAction":"none","desktopVersion":"2.19.0","version":null,"warning":null,"automaticInstallError":null})");
}

TEST_F(BundledToolCommandsTest, ProductionBackupThenStatusFromTheCache)
{
    m_world.install_tool();
    auto foreign = m_world.copy_fake("tools");
    m_world.set_path({m_world.root() / "tools"});

    // The order matters: the first two see the unmanaged command, the third replaces it, and the
    // last reads the status again.
    auto answers = run_commands(m_world, testing::k_production_id,
        {"check_cli_status", "retry_cli_reconciliation", "backup_and_replace_cli", "check_cli_status"});
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_NE(answers[0].json.find(R"("installState":"unmanagedBinary")"), std::string::npos) << answers[0].json;
    EXPECT_EQ(text_of(answers[1]), "An unmanaged 'halvets' command was found and was left unchanged.");
    ASSERT_TRUE(answers[2].ok) << answers[2].json;
    EXPECT_FALSE(std::filesystem::exists(foreign));
    auto outcome = util::parse_json(answers[2].json);
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["status"]["installState"], "current");
    // Null because the backup clears the recorded error after installing.
    EXPECT_EQ((*outcome)["status"]["automaticInstallError"], nullptr);
    // The last status is the one the backup stored.
    const auto& backup_json = answers[2].json;
    auto at = backup_json.find(R"("status":)");
    ASSERT_NE(at, std::string::npos);
    // Skips the 9 characters of the key with its colon, and drops one more at the end, the
    // outcome's closing brace. This works because the status is the outcome's last member.
    EXPECT_EQ(answers[3].json, backup_json.substr(at + 9, backup_json.size() - at - 10));
}

} // namespace
} // namespace bundled_tool
