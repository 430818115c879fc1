/*
 * Answers the health state command: it reads the arguments, then queues work on the health lock
 * that opens the shared store, applies one operation and turns the result into a reply. A scope
 * becomes one text key in that store. Writes and claims change the store in memory first and save
 * afterwards, so a failed save reports an error while the change stays readable.
 */
#include "folders/health_state.h"

#include <cstdint>
#include <variant>

#include "folders/folder_lock.h"
#include "util/text.h"

namespace folders {

namespace {

// The number kinds that equality keeps apart.
using NumberKey = std::variant<std::uint64_t, std::int64_t, double>;

NumberKey number_key(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n >= 0)
            return static_cast<std::uint64_t>(n);
        return n;
    }
    return value.get<double>();
}

} // namespace

std::string health_entry_key(std::string_view name_space, std::string_view key)
{
    // The quotes keep the parts apart: "a,b" with "c" gives `["a,b","c"]`, "a" with "b,c" gives
    // `["a","b,c"]`.
    std::string entry = "[";
    util::append_json_string(entry, name_space);
    entry += ',';
    util::append_json_string(entry, key);
    entry += ']';
    return entry;
}

bool is_observation_key(std::string_view key) { return key.starts_with(k_observation_prefix); }

bool same_json_value(const Json& a, const Json& b)
{
    // Must come before the type test, which would part a signed 1 from an unsigned 1.
    if (a.is_number() && b.is_number())
        return number_key(a) == number_key(b);
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::array: {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_json_value(a[i], b[i]))
                return false;
        }
        return true;
    }
    case Json::value_t::object: {
        if (a.size() != b.size())
            return false;
        // With equal sizes and unique names, finding each member of `a` in `b` proves that `b` has
        // no extra ones.
        for (const auto& [name, member] : a.items()) {
            auto other = b.find(name);
            if (other == b.end() || !same_json_value(member, *other))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

util::Result<Json> apply_health_state_operation(util::KvStore& store, std::string_view name_space,
    std::string_view key, std::string_view operation, const std::optional<Json>& value)
{
    if (name_space.empty() || key.empty())
        return util::refuse(k_scope_required);
    // The key's JSON form would replace such bytes, and two scopes would share one entry.
    if (!util::is_valid_utf8(name_space) || !util::is_valid_utf8(key))
        return util::refuse(k_scope_not_utf8);
    const bool observation = is_observation_key(key);
    const std::string entry = health_entry_key(name_space, key);
    if (operation == "read")
        return store.get(entry).value_or(nullptr);
    if (operation == "write") {
        Json next = value.value_or(nullptr);
        auto current = store.get(entry);
        // A missing entry is created even for null, because a later claim tells the two apart.
        if (!current || !same_json_value(*current, next))
            store.set(entry, std::move(next));
        // An unchanged value skips the set above but is still saved here.
        if (!observation)
            TRY(store.save());
        return nullptr;
    }
    if (operation == "claim") {
        // Tests for the entry, not its value: one holding null counts as claimed.
        if (store.get(entry))
            return false;
        store.set(entry, value.value_or(true));
        // Saves for observation keys too. If the save fails the entry remains, so a repeated claim
        // answers false.
        TRY(store.save());
        return true;
    }
    return util::refuse(k_unknown_health_operation);
}

dispatch::Outcome coding_folder_health_state(dispatch::Invocation& call)
{
    auto health = TRY(call.state<CodingFolderHealth>("health"));
    auto name_space = TRY(call.arg<std::string>("namespace"));
    auto key = TRY(call.arg<std::string>("key"));
    auto operation = TRY(call.arg<std::string>("operation"));
    auto value = TRY(call.optional_arg<Json>("value"));

    // The work runs later, so it owns its arguments and a share of the stores.
    auto work = [stores = health->stores(), name_space = std::move(name_space), key = std::move(key),
                    operation = std::move(operation), value = std::move(value)]() -> dispatch::Outcome {
        // A health file that cannot be read is an empty store, as one that
        // cannot be parsed is.
        auto store = stores->store(std::string(k_health_state_file), util::Unreadable::Empty);
        if (!store)
            return dispatch::fail_message(store.error().message());
        auto answer = apply_health_state_operation(**store, name_space, key, operation, value);
        if (!answer)
            return dispatch::fail_message(answer.error().message());
        return dispatch::ok(*answer);
    };
    return call.answer_on_blocking(health->lock(), k_health_task_failed, std::move(work));
}

} // namespace folders
