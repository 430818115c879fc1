// The embedded front end: every file of the front-end build, carried in the
// executable as one brotli stream per file, found by path through a perfect
// hash, plus the content-security-policy hashes of its scripts.
//
// The table is a handful of views into constant data generated at build
// time (tools/embed_assets); building or copying it reads and allocates
// nothing. Thread-safety: immutable; every operation may run on any thread
// at once, each call with its own decoder and buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace config {

// SipHash-1-3, 128-bit output form, over `bytes` alone.
struct SipHash128 {
    std::uint64_t h1 = 0;
    std::uint64_t h2 = 0;

    bool operator==(const SipHash128&) const = default;
};
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

// The three parts of a path's hash that the perfect map uses: the bucket
// selector g and the two slot factors.
struct PathHash {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};
// Hash of the path's UTF-8 bytes with k0 = 0 and k1 = `key`.
PathHash hash_path(std::uint64_t key, std::string_view path);

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// (d2 + f1 * d1 + f2) in wrapping 32-bit arithmetic, mod `entry_count`.
// REQUIRES: entry_count > 0.
constexpr std::size_t displaced_slot(const PathHash& hash, const Displacement& d, std::size_t entry_count)
{
    std::uint32_t mixed = d.d2 + hash.f1 * d.d1 + hash.f2;
    return static_cast<std::size_t>(mixed) % entry_count;
}

template<typename Value>
struct PathEntry {
    std::string_view path;
    Value value;
};

// A static map from exact path text to a value: one displacement pair per
// bucket (ceil(entries / 5) buckets), every entry in the slot its path
// hashes to, no empty slots. One hash, one displacement read, one compare.
template<typename Value>
struct PerfectPathMap {
    std::span<const Displacement> displacements;
    std::span<const PathEntry<Value>> entries;
    std::uint64_t key = 0;

    // The entry whose path equals `path` byte for byte, or null.
    const PathEntry<Value>* find(std::string_view path) const
    {
        if (displacements.empty() || entries.empty())
            return nullptr;
        PathHash hash = hash_path(key, path);
        const Displacement& d = displacements[hash.g % displacements.size()];
        const PathEntry<Value>& entry = entries[displaced_slot(hash, d, entries.size())];
        return entry.path == path ? &entry : nullptr;
    }
};

enum class PolicyKind : std::uint8_t {
    Script = 0,
    Style = 1,
};

// A policy source expression for one file: "'sha256-<base64 digest>'".
struct PolicyHash {
    PolicyKind kind = PolicyKind::Script;
    std::string_view source;

    bool operator==(const PolicyHash&) const = default;
};

// `data` is one complete brotli stream of the file's bytes.
using AssetEntry = PathEntry<std::span<const std::uint8_t>>;
using PageHashEntry = PathEntry<std::span<const PolicyHash>>;

struct EmbeddedAssetTable {
    PerfectPathMap<std::span<const std::uint8_t>> assets;
    std::span<const PolicyHash> script_hashes;
    PerfectPathMap<std::span<const PolicyHash>> page_hashes;

    // The file at `path` ("/"-rooted, exact case), decompressed into a new
    // buffer that the caller owns; none when the path is absent or its data
    // does not decode as exactly one complete stream. Never cached.
    std::optional<std::vector<std::uint8_t>> find_asset(std::string_view path) const;

    // Every entry with its compressed bytes, in entry-list order.
    std::span<const AssetEntry> list_assets() const { return assets.entries; }

    // The global script hashes in stored order, then `page`'s own list when
    // the page is in the page hash map.
    std::vector<PolicyHash> page_policy_hashes(std::string_view page) const;
};

// Decodes one whole brotli stream, feeding 4,096 bytes at a time and taking
// output 4,096 bytes at a time into a buffer first sized at the stored
// length. None on any decoder error, a truncated stream or trailing bytes.
std::optional<std::vector<std::uint8_t>> decode_brotli_stream(std::span<const std::uint8_t> stream);

// The front end embedded in this build (HALVETS_FRONTEND_DIR when it was
// configured). Defined by the generated source of the halvets_assets library.
EmbeddedAssetTable embedded_asset_table();

} // namespace config
