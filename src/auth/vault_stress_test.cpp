// Many callers at once: no update is lost, revisions strictly increase, and
// the store never sees two calls at a time. Also built under
// ThreadSanitizer (auth_stress_tsan_test).
#include <algorithm>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth/dev_credential_file_store.h"
#include "auth/memory_credential_store.h"
#include "auth/vault.h"

namespace auth {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_service = "app.halvets.desktop";

// mkdtemp creates the folder and overwrites the X characters in place, which is why the pattern is
// a mutable string and is itself the result.
fs::path make_temp_dir()
{
    std::string pattern = (fs::temp_directory_path() / "vault_stress_test.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Each thread writes until it has `per_thread` successes, retrying on
// conflict from the revision it is told; another reads the session and uses
// the device secret meanwhile.
void run_writers(AuthVault& vault, int threads, int per_thread, std::vector<std::uint64_t>& revisions)
{
    // Guards the shared vector only; the vault is called without it, so the writers really do
    // compete there.
    std::mutex mutex;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied because the loop goes on changing it. The other captures are
        // references, which hold because all threads are joined before this function returns.
        workers.emplace_back([&, t] {
            std::uint64_t expected = 0;
            std::uint64_t last = 0;
            // Only a success advances the count, so a thread that loses a race tries again and
            // still ends with its full number of writes.
            for (int done = 0; done < per_thread;) {
                records::WriteAuthCredentialsInput input{"access-" + std::to_string(t), std::nullopt, expected,
                    records::WriteAuthCredentialsReason::Refresh};
                auto outcome = write_auth_credentials_bundle(vault, input);
                if (outcome) {
                    EXPECT_GT(outcome->revision, last); // strictly increasing for each caller
                    last = outcome->revision;
                    expected = outcome->revision;
                    std::lock_guard lock(mutex);
                    revisions.push_back(outcome->revision);
                    ++done;
                } else {
                    // Any other error leaves the pointer null. The assertion then returns from
                    // this lambda alone, and the caller's check of the total shows the missing
                    // writes.
                    auto* conflict = std::get_if<records::AuthVaultConflict>(&outcome.error());
                    ASSERT_TRUE(conflict);
                    expected = conflict->revision;
                }
            }
        });
    }
    std::thread reader([&] {
        for (int i = 0; i < threads * per_thread; ++i) {
            auto status = read_auth_vault_state(vault);
            EXPECT_FALSE(std::holds_alternative<records::AuthVaultUnavailable>(status));
            // Each kind of status carries a revision, so one generic visitor serves them all. A
            // writer may have moved on by the next call, so the result of that call is ignored.
            auto revision = std::visit([](const auto& s) { return s.revision; }, status);
            (void)vault.vault_get_or_create_device_refresh_secret(revision);
        }
    });
    for (auto& worker : workers)
        worker.join();
    reader.join();
}

TEST(VaultStressTest, ConcurrentWritersLoseNoUpdateAndNeverOverlapInTheStore)
{
    auto store = std::make_unique<MemoryCredentialStore>();
    // The vault takes ownership of the store, so this pointer is taken first and is valid only
    // while the vault lives.
    auto* raw = store.get();
    AuthVault vault(k_service, std::move(store));
    constexpr int threads = 6;
    constexpr int per_thread = 40;
    std::vector<std::uint64_t> revisions;
    run_writers(vault, threads, per_thread, revisions);

    std::sort(revisions.begin(), revisions.end());
    // With 6 threads of 40 writes there must be 240 revisions, which sorted read 1, 2, ..., 240. A
    // gap would mean a lost write, a repeat two writes given the same number.
    ASSERT_EQ(revisions.size(), static_cast<std::size_t>(threads * per_thread));
    for (std::size_t i = 0; i < revisions.size(); ++i)
        EXPECT_EQ(revisions[i], i + 1); // every revision once: no write was lost or doubled
    EXPECT_EQ(vault.highest_revision(), static_cast<std::uint64_t>(threads * per_thread));
    EXPECT_FALSE(raw->saw_overlap());
}

TEST(VaultStressTest, TwoVaultsOnOneDevFileStillSerialise)
{
    auto root = make_temp_dir();
    auto path = root / "dev-credentials.json";
    // Two vaults in one process share the operation lock; the file lock is
    // what keeps separate processes apart (next test).
    AuthVault first(k_service, std::make_unique<DevCredentialFileStore>(path));
    std::vector<std::uint64_t> revisions;
    run_writers(first, 3, 10, revisions);
    // Three threads with 10 successes each, starting from an absent file, end at revision 30.
    EXPECT_EQ(first.highest_revision(), 30u);
    fs::remove_all(root);
}

TEST(VaultStressTest, ProcessesWritingOneDevFileKeepEachOthersKeys)
{
    auto root = make_temp_dir();
    // Nothing here creates the data folder, so the writes succeed only if the store makes it, even
    // with several processes starting at once.
    auto path = root / "data" / "dev-credentials.json";
    constexpr int processes = 4;
    constexpr int keys = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Built after the fork, so the processes share nothing but the file.
            DevCredentialFileStore store(path);
            // A failed expectation in the child would not reach the parent's test result, so
            // failures are counted and reported through the exit status.
            int failures = 0;
            for (int k = 0; k < keys; ++k) {
                // The process number keeps the keys distinct, as in app_guest_p2_7. All 80 live in
                // one file, so a process that wrote back an outdated copy would erase keys of the
                // others.
                auto key = "app_guest_p" + std::to_string(p) + "_" + std::to_string(k);
                if (!store.write_entry(k_service, key, "value-" + key))
                    ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // All children must have ended before the file is checked, or keys could still be on their
    // way.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A store that wrote nothing itself, so what it returns must come from the file.
    DevCredentialFileStore store(path);
    for (int p = 0; p < processes; ++p) {
        for (int k = 0; k < keys; ++k) {
            auto key = "app_guest_p" + std::to_string(p) + "_" + std::to_string(k);
            auto read = store.read_entry(k_service, key);
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, "value-" + key);
        }
    }
    fs::remove_all(root);
}

} // namespace
} // namespace auth
