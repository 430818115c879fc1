// The real application under a virtual display: the sync host window, the
// exit that follows the last ordinary window, the sync host built again
// when it goes away, the placement each window comes back with, and the
// sizes and places pages ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/app_config.h"
#include "desktop/sync_host.h"
#include "gui_harness.h"
#include "util/json_text.h"

namespace {

using namespace std::chrono_literals;

class WindowGuiTest : public ::testing::Test {
protected:
    // Runs the application with its sync host until it ends by itself, or
    // asks it to end after the steps; `main_url` is the main window's page.
    int run_app(const std::function<void(shell::GtkShell&)>& steps,
        gui::AfterSteps after = gui::AfterSteps::KeepRunning,
        const std::function<void(shell::GtkShell::Options&)>& adjust = {}, const std::string& main_url = "index.html")
    {
        app::RunOptions run;
        run.build_context = [main_url] {
            auto context = config::run_context_builder();
            for (auto& window : context.config.app.windows) {
                if (window.label == gui::k_main)
                    window.url = main_url;
            }
            return context;
        };
        run.setup_steps = [](app::Services&) {
            app::SetupSteps steps;
            steps.create_sync_host_window = desktop::create_sync_host_window;
            return steps;
        };
        return gui::run_app(std::move(run), steps, after, adjust);
    }

    std::filesystem::path window_state_file() const
    {
        return m_home.path() / "config" / "app.halvets.desktop" / shell::k_window_state_file;
    }

    static std::string read(const std::filesystem::path& file)
    {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string desktop_log() const { return read(m_home.path() / "data" / "app.halvets.desktop" / "logs" / "halvets-desktop.log"); }

    gui::TempHome m_home;
};

TEST_F(WindowGuiTest, ClosingTheLastOrdinaryWindowEndsTheApplicationWithZero)
{
    int code = run_app([&](shell::GtkShell& shell) {
        ASSERT_TRUE(shell.has_window(gui::k_sync_host));
        EXPECT_EQ(gui::window_visible(shell, gui::k_sync_host), false);
        EXPECT_EQ(gui::window_visible(shell, gui::k_main), true);
        ASSERT_TRUE(shell.close_window(gui::k_main));
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WindowGuiTest, SyncHostDestroyedWhileTheMainWindowIsOpenIsBuiltAgain)
{
    int code = run_app([&](shell::GtkShell& shell) {
        const std::string finished = "Desktop sync host page Finished: halvets-app://localhost/index.html";
        EXPECT_TRUE(gui::pump_until([&] { return desktop_log().find(finished) != std::string::npos; }, gui::k_patience))
            << desktop_log();

        ASSERT_TRUE(shell.destroy_window(gui::k_sync_host));
        EXPECT_TRUE(gui::pump_until([&] { return shell.has_window(gui::k_sync_host); }, gui::k_patience));
        EXPECT_EQ(gui::window_visible(shell, gui::k_sync_host), false);
        EXPECT_TRUE(shell.has_window(gui::k_main));
        EXPECT_NE(desktop_log().find("Desktop sync host closed unexpectedly; recreating it"), std::string::npos);
        shell.exit(0);
    });
    EXPECT_EQ(code, 0);
}

using gui::eval;

TEST_F(WindowGuiTest, SyncHostPageStartsLoadingOnceTheMainPageHasLoaded)
{
    // Longer than any start: only the main page's load ends the wait.
    auto long_wait = [](shell::GtkShell::Options& options) { options.load_after_others_wait = 10min; };
    int code = run_app([&](shell::GtkShell& shell) {
        const std::string main_loaded_at = "const n = performance.getEntriesByType('navigation')[0];"
            "return n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : 0";
        ASSERT_TRUE(gui::pump_until([&] { return std::atof(eval(shell, main_loaded_at).c_str()) > 0; }, gui::k_patience));
        gui::wait_for_page(shell, gui::k_sync_host);
        double main_loaded = std::atof(eval(shell, main_loaded_at).c_str());
        double sync_host_began = std::atof(eval(shell, "return performance.timeOrigin", gui::k_sync_host).c_str());
        EXPECT_LE(main_loaded, sync_host_began) << std::fixed << "epoch ms: main loaded " << main_loaded
                                                << ", sync host began " << sync_host_began;

        // Its page hears the events sent to it.
        shell.emit_to(gui::k_sync_host, "desktop-did-wake", util::Json());
        const std::string heard = "return document.getElementById('events').textContent.includes('desktop-did-wake')";
        EXPECT_TRUE(gui::pump_until([&] { return eval(shell, heard, gui::k_sync_host) == "true"; }, gui::k_patience));
    }, gui::AfterSteps::Exit, long_wait);
    EXPECT_EQ(code, 0);
}

TEST_F(WindowGuiTest, SyncHostBootsWhenTheMainPageNeverFinishesLoading)
{
    // The main window's page is held unanswered until the sync host has booted.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    auto hold_main_page = [&](shell::GtkShell::Options& options) {
        options.serve = [&, serve = std::move(options.serve)](const std::string& path) {
            if (path == "/held.html") {
                std::unique_lock lock(mutex);
                held = true;
                changed.wait(lock, [&] { return released; });
                return serve("/index.html");
            }
            return serve(path);
        };
    };
    auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    int code = run_app([&](shell::GtkShell& shell) {
        std::shared_ptr<void> release_at_end(nullptr, [&](void*) { release(); });
        // A busy machine may take longer than the sync host's wait to ask for
        // the main page; what matters is that the sync host boots while it is held.
        ASSERT_TRUE(gui::pump_until([&] {
            std::lock_guard lock(mutex);
            return held;
        }, gui::k_patience));
        gui::wait_for_page(shell, gui::k_sync_host);
        {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(released);
        }
        release();
        gui::wait_for_page(shell);
    }, gui::AfterSteps::Exit, hold_main_page, "held.html");
    EXPECT_EQ(code, 0);
}

// Closes the window as the user does with the window manager's close button.
void close_by_window_manager(shell::GtkShell& shell, const std::string& label)
{
    ASSERT_TRUE(shell::GtkShellDriver(shell).request_close(label)) << label;
    ASSERT_TRUE(gui::pump_until([&] { return !shell.has_window(label); }, gui::k_patience)) << label;
}

TEST_F(WindowGuiTest, WindowClosedByTheWindowManagerComesBackShown)
{
    // Each window opened by the page, closed, then opened again; "main"
    // opened again from a workspace window.
    struct Case {
        std::string label;
        std::string from;
        std::string open;
    };
    const std::vector<Case> cases = {
        {"workspace-1", gui::k_main, "return await halvetsSample.openWorkspaceWindow('/w1/notes', 'Notes')"},
        {"settings", gui::k_main, "return await halvetsSample.openAuxiliaryWindow('settings', '/w1/settings/profile')"},
        {gui::k_main, "workspace-1", "await halvetsSample.openInMainWindow('/w1/home'); return 'main'"},
    };
    int code = run_app([&](shell::GtkShell& shell) {
        gui::wait_for_page(shell);
        eval(shell, "await halvetsSample.signIn('w1'); return true");
        for (const auto& c : cases) {
            if (c.label != gui::k_main) {
                ASSERT_EQ(eval(shell, c.open, c.from), "\"" + c.label + "\"");
                ASSERT_EQ(gui::window_visible(shell, c.label), true) << c.label;
                gui::wait_for_page(shell, c.label);
            }
            close_by_window_manager(shell, c.label);
            ASSERT_EQ(eval(shell, c.open, c.from), "\"" + c.label + "\"");
            // Shown as it is created, or never.
            EXPECT_EQ(gui::window_visible(shell, c.label), true) << c.label;
            gui::wait_for_page(shell, c.label);
        }
        // Closed for the rest of the session: the state file keeps them shown.
        close_by_window_manager(shell, "settings");
        close_by_window_manager(shell, "workspace-1");
    }, gui::AfterSteps::Exit);
    EXPECT_EQ(code, 0);

    auto state = util::parse_json(read(window_state_file()));
    ASSERT_TRUE(state && state->is_object());
    for (const auto& c : cases)
        EXPECT_EQ(state->value(c.label, util::Json::object()).value("visible", false), true) << c.label << " " << state->dump();

    // After a restart as well.
    run_app([&](shell::GtkShell& shell) {
        gui::wait_for_page(shell);
        ASSERT_EQ(eval(shell, cases[0].open), "\"workspace-1\"");
        EXPECT_EQ(gui::window_visible(shell, "workspace-1"), true);
        ASSERT_EQ(eval(shell, cases[1].open), "\"settings\"");
        EXPECT_EQ(gui::window_visible(shell, "settings"), true);
    }, gui::AfterSteps::Exit);
}

// The window's outer position and page size, logical pixels; all -1
// while it has none.
std::array<int, 4> placed(shell::GtkShell& shell, const std::string& label)
{
    auto geometry = shell.window_geometry(label);
    return geometry ? std::array {geometry->x, geometry->y, geometry->inner_width, geometry->inner_height}
                    : std::array {-1, -1, -1, -1};
}

// Waits until each window is where it is expected, then says which are not.
// The X server confirms a placement in its own time.
void expect_placed(shell::GtkShell& shell, const std::vector<std::pair<std::string, std::array<int, 4>>>& expected)
{
    gui::pump_until([&] {
        return std::all_of(expected.begin(), expected.end(), [&](const auto& e) { return placed(shell, e.first) == e.second; });
    }, gui::k_patience);
    for (const auto& [label, at] : expected)
        EXPECT_EQ(placed(shell, label), at) << label;
}

TEST_F(WindowGuiTest, RememberedPlacementsComeBackOnScreenAndNoLargerThanIt)
{
    // The screen is 1280 x 1024, without panels: its work area is all of it.
    struct Case {
        std::string label;
        std::string remembered; // the fields of its entry
        std::array<int, 4> shown; // x, y, width, height
    };
    const std::vector<Case> cases = {
        {gui::k_main, R"("width":1000,"height":700,"x":3000,"y":2500)", {280, 324, 1000, 700}},
        {"workspace-1", R"("width":900,"height":650,"x":-3000,"y":50)", {0, 50, 900, 650}},
        {"workspace-2", R"("width":850,"height":620,"x":100,"y":-2000)", {100, 0, 850, 620}},
        // Too little of the title bar on screen.
        {"workspace-3", R"("width":820,"height":610,"x":1100,"y":900)", {460, 414, 820, 610}},
        {"workspace-4", R"("width":800,"height":600,"x":1279,"y":1023)", {480, 424, 800, 600}},
        // Larger than the screen.
        {"workspace-5", R"("width":3840,"height":2160,"x":0,"y":0)", {0, 0, 1280, 1024}},
        {"workspace-6", R"("width":5000,"height":5000,"x":200,"y":100)", {200, 100, 1280, 1024}},
        // No usable position: centred.
        {"workspace-7", R"("visible":true)", {240, 212, 800, 600}},
        {"workspace-8", R"("width":900.0,"height":700.0,"x":1e20,"y":100)", {190, 162, 900, 700}},
        {"workspace-9", R"("width":900,"height":700,"x":100,"y":100.5)", {190, 162, 900, 700}},
        {"settings", R"("width":900.0,"height":700.0,"x":10,"y":20,"visible":true)", {10, 20, 900, 700}},
    };
    std::string state = "{";
    for (const auto& c : cases)
        state += (state.size() > 1 ? ",\"" : "\"") + c.label + "\":{" + c.remembered + "}";
    std::filesystem::create_directories(window_state_file().parent_path());
    std::ofstream(window_state_file()) << state << "}";

    run_app([&](shell::GtkShell& shell) {
        std::vector<std::pair<std::string, std::array<int, 4>>> expected;
        for (const auto& c : cases) {
            if (!shell.has_window(c.label)) {
                config::WindowConfig window;
                window.label = c.label;
                window.url = "about:blank";
                window.visible = false;
                ASSERT_TRUE(shell.create_window(window)) << c.label;
            }
            ASSERT_EQ(gui::window_visible(shell, c.label), true) << c.label;
            expected.emplace_back(c.label, c.shown);
        }
        expect_placed(shell, expected);
    }, gui::AfterSteps::Exit);

    // Kept as it came back, not as it was remembered.
    auto saved = util::parse_json(read(window_state_file()));
    ASSERT_TRUE(saved && saved->is_object());
    for (const auto& c : cases) {
        const auto& entry = saved->value(c.label, util::Json::object());
        EXPECT_EQ(entry.value("width", -1), c.shown[2]) << c.label << " " << entry.dump();
        EXPECT_EQ(entry.value("height", -1), c.shown[3]) << c.label << " " << entry.dump();
    }
}

TEST_F(WindowGuiTest, WindowsThePageSizesFitTheScreen)
{
    struct Case {
        std::string label;
        std::string options;
        std::array<int, 4> shown;
    };
    const std::vector<Case> cases = {
        {"workspace-1", "{minWidth: 3000, minHeight: 2500}", {0, 0, 1280, 1024}},
        // Sizes of none or less are no size; positions beyond int saturate.
        {"workspace-2", "{width: 1e300, height: -5, x: 1e300, y: -1e300}", {0, 0, 1280, 600}},
        {"workspace-3", "{width: 800, height: 600, x: 1279, y: 1023}", {480, 424, 800, 600}},
        {"workspace-4", "{width: 640, height: 480, x: -10, y: 30}", {-10, 30, 640, 480}},
    };
    run_app([&](shell::GtkShell& shell) {
        gui::wait_for_page(shell);
        std::vector<std::pair<std::string, std::array<int, 4>>> expected;
        for (const auto& c : cases) {
            std::string create = "await __HALVETS__.window.create('" + c.label + "', {url: 'about:blank', ..." + c.options
                + "}); return true";
            ASSERT_EQ(eval(shell, create), "true") << c.options;
            expected.emplace_back(c.label, c.shown);
        }
        expect_placed(shell, expected);

        // The page's own window asks to outgrow the screen.
        ASSERT_EQ(eval(shell, "await __HALVETS__.window.setSize(4000, 3000); return true"), "true");
        ASSERT_TRUE(gui::pump_until([&] { return placed(shell, gui::k_main)[2] != 1200; }, gui::k_patience));
        auto main = placed(shell, gui::k_main);
        EXPECT_EQ(main[2], 1280);
        EXPECT_EQ(main[3], 1024);
        // What its page is told agrees.
        EXPECT_TRUE(gui::pump_until([&] { return eval(shell, "return window.innerWidth") == "1280"; }, gui::k_patience))
            << eval(shell, "return [window.innerWidth, window.innerHeight]");
    }, gui::AfterSteps::Exit);
}

TEST_F(WindowGuiTest, WindowsWithoutAnIconOfTheirOwnShowTheDefaultOne)
{
    run_app([&](shell::GtkShell& shell) {
        gui::wait_for_page(shell);
        ASSERT_EQ(eval(shell, "return await halvetsSample.openWorkspaceWindow('/w1/a', 'A')"), "\"workspace-1\"");
        auto expected = config::default_window_icon();
        shell::GtkShellDriver driver(shell);
        for (const auto& label : {gui::k_main, std::string("workspace-1")}) {
            auto icon = driver.window_icon(label);
            ASSERT_TRUE(icon) << label << " has no _NET_WM_ICON";
            EXPECT_EQ(icon->width, expected.width) << label;
            EXPECT_EQ(icon->height, expected.height) << label;
            EXPECT_EQ(icon->rgba, expected.rgba) << label;
        }
    }, gui::AfterSteps::Exit);
}

} // namespace
