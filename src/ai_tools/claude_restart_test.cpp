// The Claude Desktop restart end to end on the test's X display: a windowed
// test client named "Claude" meets the real closer, and a fixture install
// folder's "Claude" records that it was started again.
#include "ai_tools/claude_restart.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "ai_tools/ai_setup_service.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "tests/fixtures/fake_tool.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// No value means unset, so a variable that was absent before the test is restored as absent, not
// as an empty string.
void set_env(const char* name, const std::optional<std::string>& value)
{
    if (value)
        platform::environment::set(name, *value);
    else
        platform::environment::unset(name);
}

// An empty result means the file couldn't be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test has its own temporary root, holding the install folder, the resources and the marker
// files. LOCALAPPDATA and DISPLAY belong to the whole process, so the constructor saves them and
// the destructor puts them back.
class ClaudeRestartTest : public ::testing::Test {
protected:
    ClaudeRestartTest()
    {
        // mkdtemp replaces the X's in place, so it needs a string it may write to.
        std::string pattern = (fs::temp_directory_path() / "claude-restart.XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        // Both values must be saved before set_env changes LOCALAPPDATA.
        m_saved_local = platform::environment::get("LOCALAPPDATA");
        m_display = platform::environment::get("DISPLAY");
        set_env("LOCALAPPDATA", (m_root / "local").string());
        fs::create_directories(m_root / "resources" / "bin");
        fs::create_symlink(HALVETS_CLOSER, m_root / "resources" / "bin" / std::string(k_claude_closer_name));
    }

    // Windows still listed are killed outright, since one started with "ignore" won't close on
    // request, and are then reaped so no zombie remains.
    ~ClaudeRestartTest() override
    {
        for (pid_t pid : m_windows) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        set_env("LOCALAPPDATA", m_saved_local);
        set_env("DISPLAY", m_display);
        fs::remove_all(m_root);
    }

    void SetUp() override
    {
        if (!m_display)
            GTEST_SKIP() << "needs an X display";
    }

    // The install folder's "Claude": records its argument count, then ends.
    void install()
    {
        fs::path folder = m_root / "local" / "Programs" / "Claude";
        fs::create_directories(folder);
        // The script writes its argument count, so a start without arguments leaves "0" and a
        // newline in the marker file.
        std::ofstream(folder / "Claude") << "#!/bin/sh\necho \"$#\" > '" << relaunched().string() << "'\n";
        ::chmod((folder / "Claude").c_str(), 0755);
    }

    fs::path relaunched() const { return m_root / "relaunched"; }

    // A running windowed "Claude", once its window is mapped.
    pid_t start_window(const char* mode)
    {
        // The number of windows started so far keeps the names apart: "ready-0" for the first,
        // "ready-1" for the second.
        std::string ready = (m_root / ("ready-" + std::to_string(m_windows.size()))).string();
        std::string program = HALVETS_FAKE_CLAUDE_WINDOW;
        char* argv[] = {program.data(), const_cast<char*>(mode), ready.data(), nullptr};
        auto env = platform::environment::snapshot();
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        // posix_spawn needs a null pointer at the end of the list. The other pointers lead into
        // `env`, which must stay alive and unchanged until the call returns.
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        m_windows.push_back(pid);
        // The closer passes over windows that aren't viewable, so a restart begun before this file
        // appears could miss the window.
        EXPECT_TRUE(fake::eventually([&] { return fs::exists(ready); }));
        // Holds the path of the latest window only; the tests add ".asked" to it to see whether
        // that window got a close request.
        m_ready = ready;
        return pid;
    }

    // Whether `pid` ended with exit code 0 (reaping it).
    bool ended_cleanly(pid_t pid)
    {
        // Blocks until the process ends, so call it only for a window that is expected to close.
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid)
            return false;
        // Once reaped, the process id may be reused, so it must leave the list before the
        // destructor sends its kills.
        std::erase(m_windows, pid);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Goes through the service, so its route from the resources folder to the closer is tested
    // too. Only the close wait varies between tests.
    util::Result<std::string> restart(std::chrono::milliseconds close_wait)
    {
        AiSetupSettings settings;
        settings.claude_close_wait = close_wait;
        AiSetupService service(m_owner, m_root / "resources", [] { return std::nullopt; },
            [](auto) { return util::Result<util::Json>(util::Json()); }, settings);
        return service.restart_claude_desktop();
    }

    fs::path m_root;
    std::string m_ready;
    std::optional<std::string> m_saved_local;
    std::optional<std::string> m_display;
    std::vector<pid_t> m_windows;
    std::shared_ptr<platform::ProcessOwner> m_owner = std::make_shared<platform::ProcessOwner>();
};

// Two processes share the name, so the test shows that the closer asks and waits for both, not
// just the first. The marker is polled because the relaunched program is detached and nothing
// waits for it.
TEST_F(ClaudeRestartTest, AWindowThatClosesOnRequestIsClosedAndRelaunched)
{
    install();
    pid_t first = start_window("close");
    pid_t second = start_window("close");
    auto answer = restart(10s);
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(*answer, k_claude_restarted);
    EXPECT_TRUE(ended_cleanly(first));
    EXPECT_TRUE(ended_cleanly(second));
    EXPECT_TRUE(fake::eventually([&] { return read_file(relaunched()) == "0\n"; }));
}

// The short wait keeps the test quick: the window never closes, so the closer uses up the full 300
// ms.
TEST_F(ClaudeRestartTest, AWindowThatStaysOpenMeansNoRelaunch)
{
    install();
    pid_t window = start_window("ignore");
    auto answer = restart(300ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), k_claude_still_open);
    // The window notes the request when it handles it, maybe after the wait.
    EXPECT_TRUE(fake::eventually([&] { return fs::exists(m_ready + ".asked"); }));
    EXPECT_TRUE(fake::alive(window));
    EXPECT_FALSE(fs::exists(relaunched()));
}

TEST_F(ClaudeRestartTest, WithNothingRunningOrNoDisplayItIsStartedAtOnce)
{
    install();
    ASSERT_TRUE(restart(10s));
    EXPECT_TRUE(fake::eventually([&] { return fs::exists(relaunched()); }));
    // The first marker is removed so that the next one can only come from the second restart.
    fs::remove(relaunched());
    pid_t window = start_window("close");
    // Unset only after the window is up, as the window needs the display itself. The closer then
    // finds no display and exits 0 without asking, which is why the window must still be alive at
    // the end.
    set_env("DISPLAY", std::nullopt);
    ASSERT_TRUE(restart(10s));
    EXPECT_TRUE(fake::eventually([&] { return fs::exists(relaunched()); }));
    EXPECT_TRUE(fake::alive(window));
}

// Without install() the folder lookup fails before the closer is run, so the open window gets no
// request.
TEST_F(ClaudeRestartTest, NoInstallFolderMeansNotInstalledAndNothingIsAsked)
{
    start_window("close");
    auto answer = restart(10s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), k_claude_not_installed);
    EXPECT_FALSE(fs::exists(m_ready + ".asked"));
    EXPECT_TRUE(fake::alive(m_windows.front()));
}

} // namespace
} // namespace ai_tools
