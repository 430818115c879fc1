#include "commands/shell_commands.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "config/window_labels.h"
#include "shell/app_state.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/recording_opener.h"

namespace commands {
namespace {

using util::Json;

const std::string k_main(config::k_main_window_label);

// The headless application running on its own main thread, with the
// configured windows created and the built-in commands installed.
class ShellCommandsTest : public ::testing::Test {
protected:
    ShellCommandsTest()
        : m_shell(shell::AppFolders{})
    {
        m_opener = std::make_shared<fixtures::RecordingOpener>();
        m_shell.manage<platform::Opener>(m_opener);
        m_shell.set_plugin_handler(
            [this](shell::InvokeRequest& request) { return handle_shell_command(m_shell, request, m_dispatcher); });
        std::promise<void> ready;
        auto started = ready.get_future();
        auto context = std::make_shared<const config::AppContext>(config::build_app_context());
        m_loop = std::thread([this, context, ready = std::move(ready)]() mutable {
            (void)m_shell.run(context, [&ready](shell::Shell&) -> util::Result<void> {
                ready.set_value();
                return {};
            });
        });
        started.wait();
    }

    ~ShellCommandsTest() override
    {
        m_shell.exit(0);
        m_loop.join();
    }

    shell::Answer call(const std::string& command, Json args = Json::object())
    {
        return m_shell.invoke(k_main, command, std::move(args)).get();
    }

    shell::HeadlessShell m_shell;
    dispatch::Pools m_pools;
    dispatch::Dispatcher m_dispatcher{m_shell, {}, m_pools};
    std::shared_ptr<fixtures::RecordingOpener> m_opener;
    std::thread m_loop;
};

struct Case {
    const char* command;
    Json args;
    const char* answer; // the answer's JSON text
};

TEST_F(ShellCommandsTest, CommandsAnswerThroughThePermissionSet)
{
    const Case successes[] = {
        {"plugin:event|emit", {{"event", "e"}, {"payload", {{"a", 1}}}}, "null"},
        {"plugin:event|emit_to", {{"target", k_main}, {"event", "e"}}, "null"},
        {"plugin:window|get_all_windows", Json::object(), "[\"main\"]"},
        {"plugin:window|set_title", {{"value", "T"}}, "null"},
        {"plugin:window|set_focus", {{"label", k_main}}, "null"},
        {"plugin:window|outer_position", Json::object(), "{\"x\":0,\"y\":0}"},
        {"plugin:deep-link|get_current", Json::object(), "null"},
        {"plugin:log|log", {{"level", 4}, {"message", "from the page"}}, "null"},
        {"plugin:opener|open_url", {{"url", "https://example.com/a"}}, "null"},
    };
    for (const auto& c : successes) {
        auto answer = call(c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << ": " << answer.json;
        EXPECT_EQ(answer.json, c.answer) << c.command;
    }
    EXPECT_EQ(m_opener->opened, std::vector<std::string>{"https://example.com/a"});
    auto emitted = m_shell.emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].label, std::nullopt);
    EXPECT_EQ(emitted[0].payload, "{\"a\":1}");
    EXPECT_EQ(emitted[1].label, std::optional<std::string>(k_main));
    EXPECT_EQ(emitted[1].payload, "null");

    const Case failures[] = {
        {"plugin:event|emit", Json::object(),
            "invalid args `event` for command `plugin:event|emit`: command plugin:event|emit missing required key event"},
        {"plugin:event|emit_to", {{"event", "e"}},
            "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key "
            "target"},
        {"plugin:window|set_title", Json::object(),
            "invalid args `value` for command `plugin:window|set_title`: command plugin:window|set_title missing required "
            "key value"},
        {"plugin:webview|create_webview_window", Json::object(),
            "invalid args `options` for command `plugin:webview|create_webview_window`: command "
            "plugin:webview|create_webview_window missing required key options"},
        {"plugin:window|set_focus", {{"label", "nowhere"}}, "window not found"},
        {"plugin:window|hide", Json::object(), "Command plugin:window|hide not allowed by ACL"},
        {"plugin:window|frobnicate", Json::object(), "Command plugin:window|frobnicate not allowed by ACL"},
        {"plugin:store|get", Json::object(), "Command plugin:store|get not found"},
        {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
        {"plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "firefox"}},
            "Not allowed to open url https://example.com with firefox"},
    };
    for (const auto& c : failures) {
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.json, util::to_compact_json(Json(c.answer))) << c.command;
    }
    EXPECT_EQ(m_opener->opened.size(), 1u) << "a refused URL is never opened";
}

TEST_F(ShellCommandsTest, PageCreatesAndClosesAWindow)
{
    auto created = call("plugin:webview|create_webview_window",
        {{"options", {{"label", "workspace-1"}, {"url", "/"}, {"width", 640}, {"visible", false}}}});
    ASSERT_TRUE(created.ok) << created.json;
    auto window = m_shell.window("workspace-1");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->config.width, 640);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(call("plugin:window|outer_size", {{"label", "workspace-1"}}).json, "{\"height\":600,\"width\":640}");
    EXPECT_TRUE(call("plugin:window|close", {{"label", "workspace-1"}}).ok);
    EXPECT_FALSE(m_shell.has_window("workspace-1"));
}

TEST_F(ShellCommandsTest, CurrentDeepLinksAreThoseTheApplicationKnows)
{
    auto state = std::make_shared<shell::DeepLinkState>();
    state->current = {"halvets://open/x"};
    m_shell.manage(state);
    EXPECT_EQ(call("plugin:deep-link|get_current").json, "[\"halvets://open/x\"]");
}

} // namespace
} // namespace commands
