// The sync store against a model: an apply succeeds exactly when the model
// says it may, a failed one changes nothing, and every load gives the
// model's entries in ascending byte order.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "sync/sync_storage.h"
#include "util/text.h"

namespace {

using records::SyncLaneChange;

// One scope of the model. A std::map walks its std::string keys by unsigned byte value, which
// gives the ascending byte order that check_load expects: "z" (0x7A) comes before "\xc3\xa9".
struct Scope {
    std::map<std::string, std::string> records;
    std::map<std::string, std::string> meta;
};
using Model = std::map<std::pair<std::string, std::string>, Scope>;

// Short texts from a small alphabet, so that keys meet again; now and then
// empty, too long, with a NUL or not UTF-8.
std::string some_key(FuzzedDataProvider& input)
{
    // Draws of 3 to 15 fall through to the word list, so 13 values in 16 pick one of seven words.
    // Once the input has run out the draw is 0, which gives the empty key.
    switch (input.ConsumeIntegralInRange(0, 15)) {
    case 0: return "";
    // Exactly at the limit or one byte over it: the longest key that key_ok takes and the shortest
    // it refuses for length.
    case 1: return std::string(sync_storage::k_max_key_bytes + input.ConsumeIntegralInRange(0, 1), 'k');
    case 2: return input.ConsumeRandomLengthString(8);
    default: {
        static const char* const k_words[] = {"a", "b", "ab", "\xc3\xa9", "z", "A", "\x7f"};
        return k_words[input.ConsumeIntegralInRange<std::size_t>(0, std::size(k_words) - 1)];
    }
    }
}

std::string some_value(FuzzedDataProvider& input)
{
    return input.ConsumeBool() ? std::string("v") + std::to_string(input.ConsumeIntegral<std::uint8_t>())
                               : input.ConsumeRandomLengthString(16);
}

// The rule for lanes, scopes and keys to delete. The limit counts bytes, not characters.
bool key_ok(const std::string& key)
{
    return !key.empty() && key.size() <= sync_storage::k_max_key_bytes && key.find('\0') == std::string::npos;
}

// A key to be stored must also be UTF-8. A key to delete need not be: it is accepted and matches
// nothing.
bool stored_key_ok(const std::string& key) { return key_ok(key) && util::is_valid_utf8(key); }

// One bad part refuses the whole change, so this must look at every entry before the model is
// touched.
bool change_ok(const std::string& lane, const std::string& scope, const SyncLaneChange& change)
{
    if (!key_ok(lane) || !key_ok(scope))
        return false;
    for (const auto& r : change.put) {
        if (!stored_key_ok(r.key) || !util::is_valid_utf8(r.value))
            return false;
    }
    for (const auto& k : change.delete_keys) {
        if (!key_ok(k))
            return false;
    }
    for (const auto& m : change.meta) {
        // An entry without a value is a removal, yet its key is held to the stricter rule for
        // stored keys, unlike those in delete_keys.
        if (!stored_key_ok(m.key) || (m.value && !util::is_valid_utf8(*m.value)))
            return false;
    }
    return true;
}

// The order of steps settles a key that appears twice. With a=v1 stored, a change that deletes a
// and puts a=v2 leaves a=v2, and of two puts for one key the later wins.
void apply_to(Scope& scope, const SyncLaneChange& change)
{
    // A replace drops the meta entries as well as the records.
    if (change.replace)
        scope = {};
    for (const auto& k : change.delete_keys)
        scope.records.erase(k);
    for (const auto& r : change.put)
        scope.records[r.key] = r.value;
    for (const auto& m : change.meta) {
        if (m.value)
            scope.meta[m.key] = *m.value;
        else
            scope.meta.erase(m.key);
    }
}

void check_load(sync_storage::SyncStorage& store, const Model& model, const std::string& lane, const std::string& scope)
{
    auto loaded = store.load(lane, scope);
    if (!key_ok(lane) || !key_ok(scope)) {
        FUZZ_CHECK(!loaded);
        return;
    }
    FUZZ_CHECK(loaded);
    Scope expected;
    // A pair the model does not hold must load as empty rather than fail, so a cleared scope and
    // one never written look the same.
    if (auto it = model.find({lane, scope}); it != model.end())
        expected = it->second;
    // The sizes must match before the loops below, which step through the expected entries without
    // testing for their end.
    FUZZ_CHECK(loaded->records.size() == expected.records.size());
    FUZZ_CHECK(loaded->meta.size() == expected.meta.size());
    auto record = expected.records.begin();
    for (const auto& r : loaded->records) {
        FUZZ_CHECK(r.key == record->first && r.value == record->second);
        ++record;
    }
    auto meta = expected.meta.begin();
    for (const auto& m : loaded->meta) {
        FUZZ_CHECK(m.key == meta->first && m.value == meta->second);
        ++meta;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    auto store = sync_storage::SyncStorage::open_in_memory();
    FUZZ_CHECK(store);
    Model model;
    const std::string lanes[] = {"notes", "tasks", some_key(input)};
    const std::string scopes[] = {"ws-1", "ws-2", some_key(input)};

    // Each round takes at least one byte to pick its lane, so the loop ends with the input.
    while (input.remaining_bytes() > 0) {
        const auto& lane = lanes[input.ConsumeIntegralInRange(0, 2)];
        const auto& scope = scopes[input.ConsumeIntegralInRange(0, 2)];
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0: {
            SyncLaneChange change;
            change.replace = input.ConsumeBool();
            for (int n = input.ConsumeIntegralInRange(0, 4); n > 0; --n)
                change.put.push_back({some_key(input), some_value(input)});
            for (int n = input.ConsumeIntegralInRange(0, 2); n > 0; --n)
                change.delete_keys.push_back(some_key(input));
            for (int n = input.ConsumeIntegralInRange(0, 3); n > 0; --n) {
                std::optional<std::string> value;
                if (input.ConsumeBool())
                    value = some_value(input);
                change.meta.push_back({some_key(input), value});
            }
            bool may = change_ok(lane, scope, change);
            auto applied = (*store)->apply(lane, scope, change);
            // Both directions count: a valid change that fails is as wrong as an invalid one that
            // succeeds. The model gains its entry only after a success.
            FUZZ_CHECK(applied.has_value() == may);
            if (applied)
                apply_to(model[{lane, scope}], change);
            break;
        }
        case 1: {
            auto cleared = (*store)->clear(lane, scope);
            FUZZ_CHECK(cleared.has_value() == (key_ok(lane) && key_ok(scope)));
            if (cleared)
                model.erase({lane, scope});
            break;
        }
        case 2: {
            auto cleared = (*store)->clear_except(lane, scope);
            FUZZ_CHECK(cleared.has_value() == (key_ok(lane) && key_ok(scope)));
            // Other lanes are left alone. If the kept scope holds nothing, the whole lane ends up
            // empty.
            if (cleared)
                std::erase_if(model, [&](const auto& e) { return e.first.first == lane && e.first.second != scope; });
            break;
        }
        default: check_load(**store, model, lane, scope); break;
        }
    }
    // Loads all nine pairs at the end, so damage done by the last steps shows even when no load
    // was drawn after them.
    for (const auto& lane : lanes) {
        for (const auto& scope : scopes)
            check_load(**store, model, lane, scope);
    }
    return 0;
}
