#include "ai_tools/ai_tools_commands.h"

#include <gtest/gtest.h>

#include "ai_tools/ai_tools_service.h"
#include "ai_tools/ai_tools_test_world.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/command_harness.h"
#include "tests/fixtures/fake_url_schemes.h"

namespace ai_tools {
namespace {

using testing::AiToolsWorld;

// Runs each request (arguments of `get_ai_tools_status`) through the
// dispatcher of a running headless shell; their answers.
std::vector<shell::Answer> run_status(const AiToolsWorld& world, const std::vector<util::Json>& requests)
{
    shell::AppFolders folders;
    folders.config = world.root() / "config";
    shell::HeadlessShell shell(folders);
    shell.manage(std::make_shared<AiToolsService>(std::make_shared<platform::ProcessOwner>(),
        std::make_shared<fixtures::FakeUrlSchemes>(fixtures::FakeUrlSchemes{"codex", "claude"}), folders.config));
    std::vector<shell::Answer> answers;
    EXPECT_TRUE(fixtures::run_commands(shell, k_ai_tools_commands, [&](shell::HeadlessShell&) {
        for (const auto& args : requests)
            answers.push_back(fixtures::call_command(shell, "get_ai_tools_status", args));
    }));
    return answers;
}

TEST(AiToolsCommandsTest, ScopeArgument)
{
    AiToolsWorld world;
    auto root = world.folder("app");
    AiToolsWorld::write(root / ".halvets" / "config.json", "{}");
    world.write_registry(R"({"roots":[{"rootDir":")" + root.string() + "\"}]}");

    auto answers = run_status(world,
        {util::Json::object(), {{"scope", nullptr}}, {{"scope", {{"userId", "u1"}, {"accountId", " a "}, {"workspace", ""}}}},
            {{"scope", util::Json::array({"u1", nullptr, " w "})}}, {{"scope", 5}}});
    ASSERT_EQ(answers.size(), 5u);
    const char* keys[] = {"user:local:account:local:workspace:local", "user:local:account:local:workspace:local",
        "user:u1:account:a:workspace:local", "user:u1:account:local:workspace:w"};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(answers[i].ok) << i << answers[i].json;
        auto status = util::parse_json(answers[i].json);
        ASSERT_TRUE(status);
        auto& preferences = (*status)["preferences"];
        ASSERT_EQ(preferences.size(), 6u) << i;
        for (const auto& preference : preferences)
            EXPECT_EQ(preference["scopeKey"], keys[i]) << i;
        EXPECT_EQ(preferences[0]["enabled"], true);
        EXPECT_EQ(preferences[1]["enabled"], true);
        EXPECT_EQ(preferences[2]["enabled"], false);
    }
    EXPECT_FALSE(answers[4].ok);
    EXPECT_NE(answers[4].json.find("invalid args `scope` for command `get_ai_tools_status`"), std::string::npos)
        << answers[4].json;
}

} // namespace
} // namespace ai_tools
