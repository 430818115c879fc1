/*
 * Carries out the page's commands on key-value stores, which the page addresses by a numeric id. A
 * load checks the path, opens the store and registers it in StoreResources under the calling
 * webview; later commands send the id back and are given the matching entry. Arguments are read
 * first, on the main thread, and the rest is queued on one shared sequence, so commands take
 * effect in the order they were sent. Closing an id ends its use but leaves the file alone.
 */
#include "commands/store_commands.h"
#include "util/mutex.h"

namespace commands {

using dispatch::Invocation;
using dispatch::Outcome;
using util::Json;

// Gives one id per owner and name. If the pair is already registered, the old id is returned and
// the new store and defaults are dropped, so the first load's defaults remain. Names are compared
// as they are, so they must come from store_file_name().
std::uint64_t StoreResources::add(
    const std::string& owner, const std::filesystem::path& name, std::shared_ptr<util::KvStore> store, Json defaults)
{
    // Held over both the search and the insertion, so two callers cannot both miss and register
    // the same file twice.
    util::MutexLock lock(m_mutex);
    for (const auto& [rid, resource] : m_resources) {
        if (resource.owner == owner && resource.name == name)
            return rid;
    }
    std::uint64_t rid = m_next++;
    // Defaults that are not an object, such as a list or null, become an empty object, because a
    // reset later makes them the store's whole content.
    m_resources.emplace(
        rid, Resource {owner, name, std::move(store), defaults.is_object() ? std::move(defaults) : Json::object()});
    return rid;
}

// Returns a copy, so the caller works without the lock, and the shared pointer in it keeps the
// store alive even if the id is closed meanwhile.
std::optional<StoreResources::Resource> StoreResources::find(std::uint64_t rid) const
{
    util::MutexLock lock(m_mutex);
    auto it = m_resources.find(rid);
    if (it == m_resources.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> StoreResources::find_name(const std::string& owner, const std::filesystem::path& name) const
{
    util::MutexLock lock(m_mutex);
    for (const auto& [rid, resource] : m_resources) {
        if (resource.owner == owner && resource.name == name)
            return rid;
    }
    return std::nullopt;
}

// Returns false for an id that is unknown or already closed. Since add() only counts upward, a
// closed id is not handed out again.
bool StoreResources::close(std::uint64_t rid)
{
    util::MutexLock lock(m_mutex);
    return m_resources.erase(rid) != 0;
}

// Turns the page's path into the name under which a store is kept. Any ".." is refused, even in
// "a/../b.json", which would end up inside the folder. This is a check of the text only and does
// not look at the disk, so links are not noticed here.
util::Result<std::filesystem::path> store_file_name(const std::string& path)
{
    auto invalid = [&](const char* why) {
        return util::fail(util::Error::invalid("Invalid store path " + path + ": " + why));
    };
    // The system would take a NUL as the name's end: another name for a
    // file, and a second store of it.
    if (path.find('\0') != std::string::npos)
        return invalid("it must not contain a NUL character");
    std::filesystem::path name(path);
    // "x/" has no file name and "a/." has the name ".", so both stop here. ".." counts as a file
    // name and is refused by the loop below.
    if (path.empty() || !name.has_filename() || name.filename() == ".")
        return invalid("it names no file");
    if (name.is_absolute())
        return invalid("it must be relative to the application's data folder");
    for (const auto& part : name) {
        if (part == "..")
            return invalid("it must stay in the application's data folder");
    }
    // Gives one spelling per file: "./b.json" becomes "b.json" and "a/./b.json" becomes
    // "a/b.json", so they share one id.
    return name.lexically_normal();
}

namespace {

tl::unexpected<dispatch::Failure> invalid_rid(std::uint64_t rid)
{
    return dispatch::fail_message("resource id " + std::to_string(rid) + " is invalid");
}

Outcome saved(const util::Result<void>& result)
{
    if (!result)
        return dispatch::fail_message(result.error().message());
    return dispatch::ok_null();
}

// The arguments are read on the main thread; the store's work runs after
// the store commands the page sent before, on the blocking pool, since a
// load reads a file and a save writes one.
template<typename Work>
Outcome in_sequence(Invocation& call, Work work)
{
    // If the state is not registered, TRY returns the failure at once and nothing is queued. The
    // task holds a plain pointer, so StoreResources must outlive the queued work.
    auto resources = TRY(call.state<StoreResources>("resources"));
    return call.answer_on_blocking(resources->sequence(), dispatch::TaskFailure::of_command(call.command()),
        [resources = resources.get(), work = std::move(work)]() mutable -> Outcome { return work(*resources); });
}

// `work` with the resource of the request's "rid".
template<typename Work>
Outcome with_resource(Invocation& call, Work work)
{
    auto rid = TRY(call.arg<std::uint64_t>("rid"));
    return in_sequence(call, [rid, work = std::move(work)](StoreResources& resources) mutable -> Outcome {
        // Looked up inside the queued task, not when the request arrives, so a close sent earlier
        // has already taken effect.
        auto found = resources.find(rid);
        if (!found)
            return invalid_rid(rid);
        return work(*found);
    });
}

// One item per entry, in key order.
template<typename F>
Outcome listing(Invocation& call, F item)
{
    return with_resource(call, [item](const StoreResources::Resource& found) -> Outcome {
        // Kept in a named variable because items() refers to the object it is called on, which has
        // to live as long as the loop.
        const Json all = found.store->entries();
        Json list = Json::array();
        for (const auto& [key, value] : all.items())
            list.push_back(item(key, value));
        return util::to_compact_json(list);
    });
}

} // namespace

// Opens the store, fills it and answers its id. The defaults are used on the store first and only
// then moved into the registered entry, where store_reset() finds them.
Outcome store_load(Invocation& call)
{
    auto path = TRY(call.arg<std::string>("path"));
    auto defaults = TRY(call.optional_arg<Json>("defaults")).value_or(Json::object());
    bool create_new = TRY(call.optional_arg<bool>("createNew")).value_or(false);
    auto name = TRY(store_file_name(path), dispatch::args_failure);
    auto stores = TRY(call.state<util::KvStores>("stores"));
    return in_sequence(call,
        [path, defaults = std::move(defaults), create_new, name, stores, owner = call.webview_label()](
            StoreResources& resources) mutable -> Outcome {
            auto store = stores->store(name);
            if (!store)
                return dispatch::fail_message("Failed to load store " + path + ": " + store.error().message());
            // With "createNew" the existing content is replaced by the defaults, so without any
            // defaults the store ends up empty.
            if (create_new)
                (*store)->replace(defaults);
            else
                (*store)->add_defaults(defaults);
            return dispatch::ok(resources.add(owner, name, *store, std::move(defaults)));
        });
}

// Finds only what this same webview has loaded and not closed. A file that merely exists on disk
// answers null.
Outcome store_get_store(Invocation& call)
{
    auto path = TRY(call.arg<std::string>("path"));
    auto name = TRY(store_file_name(path), dispatch::args_failure);
    return in_sequence(call, [name, owner = call.webview_label()](StoreResources& resources) -> Outcome {
        auto rid = resources.find_name(owner, name);
        return rid ? dispatch::ok(*rid) : dispatch::ok_null();
    });
}

Outcome store_get(Invocation& call)
{
    auto key = TRY(call.arg<std::string>("key"));
    return with_resource(call, [key](const StoreResources::Resource& found) -> Outcome {
        auto value = found.store->get(key);
        // The second item tells a stored null from a missing key: [null,true] against
        // [null,false].
        return util::to_compact_json(Json::array({value.value_or(nullptr), value.has_value()}));
    });
}

Outcome store_set(Invocation& call)
{
    auto key = TRY(call.arg<std::string>("key"));
    // A request without "value" stores null under the key instead of failing.
    auto value = TRY(call.optional_arg<Json>("value")).value_or(nullptr);
    return with_resource(call, [key, value = std::move(value)](const StoreResources::Resource& found) mutable -> Outcome {
        found.store->set(key, std::move(value));
        return dispatch::ok_null();
    });
}

Outcome store_has(Invocation& call)
{
    auto key = TRY(call.arg<std::string>("key"));
    return with_resource(call,
        [key](const StoreResources::Resource& found) -> Outcome { return dispatch::ok(found.store->get(key).has_value()); });
}

Outcome store_delete(Invocation& call)
{
    auto key = TRY(call.arg<std::string>("key"));
    return with_resource(
        call, [key](const StoreResources::Resource& found) -> Outcome { return dispatch::ok(found.store->erase(key)); });
}

Outcome store_keys(Invocation& call)
{
    return listing(call, [](const std::string& key, const Json&) { return Json(key); });
}

Outcome store_values(Invocation& call)
{
    return listing(call, [](const std::string&, const Json& value) { return value; });
}

Outcome store_entries(Invocation& call)
{
    return listing(call, [](const std::string& key, const Json& value) { return Json::array({key, value}); });
}

Outcome store_length(Invocation& call)
{
    return with_resource(call, [](const StoreResources::Resource& found) -> Outcome {
        return dispatch::ok(static_cast<std::uint64_t>(found.store->entries().size()));
    });
}

// Empties the store completely, defaults included, whereas store_reset() below puts back the
// defaults registered with the id.
Outcome store_clear(Invocation& call)
{
    return with_resource(call, [](const StoreResources::Resource& found) -> Outcome {
        found.store->replace(Json::object());
        return dispatch::ok_null();
    });
}

Outcome store_reset(Invocation& call)
{
    return with_resource(call, [](const StoreResources::Resource& found) -> Outcome {
        found.store->replace(found.defaults);
        return dispatch::ok_null();
    });
}

Outcome store_reload(Invocation& call)
{
    return with_resource(
        call, [](const StoreResources::Resource& found) -> Outcome { return saved(found.store->reload()); });
}

Outcome store_save(Invocation& call)
{
    return with_resource(call, [](const StoreResources::Resource& found) -> Outcome { return saved(found.store->save()); });
}

// Needs only the id, so it skips the lookup in with_resource(). It still goes through the
// sequence, so a set or save sent just before it finds its id open.
Outcome close_resource(Invocation& call)
{
    auto rid = TRY(call.arg<std::uint64_t>("rid"));
    return in_sequence(call, [rid](StoreResources& resources) -> Outcome {
        if (!resources.close(rid))
            return invalid_rid(rid);
        return dispatch::ok_null();
    });
}

} // namespace commands
