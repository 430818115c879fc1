/*
 * Checks the logger's filter, line format, routing, rotation, pruning and start-up buffer against
 * real files in a temporary folder. The fixture supplies a clock held in m_now, a string stream
 * and a page callback that records into m_page. make_logger() ties these to a new Logger, and the
 * tests compare what arrives in each place with lines built by format_line(). Two checks need a
 * process of their own: one for another time zone, one for state that only the first logger of a
 * process sees.
 */
#include "util/log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "util/mutex.h"

extern char** environ;

namespace util::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-03-05 14:07:09 UTC
const system_clock::time_point k_time = system_clock::from_time_t(1709647629);

// A missing file reads as an empty string, which the routing test uses to show that a log got
// nothing.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The set sorts the names, so results do not depend on directory order. Throws when the folder
// does not exist.
std::set<std::string> file_names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ctest runs the test with TZ=UTC: nothing here changes the C
        // library's environment while another thread may read it.
        std::time_t epoch = 0;
        std::tm local{};
        ASSERT_TRUE(localtime_r(&epoch, &local));
        ASSERT_EQ(local.tm_gmtoff, 0) << "the log tests read local time as UTC: run them with TZ=UTC, as ctest does";
        // mkdtemp replaces the six X's in place, so it needs a string it may change.
        std::string pattern = (fs::path(::testing::TempDir()) / "log_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        // Neither "data" nor "logs" exists yet, so the first write has to create both.
        m_folder = m_root / "data" / "logs";
    }

    void TearDown() override
    {
        // The installed logger is held by a global and would outlive the test, with a stream,
        // clock and callback that refer to this fixture.
        install(nullptr);
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // The logger keeps a pointer to m_out and callbacks that capture `this`, so it must not log
    // after the test has ended.
    std::shared_ptr<Logger> make_logger(std::uint64_t max_size = k_max_file_size)
    {
        LoggerOptions options;
        options.folder = m_folder;
        options.out = &m_out;
        // Reads m_now at each call, so a test moves time by assigning to it. There is no lock:
        // assign only while no other thread logs.
        options.clock = [this] { return m_now; };
        options.max_file_size = max_size;
        auto logger = std::make_shared<Logger>(std::move(options));
        // Called outside the logger's lock, so it guards itself.
        logger->set_page_sink([this](std::string_view message, int level) { to_page(message, level); });
        return logger;
    }

    void to_page(std::string_view message, int level)
    {
        util::MutexLock lock(m_page_mutex);
        m_page.emplace_back(std::string(message), level);
    }

    std::vector<std::pair<std::string, int>> page()
    {
        util::MutexLock lock(m_page_mutex);
        return m_page;
    }

    fs::path m_root;
    fs::path m_folder;
    system_clock::time_point m_now = k_time;
    std::ostringstream m_out;
    util::Mutex m_page_mutex;
    std::vector<std::pair<std::string, int>> m_page GUARDED_BY(m_page_mutex);
};

TEST_F(LogTest, LevelNamesAndPageNumbers)
{
    struct Case {
        Level level;
        std::string_view name;
        int number;
    };
    const Case cases[] = {
        {Level::Error, "ERROR", 5}, {Level::Warn, "WARN", 4}, {Level::Info, "INFO", 3},
        {Level::Debug, "DEBUG", 2}, {Level::Trace, "TRACE", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(level_name(c.level), c.name) << c.number;
        EXPECT_EQ(page_number(c.level), c.number) << c.name;
    }
}

TEST_F(LogTest, FilterPassesErrorWarnInfoAndEveryWebviewLevel)
{
    struct Case {
        Level level;
        std::string_view target;
        bool passes;
    };
    // The last three rows fix the rule as a case-sensitive prefix: "webviewx" counts, "my_webview"
    // and "Webview" do not.
    const Case cases[] = {
        {Level::Error, "halvets_desktop_lib", true},
        {Level::Warn, "halvets_desktop_lib", true},
        {Level::Info, "halvets_desktop_lib::window_session", true},
        {Level::Debug, "halvets_desktop_lib", false},
        {Level::Trace, "halvets_desktop_lib::auth_vault", false},
        {Level::Debug, "webview", true},
        {Level::Trace, "webview:console", true},
        {Level::Trace, "webviewx", true},
        {Level::Debug, "my_webview", false},
        {Level::Debug, "Webview", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(passes_filter(c.level, c.target), c.passes) << level_name(c.level) << " " << c.target;
}

TEST_F(LogTest, ModuleTargetJoinsWithDoubleColon)
{
    EXPECT_EQ(k_target, "halvets_desktop_lib");
    static_assert(target<"window_session"> == "halvets_desktop_lib::window_session");
}

TEST_F(LogTest, LineFormat)
{
    // The second time is 3661 seconds after midnight UTC on 2000-01-01, so hour, minute and second
    // are all 1. Its empty message leaves the space after the last bracket.
    EXPECT_EQ(format_line(k_time, Level::Warn, "halvets_desktop_lib::sync_storage", "disk full"),
              "[2024-03-05][14:07:09][WARN][halvets_desktop_lib::sync_storage] disk full");
    // Single-digit fields are zero-padded.
    EXPECT_EQ(format_line(system_clock::from_time_t(946688461), Level::Error, "t", ""),
              "[2000-01-01][01:01:01][ERROR][t] ");
}

// Run alone in a child of the next test, whose environment has TZ=UTC-2.
TEST(LogLocalTimeTest, DISABLED_InTheZoneOfTheEnvironment)
{
    // 14:07:09 UTC is 16:07:09 two hours further east. This is a plain TEST because the fixture's
    // SetUp() insists on UTC and would fail in this child.
    EXPECT_EQ(format_line(k_time, Level::Info, "t", "m"), "[2024-03-05][16:07:09][INFO][t] m");
}

TEST_F(LogTest, LineFormatUsesLocalTime)
{
    // Starts this same test program again through Linux's link to the running executable, so the
    // zone changes without touching this process's environment.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The DISABLED_ prefix keeps the helper out of normal runs, so the child needs the flag below
    // as well as this filter.
    std::string filter = "--gtest_filter=LogLocalTimeTest.DISABLED_InTheZoneOfTheEnvironment";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string quiet = "--gtest_brief=1";
    // posix_spawn takes arrays of char* that end in a null pointer, so the strings are named
    // variables that live past the call.
    char* argv[] = {self.data(), filter.data(), disabled.data(), quiet.data(), nullptr};
    // Ours (a sanitizer's options among them), with the zone replaced.
    std::string zone = "TZ=UTC-2"; // POSIX sign: two hours east of UTC
    std::vector<char*> envp{zone.data()};
    for (char** entry = environ; *entry; ++entry) {
        // The inherited TZ is left out, as two entries for one name would leave it open which of
        // them counts.
        if (!std::string_view(*entry).starts_with("TZ="))
            envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit, so a child killed by a signal fails
    // the test too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's line was not in local time";
}

TEST_F(LogTest, RecordsAreRoutedByLevelAndTarget)
{
    struct Case {
        Level level;
        std::string target;
        bool to_stdout_and_page;
        bool to_webview_file;
        bool to_desktop_file;
    };
    const Case cases[] = {
        {Level::Debug, "halvets_desktop_lib", false, false, false},
        {Level::Debug, "webview", true, true, false},
        {Level::Trace, "webview:console", true, true, false},
        {Level::Info, "halvets_desktop_lib::window_session", true, false, true},
        {Level::Error, "halvets_desktop_lib", true, false, true},
        {Level::Warn, "webview", true, true, false},
    };
    for (const Case& c : cases) {
        fs::remove_all(m_folder);
        m_out.str("");
        {
            util::MutexLock lock(m_page_mutex);
            m_page.clear();
        }
        auto logger = make_logger();
        logger->log(c.level, c.target, "hello");

        std::string line = format_line(k_time, c.level, c.target, "hello");
        EXPECT_EQ(m_out.str(), c.to_stdout_and_page ? line + "\n" : "") << c.target;
        auto page = this->page();
        if (c.to_stdout_and_page) {
            ASSERT_EQ(page.size(), 1u) << c.target;
            EXPECT_EQ(page[0].first, line);
            EXPECT_EQ(page[0].second, page_number(c.level));
        } else {
            EXPECT_TRUE(page.empty()) << c.target;
        }
        EXPECT_EQ(read_file(m_folder / "webview.log"), c.to_webview_file ? line + "\n" : "") << c.target;
        EXPECT_EQ(read_file(m_folder / "halvets-desktop.log"), c.to_desktop_file ? line + "\n" : "")
            << c.target;
    }
}

TEST_F(LogTest, PageReceivesNothingUntilItsSinkIsSet)
{
    // Built by hand, because make_logger() sets the sink at once.
    LoggerOptions options;
    options.folder = m_folder;
    options.out = &m_out;
    options.clock = [this] { return m_now; };
    Logger logger(std::move(options));
    logger.log(Level::Info, k_target, "before");
    logger.set_page_sink([this](std::string_view message, int level) { to_page(message, level); });
    logger.log(Level::Info, k_target, "after");
    auto page = this->page();
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].first, format_line(k_time, Level::Info, k_target, "after"));
}

TEST_F(LogTest, FolderAndFilesArePrivate)
{
    auto logger = make_logger();
    logger->log(Level::Info, k_target, "x");
    struct stat st {};
    ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((m_folder / "halvets-desktop.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, UnopenableFolderDropsOnlyTheFileTarget)
{
    fs::create_directories(m_folder.parent_path());
    // A plain file where the folder belongs makes mkdir answer EEXIST, and the last check in
    // create_folder() then reports failure.
    write_file(m_folder, "not a folder");
    auto logger = make_logger();
    logger->log(Level::Error, k_target, "still seen");
    EXPECT_EQ(m_out.str(), format_line(k_time, Level::Error, k_target, "still seen") + "\n");
    EXPECT_EQ(page().size(), 1u);
    EXPECT_EQ(read_file(m_folder), "not a folder");
}

TEST_F(LogTest, FileRotatesBeforeAWriteWouldReachTheMaximum)
{
    // Each line is 80 bytes with its newline.
    const std::string message(80 - format_line(k_time, Level::Info, k_target, "").size() - 1, 'a');
    // The prefix for this level and target is 50 bytes, so the message gets 29 and the newline
    // brings the line to 80.
    const std::string line = format_line(k_time, Level::Info, k_target, message) + "\n";
    ASSERT_EQ(line.size(), 80u);

    // Two lines make 160, below the limit. The third would reach exactly 240, and the comparison
    // is >=, so it goes to a new file.
    auto logger = make_logger(240);
    logger->log(Level::Info, k_target, message);
    logger->log(Level::Info, k_target, message);
    EXPECT_EQ(file_names(m_folder), std::set<std::string>{"halvets-desktop.log"});

    // The rotated name must carry this later time, 14:07:12, and not that of the lines inside it.
    m_now = k_time + std::chrono::seconds(3);
    logger->log(Level::Info, k_target, message); // would make 240
    std::string rotated = "halvets-desktop_2024-03-05_14-07-12.log";
    EXPECT_EQ(file_names(m_folder), (std::set<std::string>{"halvets-desktop.log", rotated}));
    EXPECT_EQ(read_file(m_folder / rotated), line + line);
    EXPECT_EQ(read_file(m_folder / "halvets-desktop.log"),
              format_line(m_now, Level::Info, k_target, message) + "\n");
}

TEST_F(LogTest, WriteThatStaysBelowTheMaximumDoesNotRotate)
{
    // One byte more than the three lines together: 160 + 80 is 240, still under 241, so the third
    // line fits.
    auto logger = make_logger(241);
    const std::string message(80 - format_line(k_time, Level::Info, k_target, "").size() - 1, 'a');
    for (int i = 0; i < 3; ++i)
        logger->log(Level::Info, k_target, message);
    EXPECT_EQ(file_names(m_folder), std::set<std::string>{"halvets-desktop.log"});
    EXPECT_EQ(fs::file_size(m_folder / "halvets-desktop.log"), 240u);
}

TEST_F(LogTest, RotationInTheSameSecondPicksAFreshName)
{
    // Each line is 71 bytes, over the limit of 60. The first still goes into the empty file, and
    // each of the next three rotates, giving three older files in one second.
    auto logger = make_logger(60);
    for (int i = 0; i < 4; ++i)
        logger->log(Level::Debug, "webview", "0123456789012345678901234567890");
    EXPECT_EQ(file_names(m_folder), (std::set<std::string>{
                                        "webview.log",
                                        "webview_2024-03-05_14-07-09.log",
                                        "webview_2024-03-05_14-07-09_1.log",
                                        "webview_2024-03-05_14-07-09_2.log",
                                    }));
}

TEST_F(LogTest, EleventhOlderFileRemovesTheOldest)
{
    fs::create_directories(m_folder);
    std::set<std::string> expected = {"webview.log"};
    for (int day = 1; day <= 10; ++day) {
        char name[64];
        std::snprintf(name, sizeof name, "webview_2024-02-%02d_08-00-00.log", day);
        write_file(m_folder / name, "old");
        // Day 1 is left out of `expected`, being the one that must go.
        if (day > 1)
            expected.insert(name);
    }
    auto logger = make_logger(60);
    logger->log(Level::Debug, "webview", "0123456789012345678901234567890");
    // Ten rotated files and the live one: prune() removes nothing at exactly ten.
    EXPECT_EQ(file_names(m_folder).size(), 11u) << "ten older files are kept at open";

    // 71 + 71 passes 60, so this record rotates the file. That makes eleven older files, and
    // prune() removes the one of 2024-02-01.
    logger->log(Level::Debug, "webview", "0123456789012345678901234567890");
    expected.insert("webview_2024-03-05_14-07-09.log");
    EXPECT_EQ(file_names(m_folder), expected);
}

TEST_F(LogTest, OpeningPrunesToTheTenNewestOlderFiles)
{
    fs::create_directories(m_folder);
    std::vector<std::string> older;
    for (int month = 1; month <= 12; ++month) {
        char name[64];
        std::snprintf(name, sizeof name, "halvets-desktop_2023-%02d-15_10-30-00.log", month);
        older.push_back(name);
        write_file(m_folder / name, "old");
    }
    // Same second, told apart by the counter; not rotated files of this log.
    older.push_back("halvets-desktop_2023-12-15_10-30-00_1.log");
    write_file(m_folder / older.back(), "old");
    // Each is turned away by parse_rotated_name(): the first has the other log's base, the next
    // two are too short to hold a stamp, and the last has no matching base.
    const std::vector<std::string> unrelated = {
        "webview_2020-01-01_00-00-00.log", "halvets-desktop_backup.log", "halvets-desktop_2020-01-01.log",
        "notes.txt",
    };
    for (const std::string& name : unrelated)
        write_file(m_folder / name, "keep");

    auto logger = make_logger();
    logger->log(Level::Warn, k_target, "start");

    // Twelve months and the extra file make 13, and ten are kept, so the three oldest, January to
    // March, are removed.
    std::set<std::string> expected(older.begin() + 3, older.end());
    expected.insert(unrelated.begin(), unrelated.end());
    expected.insert("halvets-desktop.log");
    EXPECT_EQ(file_names(m_folder), expected);
}

TEST_F(LogTest, ExistingFileSizeCountsTowardsTheMaximum)
{
    fs::create_directories(m_folder);
    write_file(m_folder / "halvets-desktop.log", std::string(90, 'x'));
    auto logger = make_logger(100);
    // The new line is 52 bytes, and 90 + 52 passes 100. Counted from zero it would fit, and no
    // rotation would happen.
    logger->log(Level::Info, k_target, "m");
    EXPECT_EQ(read_file(m_folder / "halvets-desktop_2024-03-05_14-07-09.log"), std::string(90, 'x'));
}

TEST_F(LogTest, ConcurrentRecordsStayWholeLines)
{
    // 800 lines of 66 bytes are about 53 kB, far below the default limit, so all stay in one file.
    auto logger = make_logger();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i)
                logger->log(Level::Info, std::string(k_target) + "::thread" + std::to_string(t), "record");
        });
    for (std::thread& thread : threads)
        thread.join();

    std::istringstream file(read_file(m_folder / "halvets-desktop.log"));
    std::size_t count = 0;
    // Records mixed within a line would break its ending or the count.
    for (std::string line; std::getline(file, line); ++count)
        ASSERT_TRUE(line.ends_with("] record")) << line;
    EXPECT_EQ(count, 800u);
    EXPECT_EQ(page().size(), 800u);
}

TEST_F(LogTest, FreeFunctionsReachTheInstalledLogger)
{
    // The logger reads the fixture's clock, so the lines carry k_time although they come through
    // the free functions.
    install(make_logger());
    error(k_target, "e");
    warn(target<"auth_vault">, "w");
    info(k_target, "i");
    debug(k_target, "dropped");
    trace("webview", "t");
    EXPECT_EQ(m_out.str(), format_line(k_time, Level::Error, k_target, "e") + "\n"
                               + format_line(k_time, Level::Warn, "halvets_desktop_lib::auth_vault", "w") + "\n"
                               + format_line(k_time, Level::Info, k_target, "i") + "\n"
                               + format_line(k_time, Level::Trace, "webview", "t") + "\n");
}

TEST_F(LogTest, WithoutALoggerPassingRecordsGoToStandardError)
{
    install(nullptr);
    ::testing::internal::CaptureStderr();
    info(k_target, "early");
    debug(k_target, "filtered");
    std::string err = ::testing::internal::GetCapturedStderr();
    // Only the end of the line is looked for, as the time comes from the real system clock here.
    EXPECT_NE(err.find("[INFO][halvets_desktop_lib] early\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("filtered"), std::string::npos) << err;
}

// In a fresh process of its own: only the first logger of a process takes them.
TEST_F(LogTest, RecordsFromBeforeTheFirstLoggerReachItsFiles)
{
    // The threadsafe style runs the program again for the child, so g_ever_installed starts out
    // false there; a plain fork would inherit it from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Early records carry the real time, so only their endings are compared. The first logger puts
    // the error in the desktop file and the trace in the webview file, and m_out holds just
    // "after", since write_earlier() skips the stream. The record logged between the two installs
    // must be missing from the files: once a logger has been installed, log() keeps no more
    // records. The result leaves the child as its exit code, with both logs printed to explain a
    // failed run.
    EXPECT_EXIT(
        {
            ::testing::internal::CaptureStderr();
            error(k_target, "Failed before the logger");
            debug(k_target, "filtered");
            trace("webview", "early page record");
            (void)::testing::internal::GetCapturedStderr();
            install(make_logger());
            info(k_target, "after");
            install(nullptr);
            warn(k_target, "after the run");
            install(make_logger());
            const std::string desktop = read_file(m_folder / std::string(k_desktop_log_name));
            const std::string webview = read_file(m_folder / std::string(k_webview_log_name));
            const std::string first = desktop.substr(0, desktop.find('\n') + 1);
            const bool ok = first.ends_with("[ERROR][halvets_desktop_lib] Failed before the logger\n")
                && desktop.substr(first.size()) == format_line(k_time, Level::Info, k_target, "after") + "\n"
                && webview.ends_with("[TRACE][webview] early page record\n")
                && m_out.str() == format_line(k_time, Level::Info, k_target, "after") + "\n";
            std::fprintf(stderr, "desktop log:\n%s\nwebview log:\n%s\n", desktop.c_str(), webview.c_str());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace util::log
