// Minisign public keys and signatures (Ed25519 over the BLAKE2b-512 hash of
// the file, with a signed trusted comment), checked with libsodium.
//
// Keys and signatures are taken as their files' text, or as the base64 of
// that text (the form the build setting and the release manifest carry).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace updater {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

util::Result<MinisignKey> parse_minisign_key(std::string_view text);
util::Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Whether `key` made the signature and signed its trusted comment; needs no
// file, so it can refuse a signature before the file is fetched.
util::Result<void> verify_minisign_comment(const MinisignKey& key, const MinisignSignature& signature);

// Whether `file` is what `key` signed: the key ids match, the file's hash
// carries the signature, and the trusted comment its own. Fails with a
// message that says which.
util::Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
    const std::filesystem::path& file);

// The file name that the trusted comment's "file:" field gives (minisign
// writes "timestamp:<seconds>\tfile:<name>"), if it has one.
std::optional<std::string> signed_file_name(const MinisignSignature& signature);

} // namespace updater
