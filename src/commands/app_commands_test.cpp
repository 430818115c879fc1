/*
 * Tests the application commands through a real dispatcher and the full command table, on a
 * headless shell. A test puts the states its command will look up into the shell with manage(),
 * invokes the command by name and compares the answer's JSON text. The fixture joins shell and
 * dispatcher, and call() drives one request to its answer. States must be managed before the call,
 * because the commands look them up while they run. The last test calls resolve_app_log_file()
 * directly, without a command.
 */
#include "commands/app_commands.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "config/app_context.h"
#include "platform/idle.h"
#include "platform/opener.h"
#include "shell/app_state.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/recording_opener.h"
#include "util/path_text.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace commands {
namespace {

namespace fs = std::filesystem;

// Holding nullopt, it plays a source that is present but cannot be read, which the command must
// treat like a missing one.
class FakeIdleSource : public platform::IdleSource {
public:
    explicit FakeIdleSource(std::optional<std::uint64_t> idle) : m_idle(idle) { }
    std::optional<std::uint64_t> idle_ms() override { return m_idle; }

private:
    std::optional<std::uint64_t> m_idle;
};

using FakeOpener = fixtures::RecordingOpener;

fs::path make_temp_dir(const std::string& prefix = "app_commands_test.")
{
    // mkdtemp() writes over the six X's in place, so the pattern has to be a modifiable string of
    // its own.
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    const char* made = ::mkdtemp(pattern.data());
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    // The pointer leads into the local pattern; the conversion to fs::path copies the text before
    // that string is destroyed.
    return made;
}

// Uses the command's clock and also rounds down to whole milliseconds, so readings before and
// after a call bracket its sample as long as the clock is not set back.
std::uint64_t now_ms()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text also
// fails when the file is missing.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class AppCommandsTest : public ::testing::Test {
protected:
    // The default argument is evaluated at each construction, so every test gets a fresh folder; a
    // derived fixture passes its own root instead.
    explicit AppCommandsTest(fs::path root = make_temp_dir())
        : m_root(std::move(root))
        , m_shell(shell::folders_under(m_root))
        , m_dispatcher(m_shell, command_table(), m_pools)
    {
        m_shell.set_invoke_handler([this](shell::InvokeRequest& request) { return m_dispatcher.handle(request); });
    }

    ~AppCommandsTest() override
    {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // the destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // Queues the request, runs the main thread's pending work and then waits for the answer. get()
    // blocks until there is one, so a command that never answers would hang the test here.
    shell::Answer call(const std::string& command, util::Json args = util::Json::object())
    {
        auto answer = m_shell.invoke("main", command, std::move(args));
        m_shell.run_pending();
        return answer.get();
    }

    // The order of these members matters: the shell's folders are derived from m_root, and the
    // dispatcher is built on the shell and the pools, so it is created after them and destroyed
    // before them.
    fs::path m_root;
    shell::HeadlessShell m_shell;
    dispatch::Pools m_pools;
    dispatch::Dispatcher m_dispatcher;
};

TEST_F(AppCommandsTest, TakeLaunchDeepLinksAnswersTheLinksOnceThenEmpty)
{
    auto links = std::make_shared<shell::LaunchDeepLinks>();
    {
        // Released at the end of this block, before call(): the command locks the same mutex.
        util::MutexLock lock(links->mutex);
        links->links = {"halvets://open/a", "halvets://open/b"};
    }
    m_shell.manage(links);

    auto first = call("take_launch_deep_links");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.json, R"(["halvets://open/a","halvets://open/b"])");

    // The first call swapped the links out, so this one finds an empty list and answers an empty
    // array, not null or an error.
    auto second = call("take_launch_deep_links");
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.json, "[]");
}

TEST_F(AppCommandsTest, IdleStateReportsTheSourceAndTheWallClock)
{
    // Converted to the interface pointer because the command asks for platform::IdleSource, not
    // for the fake's type.
    m_shell.manage(std::shared_ptr<platform::IdleSource>(std::make_shared<FakeIdleSource>(1234)));

    auto before = now_ms();
    auto got = call("get_system_idle_state");
    auto after = now_ms();

    ASSERT_TRUE(got.ok) << got.json;
    auto value = util::parse_json(got.json);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["supported"], true);
    EXPECT_EQ((*value)["idleMs"], 1234);
    auto sampled = (*value)["sampledAtMs"].get<std::uint64_t>();
    EXPECT_GE(sampled, before);
    EXPECT_LE(sampled, after);
    // rfind() from position 0 is a prefix test. It pins the order of the keys and the compact
    // form, which the lookups above cannot see; the prefix stops before the time, which varies.
    EXPECT_EQ(got.json.rfind(R"({"supported":true,"idleMs":1234,"sampledAtMs":)", 0), 0u) << got.json;
}

TEST_F(AppCommandsTest, IdleStateWithoutAReadableSourceIsUnsupported)
{
    // The first pass has no source at all, the second has one that returns nullopt; both must
    // answer successfully with an idle time of 0. Each pass builds its own shell, so no state
    // carries over.
    for (bool with_source : {false, true}) {
        shell::HeadlessShell shell(shell::folders_under(m_root));
        if (with_source)
            shell.manage(std::shared_ptr<platform::IdleSource>(std::make_shared<FakeIdleSource>(std::nullopt)));
        dispatch::Pools pools;
        dispatch::Dispatcher dispatcher(shell, command_table(), pools);
        shell.set_invoke_handler([&](shell::InvokeRequest& r) { return dispatcher.handle(r); });
        auto answer = shell.invoke("main", "get_system_idle_state");
        shell.run_pending();
        auto got = answer.get();
        ASSERT_TRUE(got.ok) << with_source;
        auto value = util::parse_json(got.json);
        ASSERT_TRUE(value);
        EXPECT_EQ((*value)["supported"], false) << with_source;
        EXPECT_EQ((*value)["idleMs"], 0) << with_source;
    }
}

TEST_F(AppCommandsTest, IdleTimeWrapsTo32Bits)
{
    // 2^32 + 5 is 4294967301; the command's cast to 32 bits keeps the remainder, 5.
    m_shell.manage(std::shared_ptr<platform::IdleSource>(std::make_shared<FakeIdleSource>((1ull << 32) + 5)));
    auto value = util::parse_json(call("get_system_idle_state").json);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["idleMs"], 5);
}

TEST_F(AppCommandsTest, DismissAllNotificationsAnswersNullWhateverItsArguments)
{
    // Includes an array, null and a plain string: the command reads no arguments, so even ones
    // that are not an object must not make it fail.
    const util::Json cases[] = {util::Json::object(), {{"identifiers", {"a"}}}, util::Json::array({1, 2}), nullptr,
        "text"};
    for (const auto& args : cases) {
        auto got = call("dismiss_all_desktop_notifications", args);
        EXPECT_TRUE(got.ok) << args.dump();
        EXPECT_EQ(got.json, "null") << args.dump();
    }
}

TEST_F(AppCommandsTest, RelaunchAnswersNullAndEndsTheLoopWithTheRestartCode)
{
    std::future<shell::Answer> answer;
    // The request is made from the setup callback, so the restart it posts is run by this same
    // loop and ends it. The test manages no UpdaterService, which leads the command to restart()
    // and not restart_into().
    auto result = m_shell.run(std::make_shared<config::AppContext>(), [&](shell::Shell&) -> util::Result<void> {
        answer = m_shell.invoke("main", "relaunch_after_update");
        return {};
    });

    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(*result, 2147483647);
    EXPECT_TRUE(m_shell.restart_requested());
    auto got = answer.get();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.json, "null");
}

TEST_F(AppCommandsTest, OpenAppLogFileCreatesAMissingFolderAndFile)
{
    auto opener = std::make_shared<FakeOpener>();
    m_shell.manage(std::shared_ptr<platform::Opener>(opener));
    auto logs = m_shell.folders().logs;
    // Guards the premise: if the folder already existed, the test would not show that the command
    // creates it.
    ASSERT_FALSE(fs::exists(logs));

    auto got = call("open_app_log_file");

    EXPECT_TRUE(got.ok) << got.json;
    EXPECT_EQ(got.json, "null");
    auto file = logs / "webview.log";
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(opener->opened, std::vector<std::string> {file.string()});
}

TEST_F(AppCommandsTest, OpenAppLogFileLeavesAnExistingFileUnchanged)
{
    auto opener = std::make_shared<FakeOpener>();
    m_shell.manage(std::shared_ptr<platform::Opener>(opener));
    auto file = m_shell.folders().logs / "webview.log";
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        out << "[2024-01-01][00:00:00][INFO][webview] kept\n";
    }
    // Mode 0640 differs from the 0600 given to a new file, so a command that reset the permissions
    // would be noticed.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    auto got = call("open_app_log_file");

    EXPECT_TRUE(got.ok) << got.json;
    EXPECT_EQ(read_file(file), "[2024-01-01][00:00:00][INFO][webview] kept\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(opener->opened, std::vector<std::string> {file.string()});
}

TEST_F(AppCommandsTest, OpenerFailureIsTheCommandsFailure)
{
    auto opener = std::make_shared<FakeOpener>();
    opener->failure = "no handler for text/plain";
    m_shell.manage(std::shared_ptr<platform::Opener>(opener));

    auto got = call("open_app_log_file");

    auto file = m_shell.folders().logs / "webview.log";
    EXPECT_FALSE(got.ok);
    std::string expected;
    // The failure is answered as a JSON string, so the expected text needs the same quoting and
    // escaping.
    util::append_json_string(expected, "Failed to open app log file at " + file.string() + ": no handler for text/plain");
    EXPECT_EQ(got.json, expected);
}

// The application's folders under a home whose name is not UTF-8.
class AppCommandsUnderAFolderNotUtf8Test : public AppCommandsTest {
protected:
    // In UTF-8 the byte 0xE9 starts a three-byte sequence, which the following dot cannot
    // continue, so the name is invalid. The dot also ends the hex escape in the literal.
    AppCommandsUnderAFolderNotUtf8Test() : AppCommandsTest(make_temp_dir("caf\xe9.")) { }
};

TEST_F(AppCommandsUnderAFolderNotUtf8Test, TheLogFileItselfIsOpened)
{
    auto opener = std::make_shared<FakeOpener>();
    m_shell.manage(std::shared_ptr<platform::Opener>(opener));
    auto file = m_shell.folders().logs / "webview.log";

    EXPECT_TRUE(call("open_app_log_file").ok);
    // The opener must receive the path's exact bytes; the text form may differ from them and then
    // names no existing file.
    EXPECT_EQ(opener->opened, std::vector<std::string> {file.native()});
    ASSERT_TRUE(fs::is_regular_file(opener->opened.at(0)));

    opener->failure = "no handler for text/plain";
    auto got = call("open_app_log_file");
    EXPECT_FALSE(got.ok);
    // The message, unlike the opened path, uses path_text(), since it has to fit in a JSON string.
    EXPECT_EQ(got.json,
        util::to_compact_json(util::Json("Failed to open app log file at " + util::path_text(file) + ": no handler for text/plain")));
}

TEST_F(AppCommandsTest, UncreatableLogFolderFailsWithItsPath)
{
    // A file where the folder should be.
    fs::create_directories(m_root / "data");
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // folder is requested beneath it.
    std::ofstream(m_root / "data" / "logs") << "not a folder";

    auto result = resolve_app_log_file(m_root / "data" / "logs" / "inner");

    ASSERT_FALSE(result);
    // Only the prefix is compared, because the reason after the colon comes from the system.
    EXPECT_EQ(result.error().message().rfind(
                  "Failed to create app log directory at " + (m_root / "data" / "logs" / "inner").string() + ": ", 0),
        0u)
        << result.error().message();
}

} // namespace
} // namespace commands
