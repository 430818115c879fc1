// The coding folders' health state: one JSON value per scope (a namespace
// and a key) that the page reads, writes or claims once, kept in the
// key-value store file "coding-folder-health.json" of the application's
// shared stores.
//
// Thread-safety: CodingFolderHealth may be used from any thread. Every
// call of coding_folder_health_state holds the health lock (its own
// first-come-first-served lock, taken by nothing else) while it touches
// the store, so a write's compare-then-set and a claim's check-then-create
// are atomic with respect to each other; the store's delayed save runs
// outside it, under the store's own mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/dispatcher.h"
#include "util/fair_lock.h"
#include "util/json_text.h"
#include "util/kv_store.h"
#include "util/result.h"

namespace folders {

using util::Json;

inline constexpr std::string_view k_health_state_file = "coding-folder-health.json";
inline constexpr std::string_view k_observation_prefix = "observation:";

inline constexpr std::string_view k_scope_required = "A health state scope is required.";
inline constexpr std::string_view k_scope_not_utf8 = "A health state scope must be UTF-8 text.";
inline constexpr std::string_view k_unknown_health_operation = "Unknown health state operation.";
inline constexpr std::string_view k_health_task_failed = "Health state task failed: ";

// The store's key of a scope: the compact JSON array of the two texts,
// `["a","b"]`, so that no two scopes share one.
// REQUIRES: both texts are UTF-8 (else two scopes could share a key).
std::string health_entry_key(std::string_view name_space, std::string_view key);

// Writes under such a key wait for the store's delayed save.
bool is_observation_key(std::string_view key);

// JSON equality that tells number kinds apart: 1 and 1.0 differ, and so
// do a non-negative and a negative integer; objects compare by member
// names in any order.
bool same_json_value(const Json& a, const Json& b);

// Applies "read", "write" or "claim" to the opened store: the answer, or
// the failure message (a failed save's text included). A missing `value`
// and a null one are the same.
util::Result<Json> apply_health_state_operation(util::KvStore& store, std::string_view name_space,
    std::string_view key, std::string_view operation, const std::optional<Json>& value);

// The store set the health file lives in and the health lock.
class CodingFolderHealth {
public:
    explicit CodingFolderHealth(std::shared_ptr<util::KvStores> stores) : m_stores(std::move(stores)) { }

    CodingFolderHealth(const CodingFolderHealth&) = delete;
    CodingFolderHealth& operator=(const CodingFolderHealth&) = delete;

    const std::shared_ptr<util::KvStores>& stores() const { return m_stores; }
    util::FairLock& lock() { return m_lock; }

private:
    const std::shared_ptr<util::KvStores> m_stores;
    util::FairLock m_lock;
};

// Command `coding_folder_health_state` (asynchronous): `namespace`, `key`,
// `operation`, optional `value`; waits for the health lock without
// holding its worker.
dispatch::Outcome coding_folder_health_state(dispatch::Invocation& call);

} // namespace folders
