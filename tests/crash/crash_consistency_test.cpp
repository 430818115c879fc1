// Saves killed with SIGKILL at random instants: the next open sees the
// last finished save or the one that was under way, never a torn state,
// and saving works again.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crash_writers.h"
#include "platform/environment.h"

namespace crash {
namespace {

namespace fs = std::filesystem;

// Decides how many kills one test run makes per writer: the number in the environment variable
// when it is set and not empty, else 25.
int rounds()
{
    auto chosen = platform::environment::get_non_empty("HALVETS_CRASH_ROUNDS");
    return chosen ? std::atoi(chosen->c_str()) : 25;
}

// A crash_writer child whose standard output we read.
class Child {
public:
    // Forks and runs the crash_writer program with its standard output on a pipe. Both pipe ends
    // close on exec, and dup2 leaves only the standard output copy open in the new program. With
    // the parent's write end closed too, reading comes to an end of file once the child is dead.
    Child(std::string_view writer, const fs::path& folder, std::uint64_t first)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        // Built before the fork, so that the child has nothing to allocate between fork and exec.
        const std::string name(writer), dir = folder.string(), from = std::to_string(first);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execl(CRASH_WRITER, CRASH_WRITER, name.c_str(), dir.c_str(), from.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Child()
    {
        // Still positive only when the test left before kill_and_last_saved(), as when
        // wait_ready() fails its assertion.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // Blocks until the child says "ready"; false when it ended first.
    bool wait_ready()
    {
        // Searches all the text so far, since one read may end in the middle of the word. Whatever
        // follows it stays in m_lines for kill_and_last_saved().
        while (m_lines.find("ready\n") == std::string::npos) {
            if (!read_some())
                return false;
        }
        return true;
    }

    // Kills the child and answers the last generation it finished saving.
    std::optional<std::uint64_t> kill_and_last_saved()
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // The process is reaped, so its number may be given to another: the destructor must not
        // signal it.
        m_pid = -1;
        // What the child wrote before it died is still in the pipe, so this reads on to the end of
        // file before the lines are judged.
        while (read_some()) { }
        std::optional<std::uint64_t> last;
        std::size_t start = m_lines.find("ready\n");
        // Skips the six bytes of "ready" and its newline. With "ready", "4" and "5" on lines of
        // their own, the loop below ends with 5.
        start = start == std::string::npos ? 0 : start + 6;
        while (true) {
            auto end = m_lines.find('\n', start);
            // Only a number with its newline counts; with none, the answer stays empty.
            if (end == std::string::npos)
                break;
            last = std::stoull(m_lines.substr(start, end - start));
            start = end + 1;
        }
        return last;
    }

private:
    // Appends what one read gives. False means end of file or an error; an interrupted read gives
    // true with nothing added, so that the callers' loops try again.
    bool read_some()
    {
        char buffer[256];
        ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return false;
        m_lines.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_lines;
};

// Gives each test a new folder of its own, removed afterwards; the parameter is a writer's name.
class CrashConsistencyTest : public ::testing::TestWithParam<std::string_view> {
protected:
    CrashConsistencyTest()
    {
        // mkdtemp writes the chosen name over the X's, so the string must be a modifiable one.
        std::string pattern = (fs::temp_directory_path() / "crash_consistency.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_folder = pattern;
    }
    ~CrashConsistencyTest() override
    {
        std::error_code ec;
        // The overload with an error code does not throw for a file system error, which a
        // destructor must not let out.
        fs::remove_all(m_folder, ec);
    }

    fs::path m_folder;
};

TEST_P(CrashConsistencyTest, AKilledSaveLeavesTheOldStateOrTheNew)
{
    const auto* writer = find_crash_writer(GetParam());
    ASSERT_NE(writer, nullptr);
    std::mt19937 random(std::random_device {}());
    // From at once to a few saves in.
    std::uniform_int_distribution<int> delay_us(0, 30'000);

    std::optional<std::uint64_t> saved; // the state before the round
    for (int round = 0; round < rounds(); ++round) {
        // Continues the numbering, so that no generation is used for two different saves: after a
        // saved 4 the child starts at 5.
        const std::uint64_t first = saved ? *saved + 1 : 1;
        std::optional<std::uint64_t> finished;
        {
            Child child(writer->name, m_folder, first);
            ASSERT_TRUE(child.wait_ready()) << "round " << round;
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            finished = child.kill_and_last_saved();
        }
        // The child prints a number only after its save returned. If it printed 5 and 6, the old
        // state is 6; if it printed nothing, it is what the round before left.
        const std::optional<std::uint64_t> old_state = finished ? finished : saved;
        // The one save that may be under way, or done but not yet printed. With 6 printed that is
        // 7, and the child cannot have begun 8.
        const std::uint64_t new_state = old_state ? *old_state + 1 : first;

        auto loaded = writer->load(m_folder);
        // An empty folder is right only while no save has ever finished. The message reads
        // old_state only when the check fails, which is when it holds a value.
        if (loaded.empty) {
            ASSERT_FALSE(old_state) << "round " << round << ": generation " << *old_state << " was saved";
        } else {
            ASSERT_TRUE(loaded.generation) << "round " << round << ": " << loaded.problem;
            EXPECT_TRUE(loaded.generation == old_state || loaded.generation == new_state)
                << "round " << round << ": loaded " << *loaded.generation << ", saved "
                << (old_state ? std::to_string(*old_state) : "none");
        }

        // And the next save after the crash works.
        const std::uint64_t next = (loaded.generation ? *loaded.generation : new_state) + 1;
        ASSERT_TRUE(writer->save(m_folder, next)) << "round " << round;
        ASSERT_EQ(writer->load(m_folder).generation, next) << "round " << round;
        // The save made here after the crash is the old state of the next round.
        saved = next;
    }
}

// The check above means something only if a torn file reads as torn.
TEST_P(CrashConsistencyTest, AFileCutShortReadsAsTorn)
{
    const auto* writer = find_crash_writer(GetParam());
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->load(m_folder).empty);
    ASSERT_TRUE(writer->save(m_folder, 7));
    ASSERT_EQ(writer->load(m_folder).generation, 7u);
    // Halves whatever files the save left, so the test need not know a writer's file names.
    for (const auto& entry : fs::recursive_directory_iterator(m_folder)) {
        if (entry.is_regular_file())
            fs::resize_file(entry.path(), entry.file_size() / 2);
    }
    auto loaded = writer->load(m_folder);
    // Neither a generation nor empty is how a load reports a torn state.
    EXPECT_FALSE(loaded.generation);
    EXPECT_FALSE(loaded.empty);
}

std::vector<std::string_view> writer_names()
{
    std::vector<std::string_view> names;
    for (const auto& writer : crash_writers())
        names.push_back(writer.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Writers, CrashConsistencyTest, ::testing::ValuesIn(writer_names()),
    [](const auto& info) {
        std::string name(info.param);
        // GoogleTest allows only letters, digits and underscores in these names: "kv-store"
        // becomes "kv_store".
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
} // namespace crash
