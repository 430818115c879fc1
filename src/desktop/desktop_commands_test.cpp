#include "desktop/desktop_commands.h"

#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "desktop/testing/support.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using util::Json;

class FakeNotifier : public platform::Notifier {
public:
    util::Result<void> show(const std::string& title, const std::optional<std::string>& body,
        const std::optional<std::string>& icon) override
    {
        if (failure)
            return util::fail(util::Error::io(*failure));
        shown.push_back({title, body, icon});
        return {};
    }

    struct Shown {
        std::string title;
        std::optional<std::string> body;
        std::optional<std::string> icon;
    };
    std::vector<Shown> shown;
    std::optional<std::string> failure;
};

class DesktopCommandsTest : public ::testing::Test {
protected:
    DesktopCommandsTest()
    {
        m_shell.set_invoke_handler([this](shell::InvokeRequest& request) { return m_dispatcher.handle(request); });
        m_shell.manage(std::make_shared<WindowSessions>(std::make_shared<util::KvStores>(m_root / "data")));
        m_shell.manage<platform::Notifier>(m_notifier);
        EXPECT_TRUE(m_shell.create_window(testing::window("main")));
    }

    ~DesktopCommandsTest() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    shell::Answer call(const std::string& command, Json args = Json::object(), const std::string& from = "main")
    {
        auto answer = m_shell.invoke(from, command, std::move(args));
        m_shell.run_pending();
        return answer.get();
    }

    static std::string message(const std::string& text) { return util::to_compact_json(Json(text)); }

    fs::path m_root = testing::make_temp_dir();
    testing::LogCapture m_log{m_root / "logs"};
    shell::HeadlessShell m_shell{shell::folders_under(m_root)};
    dispatch::Pools m_pools;
    dispatch::Dispatcher m_dispatcher{m_shell, k_desktop_commands, m_pools};
    std::shared_ptr<FakeNotifier> m_notifier = std::make_shared<FakeNotifier>();
};

TEST_F(DesktopCommandsTest, WindowSessionCommandsRecordListForgetAndClear)
{
    const Json main = {{"label", "main"}, {"role", "workspace"}, {"route", "/w1"}, {"workspace", "w1"}};
    const Json settings = {{"label", "settings"}, {"role", "settings"}, {"route", "/w1/settings"}, {"workspace", "w1"},
        {"title", "Settings"}};
    ASSERT_TRUE(m_shell.create_window(testing::window("settings")));

    EXPECT_EQ(call("desktop_window_session_upsert", {{"entry", settings}}).json, "null");
    EXPECT_EQ(call("desktop_window_session_upsert", {{"entry", main}}).json, "null");
    auto listed = call("desktop_window_session_list");
    EXPECT_TRUE(listed.ok);
    EXPECT_EQ(listed.json,
        R"([{"label":"main","role":"workspace","route":"/w1","workspace":"w1","title":null},)"
        R"({"label":"settings","role":"settings","route":"/w1/settings","workspace":"w1","title":"Settings"}])");

    EXPECT_EQ(call("desktop_window_session_forget", {{"label", "settings"}}).json, "null");
    EXPECT_EQ(call("desktop_window_session_list").json,
        R"([{"label":"main","role":"workspace","route":"/w1","workspace":"w1","title":null}])");
    EXPECT_EQ(call("desktop_window_session_clear").json, "null");
    EXPECT_EQ(call("desktop_window_session_list").json, "[]");
}

TEST_F(DesktopCommandsTest, UpsertFailuresReachThePageAsMessages)
{
    const struct {
        Json entry;
        const char* message;
    } cases[] = {
        {{{"label", "workspace-"}, {"role", "workspace"}, {"route", "/"}, {"workspace", "w1"}},
            "Invalid desktop window session entry."},
        {{{"label", "workspace-7"}, {"role", "workspace"}, {"route", "//x"}, {"workspace", "w1"}},
            "Invalid desktop window session entry."},
        {{{"label", "workspace-7"}, {"role", "workspace"}, {"route", "/"}, {"workspace", "w1"}},
            "Cannot remember a desktop window that is not open."},
    };
    for (const auto& c : cases) {
        auto answer = call("desktop_window_session_upsert", {{"entry", c.entry}});
        EXPECT_FALSE(answer.ok) << c.entry;
        EXPECT_EQ(answer.json, message(c.message)) << c.entry;
    }
}

TEST_F(DesktopCommandsTest, NotificationChecksItsIdentifierThenItsTitle)
{
    const struct {
        Json input;
        const char* message;
    } refused[] = {
        {{{"identifier", "   "}, {"title", ""}}, "Notification identifier is required."},
        {{{"identifier", "\u3000\n"}, {"title", "Hi"}}, "Notification identifier is required."},
        {{{"identifier", "n1"}, {"title", " \t "}}, "Notification title is required."},
    };
    for (const auto& c : refused) {
        auto answer = call("show_desktop_notification", {{"input", c.input}});
        EXPECT_FALSE(answer.ok) << c.input;
        EXPECT_EQ(answer.json, message(c.message)) << c.input;
    }
    EXPECT_TRUE(m_notifier->shown.empty());

    auto shown = call("show_desktop_notification", {{"input", {{"identifier", "n1"}, {"title", "  Hi  "}, {"body", "b"}}}});
    EXPECT_EQ(shown.json, "null");
    ASSERT_EQ(m_notifier->shown.size(), 1u);
    EXPECT_EQ(m_notifier->shown[0].title, "  Hi  ") << "shown as received";
    EXPECT_EQ(m_notifier->shown[0].body, std::optional<std::string>("b"));
    EXPECT_EQ(m_notifier->shown[0].icon, std::nullopt);

    m_notifier->failure = "no notification service";
    auto failed = call("show_desktop_notification", {{"input", {{"identifier", "n2"}, {"title", "Hi"}}}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json, message("no notification service"));
}

TEST_F(DesktopCommandsTest, DismissingAnswersNull)
{
    EXPECT_EQ(call("dismiss_desktop_notifications", {{"identifiers", {"n1", "n2"}}}).json, "null");
}

TEST_F(DesktopCommandsTest, WindowChromeAnswersNullAndWarnsOfAMissingWindow)
{
    EXPECT_EQ(call("apply_window_chrome", {{"label", "main"}}).json, "null");
    EXPECT_EQ(m_log.lines(), "");
    EXPECT_EQ(call("apply_window_chrome", {{"label", "workspace-3"}}).json, "null");
    EXPECT_TRUE(m_log.contains("[WARN][halvets_desktop_lib] apply_window_chrome: no window labelled 'workspace-3'"))
        << m_log.lines();
    EXPECT_TRUE(m_shell.window("main")->config.decorations) << "native decorations stay";
}

TEST_F(DesktopCommandsTest, BadgeCountIsKeptPerCallingWindow)
{
    std::vector<std::function<void()>> workers;
    AppBadge::Hooks hooks;
    hooks.start_thread = [&](std::function<void()> body) {
        workers.push_back(std::move(body));
        return true;
    };
    m_shell.manage(std::make_shared<AppBadge>(std::make_shared<ShellLink>(m_shell), nullptr, hooks));

    EXPECT_EQ(call("report_app_badge_count", {{"count", 4294967295u}}).json, "null");
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(call("report_app_badge_count", {{"count", 4294967295u}}).json, "null");
    EXPECT_EQ(workers.size(), 1u) << "the same count from the same window is no change";
}

} // namespace
} // namespace desktop
