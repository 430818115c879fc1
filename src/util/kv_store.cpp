/*
 * Holds a JSON object in memory for each store file and writes it back whole. A change goes
 * through schedule_save, which sets a due time and wakes the saver thread; run_saver, save() and
 * the destructor all write through save_copy. Where both mutexes are needed, m_write_mutex is
 * taken before m_mutex, and m_mutex is released before the file is written. KvStores hands out one
 * shared store per normalized path.
 */
#include "util/kv_store.h"

#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/read_file.h"

namespace util {

namespace {

constexpr std::string_view k_log_target = log::target<"kv_store">;

// A store file's content: missing is empty, and so is one that holds no
// JSON object (with a warning), or one that cannot be read when
// options.unreadable says so (with a warning too).
Result<Json> read_values(const std::filesystem::path& folder, const std::filesystem::path& name,
    const KvStoreOptions& options)
{
    const Unreadable unreadable = options.unreadable;
    Json values = Json::object();
    auto text = read_file_below(folder, name, options.file_limit);
    // NotFound is let through here and skips the parsing below as well, so a missing file gives
    // the empty object without a warning.
    if (!text && text.error().kind() != ErrorKind::NotFound) {
        if (unreadable == Unreadable::Fail)
            return fail(text.error());
        log::warn(k_log_target, "Ignoring the unreadable store file " + (folder / name).string() + ": "
                + text.error().message());
        return values;
    }
    if (text) {
        auto parsed = parse_json(*text);
        // Text such as null or [1,2] parses but is no object, so both checks are needed to keep
        // m_values an object.
        if (parsed && parsed->is_object())
            values = std::move(*parsed);
        else
            log::warn(k_log_target, "Ignoring the unreadable store file " + (folder / name).string());
    }
    return values;
}

} // namespace

Result<std::unique_ptr<KvStore>> KvStore::open(std::filesystem::path folder, std::filesystem::path name, Options options)
{
    auto values = TRY(read_values(folder, name, options));
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<KvStore>(new KvStore(std::move(folder), std::move(name), std::move(values), options));
}

// m_path is built from the members because the parameters have been moved from by then. This
// relies on m_folder and m_name being declared before m_path.
KvStore::KvStore(std::filesystem::path folder, std::filesystem::path name, Json values, Options options)
    : m_folder(std::move(folder))
    , m_name(std::move(name))
    , m_path(m_folder / m_name)
    , m_options(options)
    , m_values(std::move(values))
{
}

KvStore::~KvStore()
{
    {
        // Setting the flag under the mutex keeps the saver from missing it between its check of
        // m_stopping and its wait.
        util::MutexLock lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_saver.joinable())
        m_saver.join();
    // This runs after the join, so the saver has finished any write and left its loop, perhaps
    // with a change still due. If nothing is due, the file is not touched.
    if (auto saved = save_copy(Due::OnlyIfDue); !saved)
        log::warn(k_log_target, "Failed to save " + m_path.string() + ": " + saved.error().message());
}

std::optional<Json> KvStore::get(std::string_view key) const
{
    util::MutexLock lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    // A copy, so the caller may use it after the lock is gone. A key that holds null gives a Json
    // null, which differs from the nullopt of a missing key.
    return *it;
}

Json KvStore::entries() const
{
    util::MutexLock lock(m_mutex);
    return m_values;
}

void KvStore::replace(Json values)
{
    util::MutexLock lock(m_mutex);
    // Anything but an object is taken as empty, since the other methods rely on m_values being an
    // object.
    m_values = values.is_object() ? std::move(values) : Json::object();
    schedule_save();
}

void KvStore::add_defaults(const Json& defaults)
{
    if (!defaults.is_object())
        return;
    util::MutexLock lock(m_mutex);
    for (const auto& [key, value] : defaults.items()) {
        // A key present with a null value counts as present and keeps it. Defaults added here
        // reach the file with the next save that something else causes.
        if (!m_values.contains(key))
            m_values[key] = value;
    }
}

Result<void> KvStore::reload()
{
    // After any write under way, so that it reads what that write left.
    util::MutexLock writing(m_write_mutex);
    // A failure returns before anything is changed, so the values in memory and a pending save
    // both remain.
    auto values = TRY(read_values(m_folder, m_name, m_options));
    util::MutexLock lock(m_mutex);
    m_values = std::move(values);
    // The changes that were due have just been dropped; without this the saver would write back
    // what was read.
    m_save_due.reset();
    return {};
}

void KvStore::set(const std::string& key, Json value)
{
    util::MutexLock lock(m_mutex);
    m_values[key] = std::move(value);
    schedule_save();
}

bool KvStore::erase(std::string_view key)
{
    util::MutexLock lock(m_mutex);
    auto it = m_values.find(key);
    // Erasing a missing key changes nothing, so it schedules no save.
    if (it == m_values.end())
        return false;
    m_values.erase(it);
    schedule_save();
    return true;
}

Result<void> KvStore::save()
{
    // It may wait for the delayed saver's write as well as its own.
    blocking::check("store save");
    return save_copy(Due::Always);
}

void KvStore::schedule_save()
{
    // Each change moves the time on: with a delay of 100 ms, changes at 0 and 60 ms are written
    // together at about 160 ms.
    m_save_due = std::chrono::steady_clock::now() + m_options.save_delay;
    // The thread starts with the first change, so a store that is only read has none. It first
    // waits for m_mutex, which the caller still holds. After a failed start m_saver is not
    // joinable, and the next change tries again.
    if (!m_saver.joinable() && !m_stopping) {
        try {
            m_saver = std::thread([this] { run_saver(); });
        } catch (const std::system_error& error) {
            // The change is still written by the next save() or at the end.
            log::warn(k_log_target, std::string("Cannot start the store saver: ") + error.what());
        }
    }
    m_wake.notify_all();
}

Result<void> KvStore::save_copy(Due due)
{
    // Held from the copy to the end of the write, so an older copy cannot be written over a newer
    // one.
    util::MutexLock writing(m_write_mutex);
    Json copy;
    {
        util::MutexLock lock(m_mutex);
        if (due == Due::OnlyIfDue && !m_save_due)
            return {};
        // Cleared together with the copy: a change made during the write sets a new due time and
        // gets a save of its own.
        m_save_due.reset();
        copy = m_values;
    }
    // Invalid UTF-8 must not make the writer throw; it is stored replaced.
    std::string text = copy.dump(2, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    // The size includes the final newline, and a file of exactly the limit is still written.
    if (text.size() > m_options.file_limit)
        return fail(Error::invalid("Failed to save " + m_path.string() + ": it would be larger than "
            + std::to_string(m_options.file_limit) + " bytes"));
    if (m_options.write_file)
        return m_options.write_file(m_folder, m_name, text);
    return write_file_atomic_below(m_folder, m_name, text);
}

void KvStore::run_saver()
{
    util::MutexLock lock(m_mutex);
    while (!m_stopping) {
        if (!m_save_due) {
            m_wake.wait(lock);
            continue;
        }
        // A copy, because m_save_due may be moved or reset while the wait has let go of the mutex.
        // After each wait the loop reads it afresh.
        auto due = *m_save_due;
        if (std::chrono::steady_clock::now() < due) {
            m_wake.wait_until(lock, due);
            continue;
        }
        // save_copy takes m_write_mutex and then m_mutex itself, so calling it with the lock held
        // would deadlock. A save() may slip in meanwhile, hence OnlyIfDue.
        lock.unlock();
        auto saved = save_copy(Due::OnlyIfDue);
        if (!saved)
            log::warn(k_log_target, "Failed to save " + m_path.string() + ": " + saved.error().message());
        lock.lock();
    }
}

KvStores::KvStores(std::filesystem::path folder, KvStore::Options options)
    : m_folder(std::move(folder))
    , m_options(options)
{
}

Result<std::shared_ptr<KvStore>> KvStores::store(const std::filesystem::path& name, Unreadable unreadable)
{
    auto folder = name.is_absolute() ? name.parent_path() : m_folder;
    auto file = name.is_absolute() ? name.filename() : name.lexically_normal();
    // The normalized path is the map's key, so an absolute name and a relative one that lead to
    // the same place find the same store. It must be built before folder and file are moved from
    // below.
    auto path = (folder / file).lexically_normal();
    // Held while the file is opened too, so two callers asking for the same file at once cannot
    // create two stores. For a store already open, `unreadable` has no effect.
    util::MutexLock lock(m_mutex);
    if (auto it = m_stores.find(path); it != m_stores.end())
        return it->second;
    auto options = m_options;
    options.unreadable = unreadable;
    auto opened = KvStore::open(std::move(folder), std::move(file), std::move(options));
    if (!opened)
        return fail(opened.error());
    std::shared_ptr<KvStore> store = std::move(*opened);
    m_stores.emplace(path, store);
    return store;
}

} // namespace util
