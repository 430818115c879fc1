// An optional argument is none when its key is absent and when it holds
// JSON null; any other value must have its type. Every optional argument
// of the coding-folder, repository and AI tool commands (and the optional
// members of the records they read), through the real command table.
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "folders/health_state.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/command_harness.h"
#include "tests/fixtures/scratch_dir.h"
#include "util/kv_store.h"

namespace commands {
namespace {

using util::Json;

std::string text_of(const shell::Answer& answer)
{
    auto value = util::parse_json(answer.json);
    return value && value->is_string() ? value->get<std::string>() : answer.json;
}

TEST(CommandArgumentsTest, FolderRepositoryAndAiToolOptionalArgumentsAreNoneWhenAbsentOrNull)
{
    struct Case {
        const char* command;
        Json args;                 // the required arguments
        std::vector<std::string> key; // the optional one: a key, or a record's key and its member
        Json wrong;                // a value of another type; null: any value is accepted
    };
    const Json prepare_input = {{"destinationDir", "relative"}, {"cloneUrl", "https://git.example.test/o/r.git"},
        {"repositoryFingerprint", "git.example.test/o/r"}};
    const Case cases[] = {
        {"list_halvets_roots", Json::object(), {"workspace"}, 5},
        {"list_halvets_roots", Json::object(), {"apiUrl"}, true},
        {"repair_halvets_codex_hooks", {{"rootDirs", {"relative"}}}, {"codexNetworkAccess"}, 5},
        {"repair_halvets_codex_hooks", {{"rootDirs", {"relative"}}}, {"preserveCommandAccess"}, "yes"},
        {"relocate_halvet_folder", {{"from", "old"}, {"to", "/"}, {"workspace", "w"}, {"apiUrl", "u"}}, {"plan"}, 1},
        {"coding_folder_health_state", {{"namespace", "n"}, {"key", "k"}, {"operation", "read"}}, {"value"}, nullptr},
        {"prepare_halvet_repository", {{"input", prepare_input}}, {"input", "repositorySubpath"}, 5},
        {"get_ai_tools_status", Json::object(), {"scope"}, 5},
        {"get_ai_tools_status", {{"scope", Json::object()}}, {"scope", "userId"}, 5},
        {"get_ai_tools_status", {{"scope", Json::object()}}, {"scope", "accountId"}, Json::array()},
        {"get_ai_tools_status", {{"scope", Json::object()}}, {"scope", "workspace"}, false},
    };

    fixtures::ScratchDir scratch;
    shell::AppFolders folders;
    folders.data = scratch.path();
    shell::HeadlessShell shell(folders);
    // The health command takes its store before its arguments.
    shell.manage(std::make_shared<folders::CodingFolderHealth>(std::make_shared<util::KvStores>(scratch.path())));
    ASSERT_TRUE(fixtures::run_commands(shell, command_table(), [&](shell::HeadlessShell&) {
        for (const auto& c : cases) {
            const std::string key = c.key.back();
            auto with = [&](std::optional<Json> value) {
                Json args = c.args;
                Json& holder = c.key.size() == 1 ? args : args[c.key.front()];
                if (value)
                    holder[key] = *value;
                return args;
            };
            std::vector<Json> calls = {with(std::nullopt), with(Json(nullptr))};
            for (const auto& args : calls) {
                SCOPED_TRACE(std::string(c.command) + " " + args.dump());
                auto answer = fixtures::call_command(shell, c.command, args);
                // The body ran: no argument failure, whatever it answered.
                EXPECT_FALSE(text_of(answer).starts_with("invalid args ")) << answer.json;
            }
            if (c.wrong.is_null())
                continue;
            SCOPED_TRACE(std::string(c.command) + " " + with(c.wrong).dump());
            auto answer = fixtures::call_command(shell, c.command, with(c.wrong));
            EXPECT_FALSE(answer.ok);
            const std::string prefix = "invalid args `" + c.key.front() + "` for command `" + c.command + "`: ";
            EXPECT_TRUE(text_of(answer).starts_with(prefix)) << answer.json;
        }
    }));
}

} // namespace
} // namespace commands
