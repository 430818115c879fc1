// Test helper: opens a sync store file and replaces lane "notes", scope
// "ws-1" with <count> records of 1 KiB (values "new-…") and the meta entry
// generation=new, so a test can kill it part-way.
//
//   sync_crash_helper <db path> <mode> <count>
//
// Modes: "free" writes 'R' to standard output just before the change and
// 'D' after it; "mid" writes 'M' once the transaction has written half of
// the records, and "commit" writes 'C' when the commit begins; both then
// wait to be killed, with a page cache kept tiny so that uncommitted pages
// have spilled into the write-ahead log by then.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <sqlite3.h>

#include "sync/sync_storage.h"

namespace {

sqlite3* g_db = nullptr;
std::string g_mode;
sqlite3_int64 g_target_changes = 0;

void signal_parent(char c)
{
    while (::write(STDOUT_FILENO, &c, 1) < 0 && errno == EINTR) { }
}

[[noreturn]] void wait_to_be_killed()
{
    while (true)
        ::pause();
}

int on_progress(void*)
{
    if (g_mode == "mid" && !sqlite3_get_autocommit(g_db) && sqlite3_total_changes64(g_db) >= g_target_changes) {
        signal_parent('M');
        wait_to_be_killed();
    }
    return 0;
}

int on_commit(void*)
{
    if (g_mode == "commit") {
        signal_parent('C');
        wait_to_be_killed();
    }
    return 0;
}

int capture_connection(sqlite3* db, char**, const sqlite3_api_routines*)
{
    g_db = db;
    sqlite3_progress_handler(db, 1000, on_progress, nullptr);
    sqlite3_commit_hook(db, on_commit, nullptr);
    return SQLITE_OK;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 64;
    g_mode = argv[2];
    const int count = std::atoi(argv[3]);

    sqlite3_auto_extension(reinterpret_cast<void (*)()>(capture_connection));
    auto store = sync_storage::SyncStorage::open_database(argv[1]);
    if (!store || !g_db)
        return 2;
    if (g_mode != "free")
        sqlite3_exec(g_db, "PRAGMA cache_size = 8", nullptr, nullptr, nullptr);

    records::SyncLaneChange change;
    change.replace = true;
    for (int i = 0; i < count; ++i) {
        auto key = "new-" + std::to_string(i);
        change.put.push_back({key, key + std::string(1024 - key.size(), 'n')});
    }
    change.meta = {{"generation", "new"}};
    g_target_changes = sqlite3_total_changes64(g_db) + count / 2;

    signal_parent('R');
    auto applied = (*store)->apply("notes", "ws-1", change);
    if (!applied)
        return 3;
    signal_parent('D');
    return 0;
}
