// The sync store on real database files: persistence, the schema version
// rule, the in-memory fallback and failures part-way through a change.
#include "sync/sync_storage.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sync/testing/file_fixture.h"
#include "sync/testing/storage_access.h"
#include "util/handle.h"
#include "util/log.h"
#include "util/testing/result_matchers.h"

using util::testing::FailsWith;

namespace sync_storage {
namespace {

namespace fs = std::filesystem;

using records::SyncLaneChange;
using records::SyncRecord;

// Reads in binary so that the bytes compare exactly. A file that can't be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts success and failure into one string, so that a failed comparison prints the store's own
// message.
std::string message_of(const Result<void>& result) { return result ? std::string("<ok>") : result.error().message(); }

// Runs `sql` on a connection of its own.
void exec_outside(const fs::path& db_path, const std::string& sql)
{
    // The handle closes the connection at the end of the function, so nothing of it is left open
    // when a test opens the store again. A failed ASSERT here leaves this helper alone: the
    // calling test records the failure and goes on.
    util::Handle<sqlite3, sqlite3_close> db;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), db.out()), SQLITE_OK);
    // sqlite3_exec allocates the message on failure, and it has to be given back with
    // sqlite3_free.
    util::Handle<char, sqlite3_free> error;
    EXPECT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, error.out()), SQLITE_OK)
        << (error ? error.get() : "");
}

TEST_F(SyncStorageFileTest, FileKeepsItsRowsInWalModeWithBothTables)
{
    {
        // The braces destroy this store before the next one opens, so the rows read below can only
        // come from the file.
        auto store = open_sync_storage(m_data);
        // The change is filled by position: replace flag, records to put, keys to delete, meta
        // entries.
        ASSERT_TRUE(store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {{"m", "x"}}}));
    }
    ASSERT_TRUE(fs::is_regular_file(m_db_path));

    auto store = open_sync_storage(m_data);
    EXPECT_EQ(records(*store), (std::vector<SyncRecord>{{"a", "1"}}));
    // A store that fell back to memory would have logged a warning, so zero shows that the file
    // itself is in use.
    EXPECT_EQ(warnings(), 0u);

    // The queries run on the store's own connection because synchronous and busy_timeout belong to
    // a connection, not to the file. The last row joins type, NOT NULL flag and place in the
    // primary key: TEXT12 is a NOT NULL text column that comes second in the key, and TEXT10 is
    // one outside it. "notnull" is quoted because SQLite also has it as a keyword.
    struct Case {
        const char* sql;
        const char* expected;
    } cases[] = {
        {"PRAGMA journal_mode", "wal"},
        {"PRAGMA synchronous", "1"},
        {"PRAGMA user_version", "1"},
        {"PRAGMA busy_timeout", "5000"},
        {"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND sql LIKE '%WITHOUT ROWID'", "2"},
        {"SELECT group_concat(name, ',') FROM pragma_table_info('sync_records')", "lane,scope,record_key,payload"},
        {"SELECT group_concat(name, ',') FROM pragma_table_info('sync_meta')", "lane,scope,meta_key,value"},
        {"SELECT group_concat(type || \"notnull\" || pk, ',') FROM pragma_table_info('sync_meta')",
            "TEXT11,TEXT12,TEXT13,TEXT10"},
    };
    for (const auto& c : cases) {
        auto got = SyncStorageTestAccess::query(*store, c.sql);
        ASSERT_TRUE(got) << c.sql;
        EXPECT_EQ(*got, c.expected) << c.sql;
    }
}

TEST_F(SyncStorageFileTest, OpenedElsewhereAnOperationWaitsForTheOpening)
{
    {
        auto store = open_sync_storage(m_data);
        ASSERT_TRUE(store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {}}));
    }
    // The launcher only keeps the task, so the store is handed back while its opening has not run,
    // and the test chooses the moment.
    std::function<void()> opening;
    auto store = open_sync_storage(m_data, [&](std::function<void()> task) { opening = std::move(task); });
    ASSERT_TRUE(opening);

    std::atomic<bool> applied = false;
    // This apply blocks until the opening is done. On the test's own thread it would never return,
    // since that thread is the one that starts the opening further down.
    std::thread early([&] {
        EXPECT_TRUE(store->apply("notes", "ws-1", {false, {{"b", "2"}}, {}, {}}));
        applied = true;
    });
    // The store is not open yet: the change can't have gone anywhere.
    EXPECT_FALSE(applied.load());
    // The opening has to be run before `early` is joined, or the join would wait for ever.
    std::thread([&] { opening(); }).join();
    early.join();
    // "a" was written by the earlier store, so seeing it next to "b" shows that the waiting change
    // reached the real file.
    EXPECT_EQ(records(*store), (std::vector<SyncRecord>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(warnings(), 0u);
}

// At exit a pool drops what has not started: an operation that waited for
// an opening dropped so fails, and so does every later one.
TEST_F(SyncStorageFileTest, OpeningDroppedUnrunFailsTheOperationsThatWaitForIt)
{
    std::function<void()> opening;
    auto store = open_sync_storage(m_data, [&](std::function<void()> task) { opening = std::move(task); });
    ASSERT_TRUE(opening);
    // A plain variable will do: the thread writes it, and the test reads it after the join.
    util::Result<void> waited;
    std::thread early([&] { waited = store->apply("notes", "ws-1", {false, {{"b", "2"}}, {}, {}}); });
    // Assigning nullptr destroys the task with all that it captured, which is the only sign the
    // store gets that the opening won't come. This may happen before or after `early` reaches
    // apply, and the test expects the same failure either way.
    std::thread([&] { opening = nullptr; }).join();
    early.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), k_not_open_message);
    auto later = store->load("notes", "ws-1");
    ASSERT_THAT(later, FailsWith(util::ErrorKind::Unavailable));
}

TEST_F(SyncStorageFileTest, OpenedElsewhereAnUnusableFileStillFallsBackToMemory)
{
    fs::create_directories(m_data.parent_path());
    { std::ofstream blocker(m_data); } // a file where the data folder should be
    // This launcher runs the task at once on the calling thread, so the fallback is tested without
    // any timing.
    auto store = open_sync_storage(m_data, [](std::function<void()> task) { task(); });
    EXPECT_TRUE(store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {}}));
    EXPECT_EQ(records(*store), (std::vector<SyncRecord>{{"a", "1"}}));
    EXPECT_EQ(warnings(), 1u);
}

TEST_F(SyncStorageFileTest, SchemaVersionOtherThanOneStartsEmpty)
{
    // Version 0 is what SQLite reports when nobody has set one, and 2 stands for a newer schema.
    // The case with 1 is the control: it shows that changing the file from outside does not itself
    // lose the rows.
    struct Case {
        int version;
        bool kept;
    } cases[] = {{0, false}, {2, false}, {1, true}};
    for (const auto& c : cases) {
        fs::remove_all(m_data);
        {
            auto store = open_sync_storage(m_data);
            ASSERT_TRUE(store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {{"m", "x"}}}));
        }
        exec_outside(m_db_path, "PRAGMA user_version = " + std::to_string(c.version));

        // Opening applies the version rule: on a mismatch both tables come up empty and the
        // version is back at 1, so the next start keeps its rows.
        auto store = open_sync_storage(m_data);
        auto snapshot = store->load("notes", "ws-1").value();
        EXPECT_EQ(snapshot.records.size(), c.kept ? 1u : 0u) << c.version;
        EXPECT_EQ(snapshot.meta.size(), c.kept ? 1u : 0u) << c.version;
        EXPECT_EQ(SyncStorageTestAccess::query(*store, "PRAGMA user_version").value(), "1") << c.version;
    }
    // Starting empty is not a fallback to memory, so it must not warn.
    EXPECT_EQ(warnings(), 0u);
}

TEST_F(SyncStorageFileTest, UnusableFileFallsBackToMemoryWithOneWarning)
{
    // `untouched` is the path whose bytes have to be the same after the runs as before: an
    // unusable file is left as it was found, not deleted or overwritten.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        fs::path untouched;
    } cases[] = {
        {"not a database",
            [&] {
                fs::create_directories(m_data);
                // The file needs contents, because SQLite takes an empty one for a new database.
                // These bytes lack the header that every SQLite file starts with.
                std::ofstream(m_db_path, std::ios::binary) << std::string(8192, 'g');
            },
            m_db_path},
        {"folder cannot be created",
            [&] {
                fs::create_directories(m_data.parent_path());
                std::ofstream(m_data, std::ios::binary) << "a file where the folder belongs";
            },
            m_data},
    };
    for (const auto& c : cases) {
        fs::remove_all(m_root / "data");
        c.prepare();
        const std::string before = read_file(c.untouched);
        // Emptying the log restarts the count of warnings for this case.
        m_log.str("");

        // Each start warns once, so the count is 1 after the first run and 2 after the second. The
        // second run also shows that the rows of the first were held in memory alone.
        for (int run = 0; run < 2; ++run) {
            auto store = open_sync_storage(m_data);
            // Nothing of the previous run survives.
            EXPECT_TRUE(records(*store).empty()) << c.name;
            ASSERT_TRUE(store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {}})) << c.name;
            EXPECT_EQ(records(*store), (std::vector<SyncRecord>{{"a", "1"}})) << c.name;
            EXPECT_EQ(warnings(), run + 1u) << c.name;
        }
        EXPECT_NE(m_log.str().find("[WARN][halvets_desktop_lib::sync_storage] Sync cache unavailable; using memory only: "),
            std::string::npos)
            << m_log.str();
        EXPECT_EQ(read_file(c.untouched), before) << c.name;
        EXPECT_FALSE(fs::exists(m_db_path.string() + "-wal")) << c.name;
    }
}

// Root writes whatever a file's mode says: `run` then goes as nobody, in a
// child over a tree it owns. Answers what went wrong, empty when nothing.
std::string as_ordinary_user(const fs::path& root, const std::function<std::string()>& run)
{
    // Without root the file modes already apply, so `run` goes directly in this process.
    if (::geteuid() != 0)
        return run();
    constexpr uid_t k_nobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        (void)::lchown(entry.path().c_str(), k_nobody, k_nobody);
    (void)::lchown(root.c_str(), k_nobody, k_nobody);
    // The child works on a copy of the memory, so its answer has to come back through a pipe.
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    // The child leaves through _exit, which skips the exit handlers and output buffers it
    // inherited from the test runner.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // Groups go first and the user last: once the process has given up uid 0 it may no longer
        // change its groups. The && chain keeps that order, and `run` is not called if any step
        // fails.
        std::string failure = ::setgroups(0, nullptr) == 0 && ::setresgid(k_nobody, k_nobody, k_nobody) == 0
                && ::setresuid(k_nobody, k_nobody, k_nobody) == 0
            ? run()
            : "can't become nobody";
        (void)!::write(out[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string failure;
    char buffer[512];
    // read gives 0 once no write end is open, which is why the parent closes its own copy first.
    // Reading comes before waitpid, since a child with more text than the pipe holds would block
    // and never end.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        failure.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed has written nothing, and an empty answer means success, so its exit
    // status has to be checked too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failure += " (the child did not end normally)";
    return failure;
}

TEST_F(SyncStorageFileTest, FileMadeWritableAgainIsUsedAtTheNextStart)
{
    struct Case {
        const char* name;
        std::function<void()> break_it;
    } cases[] = {
        {"database read-only for one start",
            [&] {
                // The start in between finds a file it can't write. The result of its apply is
                // ignored, but its "lost" record must not be in the file at the end.
                fs::permissions(m_db_path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                auto store = open_sync_storage(m_data);
                (void)store->apply("notes", "ws-1", {false, {{"lost", "x"}}, {}, {}});
                fs::permissions(m_db_path, fs::perms::owner_read | fs::perms::owner_write);
            }},
        {"journal files left read-only",
            [&] {
                // A clean close removes both side files, so they are made here again, empty and
                // without write permission. Nothing repairs them before the next start, which has
                // to cope by itself.
                for (const char* suffix : {"-wal", "-shm"}) {
                    fs::path side = m_db_path.string() + suffix;
                    std::ofstream{side};
                    fs::permissions(side, fs::perms::owner_read);
                }
            }},
    };
    for (const auto& c : cases) {
        fs::remove_all(m_root / "data");
        fs::create_directories(m_root / "data");
        // The body reports by returning text. It may run in a forked child, and a failed EXPECT
        // there would never reach the test's result.
        std::string failure = as_ordinary_user(m_root, [&]() -> std::string {
            {
                auto store = open_sync_storage(m_data);
                if (!store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {}}))
                    return "first write failed";
            }
            c.break_it();
            // The broken start may rightly have warned, so just the starts from here on are
            // counted.
            m_log.str("");
            {
                auto store = open_sync_storage(m_data);
                if (auto applied = store->apply("notes", "ws-1", {false, {{"b", "2"}}, {}, {}}); !applied)
                    return "write after the repair: " + applied.error().message();
            }
            // A write that went to memory would have succeeded as well. Opening once more shows
            // that both records are in the file.
            auto store = open_sync_storage(m_data);
            auto snapshot = store->load("notes", "ws-1");
            if (!snapshot || snapshot->records != std::vector<SyncRecord>{{"a", "1"}, {"b", "2"}})
                return "the file does not hold both writes";
            if (warnings() != 0)
                return "fell back to memory: " + m_log.str();
            return "";
        });
        EXPECT_EQ(failure, "") << c.name;
    }
}

TEST_F(SyncStorageFileTest, CacheAndItsFolderAreTheUsersAlone)
{
    // Keeps the permission bits and drops the file type. A path that can't be read gives 0, which
    // matches none of the expected modes.
    auto mode = [](const fs::path& path) {
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool parent_made_here;
    } cases[] = {
        {"made here", [] {}, true},
        {"left open to others by an earlier run",
            [&] {
                fs::create_directories(m_data);
                ::chmod(m_data.c_str(), 0755);
                // Makes the database file before the store does, so that opening has to tighten an
                // existing file and folder and not just create them with the right modes.
                exec_outside(m_db_path, "CREATE TABLE t (x)");
                ::chmod(m_db_path.c_str(), 0644);
            },
            false},
    };
    for (const auto& c : cases) {
        fs::remove_all(m_root / "data");
        c.arrange();
        auto store = open_sync_storage(m_data);
        ASSERT_TRUE(store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {}})) << c.name;
        // The parent's mode is checked just where the store made that folder itself.
        if (c.parent_made_here)
            EXPECT_EQ(mode(m_root / "data"), 0700u) << c.name;
        EXPECT_EQ(mode(m_data), 0700u) << c.name;
        EXPECT_EQ(mode(m_db_path), 0600u) << c.name;
        // The store is still open here, as the -wal file would be gone after a clean close.
        EXPECT_EQ(mode(m_db_path.string() + "-wal"), 0600u) << c.name;
        EXPECT_EQ(warnings(), 0u) << c.name;
    }
}

TEST_F(SyncStorageFileTest, DiskFullPartWayLeavesThePreviousContents)
{
    SyncLaneChange old_state;
    old_state.put = {{"a", "1"}, {"b", "2"}};
    old_state.meta = {{"generation", "old"}};
    {
        auto store = open_sync_storage(m_data);
        ASSERT_TRUE(store->apply("notes", "ws-1", old_state));
        auto pages = SyncStorageTestAccess::query(*store, "PRAGMA page_count").value();
        // Allows eight pages more than are in use. The change below holds 500 * 2048 = 1,024,000
        // bytes, while eight pages hold 524,288 even at SQLite's largest page size, so it runs out
        // part-way. The limit belongs to this connection and does not bind the reopened store.
        ASSERT_TRUE(SyncStorageTestAccess::exec(*store, "PRAGMA max_page_count = " + std::to_string(std::stoi(pages) + 8)));

        SyncLaneChange big;
        // With replace the old rows are deleted first, so the rollback has to bring them back as
        // well as drop the new ones.
        big.replace = true;
        for (int i = 0; i < 500; ++i)
            big.put.push_back({"k" + std::to_string(i), std::string(2048, 'x')});
        big.meta = {{"generation", "new"}};
        EXPECT_EQ(message_of(store->apply("notes", "ws-1", big)), "database or disk is full");
        // Succeeds only if the failed change left no transaction open. It keeps ws-1, so the rows
        // compared next are not affected.
        EXPECT_EQ(message_of(store->clear_except("notes", "ws-1")), "<ok>");
        EXPECT_EQ(records(*store), old_state.put);
    }
    auto reopened = open_sync_storage(m_data);
    auto snapshot = reopened->load("notes", "ws-1").value();
    EXPECT_EQ(snapshot.records, old_state.put);
    EXPECT_EQ(snapshot.meta, (std::vector<SyncRecord>{{"generation", "old"}}));
}

TEST_F(SyncStorageFileTest, LockHeldElsewhereFailsTheChangeAfterTheBusyTimeout)
{
    auto store = open_sync_storage(m_data);
    ASSERT_TRUE(store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {}}));
    // The store's own five seconds are checked with its other settings; how
    // the change fails does not depend on their length.
    ASSERT_TRUE(SyncStorageTestAccess::exec(*store, "PRAGMA busy_timeout = 100"));

    util::Handle<sqlite3, sqlite3_close> other;
    ASSERT_EQ(sqlite3_open(m_db_path.c_str(), other.out()), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without a write of its own.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // This is a replace, so a change applied in part would show as a missing "a" below.
    EXPECT_EQ(message_of(store->apply("notes", "ws-1", {true, {{"b", "2"}}, {}, {}})), "database is locked");

    sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    other.reset();
    EXPECT_EQ(records(*store), (std::vector<SyncRecord>{{"a", "1"}}));
    // The same change goes through once the lock is free: the failed attempt left nothing behind
    // that blocks the store.
    ASSERT_TRUE(store->apply("notes", "ws-1", {true, {{"b", "2"}}, {}, {}}));
    EXPECT_EQ(records(*store), (std::vector<SyncRecord>{{"b", "2"}}));
}

} // namespace
} // namespace sync_storage
