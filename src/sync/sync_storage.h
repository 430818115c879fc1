// The sync store: the SQLite record store of the hidden sync window. Each
// lane holds, per scope, records and meta entries (a key and opaque text),
// kept in "sync-cache.sqlite3" in the application data folder, or in an
// in-memory database for the whole run when that file cannot be used.
//
// Thread-safety: every operation may be called from any thread. One lock
// guards the connection (opened without SQLite's own mutex) for all of an
// operation's database work; input checks run before it is taken. A store
// opened elsewhere holds that lock until it is open, so an operation that
// comes first waits for the opening. An
// exception escaping while it is held poisons the store for the rest of the
// run: later operations that pass their checks answer the poisoned text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/sync.h"
#include "util/blocking.h"
#include "util/cross_thread_lock.h"
#include "util/guarded.h"
#include "util/result.h"

struct sqlite3;

namespace sync_storage {

using util::Result;

inline constexpr std::string_view k_database_file_name = "sync-cache.sqlite3";
inline constexpr std::size_t k_max_key_bytes = 512;
inline constexpr std::size_t k_max_value_bytes = 4'194'304;
inline constexpr int k_busy_timeout_ms = 5000;

inline constexpr std::string_view k_poisoned_message = "Sync storage lock is poisoned.";
inline constexpr std::string_view k_not_open_message = "Sync storage did not open before the exit.";
inline constexpr std::string_view k_unavailable_warning = "Sync cache unavailable; using memory only: ";

class StatementCache;
struct SyncStorageTestAccess;

// Runs a task on another thread (a pool's post).
using Elsewhere = std::function<void(std::function<void()>)>;

class SyncStorage {
public:
    // Opens (creating when missing) the database file at `path` and
    // prepares it. The failure is the database's text.
    static Result<std::unique_ptr<SyncStorage>> open_database(const std::filesystem::path& path);

    // An empty database that lives as long as the store.
    static Result<std::unique_ptr<SyncStorage>> open_in_memory();

    // Takes over `db` (closing it on failure): pragmas, busy timeout, the
    // schema version rule and both tables.
    static Result<std::unique_ptr<SyncStorage>> init_schema(sqlite3* db);

    // A store at once, whose opening by `open` runs through `elsewhere`;
    // its operations wait for it. `open` must yield a store. Should
    // `elsewhere` drop the opening unrun (the program is ending), the
    // operations fail as unavailable.
    static std::shared_ptr<SyncStorage> open_elsewhere(
        std::function<std::shared_ptr<SyncStorage>()> open, const Elsewhere& elsewhere);

    ~SyncStorage();

    SyncStorage(const SyncStorage&) = delete;
    SyncStorage& operator=(const SyncStorage&) = delete;

    // The scope's meta entries and records, each in ascending byte order of
    // their keys; never a partial snapshot.
    Result<records::SyncLaneSnapshot> load(std::string_view lane, std::string_view scope);

    // Applies `change` as one transaction: on any failure none of it remains.
    Result<void> apply(std::string_view lane, std::string_view scope, const records::SyncLaneChange& change);

    // Removes every record and meta entry of the lane and scope.
    Result<void> clear(std::string_view lane, std::string_view scope);

    // Removes every record and meta entry of the lane whose scope is not
    // `keep_scope`.
    Result<void> clear_except(std::string_view lane, std::string_view keep_scope);

private:
    friend struct SyncStorageTestAccess;

    class Connection;
    explicit SyncStorage(std::unique_ptr<Connection> connection);

    // Runs `fn` with the connection under the lock, or answers the poisoned
    // text. An exception from `fn` rolls back the open transaction and
    // poisons the store.
    template<typename F>
    auto locked(F fn) -> std::invoke_result_t<F, Connection&>
    {
        // The file, and maybe its opening elsewhere, are waited for.
        util::blocking::check("sync store operation");
        auto access = m_connection.lock();
        if (!access)
            return util::fail(util::Error::internal(std::string(k_poisoned_message)));
        // Its opening was dropped unrun: the program is ending.
        if (!**access)
            return util::fail(util::Error::unavailable(std::string(k_not_open_message)));
        Connection& connection = ***access;
        try {
            return fn(connection);
        } catch (...) {
            abandon_transaction(connection);
            throw;
        }
    }

    static void abandon_transaction(Connection& connection) noexcept;
    static sqlite3* handle_of(Connection& connection);

    // A lock that one thread may take and another release: the opening
    // takes it on the thread that asks and lets go of it where it ran.
    util::Guarded<std::unique_ptr<Connection>, util::OnPoison::Refuse, util::CrossThreadLock> m_connection;
};

// Opens the store on "sync-cache.sqlite3" in `data_folder` (creating the
// folder), or logs the unavailable warning and opens it in memory. Stops
// the process when even the in-memory database fails.
std::shared_ptr<SyncStorage> open_sync_storage(const std::filesystem::path& data_folder);

// The same, with the file work run through `elsewhere`: the store is
// returned at once and its operations wait until it is open. The setup
// hook opens it so, to hold the main thread no longer than that.
std::shared_ptr<SyncStorage> open_sync_storage(const std::filesystem::path& data_folder, const Elsewhere& elsewhere);

} // namespace sync_storage
