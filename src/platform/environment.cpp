/*
 * Holds the program's environment as a map under one mutex and builds the environments of children
 * from it. The first call that reaches variables() fills the map from `environ`; later reads and
 * changes lock the same state. A change by the program also takes the name out of `inherited`,
 * which is what lets forget_unset_in_c_library() tell its own values from copied ones. for_child()
 * copies the map under the lock, then lays the override pairs and the caller's pairs over the
 * copy.
 */
#include "platform/environment.h"
#include "util/mutex.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

extern char** environ;

namespace platform::environment {

namespace {

// Each name in `inherited` is also a key of `values`: both are filled together, and whatever
// removes a value removes the mark with it.
struct Variables {
    util::Mutex mutex;
    std::map<std::string, std::string, std::less<>> values GUARDED_BY(mutex);
    // The names whose value is still the one taken from the C library.
    std::set<std::string, std::less<>> inherited GUARDED_BY(mutex);
};

// The program's environment as it started, then every change since.
Variables& variables()
{
    // The static's initializer runs once, even when several threads arrive together. The object is
    // never deleted, so it stays usable for threads and static destructors that run at exit.
    static Variables* const state = [] {
        auto* made = new Variables;
        // Not shared yet; held so the analysis sees the members' lock.
        util::MutexLock lock(made->mutex);
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos || equals == 0)
                continue;
            // The first of two entries of one name is the one getenv reads.
            std::string name(text.substr(0, equals));
            // The split is at the first '=', so "A=b=c" gives the name A and the value "b=c". A
            // second A is not inserted and leaves the first value in place.
            if (made->values.try_emplace(name, text.substr(equals + 1)).second)
                made->inherited.insert(std::move(name));
        }
        return made;
    }();
    return *state;
}

// The names setenv takes: not empty, without '=' or NUL.
bool valid_name(std::string_view name)
{
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The containers compare with std::less<>, so the lookup needs no temporary std::string. An absent
// name changes nothing.
template<typename Container>
void erase(Container& container, std::string_view name)
{
    if (auto found = container.find(name); found != container.end())
        container.erase(found);
}

// A value as a C string would carry it: up to its first NUL.
std::string_view c_text(std::string_view value) { return value.substr(0, value.find('\0')); }

// "NAME=value"
std::string entry_text(std::string_view name, std::string_view value)
{
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=').append(value);
    return entry;
}

// The process's threads; 0 when the system doesn't say.
int thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The prefix is 8 characters long and atoi skips the blank after it, so "Threads:", a tab and
    // "3" give 3.
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:"))
            return std::atoi(line.c_str() + 8);
    }
    // 0 never equals the 1 that set_also_in_c_library() asks for, so an unknown count is handled
    // as if other threads were running.
    return 0;
}

// Stored at most once and never freed, so a reference from child_overrides() stays valid until the
// process ends.
std::atomic<const Pairs*> g_overrides{nullptr};
std::once_flag g_overrides_once;

} // namespace

std::optional<std::string> get(std::string_view name)
{
    auto& state = variables();
    util::MutexLock lock(state.mutex);
    auto found = state.values.find(name);
    if (found == state.values.end())
        return std::nullopt;
    // A copy, because another thread may replace or erase the entry as soon as the lock is
    // released.
    return found->second;
}

std::optional<std::string> get_non_empty(std::string_view name)
{
    auto value = get(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

std::optional<std::string> home()
{
    if (auto value = get("HOME"); value && value->starts_with('/'))
        return value;
    std::vector<char> buffer(16 * 1024);
    passwd entry {};
    passwd* found = nullptr;
    // A user without an entry is reported as 0 with a null `found`, so both are checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir
        || found->pw_dir[0] != '/')
        return std::nullopt;
    // pw_dir points into `buffer`, which ends with this function, hence the copy.
    return std::string(found->pw_dir);
}

void set(std::string_view name, std::string_view value)
{
    // A refused name is ignored silently; the caller gets no sign of it.
    if (!valid_name(name))
        return;
    auto& state = variables();
    util::MutexLock lock(state.mutex);
    state.values.insert_or_assign(std::string(name), std::string(c_text(value)));
    // From here on the value is the program's own, and forget_unset_in_c_library() leaves it
    // alone.
    erase(state.inherited, name);
}

void unset(std::string_view name)
{
    // No name check is needed: an invalid name is never a key, so the erasures find nothing.
    auto& state = variables();
    util::MutexLock lock(state.mutex);
    erase(state.values, name);
    erase(state.inherited, name);
}

void update(std::string_view name,
    const std::function<std::optional<std::string>(const std::optional<std::string>& value)>& change)
{
    if (!valid_name(name))
        return;
    auto& state = variables();
    util::MutexLock lock(state.mutex);
    auto found = state.values.find(name);
    std::optional<std::string> value;
    if (found != state.values.end())
        value = found->second;
    // `change` runs with the lock held, so it should be short and must not call functions here
    // that take the same lock. When it returns none, the `inherited` mark stays as well.
    auto changed = change(value);
    if (changed) {
        state.values.insert_or_assign(std::string(name), std::string(c_text(*changed)));
        erase(state.inherited, name);
    }
}

std::optional<std::string> path() { return get("PATH"); }

bool set_also_in_c_library(std::string_view name, std::string_view value)
{
    if (!valid_name(name))
        return false;
    auto& state = variables();
    util::MutexLock lock(state.mutex);
    std::string kept(c_text(value));
    // No other thread can start between the count and the change: only
    // this one could start it.
    bool alone = thread_count() == 1 && ::setenv(std::string(name).c_str(), kept.c_str(), 1) == 0;
    // The map takes the value whether or not setenv ran. A false result means only that the C
    // library's environment was not changed: other threads, an unknown count or a failed setenv.
    state.values.insert_or_assign(std::string(name), std::move(kept));
    erase(state.inherited, name);
    return alone;
}

void forget_unset_in_c_library()
{
    auto& state = variables();
    util::MutexLock lock(state.mutex);
    for (auto it = state.inherited.begin(); it != state.inherited.end();) {
        // Only presence is tested; a value that differs in the C library's environment is not
        // copied over.
        if (::getenv(it->c_str()) == nullptr) {
            // The value goes first, because *it is the name and is destroyed by the next erase.
            erase(state.values, *it);
            it = state.inherited.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> snapshot()
{
    auto& state = variables();
    std::vector<std::string> entries;
    util::MutexLock lock(state.mutex);
    entries.reserve(state.values.size());
    for (const auto& [name, value] : state.values)
        entries.push_back(entry_text(name, value));
    return entries;
}

void set_child_overrides(Pairs pairs)
{
    // A later call's pairs are dropped. The release store pairs with the acquire load in
    // child_overrides(), so a reader that sees the pointer sees the finished pairs.
    std::call_once(g_overrides_once,
        [&] { g_overrides.store(new Pairs(std::move(pairs)), std::memory_order_release); });
}

const Pairs& child_overrides()
{
    static const Pairs empty;
    const Pairs* set = g_overrides.load(std::memory_order_acquire);
    return set ? *set : empty;
}

std::vector<std::string> for_child(const Pairs& extra)
{
    // As compose(snapshot(), child_overrides(), extra), without its index:
    // a spawn's cost. The pairs are few; each is looked for in turn.
    const Pairs& overrides = child_overrides();
    std::vector<std::string> out;
    {
        auto& state = variables();
        util::MutexLock lock(state.mutex);
        out.reserve(state.values.size() + overrides.size() + extra.size());
        for (const auto& [name, value] : state.values)
            out.push_back(entry_text(name, value));
    }
    // The search covers entries appended by this loop too, so a name repeated in `extra` ends up
    // once, with its last value.
    for (const auto* pairs : {&overrides, &extra}) {
        for (const auto& pair : *pairs) {
            const std::string& name = pair.first;
            const std::string& value = pair.second;
            // The size test keeps the index in range, and the '=' test stops a prefix from
            // matching: the name "A" does not match "AB=1", whose character 1 is 'B'.
            auto same = std::find_if(out.begin(), out.end(), [&name](const std::string& entry) {
                return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
            });
            if (same != out.end())
                *same = entry_text(name, value);
            else
                out.push_back(entry_text(name, value));
        }
    }
    return out;
}

std::vector<std::string> compose(const std::vector<std::string>& inherited, const Pairs& overrides,
    const Pairs& extra)
{
    std::vector<std::string> out;
    std::unordered_map<std::string, std::size_t> index;
    // `index` maps a name to its position in `out`. out.size() is read before the append, so it is
    // the new entry's position; a known name is overwritten where it stands.
    auto put = [&](std::string name, std::string entry) {
        auto [it, added] = index.try_emplace(std::move(name), out.size());
        if (added)
            out.push_back(std::move(entry));
        else
            out[it->second] = std::move(entry);
    };
    // An entry without '=' counts as a name in full, since find() then gives npos and substr()
    // takes everything.
    for (const auto& entry : inherited)
        put(entry.substr(0, entry.find('=')), entry);
    for (const auto* pairs : {&overrides, &extra}) {
        for (const auto& [name, value] : *pairs)
            put(name, name + "=" + value);
    }
    return out;
}

} // namespace platform::environment
