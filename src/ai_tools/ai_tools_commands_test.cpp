/*
 * Sends get_ai_tools_status through a real dispatcher in a headless shell and checks the JSON
 * answers. Each test first lays out project folders and the registry in an AiToolsWorld, then
 * calls run_status, which builds a new shell and service each time, so no service state passes
 * from one batch to the next. Answers come back in request order.
 */
#include "ai_tools/ai_tools_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ai_tools/ai_tools_service.h"
#include "ai_tools/testing/world.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/command_harness.h"
#include "tests/fixtures/fake_url_schemes.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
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
    // A failed run is only noted here and may leave too few answers, so the tests assert the count
    // before they index.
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
    // The path goes into the JSON unescaped, so it must hold no quote or backslash.
    world.write_registry(R"({"roots":[{"rootDir":")" + root.string() + "\"}]}");

    auto answers = run_status(world,
        {util::Json::object(), {{"scope", nullptr}}, {{"scope", {{"userId", "u1"}, {"accountId", " a "}, {"workspace", ""}}}},
            {{"scope", util::Json::array({"u1", nullptr, " w "})}}, {{"scope", 5}}});
    ASSERT_EQ(answers.size(), 5u);
    // One key for each of the first four requests; the fifth is refused. Values are trimmed, and a
    // missing, null or empty one becomes "local": " a " gives "a" and the empty workspace gives
    // "local". An array is read by position as user, account, workspace, so ["u1", null, " w "]
    // gives u1, local, w.
    const char* keys[] = {"user:local:account:local:workspace:local", "user:local:account:local:workspace:local",
        "user:u1:account:a:workspace:local", "user:u1:account:local:workspace:w"};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(answers[i].ok) << i << answers[i].json;
        auto status = util::parse_json(answers[i].json);
        ASSERT_TRUE(status);
        auto& preferences = (*status)["preferences"];
        // One registered root yields six preferences, all under the same scope key.
        ASSERT_EQ(preferences.size(), 6u) << i;
        for (const auto& preference : preferences)
            EXPECT_EQ(preference["scopeKey"], keys[i]) << i;
        // A readable but empty configuration, with no marker folders, leaves the first two on. The
        // test below relies on this difference: an unreadable file must not give the same result.
        EXPECT_EQ(preferences[0]["enabled"], true);
        EXPECT_EQ(preferences[1]["enabled"], true);
        EXPECT_EQ(preferences[2]["enabled"], false);
    }
    // A number is neither object nor array, so the call fails, and the error names both the
    // argument and the command.
    EXPECT_FALSE(answers[4].ok);
    EXPECT_NE(answers[4].json.find("invalid args `scope` for command `get_ai_tools_status`"), std::string::npos)
        << answers[4].json;
}

// Every problem with a file is absorbed and the command still answers. A repository can hold a FIFO (it blocked the main thread for
// good) or a link to /dev/zero (it filled memory): either is a file that
// cannot be read, so the markers decide.
TEST(AiToolsCommandsTest, AConfigurationFileThatIsNotARegularFileIsUnreadable)
{
    AiToolsWorld world;
    auto fifo_root = world.folder("fifo");
    fs::create_directories(fifo_root / ".halvets");
    // Mode 0600 lets the owner read it, so the file's type, not its permissions, is what makes it
    // unreadable.
    ASSERT_EQ(::mkfifo((fifo_root / ".halvets" / "config.json").c_str(), 0600), 0);
    fs::create_directories(fifo_root / ".claude");
    auto zero_root = world.folder("zero");
    fs::create_directories(zero_root / ".halvets");
    fs::create_symlink("/dev/zero", zero_root / ".halvets" / "config.json");
    fs::create_directories(zero_root / ".codex");
    // The registry order fixes the answer's order: the FIFO root's preferences come first, at 0 to
    // 5, and the other root's follow at 6 to 11.
    world.write_registry(
        R"({"roots":[{"rootDir":")" + fifo_root.string() + R"("},{"rootDir":")" + zero_root.string() + "\"}]}");

    // The second call shows that the first left the main thread free.
    auto answers = run_status(world, {util::Json::object(), util::Json::object()});
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.ok) << answer.json;
        auto status = util::parse_json(answer.json).value();
        ASSERT_EQ(status["roots"].size(), 2u) << answer.json;
        // An unreadable configuration does not make its root stale, since the folder itself still
        // exists.
        EXPECT_EQ(status["roots"][0]["stale"], false);
        EXPECT_EQ(status["roots"][1]["stale"], false);
        auto& preferences = status["preferences"];
        ASSERT_EQ(preferences.size(), 12u);
        // ".claude": Claude Desktop only; ".codex": Codex Desktop only.
        for (std::size_t i = 0; i < 6; ++i) {
            // In each group of six, 0 is Codex Desktop and 1 is Claude Desktop. So only entry 1 is
            // on for the FIFO root and only entry 6 for the other; had either file been taken as
            // an empty configuration, both would be on.
            EXPECT_EQ(preferences[i]["enabled"], i == 1) << i;
            EXPECT_EQ(preferences[6 + i]["enabled"], i == 0) << i;
        }
    }
}

// The same for the command-line tool's registry: no roots, and an answer.
TEST(AiToolsCommandsTest, ARegistryThatIsNotARegularFileIsNoRoots)
{
    AiToolsWorld world;
    // No registry has been written in this world, so its folder has to be made before the FIFO.
    fs::create_directories(world.registry_path().parent_path());
    ASSERT_EQ(::mkfifo(world.registry_path().c_str(), 0600), 0);
    auto answers = run_status(world, {util::Json::object()});
    // The link cannot be created while the FIFO still occupies the path.
    fs::remove(world.registry_path());
    fs::create_symlink("/dev/zero", world.registry_path());
    auto more = run_status(world, {util::Json::object()});
    answers.insert(answers.end(), more.begin(), more.end());
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.ok) << answer.json;
        auto status = util::parse_json(answer.json).value();
        EXPECT_EQ(status["roots"], util::Json::array());
        EXPECT_EQ(status["preferences"], util::Json::array());
        // The tools are listed even with no roots, so the page can still show them.
        EXPECT_EQ(status["tools"].size(), 6u);
    }
}

} // namespace
} // namespace ai_tools
