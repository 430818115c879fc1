// The key-value store plugin ("plugin:store|…"): the page opens a store
// file of the data folder by its relative path and gets a resource id,
// then reads and changes it by that id. The stores are the application's
// one util::KvStores, so a file the desktop side also keeps (the window
// sessions) is one store for both.
//
// Thread-safety: StoreResources may be used from any thread. The commands
// read their arguments on the main thread and do the store's work on the
// blocking pool, one at a time in the order the page sent them (the
// resources' sequence), answering from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "dispatch/dispatcher.h"
#include "util/fair_lock.h"
#include "util/kv_store.h"
#include "util/mutex.h"

namespace commands {

// The stores the pages have opened, by resource id. Ids start at 1 and are
// never reused; one id per window and file, however often that window
// loads it, so a window that closes its id leaves another window's id of
// the same file (and store) working.
class StoreResources {
public:
    struct Resource {
        std::string owner; // the web view that loaded it
        std::filesystem::path name;
        std::shared_ptr<util::KvStore> store;
        // What reset() restores; an empty object without defaults.
        util::Json defaults = util::Json::object();
    };

    // The id of `owner`'s resource of `name`, added with `defaults` when it
    // is new.
    std::uint64_t add(const std::string& owner, const std::filesystem::path& name, std::shared_ptr<util::KvStore> store,
        util::Json defaults);
    std::optional<Resource> find(std::uint64_t rid) const;
    std::optional<std::uint64_t> find_name(const std::string& owner, const std::filesystem::path& name) const;
    bool close(std::uint64_t rid);

    // The store commands' order: first come, first served, no thread waits.
    util::FairLock& sequence() { return m_sequence; }

private:
    util::FairLock m_sequence;
    mutable util::Mutex m_mutex;
    std::uint64_t m_next GUARDED_BY(m_mutex) = 1;
    std::map<std::uint64_t, Resource> m_resources GUARDED_BY(m_mutex);
};

// A store file name as a page gives it: a relative path that stays in the
// data folder. Fails with "Invalid store path <path>: …".
util::Result<std::filesystem::path> store_file_name(const std::string& path);

dispatch::Outcome store_load(dispatch::Invocation& call);
dispatch::Outcome store_get_store(dispatch::Invocation& call);
dispatch::Outcome store_get(dispatch::Invocation& call);
dispatch::Outcome store_set(dispatch::Invocation& call);
dispatch::Outcome store_has(dispatch::Invocation& call);
dispatch::Outcome store_delete(dispatch::Invocation& call);
dispatch::Outcome store_keys(dispatch::Invocation& call);
dispatch::Outcome store_values(dispatch::Invocation& call);
dispatch::Outcome store_entries(dispatch::Invocation& call);
dispatch::Outcome store_length(dispatch::Invocation& call);
dispatch::Outcome store_clear(dispatch::Invocation& call);
dispatch::Outcome store_reset(dispatch::Invocation& call);
dispatch::Outcome store_reload(dispatch::Invocation& call);
dispatch::Outcome store_save(dispatch::Invocation& call);
// "plugin:resources|close": lets go of a resource id.
dispatch::Outcome close_resource(dispatch::Invocation& call);

} // namespace commands
