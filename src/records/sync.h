// Sync-store records: one stored record of a lane, a change to a lane and
// a lane's snapshot.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/json_form.h"

namespace records {

// One stored record of a lane; its value is payload text, kept unchanged.
struct SyncRecord {
    std::string key;
    std::string value;

    bool operator==(const SyncRecord&) const = default;
};

template<>
struct RecordTraits<SyncRecord> {
    using R = SyncRecord;
    static constexpr std::string_view name = "SyncRecord";
    static constexpr auto fields = std::make_tuple(
        required("key", &R::key),
        required("value", &R::value));
};

// One change to a lane's meta value: none removes the meta key.
struct SyncMetaEntry {
    std::string key;
    std::optional<std::string> value;

    bool operator==(const SyncMetaEntry&) const = default;
};

template<>
struct RecordTraits<SyncMetaEntry> {
    using R = SyncMetaEntry;
    static constexpr std::string_view name = "SyncMetaEntry";
    static constexpr auto fields = std::make_tuple(
        required("key", &R::key),
        optional("value", &R::value));
};

// The `change` argument of `sync_storage_apply` (read only). Every field
// may be left out, also off the end of the array form.
struct SyncLaneChange {
    bool replace = false;
    std::vector<SyncRecord> put;
    std::vector<std::string> delete_keys;
    std::vector<SyncMetaEntry> meta;
};

template<>
struct RecordTraits<SyncLaneChange> {
    using R = SyncLaneChange;
    static constexpr std::string_view name = "SyncLaneChange";
    static constexpr auto fields = std::make_tuple(
        defaulted("replace", &R::replace),
        defaulted("put", &R::put),
        defaulted("delete", &R::delete_keys),
        defaulted("meta", &R::meta));
};

// The answer of `sync_storage_load` (written only); both lists ascend by key
// as the store reads them.
struct SyncLaneSnapshot {
    std::vector<SyncRecord> meta;
    std::vector<SyncRecord> records;
};

template<>
struct RecordTraits<SyncLaneSnapshot> {
    using R = SyncLaneSnapshot;
    static constexpr std::string_view name = "SyncLaneSnapshot";
    static constexpr auto fields = std::make_tuple(
        required("meta", &R::meta),
        required("records", &R::records));
};

} // namespace records
