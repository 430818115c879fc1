// Key-value JSON store files: one JSON object per file, held in memory,
// read on first use and written back whole and atomically (files 0600 in
// 0700 folders). A change is saved shortly after it is made, so a burst of
// changes costs one write; save() writes at once.
//
// Thread-safety: KvStore and KvStores may be used from any thread. Each
// store has one mutex for its values, held only to read or change them: a
// save copies the values under it and writes the copy after letting go,
// so no reader waits for the disk. A second mutex keeps the writes of one
// store in the order of their copies. A store's background saver thread
// exists only while a delayed save may be pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/json_text.h"
#include "util/mutex.h"
#include "util/read_file.h"
#include "util/result.h"

namespace util {

inline constexpr std::chrono::milliseconds k_kv_store_save_delay{100};

// What opening makes of a store file that exists but cannot be read (not
// a regular file, a link, larger than its limit).
enum class Unreadable { Fail, Empty };

struct KvStoreOptions {
    // How long after the latest change the delayed save runs.
    std::chrono::milliseconds save_delay = k_kv_store_save_delay;
    // Writes the file (util::write_file_atomic_below when empty).
    std::function<Result<void>(const std::filesystem::path& folder, const std::filesystem::path& name,
        std::string_view text)>
        write_file;
    Unreadable unreadable = Unreadable::Fail;
    // The largest file read or written.
    std::size_t file_limit = k_store_file_limit;
};

class KvStore {
public:
    using Options = KvStoreOptions;

    // Reads the file `name` below `folder`, where it is read and written
    // without following a link (util/atomic_file.h: a link on the way, or a
    // name that is not plain, fails). A missing file is an empty store, and
    // so is a file that does not hold a JSON object (with a warning; the
    // next save replaces it). Fails when the file exists but cannot be
    // read, unless options.unreadable says to open it empty (with a
    // warning).
    static Result<std::unique_ptr<KvStore>> open(
        std::filesystem::path folder, std::filesystem::path name, Options options = {});

    // Writes a change whose delayed save has not run yet.
    ~KvStore();

    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;

    // `name` in `folder`.
    const std::filesystem::path& path() const { return m_path; }

    std::optional<Json> get(std::string_view key) const;
    // Every key and value, as one JSON object.
    Json entries() const;
    // Each schedules a delayed save.
    void set(const std::string& key, Json value);
    bool erase(std::string_view key);
    // Makes `values` (an object) the whole content.
    void replace(Json values);
    // Gives the keys of `defaults` that the store lacks their default
    // values, without a save: a default is not a change.
    void add_defaults(const Json& defaults);

    // Reads the file again, dropping what was not saved; a missing file
    // empties the store.
    Result<void> reload();

    // Writes the whole store now; a pending delayed save is then dropped.
    // A store whose file would be larger than its reader accepts
    // (options.file_limit) is not written (Invalid), so that the file
    // still opens; the values stay in memory.
    Result<void> save();

private:
    KvStore(std::filesystem::path folder, std::filesystem::path name, Json values, Options options);

    enum class Due { Always, OnlyIfDue };

    void schedule_save() REQUIRES(m_mutex);
    // Copies the values (when a save is due, for OnlyIfDue) and writes the
    // copy without holding m_mutex.
    Result<void> save_copy(Due due) EXCLUDES(m_mutex);
    void run_saver();

    const std::filesystem::path m_folder;
    const std::filesystem::path m_name;
    const std::filesystem::path m_path;
    const Options m_options;

    util::Mutex m_write_mutex ACQUIRED_BEFORE(m_mutex);
    mutable util::Mutex m_mutex;
    util::CondVar m_wake;
    Json m_values GUARDED_BY(m_mutex); // always an object
    std::optional<std::chrono::steady_clock::time_point> m_save_due GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::thread m_saver;     // started under m_mutex, joined by the destructor
};

// The open stores of a program, one instance per file: every caller that
// names the same file shares its store.
class KvStores {
public:
    // Relative names are placed below `folder` and never reach out of it;
    // an absolute name is placed in its own folder.
    explicit KvStores(std::filesystem::path folder, KvStore::Options options = {});

    // The store of `name`, read from its file the first time it is asked
    // for (`unreadable` says what an unreadable file gives then). A store
    // that failed to open is tried again on the next call.
    Result<std::shared_ptr<KvStore>> store(
        const std::filesystem::path& name, Unreadable unreadable = Unreadable::Fail);

private:
    const std::filesystem::path m_folder;
    const KvStore::Options m_options;

    util::Mutex m_mutex;
    std::map<std::filesystem::path, std::shared_ptr<KvStore>> m_stores GUARDED_BY(m_mutex);
};

} // namespace util
