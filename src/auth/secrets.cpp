// The vault's named secrets and the device refresh secret.
#include <algorithm>
#include <array>
#include <cstddef>

#include "auth/vault.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"

namespace auth {

namespace {

constexpr std::string_view k_guest_prefix = "app_guest_";
// 32 bytes encode to 43 characters (10 groups of 3 give 40, the last 2 bytes give 3), the least
// that is_well_formed_device_secret accepts. With 31 bytes the result would have 42, and a later
// rotation would call it corrupt.
constexpr std::size_t k_device_secret_bytes = 32;

constexpr std::string_view k_log_target = util::log::target<"auth_vault">;

bool all_token_chars(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), util::ascii::is_identifier_char);
}

// Unpadded: a tail of 1 or 2 bytes becomes 2 or 3 characters with no "=", which the token rule
// would refuse.
std::string base64url(std::span<const std::byte> bytes)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap round for fewer than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indices: 01 02 03 gives 0, 16, 8 and 3, or
        // "AQID".
        auto n = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8)
            | std::to_integer<unsigned>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        auto n = std::to_integer<unsigned>(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        // The missing low byte counts as zero: ff ff gives the indices 63, 63 and 60, or "__8".
        auto n = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
    }
    return out;
}

// Builds the rejection without logging, unlike rollback_failed.
records::AuthVaultWriteRejection unavailable(std::uint64_t revision, AuthVaultErrorCode code)
{
    return records::AuthVaultUnavailable{revision, code};
}

// Takes the place of the error that led to the rollback: RollbackFailed tells the caller that the
// stored secret is now uncertain, and only the rollback's own message is logged.
tl::unexpected<records::AuthVaultWriteRejection> rollback_failed(AuthVault::Locked& locked, const AuthVaultError& error)
{
    util::log::error(k_log_target, "Device refresh secret rollback failed: " + error.message);
    return tl::unexpected(unavailable(locked.highest_revision(), AuthVaultErrorCode::RollbackFailed));
}

} // namespace

// Exact, case-sensitive matching. The bundle's own key, auth_credentials_v1, is not accepted, so
// the secret commands can neither read nor overwrite the bundle.
bool is_secret_key(std::string_view key)
{
    if (key == k_device_refresh_secret_key || key == k_refresh_token_key || key == k_access_token_key)
        return true;
    if (!key.starts_with(k_guest_prefix))
        return false;
    auto rest = key.substr(k_guest_prefix.size());
    return !rest.empty() && rest.size() <= 128 && all_token_chars(rest);
}

bool is_well_formed_device_secret(std::string_view text)
{
    return text.size() >= 43 && text.size() <= 128 && all_token_chars(text);
}

VaultResult<std::string> new_device_refresh_secret(const platform::RandomFill& random)
{
    // Cleared on both exits; explicit_bzero is used because a compiler may drop a plain memset of
    // a buffer that is not read again.
    std::array<std::byte, k_device_secret_bytes> bytes{};
    auto filled = random(bytes);
    if (!filled) {
        // Never a secret from bytes that were not all filled.
        ::explicit_bzero(bytes.data(), bytes.size());
        return vault_error(AuthVaultErrorCode::RandomGenerationFailed, filled.error().message());
    }
    auto secret = base64url(bytes);
    ::explicit_bzero(bytes.data(), bytes.size());
    return secret;
}

tl::expected<std::optional<std::string>, AuthVaultErrorCode> AuthVault::vault_get_secret(std::string_view key)
{
    if (!is_secret_key(key))
        return tl::unexpected(AuthVaultErrorCode::InvalidSecretKey);
    auto locked = lock();
    auto read = locked.backend().read_entry(m_service, key);
    if (!read) {
        util::log::warn(k_log_target, "Authentication secret read unavailable: " + read.error().message);
        return tl::unexpected(read.error().code);
    }
    return std::move(*read);
}

// Reads the old value, writes the new one and puts the old one back if the write fails. All of it
// happens under one lock, so no other holder of that lock sees the state in between.
tl::expected<void, AuthVaultErrorCode> AuthVault::vault_set_secret(std::string_view key, std::string_view value)
{
    if (!is_secret_key(key))
        return tl::unexpected(AuthVaultErrorCode::InvalidSecretKey);
    if (value.empty())
        return tl::unexpected(AuthVaultErrorCode::InvalidInput);
    auto locked = lock();
    auto& backend = locked.backend();
    auto previous = backend.read_entry(m_service, key);
    // Without the old value there would be nothing to restore, so a failed read stops before any
    // write.
    if (!previous) {
        util::log::warn(k_log_target, "Authentication secret read unavailable: " + previous.error().message);
        return tl::unexpected(previous.error().code);
    }
    // Wipes the old value on every return below. It refers to previous, which is declared earlier
    // and so destroyed later.
    struct Wipe {
        std::optional<std::string>& text;
        ~Wipe()
        {
            if (text)
                wipe_secret(*text);
        }
    } wipe_previous{*previous};

    auto written = backend.write_entry(m_service, key, value);
    if (written)
        return {};
    // A failed write may already have changed the entry. An old value is written back; where there
    // was none the entry is deleted, which is the former state.
    auto restored = *previous ? backend.write_entry(m_service, key, **previous) : backend.delete_entry(m_service, key);
    if (!restored) {
        util::log::error(k_log_target, "Authentication secret rollback failed: " + restored.error().message);
        return tl::unexpected(AuthVaultErrorCode::RollbackFailed);
    }
    util::log::warn(k_log_target, "Authentication secret write unavailable: " + written.error().message);
    return tl::unexpected(written.error().code);
}

tl::expected<void, AuthVaultErrorCode> AuthVault::vault_delete_secret(std::string_view key)
{
    if (!is_secret_key(key))
        return tl::unexpected(AuthVaultErrorCode::InvalidSecretKey);
    auto locked = lock();
    auto deleted = locked.backend().delete_entry(m_service, key);
    if (!deleted) {
        util::log::warn(k_log_target, "Authentication secret delete unavailable: " + deleted.error().message);
        return tl::unexpected(deleted.error().code);
    }
    return {};
}

tl::expected<std::string, records::AuthVaultWriteRejection> AuthVault::vault_get_or_create_device_refresh_secret(
    std::uint64_t expected_revision)
{
    auto locked = lock();
    // The revision is checked under the same lock as the change: with revision 4 stored, a caller
    // that expects 3 gets a conflict and nothing is written.
    if (auto decoded = decode_for_change(locked, expected_revision); !decoded)
        return tl::unexpected(decoded.error());

    auto& backend = locked.backend();
    auto stored = backend.read_entry(m_service, k_device_refresh_secret_key);
    if (!stored)
        return tl::unexpected(vault_unavailable_result(locked.highest_revision(), stored.error()));
    if (*stored) {
        // Only a blank text counts as corrupt here; a short one such as "abc" is handed out,
        // although rotation would refuse it.
        if (util::is_blank(**stored))
            return tl::unexpected(unavailable(locked.highest_revision(), AuthVaultErrorCode::CorruptCredentials));
        return std::move(**stored);
    }

    auto secret = new_device_refresh_secret(locked.random());
    if (!secret)
        return tl::unexpected(vault_unavailable_result(locked.highest_revision(), secret.error()));
    SecretWipe wipe_new(*secret);
    auto written = backend.write_entry(m_service, k_device_refresh_secret_key, *secret);
    if (!written) {
        // Nothing was stored before this call, so deleting is the whole rollback.
        auto deleted = backend.delete_entry(m_service, k_device_refresh_secret_key);
        if (!deleted)
            return rollback_failed(locked, deleted.error());
        return tl::unexpected(vault_unavailable_result(locked.highest_revision(), written.error()));
    }
    auto back = backend.read_entry(m_service, k_device_refresh_secret_key);
    if (!back)
        return tl::unexpected(vault_unavailable_result(locked.highest_revision(), back.error()));
    if (!*back || util::is_blank(**back))
        return tl::unexpected(unavailable(locked.highest_revision(), AuthVaultErrorCode::ReadbackFailed));
    return std::move(**back);
}

// Replaces the stored secret only if it is the one the caller had rejected. When two callers
// report the same secret, the first gets a new one and the second, finding a different secret
// stored, gets that instead of rotating again.
tl::expected<std::string, records::AuthVaultWriteRejection> AuthVault::vault_rotate_device_refresh_secret(
    std::uint64_t expected_revision, std::string_view rejected_secret)
{
    auto locked = lock();
    if (auto decoded = decode_for_change(locked, expected_revision); !decoded)
        return tl::unexpected(decoded.error());
    if (!is_well_formed_device_secret(rejected_secret))
        return tl::unexpected(unavailable(locked.highest_revision(), AuthVaultErrorCode::InvalidInput));

    auto& backend = locked.backend();
    auto stored = backend.read_entry(m_service, k_device_refresh_secret_key);
    if (!stored)
        return tl::unexpected(vault_unavailable_result(locked.highest_revision(), stored.error()));
    std::optional<std::string> previous = std::move(*stored);
    struct Wipe {
        std::optional<std::string>& text;
        ~Wipe()
        {
            if (text)
                wipe_secret(*text);
        }
    } wipe_previous{previous};
    // With nothing stored there is nothing to compare, and the call goes on to create a secret.
    if (previous) {
        if (!is_well_formed_device_secret(*previous))
            return tl::unexpected(unavailable(locked.highest_revision(), AuthVaultErrorCode::CorruptCredentials));
        // The answer is a copy, because wipe_previous clears the original as the function returns.
        if (*previous != rejected_secret)
            return std::string(*previous);
    }

    auto secret = new_device_refresh_secret(locked.random());
    if (!secret)
        return tl::unexpected(vault_unavailable_result(locked.highest_revision(), secret.error()));
    SecretWipe wipe_new(*secret);
    auto written = backend.write_entry(m_service, k_device_refresh_secret_key, *secret);
    if (!written) {
        if (auto restored = restore_device_refresh_secret(locked, previous); !restored)
            return rollback_failed(locked, restored.error());
        return tl::unexpected(vault_unavailable_result(locked.highest_revision(), written.error()));
    }
    auto back = backend.read_entry(m_service, k_device_refresh_secret_key);
    // The new secret is handed out only when the store gives back the very text that was written.
    if (back && *back && **back == *secret)
        return std::move(**back);
    if (back && *back)
        wipe_secret(**back);
    // The old secret goes back first; only then is the cause told: the read's own code when the
    // read failed, ReadbackFailed when it answered something else or nothing.
    if (auto restored = restore_device_refresh_secret(locked, previous); !restored)
        return rollback_failed(locked, restored.error());
    if (!back)
        return tl::unexpected(vault_unavailable_result(locked.highest_revision(), back.error()));
    return tl::unexpected(unavailable(locked.highest_revision(), AuthVaultErrorCode::ReadbackFailed));
}

} // namespace auth
