// The sync store against a raw SQLite loop on the same kind of file (same
// open flags, pragmas, schema and statements, prepared once): a bulk change
// of 10,000 records of 1 KiB, a load of them, and 10,000 changes of one
// record each. The *_decoded figures add the reading of the change from its
// JSON value, as `sync_storage_apply` receives it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "records/json_form.h"
#include "records/sync.h"
#include "sync/sync_storage.h"

namespace {

namespace fs = std::filesystem;

using records::SyncLaneChange;
using records::SyncRecord;

// Sets the size of the bulk change, the expected row count of both load checks, and the number of
// single changes in a pass.
constexpr int k_records = 10'000;
constexpr std::size_t k_value_bytes = 1024;
constexpr const char* k_lane = "notes";
constexpr const char* k_scope = "ws-1";

// Makes a temporary folder on the first call and returns the same path afterwards, so the
// databases of one run sit together and apart from those of another process.
fs::path bench_folder()
{
    static const fs::path folder = [] {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and it holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "sync_bench_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(bench_folder(), ec);
        });
        return fs::path(pattern);
    }();
    return folder;
}

std::string key_of(int i)
{
    // The multiplication wraps modulo 2^32, and because the factor is odd, distinct indexes give
    // distinct keys. The order is scattered: 1 gives notes/9e3779b1-4c1e-9b2a and 2 gives
    // notes/3c6ef362-4c1e-9b2a, which sorts first. Inserts therefore land throughout the key order
    // instead of appending at its end. A key is 24 characters, well inside the buffer.
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "notes/%08x-4c1e-9b2a", static_cast<unsigned>(i) * 2654435761u);
    return buffer;
}

// Builds the records on the first call and hands out the same constant object from then on, so the
// store and the raw loop work on identical data.
const SyncLaneChange& bulk_change()
{
    static const SyncLaneChange change = [] {
        SyncLaneChange c;
        for (int i = 0; i < k_records; ++i) {
            auto key = key_of(i);
            std::string value = R"({"id":")" + key + R"(","body":")";
            // Pads the open body string, leaving two bytes for the closing quote and brace. With a
            // 24-character key the prefix is 41 bytes, so 981 x characters bring it to 1022, and
            // the value ends at exactly 1024 bytes of valid JSON.
            value.resize(k_value_bytes - 2, 'x');
            value += "\"}";
            c.put.push_back({key, value});
        }
        return c;
    }();
    return change;
}

// The same records as bulk_change in JSON form, an object whose "put" array holds key and value
// pairs. It is kept after the first call, so repeated iterations decode it without building it
// again.
const util::Json& bulk_change_json()
{
    static const util::Json json = [] {
        util::Json put = util::Json::array();
        for (const auto& record : bulk_change().put)
            put.push_back({{"key", record.key}, {"value", record.value}});
        return util::Json{{"put", put}};
    }();
    return json;
}

std::unique_ptr<sync_storage::SyncStorage> open_store(const char* name)
{
    auto path = bench_folder() / name;
    // The benchmark library may call a function several times while it settles on an iteration
    // count, so a file left by an earlier call is removed first. A file that does not exist is not
    // an error here.
    fs::remove(path);
    auto store = sync_storage::SyncStorage::open_database(path);
    if (!store)
        std::abort();
    return std::move(*store);
}

// The store's work written directly against SQLite.
class RawStore {
public:
    explicit RawStore(const char* name)
    {
        auto path = bench_folder() / name;
        fs::remove(path);
        // NOMUTEX drops the connection's own locking, so a RawStore must not be used from two
        // threads at once.
        sqlite3_open_v2(path.c_str(), &m_db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(m_db, 5000);
        exec("PRAGMA journal_mode = WAL");
        // In WAL mode, NORMAL syncs at checkpoints and not at each commit. This weighs heavily on
        // the single-record figures, where every record has its own commit.
        exec("PRAGMA synchronous = NORMAL");
        // The tables must exist before the statements below are prepared, since preparing against
        // a missing table fails. WITHOUT ROWID stores rows in primary key order, so a query with
        // lane and scope fixed can return them by record_key without a sort.
        exec(R"(CREATE TABLE IF NOT EXISTS sync_records (lane TEXT NOT NULL, scope TEXT NOT NULL,
                    record_key TEXT NOT NULL, payload TEXT NOT NULL, PRIMARY KEY (lane, scope, record_key)) WITHOUT ROWID;
                CREATE TABLE IF NOT EXISTS sync_meta (lane TEXT NOT NULL, scope TEXT NOT NULL,
                    meta_key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (lane, scope, meta_key)) WITHOUT ROWID;
                PRAGMA user_version = 1;)");
        m_begin = prepare("BEGIN DEFERRED");
        m_commit = prepare("COMMIT");
        m_upsert = prepare(R"(INSERT INTO sync_records (lane, scope, record_key, payload) VALUES (?1, ?2, ?3, ?4)
            ON CONFLICT (lane, scope, record_key) DO UPDATE SET payload = excluded.payload)");
        m_load = prepare("SELECT record_key, payload FROM sync_records WHERE lane = ?1 AND scope = ?2 ORDER BY record_key");
        m_load_meta = prepare("SELECT meta_key, value FROM sync_meta WHERE lane = ?1 AND scope = ?2 ORDER BY meta_key");
    }

    ~RawStore()
    {
        // Statements are finalized before the close, because sqlite3_close refuses to close a
        // connection that still has open ones.
        for (auto* stmt : {m_begin, m_commit, m_upsert, m_load, m_load_meta})
            sqlite3_finalize(stmt);
        sqlite3_close(m_db);
    }

    // Writes all the given records in one transaction, whatever their number, so the caller sets
    // the commit cost by how it groups them.
    void put(const std::vector<SyncRecord>& records)
    {
        step(m_begin);
        // Lane and scope are bound once, because resetting a statement keeps its bindings. The
        // loop replaces just the key and payload.
        bind(m_upsert, 1, k_lane);
        bind(m_upsert, 2, k_scope);
        for (const auto& record : records) {
            bind(m_upsert, 3, record.key);
            bind(m_upsert, 4, record.value);
            step(m_upsert);
        }
        step(m_commit);
    }

    // Serves both select statements, which take the same two parameters and return two text
    // columns.
    std::vector<SyncRecord> load(sqlite3_stmt* stmt)
    {
        std::vector<SyncRecord> out;
        bind(stmt, 1, k_lane);
        bind(stmt, 2, k_scope);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // SQLite's column pointers last until the next step, so the text is copied. The
            // explicit byte length keeps any embedded zero bytes.
            out.push_back({std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))),
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)))});
        }
        // Ends the read and makes the statement ready for new bindings, which SQLite rejects on a
        // statement still in progress.
        sqlite3_reset(stmt);
        return out;
    }

    std::vector<SyncRecord> load_records() { return load(m_load); }
    std::vector<SyncRecord> load_meta() { return load(m_load_meta); }

    void clear() { exec("DELETE FROM sync_records"); }

private:
    void exec(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
    }

    sqlite3_stmt* prepare(const char* sql)
    {
        // The persistent flag tells SQLite that the statement will be kept and reused many times.
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            std::abort();
        return stmt;
    }

    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must outlive the
    // step that uses it. In put, the records belong to the caller and stay alive throughout.
    static void bind(sqlite3_stmt* stmt, int index, std::string_view text)
    {
        sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }

    // For statements that return no rows: anything but SQLITE_DONE, a row included, ends the
    // program. The reset lets the same statement run again.
    static void step(sqlite3_stmt* stmt)
    {
        if (sqlite3_step(stmt) != SQLITE_DONE)
            std::abort();
        sqlite3_reset(stmt);
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_commit = nullptr;
    sqlite3_stmt* m_upsert = nullptr;
    sqlite3_stmt* m_load = nullptr;
    sqlite3_stmt* m_load_meta = nullptr;
};

void set_counters(benchmark::State& state, int records)
{
    // One iteration handles the whole batch, so the totals are multiplied by it: 10,000 records
    // count as 10,000 items and 10,240,000 bytes. Key bytes are left out.
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(state.iterations() * records * static_cast<std::int64_t>(k_value_bytes));
}

// --- 10,000 records of 1 KiB in one change, into an emptied scope ---

void BM_sync_storage_apply_bulk(benchmark::State& state)
{
    auto store = open_store("apply_bulk.sqlite3");
    for (auto _ : state) {
        // The clearing is kept out of the measured time, and it leaves each iteration an emptied
        // scope to fill.
        state.PauseTiming();
        (void)store->clear(k_lane, k_scope);
        state.ResumeTiming();
        if (!store->apply(k_lane, k_scope, bulk_change()))
            state.SkipWithError("apply failed");
    }
    set_counters(state, k_records);
}
BENCHMARK(BM_sync_storage_apply_bulk)->Unit(benchmark::kMillisecond);

void BM_sync_storage_apply_bulk_decoded(benchmark::State& state)
{
    auto store = open_store("apply_bulk_decoded.sqlite3");
    for (auto _ : state) {
        state.PauseTiming();
        (void)store->clear(k_lane, k_scope);
        state.ResumeTiming();
        // Decoding sits inside the timed part, so the gap to the plain bulk figure shows what it
        // costs.
        auto change = records::read_from_value<SyncLaneChange>(bulk_change_json());
        if (!change || !store->apply(k_lane, k_scope, *change))
            state.SkipWithError("apply failed");
    }
    set_counters(state, k_records);
}
BENCHMARK(BM_sync_storage_apply_bulk_decoded)->Unit(benchmark::kMillisecond);

void BM_raw_apply_bulk(benchmark::State& state)
{
    RawStore raw("raw_apply_bulk.sqlite3");
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, iterations after the first would take the conflict branch of the upsert
        // and measure updates instead of inserts.
        raw.clear();
        state.ResumeTiming();
        raw.put(bulk_change().put);
    }
    set_counters(state, k_records);
}
BENCHMARK(BM_raw_apply_bulk)->Unit(benchmark::kMillisecond);

// --- loading the 10,000 records ---

void BM_sync_storage_load(benchmark::State& state)
{
    // The store is filled once before the loop, so the writes stay out of the load time.
    auto store = open_store("load.sqlite3");
    (void)store->apply(k_lane, k_scope, bulk_change());
    for (auto _ : state) {
        auto snapshot = store->load(k_lane, k_scope);
        if (!snapshot || snapshot->records.size() != k_records)
            state.SkipWithError("load failed");
        // Keeps the compiler from dropping a result that nothing else uses.
        benchmark::DoNotOptimize(snapshot);
    }
    set_counters(state, k_records);
}
BENCHMARK(BM_sync_storage_load)->Unit(benchmark::kMillisecond);

void BM_raw_load(benchmark::State& state)
{
    RawStore raw("raw_load.sqlite3");
    raw.put(bulk_change().put);
    for (auto _ : state) {
        // This table stays empty because put writes to sync_records alone, so it adds the cost of
        // a second query but no rows.
        auto meta = raw.load_meta();
        auto records = raw.load_records();
        if (records.size() != k_records)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(meta);
        benchmark::DoNotOptimize(records);
    }
    set_counters(state, k_records);
}
BENCHMARK(BM_raw_load)->Unit(benchmark::kMillisecond);

// --- 10,000 changes of one record each ---

void BM_sync_storage_apply_single(benchmark::State& state)
{
    auto store = open_store("apply_single.sqlite3");
    // The one-record changes are split up before timing starts, so copying the records is not
    // measured.
    std::vector<SyncLaneChange> changes(k_records);
    for (int i = 0; i < k_records; ++i)
        changes[i].put = {bulk_change().put[i]};
    // Nothing clears the store between passes, so from the second pass on the same keys are
    // applied again.
    for (auto _ : state) {
        for (const auto& change : changes) {
            if (!store->apply(k_lane, k_scope, change))
                state.SkipWithError("apply failed");
        }
    }
    set_counters(state, k_records);
}
BENCHMARK(BM_sync_storage_apply_single)->Unit(benchmark::kMillisecond);

void BM_sync_storage_apply_single_decoded(benchmark::State& state)
{
    auto store = open_store("apply_single_decoded.sqlite3");
    // The JSON values are prepared ahead of the loop, which leaves the decoding and the apply to
    // be timed.
    std::vector<util::Json> changes;
    for (const auto& record : bulk_change().put)
        changes.push_back({{"put", {{{"key", record.key}, {"value", record.value}}}}});
    for (auto _ : state) {
        for (const auto& json : changes) {
            auto change = records::read_from_value<SyncLaneChange>(json);
            if (!change || !store->apply(k_lane, k_scope, *change))
                state.SkipWithError("apply failed");
        }
    }
    set_counters(state, k_records);
}
BENCHMARK(BM_sync_storage_apply_single_decoded)->Unit(benchmark::kMillisecond);

void BM_raw_apply_single(benchmark::State& state)
{
    RawStore raw("raw_apply_single.sqlite3");
    std::vector<std::vector<SyncRecord>> changes(k_records);
    for (int i = 0; i < k_records; ++i)
        changes[i] = {bulk_change().put[i]};
    for (auto _ : state) {
        // Each put opens and commits its own transaction, giving 10,000 commits a pass against one
        // in the bulk case. The first pass inserts, and later ones update the same rows.
        for (const auto& change : changes)
            raw.put(change);
    }
    set_counters(state, k_records);
}
BENCHMARK(BM_raw_apply_single)->Unit(benchmark::kMillisecond);

} // namespace
