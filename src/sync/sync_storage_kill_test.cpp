// A process killed while it applies a change to a store file: the file
// holds the old state or the new one, never a mix.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sync/sync_storage.h"
#include "sync/testing/file_fixture.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace sync_storage {
namespace {

namespace fs = std::filesystem;

using records::SyncLaneChange;
using records::SyncRecord;

// The two states differ in count, key prefix and meta, so generation_of can tell them apart.
constexpr int k_old_count = 2000;
constexpr int k_new_count = 8000;

// The defaults mean that nothing was started. Otherwise `out` is the read end of the helper's
// output, which kill_and_reap closes.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn_helper(const fs::path& db_path, const char* mode)
{
    int fds[2];
    // O_CLOEXEC closes both pipe ends in the helper when it is executed. The copy that dup2 makes
    // as standard output lacks the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    // Built before the fork, so that the child makes nothing but system calls until it becomes the
    // helper. If execl fails it ends with 127, and wait_for sees the end of output.
    const std::string count = std::to_string(k_new_count);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execl(SYNC_CRASH_HELPER, SYNC_CRASH_HELPER, db_path.c_str(), mode, count.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Reads the helper's signals until `wanted`; false at end of output.
bool wait_for(const Child& child, char wanted)
{
    char c = 0;
    while (true) {
        ssize_t n = ::read(child.out, &c, 1);
        // Other signals are read and skipped, so a caller may wait for a later one directly.
        if (n == 1 && c == wanted)
            return true;
        if (n == 0 || (n < 0 && errno != EINTR))
            return false;
    }
}

int kill_and_reap(Child& child)
{
    ::kill(child.pid, SIGKILL);
    // A helper that had already ended keeps its own exit status, so the caller can tell whether
    // the kill was what stopped it.
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) { }
    ::close(child.out);
    return status;
}

enum class Generation { Old, New, Mixed };

// A failed load counts as Mixed, so an unreadable store can't pass for either state.
Generation generation_of(SyncStorage& store)
{
    auto snapshot = store.load("notes", "ws-1");
    if (!snapshot)
        return Generation::Mixed;
    auto all_named = [&](const std::string& prefix, int count) {
        if (snapshot->records.size() != static_cast<std::size_t>(count))
            return false;
        for (const auto& record : snapshot->records) {
            // rfind with position 0 tests for a prefix. Each value has to begin with its own key,
            // as "old-7" does with "old-7ooo", so a value stored under the wrong key is noticed.
            if (record.key.rfind(prefix, 0) != 0 || record.value.rfind(record.key, 0) != 0)
                return false;
        }
        return true;
    };
    const std::vector<SyncRecord> old_meta{{"generation", "old"}};
    const std::vector<SyncRecord> new_meta{{"generation", "new"}};
    if (snapshot->meta == old_meta && all_named("old-", k_old_count))
        return Generation::Old;
    if (snapshot->meta == new_meta && all_named("new-", k_new_count))
        return Generation::New;
    return Generation::Mixed;
}

class SyncStorageKillTest : public SyncStorageFileTest {
protected:
    void write_old_state()
    {
        auto store = open_sync_storage(m_data);
        SyncLaneChange change;
        // Replace clears whatever an earlier run left, so this can be called again on the same
        // file.
        change.replace = true;
        for (int i = 0; i < k_old_count; ++i) {
            auto key = "old-" + std::to_string(i);
            change.put.push_back({key, key + std::string(512, 'o')});
        }
        change.meta = {{"generation", "old"}};
        ASSERT_TRUE(store->apply("notes", "ws-1", change));
        ASSERT_EQ(generation_of(*store), Generation::Old);
    }

    Generation reopen_and_read()
    {
        // Opens the database directly, not through open_sync_storage, whose fallback to memory
        // would hide a file that no longer opens.
        auto opened = SyncStorage::open_database(m_db_path);
        EXPECT_THAT(opened, IsOk());
        return opened ? generation_of(**opened) : Generation::Mixed;
    }
};

TEST_F(SyncStorageKillTest, KilledInsideTheTransactionLeavesTheOldState)
{
    // Each pair is the mode given to the helper and the signal to wait for before the kill.
    for (auto [mode, signal] : {std::pair{"mid", 'M'}, std::pair{"commit", 'C'}}) {
        write_old_state();
        auto child = spawn_helper(m_db_path, mode);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(wait_for(child, signal)) << mode;
        if (std::string(mode) == "mid") {
            EXPECT_GT(fs::file_size(m_db_path.string() + "-wal"), 0u) << "uncommitted pages reached the log";
        }
        int status = kill_and_reap(child);
        // Shows that the helper was still running when it was killed and had not ended by itself.
        ASSERT_TRUE(WIFSIGNALED(status)) << mode;
        EXPECT_EQ(reopen_and_read(), Generation::Old) << mode;
    }
}

TEST_F(SyncStorageKillTest, KilledAtAnyMomentLeavesOldOrNewNeverAMix)
{
    // A run left alone gives the new state, and how long a change takes here.
    write_old_state();
    auto child = spawn_helper(m_db_path, "free");
    ASSERT_TRUE(wait_for(child, 'R'));
    // The time from 'R' to 'D' is the measure by which the kills below are spread.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for(child, 'D'));
    auto duration = std::chrono::steady_clock::now() - started;
    kill_and_reap(child);
    ASSERT_EQ(reopen_and_read(), Generation::New);

    // Kills spread from the start of the change to past its commit, until
    // both states were seen; each round spreads them wider, should the
    // change run slower than it did above.
    constexpr int k_steps = 12;
    constexpr int k_rounds = 10;
    bool seen_old = false;
    bool seen_new = false;
    for (int run = 0; run < k_steps * k_rounds && !(seen_old && seen_new); ++run) {
        const int step = run % k_steps;
        const int round = run / k_steps;
        // An earlier kill may have left the new state, so every run starts by writing the old one
        // again.
        write_old_state();
        auto child = spawn_helper(m_db_path, "free");
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(wait_for(child, 'R'));
        // In round 0 the waits go from 0 to 1.1 times the measured duration, in round 9 up to 11
        // times. With 20 ms measured, run 17 is step 5 of round 1 and waits 20 * 2 * 5 / 10 = 20
        // ms.
        std::this_thread::sleep_for(duration * (round + 1) * step / 10);
        kill_and_reap(child);
        auto generation = reopen_and_read();
        EXPECT_NE(generation, Generation::Mixed) << "killed at step " << step << " of round " << round;
        seen_old = seen_old || generation == Generation::Old;
        seen_new = seen_new || generation == Generation::New;
    }
    EXPECT_TRUE(seen_old) << "no kill came before the commit";
    EXPECT_TRUE(seen_new) << "no kill came after the commit";
}

} // namespace
} // namespace sync_storage
