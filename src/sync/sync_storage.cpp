/*
 * Keeps keyed text records and meta entries in two SQLite tables, read and changed per lane and
 * scope. A change is checked before the lock is taken, then carried out by a Connection inside one
 * transaction, with statements borrowed from a StatementCache or prepared for one use. Opening has
 * a fixed order: file modes are set, SQLite opens the file, the tables are brought to the schema
 * version, and then the store is built. When the file route fails, the same schema steps run on an
 * in-memory database. A store opened through Elsewhere is handed out empty and receives its
 * connection later.
 */
#include "sync/sync_storage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "util/handle.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/unique_fd.h"
#include "util/text.h"

namespace sync_storage {

namespace fs = std::filesystem;

using records::SyncLaneChange;
using records::SyncLaneSnapshot;
using records::SyncRecord;

namespace {

// SQLITE_OPEN_NOMUTEX leaves all serializing to the store's lock, so the connection must not be
// used outside it. The sum checked below is 0x2 (read-write) + 0x4 (create) + 0x40 (URI names) +
// 0x8000 (no mutex) = 0x8046.
constexpr int k_open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(k_open_flags == 0x8046);

constexpr std::string_view k_log_target = util::log::target<"sync_storage">;

constexpr int k_schema_version = 1;

constexpr const char* k_drop_batch = R"(DROP TABLE IF EXISTS sync_records;
    DROP TABLE IF EXISTS sync_meta;)";

// WITHOUT ROWID stores the rows in primary key order, so one lane and scope lie together, already
// sorted by key for the load queries. The columns have SQLite's default BINARY collation, which is
// what makes that order a byte order.
constexpr const char* k_create_batch = R"(
    CREATE TABLE IF NOT EXISTS sync_records (
        lane TEXT NOT NULL,
        scope TEXT NOT NULL,
        record_key TEXT NOT NULL,
        payload TEXT NOT NULL,
        PRIMARY KEY (lane, scope, record_key)
    ) WITHOUT ROWID;
    CREATE TABLE IF NOT EXISTS sync_meta (
        lane TEXT NOT NULL,
        scope TEXT NOT NULL,
        meta_key TEXT NOT NULL,
        value TEXT NOT NULL,
        PRIMARY KEY (lane, scope, meta_key)
    ) WITHOUT ROWID;)";

constexpr std::string_view k_load_meta = "SELECT meta_key, value FROM sync_meta WHERE lane = ?1 AND scope = ?2 ORDER BY meta_key";
constexpr std::string_view k_load_records
    = "SELECT record_key, payload FROM sync_records WHERE lane = ?1 AND scope = ?2 ORDER BY record_key";
constexpr std::string_view k_replace_records = "DELETE FROM sync_records WHERE lane = ?1 AND scope = ?2";
constexpr std::string_view k_replace_meta = "DELETE FROM sync_meta WHERE lane = ?1 AND scope = ?2";
constexpr std::string_view k_delete_record = "DELETE FROM sync_records WHERE lane = ?1 AND scope = ?2 AND record_key = ?3";
// "excluded" is the row the INSERT proposed, so a key that is already stored takes the new payload
// instead of failing on the primary key.
constexpr std::string_view k_upsert_record = R"(INSERT INTO sync_records (lane, scope, record_key, payload) VALUES (?1, ?2, ?3, ?4)
            ON CONFLICT (lane, scope, record_key) DO UPDATE SET payload = excluded.payload)";
constexpr std::string_view k_upsert_meta = R"(INSERT INTO sync_meta (lane, scope, meta_key, value) VALUES (?1, ?2, ?3, ?4)
            ON CONFLICT (lane, scope, meta_key) DO UPDATE SET value = excluded.value)";
constexpr std::string_view k_delete_meta = "DELETE FROM sync_meta WHERE lane = ?1 AND scope = ?2 AND meta_key = ?3";
constexpr std::string_view k_clear_except_records = "DELETE FROM sync_records WHERE lane = ?1 AND scope <> ?2";
constexpr std::string_view k_clear_except_meta = "DELETE FROM sync_meta WHERE lane = ?1 AND scope <> ?2";
// DEFERRED takes no database lock at BEGIN; the first statement that reads or writes does. A busy
// database therefore shows up as a failure of a statement in the body rather than of this one.
constexpr std::string_view k_begin = "BEGIN DEFERRED";
constexpr std::string_view k_commit = "COMMIT";

// SQLite's own message when the connection still describes `rc`, else the
// generic text of the code.
util::Error database_error(sqlite3* db, int rc)
{
    // The handle may be null when SQLite could not allocate one. The codes are compared because
    // the connection may describe something else: open_database passes SQLITE_READONLY although no
    // call failed, and then the generic text of the code is the right one.
    if (db && sqlite3_extended_errcode(db) == rc)
        return util::Error::io(sqlite3_errmsg(db));
    return util::Error::io(sqlite3_errstr(rc));
}

Result<void> check(sqlite3* db, int rc)
{
    if (rc != SQLITE_OK)
        return util::fail(database_error(db, rc));
    return {};
}

Result<void> check_key(std::string_view key, std::string_view field)
{
    // The length may be 1 to 512 bytes: 512 passes and 513 is refused. The empty case is tested
    // first, so memchr always has at least one byte to look at. Lane and scope get no UTF-8 check,
    // since no query here selects them back.
    if (key.empty() || key.size() > k_max_key_bytes || std::memchr(key.data(), '\0', key.size()))
        return util::fail(util::Error::invalid("Invalid sync storage " + std::string(field) + "."));
    return {};
}

// Stored keys and values are read back as UTF-8 text: one that is not
// would fail every later load of its scope.
Result<void> check_stored_text(std::string_view text, std::string_view field)
{
    if (!util::is_valid_utf8(text))
        return util::fail(util::Error::invalid("Invalid sync storage " + std::string(field) + "."));
    return {};
}

// Looks at the whole change before anything is written, so bad input costs neither the lock nor a
// rollback. Duplicate keys are not refused: for puts the upsert lets the later one win.
Result<void> check_change(std::string_view lane, std::string_view scope, const SyncLaneChange& change)
{
    TRY(check_key(lane, "lane"));
    TRY(check_key(scope, "scope"));
    for (const auto& record : change.put) {
        TRY(check_key(record.key, "record key"));
        TRY(check_stored_text(record.key, "record key"));
        // The limit itself is allowed: 4,194,304 bytes pass and 4,194,305 are refused. An empty
        // value is allowed too, unlike an empty key.
        if (record.value.size() > k_max_value_bytes)
            return util::fail(util::Error::invalid("Sync storage record exceeds the payload limit."));
        TRY(check_stored_text(record.value, "record value"));
    }
    // No UTF-8 check is needed for a key to delete: puts refuse such keys, so one that is not
    // valid UTF-8 merely matches no row written here.
    for (const auto& key : change.delete_keys)
        TRY(check_key(key, "record key"));
    for (const auto& entry : change.meta) {
        TRY(check_key(entry.key, "meta key"));
        TRY(check_stored_text(entry.key, "meta key"));
        // An entry without a value asks for the removal of its key, so there is no size or text to
        // check.
        if (entry.value && entry.value->size() > k_max_value_bytes)
            return util::fail(util::Error::invalid("Sync storage meta value exceeds the payload limit."));
        if (entry.value)
            TRY(check_stored_text(*entry.value, "meta value"));
    }
    return {};
}

using StatementHandle = util::Handle<sqlite3_stmt, sqlite3_finalize>;
using DatabaseHandle = util::Handle<sqlite3, sqlite3_close>;

Result<StatementHandle> prepare(sqlite3* db, std::string_view sql, unsigned flags)
{
    StatementHandle stmt;
    // The length is passed explicitly, so the view needs no terminating NUL. With no tail pointer,
    // anything after the first statement would be ignored unnoticed; text holding several
    // statements has to go through exec.
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, stmt.out(), nullptr);
    if (rc != SQLITE_OK)
        return util::fail(database_error(db, rc));
    return stmt;
}

} // namespace

// One use of a statement. Text is bound without copying, so what is bound
// must outlive the use; the use ends reset and unbound, and a one-off
// statement is finalized with it.
class Statement {
public:
    // A statement from the cache comes with an empty `owned` and is only borrowed; a one-off comes
    // with its own handle, and `stmt` is then the raw pointer of that same handle.
    Statement(sqlite3_stmt* stmt, StatementHandle owned)
        : m_stmt(stmt)
        , m_owned(std::move(owned))
    {
    }

    // The source gives up its pointer, so its destructor does nothing. Otherwise returning a
    // Statement by value could reset and unbind the statement its new holder is about to run.
    Statement(Statement&& other) noexcept
        : m_stmt(std::exchange(other.m_stmt, nullptr))
        , m_owned(std::move(other.m_owned))
    {
    }

    // The body runs before the members are destroyed, so a one-off is still alive for the reset
    // and is finalized right after by m_owned.
    ~Statement()
    {
        if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    sqlite3_stmt* get() const { return m_stmt; }

    Result<void> bind(int index, std::string_view text)
    {
        return check(sqlite3_db_handle(m_stmt),
            sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
    }

    // Steps a statement that answers no rows to its end.
    Result<void> run()
    {
        // The reset after a step keeps the bindings, which lets a loop bind lane and scope once
        // and then change just the later parameters. On failure the error is built before the
        // reset, while the connection still describes the step.
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_DONE) {
            sqlite3_reset(m_stmt);
            return {};
        }
        auto error = rc == SQLITE_ROW ? util::Error::internal("sync storage statement answered a row")
                                      : database_error(sqlite3_db_handle(m_stmt), rc);
        sqlite3_reset(m_stmt);
        return util::fail(std::move(error));
    }

private:
    sqlite3_stmt* m_stmt;
    StatementHandle m_owned;
};

// The connection's prepared statements by their text, up to 16; a
// statement beyond that is prepared for its one use.
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : m_db(db) { }

    // The result borrows the cached statement, so two uses of the same text must not overlap: they
    // would share bindings and position. Uses of different texts may, even if the second makes
    // m_entries grow, because growth moves the handles and not the SQLite statements they point
    // to.
    Result<Statement> take(std::string_view sql)
    {
        for (auto& entry : m_entries) {
            if (entry.sql == sql)
                return Statement(entry.stmt.get(), {});
        }
        if (m_entries.size() == k_capacity)
            return once(sql);
        // The persistent flag tells SQLite that the statement will be kept for long, so it avoids
        // spending its small lookaside memory on it.
        auto stmt = TRY(prepare(m_db, sql, SQLITE_PREPARE_PERSISTENT));
        m_entries.push_back({std::string(sql), std::move(stmt)});
        return Statement(m_entries.back().stmt.get(), {});
    }

    Result<Statement> once(std::string_view sql)
    {
        auto stmt = TRY(prepare(m_db, sql, 0));
        // The pointer is read before the handle is moved from; within one call expression the
        // order of the two arguments would not be guaranteed.
        auto* raw = stmt.get();
        return Statement(raw, std::move(stmt));
    }

private:
    // Eight texts go through take here: begin, commit, the two loads, and upsert and delete for
    // records and for meta. The lane-wide and scope-wide deletes use once and take no slot.
    static constexpr std::size_t k_capacity = 16;

    struct Entry {
        std::string sql;
        StatementHandle stmt;
    };

    sqlite3* m_db;
    std::vector<Entry> m_entries;
};

namespace {

// One row of a load query: key and value, both valid UTF-8 text.
Result<SyncRecord> read_sync_row(sqlite3_stmt* stmt)
{
    std::string columns[2];
    for (int i = 0; i < 2; ++i) {
        // The type is tested before sqlite3_column_text, which would convert a number or blob to
        // text and hide the mismatch. A TEXT column can still hold a blob.
        if (sqlite3_column_type(stmt, i) != SQLITE_TEXT)
            return util::fail(util::Error::parse(
                "Stored sync column " + std::string(sqlite3_column_name(stmt, i)) + " does not hold text."));
        // The text is fetched before its byte count, because the fetch may convert the value and
        // change the count. SQLite's buffer lasts only until the next step or reset, hence the
        // copy into `columns`.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        std::string_view bytes(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        if (!util::is_valid_utf8(bytes))
            return util::fail(util::Error::parse(
                "Stored sync column " + std::string(sqlite3_column_name(stmt, i)) + " is not valid UTF-8."));
        columns[i].assign(bytes);
    }
    return SyncRecord{std::move(columns[0]), std::move(columns[1])};
}

Result<void> exec(sqlite3* db, const char* sql)
{
    // Unlike prepare, sqlite3_exec runs all statements in the string, which the drop and create
    // batches, with two each, depend on.
    return check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

Result<DatabaseHandle> open_connection(const std::string& name)
{
    DatabaseHandle db;
    // SQLite usually hands out a connection even when opening fails. It is needed for the message
    // and must still be closed, which the handle does on return.
    int rc = sqlite3_open_v2(name.c_str(), db.out(), k_open_flags, nullptr);
    if (rc != SQLITE_OK)
        return util::fail(database_error(db.get(), rc));
    // From here on calls return extended codes, the form database_error compares with.
    sqlite3_extended_result_codes(db.get(), 1);
    TRY(check(db.get(), sqlite3_busy_timeout(db.get(), k_busy_timeout_ms)));
    return db;
}

// A new database answers 0. The query is stepped to its row and not to its end, so it must be
// finalized before the caller goes on: SQLite refuses DROP TABLE while a SELECT is pending.
// Leaving this function does that.
Result<int> read_user_version(sqlite3* db)
{
    auto stmt = TRY(prepare(db, "PRAGMA user_version", 0));
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER)
            return util::fail(util::Error::parse("The sync cache schema version is not an integer."));
        return sqlite3_column_int(stmt.get(), 0);
    }
    if (rc == SQLITE_DONE)
        return util::fail(util::Error::parse("The sync cache schema version could not be read."));
    return util::fail(database_error(db, rc));
}

Result<void> prepare_connection(sqlite3* db)
{
    // An in-memory database keeps its own journal mode; the answer is not examined.
    TRY(exec(db, "PRAGMA journal_mode = WAL"));
    // In WAL mode NORMAL skips the sync at each commit: a power loss may undo the latest commits
    // but does not corrupt the database.
    TRY(exec(db, "PRAGMA synchronous = NORMAL"));
    // Set again because init_schema also accepts a connection that did not come from
    // open_connection.
    TRY(check(db, sqlite3_busy_timeout(db, k_busy_timeout_ms)));
    // A new file reads 0, so the drop runs and finds nothing, the tables are made and the version
    // becomes 1; the next opening reads 1 and keeps the rows. The version is written last, so an
    // opening cut short after the drop leaves the old number and the next one starts over.
    auto version = TRY(read_user_version(db));
    if (version != k_schema_version)
        TRY(exec(db, k_drop_batch));
    TRY(exec(db, k_create_batch));
    TRY(exec(db, "PRAGMA user_version = 1"));
    return {};
}

// For the places where no store can be given back and no caller could be told of the failure.
[[noreturn]] void stop(const char* what, const util::Error& error)
{
    std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
    std::abort();
}

} // namespace

// The database and its statements; reached only under the store's lock.
class SyncStorage::Connection {
public:
    explicit Connection(DatabaseHandle db)
        : m_db(std::move(db))
        , m_cache(m_db.get())
    {
    }

    sqlite3* db() const { return m_db.get(); }

    Result<SyncLaneSnapshot> load(std::string_view lane, std::string_view scope);
    Result<void> apply(std::string_view lane, std::string_view scope, const SyncLaneChange& change);
    Result<void> clear_except(std::string_view lane, std::string_view keep_scope);
    void abandon_transaction() noexcept;

private:
    // Runs `body` between "BEGIN DEFERRED" and "COMMIT", rolling back on
    // any failure.
    Result<void> run_in_transaction(const std::function<Result<void>()>& body);
    Result<void> read_rows(std::string_view sql, std::string_view lane, std::string_view scope,
        std::vector<SyncRecord>& out);

    // sqlite3_close refuses a connection that still has unfinalized statements, so the member
    // order below matters. The constructor relies on it as well, since m_cache is built from m_db.
    DatabaseHandle m_db;
    // Declared after the database: its statements are finalized first.
    StatementCache m_cache;
};

// The connection may be null: open_elsewhere starts that way, and `locked` answers the not-open
// text for as long as it stays null.
SyncStorage::SyncStorage(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) { }

// Defined here because the unique_ptr needs the complete Connection type to delete it, and the
// header only declares that class. The two forwarders below exist for the same reason, serving
// code that sees just the header.
SyncStorage::~SyncStorage() = default;

void SyncStorage::abandon_transaction(Connection& connection) noexcept { connection.abandon_transaction(); }

sqlite3* SyncStorage::handle_of(Connection& connection) { return connection.db(); }

namespace {

// Takes group and other access away from what we own at `path`.
void keep_private(int fd, const std::string& path)
{
    struct stat info{};
    // Nothing is done when the owner is someone else or when group and others already have no
    // access.
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || !(info.st_mode & 077))
        return;
    // The mask keeps the owner's bits and the special bits: 0644 becomes 0600 and 0755 becomes
    // 0700. A failure is logged and the opening goes on.
    if (::fchmod(fd, info.st_mode & 07700) != 0)
        util::log::warn(k_log_target, "Failed to make " + path + " private: " + util::errno_text(errno));
}

// The cache is the user's alone: the file is made (or kept) 0600 before
// SQLite opens it. SQLite makes the -wal and -shm files with the database's
// mode, so a run that found the database read-only left them read-only, and
// they would keep it unwritable after its own mode is mended; ours, beside a
// database we may write, get its mode back. Their content is kept.
void prepare_database_files(const fs::path& path)
{
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO
    // of that name from blocking the open. Failures are not reported here; SQLite's own open
    // follows. These descriptors must be closed before SQLite opens the file, since closing one
    // drops the POSIX locks the process holds on it.
    util::UniqueFd db(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat database{};
    if (!db || ::fstat(db.get(), &database) != 0 || !S_ISREG(database.st_mode))
        return;
    keep_private(db.get(), path.string());
    // Read again because keep_private may just have changed the mode, and the side files are to
    // get the new one. With a database at 0600, a -wal file left at 0400 becomes 0600.
    if (::fstat(db.get(), &database) != 0 || database.st_uid != ::geteuid() || !(database.st_mode & S_IWUSR))
        return;
    for (const char* suffix : {"-wal", "-shm"}) {
        std::string side = path.string() + suffix;
        // There is no O_CREAT here, so a side file that does not exist is skipped and not made.
        util::UniqueFd fd(::open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info{};
        if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
            || (info.st_mode & 07777) == (database.st_mode & 07777))
            continue;
        if (::fchmod(fd.get(), database.st_mode & 07777) != 0)
            util::log::warn(k_log_target, "Failed to give " + side + " the mode of its database: " + util::errno_text(errno));
    }
}

} // namespace

Result<std::unique_ptr<SyncStorage>> SyncStorage::open_database(const fs::path& path)
{
    util::blocking::check("sync store opening");
    prepare_database_files(path);
    auto db = TRY(open_connection(path.string()));
    // A database SQLite could only open read-only is left as it is, so that
    // nothing of this run stands in the way once it is writable again.
    if (sqlite3_db_readonly(db.get(), "main") == 1)
        return util::fail(database_error(db.get(), SQLITE_READONLY));
    return init_schema(db.release());
}

Result<std::unique_ptr<SyncStorage>> SyncStorage::open_in_memory()
{
    auto db = TRY(open_connection(":memory:"));
    return init_schema(db.release());
}

Result<std::unique_ptr<SyncStorage>> SyncStorage::init_schema(sqlite3* db)
{
    DatabaseHandle owned(db);
    TRY(prepare_connection(db));
    return std::unique_ptr<SyncStorage>(new SyncStorage(std::make_unique<Connection>(std::move(owned))));
}

std::shared_ptr<SyncStorage> SyncStorage::open_elsewhere(
    std::function<std::shared_ptr<SyncStorage>()> open, const Elsewhere& elsewhere)
{
    std::shared_ptr<SyncStorage> store(new SyncStorage(nullptr));
    // Held until the database is open: every operation waits for it.
    using Access = decltype(store->m_connection)::Access;
    // A std::function may be copied, so the lock's access sits behind a shared_ptr and the copies
    // of the task share one. If the task is dropped unrun, its last copy releases the lock with
    // the connection still null, and waiting operations answer the not-open text.
    auto held = std::make_shared<std::optional<Access>>(std::in_place, std::move(*store->m_connection.lock()));
    elsewhere([store, held, open = std::move(open)] {
        // A second run of the task finds the access already given up and does nothing.
        if (!*held)
            return;
        try {
            auto opened = open();
            // The opened store serves as a carrier: its connection is moved into the store already
            // handed out, and the emptied one is destroyed. In `***held` the stars pass the
            // shared_ptr, the optional and the access, and reach the connection pointer.
            auto inner = opened->m_connection.lock();
            if (!inner)
                stop("the sync store must open", util::Error::internal(std::string(k_poisoned_message)));
            ***held = std::move(**inner);
        } catch (const std::exception& error) {
            stop("the sync store must open", util::Error::internal(error.what()));
        }
        // The lock is released after the connection is in place; the other way round, a waiting
        // operation could find null and report that the store did not open.
        held->reset();
    });
    return store;
}

void SyncStorage::Connection::abandon_transaction() noexcept
{
    // Autocommit is off only inside a transaction. SQLite ends the transaction by itself on some
    // errors, such as a full disk, and a ROLLBACK would then fail.
    if (!sqlite3_get_autocommit(db()))
        sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> SyncStorage::Connection::run_in_transaction(const std::function<Result<void>()>& body)
{
    auto control = [&](std::string_view sql) -> Result<void> {
        auto stmt = TRY(m_cache.take(sql));
        return stmt.run();
    };
    // A failed COMMIT is treated like a failed body, because a busy one leaves the transaction
    // open. The error is already held in `result` when the rollback runs. An exception from the
    // body skips the lines below; the catch in `locked` rolls back instead.
    auto result = [&]() -> Result<void> {
        TRY(control(k_begin));
        TRY(body());
        return control(k_commit);
    }();
    if (!result)
        abandon_transaction();
    return result;
}

Result<void> SyncStorage::Connection::read_rows(std::string_view sql, std::string_view lane, std::string_view scope,
    std::vector<SyncRecord>& out)
{
    // On an early return the destructor of `query` resets the cached statement, which ends its
    // read. Rows already added to `out` stay there, so the caller has to discard them on failure.
    auto query = TRY(m_cache.take(sql));
    TRY(query.bind(1, lane));
    TRY(query.bind(2, scope));
    while (true) {
        int rc = sqlite3_step(query.get());
        if (rc == SQLITE_DONE)
            return {};
        if (rc != SQLITE_ROW)
            return util::fail(database_error(db(), rc));
        out.push_back(TRY(read_sync_row(query.get())));
    }
}

Result<SyncLaneSnapshot> SyncStorage::load(std::string_view lane, std::string_view scope)
{
    TRY(check_key(lane, "lane"));
    TRY(check_key(scope, "scope"));
    return locked([&](Connection& connection) { return connection.load(lane, scope); });
}

Result<SyncLaneSnapshot> SyncStorage::Connection::load(std::string_view lane, std::string_view scope)
{
    // The snapshot leaves this function only when both reads succeed; one bad row in the second
    // discards the meta entries already read.
    SyncLaneSnapshot snapshot;
    TRY(read_rows(k_load_meta, lane, scope, snapshot.meta));
    TRY(read_rows(k_load_records, lane, scope, snapshot.records));
    return snapshot;
}

Result<void> SyncStorage::apply(std::string_view lane, std::string_view scope, const SyncLaneChange& change)
{
    TRY(check_change(lane, scope, change));
    return locked([&](Connection& connection) { return connection.apply(lane, scope, change); });
}

Result<void> SyncStorage::clear(std::string_view lane, std::string_view scope)
{
    // An otherwise empty change with `replace` set runs just the two scope deletes, and going
    // through apply brings the key checks and the transaction with it.
    SyncLaneChange change;
    change.replace = true;
    return apply(lane, scope, change);
}

Result<void> SyncStorage::clear_except(std::string_view lane, std::string_view keep_scope)
{
    TRY(check_key(lane, "lane"));
    TRY(check_key(keep_scope, "scope"));
    return locked([&](Connection& connection) { return connection.clear_except(lane, keep_scope); });
}

Result<void> SyncStorage::Connection::apply(std::string_view lane, std::string_view scope, const SyncLaneChange& change)
{
    auto run_for_scope = [&](std::string_view sql) -> Result<void> {
        auto stmt = TRY(m_cache.once(sql));
        TRY(stmt.bind(1, lane));
        TRY(stmt.bind(2, scope));
        return stmt.run();
    };
    // Binds parameters 1 and 2 for the whole loop that follows; the loops rebind 3 and 4 per item.
    auto take_for_scope = [&](std::string_view sql) -> Result<Statement> {
        auto stmt = TRY(m_cache.take(sql));
        TRY(stmt.bind(1, lane));
        TRY(stmt.bind(2, scope));
        return stmt;
    };

    // The order decides what overlapping requests mean: replace first, then deletes, then puts.
    // With "a" in both delete_keys and put, the old row goes and the new one stays.
    return run_in_transaction([&]() -> Result<void> {
        if (change.replace) {
            TRY(run_for_scope(k_replace_records));
            TRY(run_for_scope(k_replace_meta));
        }
        {
            auto remove = TRY(take_for_scope(k_delete_record));
            for (const auto& key : change.delete_keys) {
                TRY(remove.bind(3, key));
                TRY(remove.run());
            }
        }
        {
            auto upsert = TRY(take_for_scope(k_upsert_record));
            for (const auto& record : change.put) {
                TRY(upsert.bind(3, record.key));
                TRY(upsert.bind(4, record.value));
                TRY(upsert.run());
            }
        }
        auto upsert = TRY(take_for_scope(k_upsert_meta));
        auto remove = TRY(take_for_scope(k_delete_meta));
        // Meta entries take effect in list order, so both statements are held at once: a key set
        // and later removed in the same change ends up removed, and the reverse ends up set.
        for (const auto& entry : change.meta) {
            auto& stmt = entry.value ? upsert : remove;
            TRY(stmt.bind(3, entry.key));
            if (entry.value)
                TRY(stmt.bind(4, *entry.value));
            TRY(stmt.run());
        }
        return {};
    });
}

Result<void> SyncStorage::Connection::clear_except(std::string_view lane, std::string_view keep_scope)
{
    return run_in_transaction([&]() -> Result<void> {
        // Both tables are cleared in one transaction, so records and meta cannot part ways on a
        // failure. If `keep_scope` has no rows, the lane ends up empty; other lanes are untouched.
        for (auto sql : {k_clear_except_records, k_clear_except_meta}) {
            auto stmt = TRY(m_cache.once(sql));
            TRY(stmt.bind(1, lane));
            TRY(stmt.bind(2, keep_scope));
            TRY(stmt.run());
        }
        return {};
    });
}

std::shared_ptr<SyncStorage> open_sync_storage(const fs::path& data_folder)
{
    auto opened = [&]() -> Result<std::unique_ptr<SyncStorage>> {
        if (data_folder.empty())
            return util::fail(util::Error::not_found("the application data folder is unknown"));
        if (auto made = util::make_private_dirs(data_folder); !made)
            return util::fail(util::Error::io(util::errno_text(made.error().os_error())));
        // Tightens a folder that was already there with wider access. If it cannot be opened this
        // step is skipped, and the database opening decides the outcome.
        if (util::UniqueFd folder(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder)
            keep_private(folder.get(), data_folder.string());
        return SyncStorage::open_database(data_folder / k_database_file_name);
    }();
    if (opened)
        return std::move(*opened);

    // The file named, so the user knows what to look at.
    util::log::warn(k_log_target, std::string(k_unavailable_warning) + opened.error().message()
            + (data_folder.empty() ? "" : " (" + (data_folder / k_database_file_name).string() + ")"));
    // The fallback passes through the same schema steps, so callers get a working store either
    // way, though its content ends with it.
    auto db = open_connection(":memory:");
    if (!db)
        stop("in-memory SQLite must open", db.error());
    auto storage = SyncStorage::init_schema(db->release());
    if (!storage)
        stop("in-memory SQLite must initialize", storage.error());
    return std::move(*storage);
}

std::shared_ptr<SyncStorage> open_sync_storage(const fs::path& data_folder, const Elsewhere& elsewhere)
{
    // The path is captured by value because the task may run after the caller's reference is gone.
    // The inner call either returns a store or stops the process, which meets open_elsewhere's
    // demand that `open` yield one.
    return SyncStorage::open_elsewhere([data_folder] { return open_sync_storage(data_folder); }, elsewhere);
}

} // namespace sync_storage
