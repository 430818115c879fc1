// The credential vault: the user's desktop session (one revisioned bundle
// under "auth_credentials_v1") and a few named secrets, kept in one
// credential store under the application identifier as service.
//
// Writes and clears are optimistic (the caller names the revision it last
// saw), verified by the store's read-back, and rolled back to the earlier
// text when the store fails. The vault keeps no copy of any token: only
// the highest revision it has read or written lives in memory, and it only
// ever rises.
//
// Thread-safety: every operation takes the process-wide operation lock and
// then the vault lock, and makes its store calls with both held, so at most
// one vault operation reaches a store at a time. Log lines name keys and
// error messages, never a token or secret.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/credential_backend.h"
#include "platform/random.h"
#include "records/vault.h"
#include "util/guarded.h"

namespace auth {

inline constexpr std::string_view k_bundle_key = "auth_credentials_v1";
inline constexpr std::string_view k_access_token_key = "access_token";
inline constexpr std::string_view k_refresh_token_key = "refresh_token";
inline constexpr std::string_view k_device_refresh_secret_key = "device_refresh_secret";

inline constexpr std::string_view k_credentials_changed_event = "desktop-auth-credentials-changed";

class AuthVault {
public:
    // The vault over `backend`; `random` makes device refresh secrets.
    AuthVault(std::string service, std::unique_ptr<CredentialBackend> backend,
        platform::RandomFill random = platform::fill_random);

    AuthVault(const AuthVault&) = delete;
    AuthVault& operator=(const AuthVault&) = delete;

    const std::string& service() const { return m_service; }

    // The revision high-water mark (takes the vault lock).
    std::uint64_t highest_revision();

    // Both locks, taken in order and released in reverse; every store call
    // is made through one.
    class Locked {
    public:
        const std::string& service() const { return m_vault.m_service; }
        CredentialBackend& backend() { return *m_vault.m_backend; }
        std::uint64_t& highest_revision() { return *m_vault_lock; }
        const platform::RandomFill& random() const { return m_vault.m_random; }

    private:
        friend class AuthVault;
        explicit Locked(AuthVault& vault);
        AuthVault& m_vault;
        util::Guarded<std::monostate, util::OnPoison::Recover>::Access m_operation; // released last
        util::Guarded<std::uint64_t, util::OnPoison::Recover>::Access m_vault_lock;
    };
    Locked lock() { return Locked(*this); }

    // --- Named secrets (see is_secret_key) ---

    // The stored text, none when absent, or the failure's code.
    tl::expected<std::optional<std::string>, AuthVaultErrorCode> vault_get_secret(std::string_view key);
    // Stores a non-empty value; a failed write restores the previous one.
    tl::expected<void, AuthVaultErrorCode> vault_set_secret(std::string_view key, std::string_view value);
    tl::expected<void, AuthVaultErrorCode> vault_delete_secret(std::string_view key);

    // --- The device refresh secret, guarded by the session revision ---

    tl::expected<std::string, records::AuthVaultWriteRejection> vault_get_or_create_device_refresh_secret(
        std::uint64_t expected_revision);
    // A new secret when the stored one is `rejected_secret` (or none is
    // stored); the stored one when it has already moved on.
    tl::expected<std::string, records::AuthVaultWriteRejection> vault_rotate_device_refresh_secret(
        std::uint64_t expected_revision, std::string_view rejected_secret);

private:
    const std::string m_service;
    const std::unique_ptr<CredentialBackend> m_backend;
    const platform::RandomFill m_random;
    // An exception that escapes an operation is logged at every later one;
    // the vault goes on.
    util::Guarded<std::uint64_t, util::OnPoison::Recover> m_highest_revision;
};

// ---------------------------------------------------------------------------
// Opening

using BackendFactory = std::function<std::unique_ptr<CredentialBackend>()>;

// A vault whose opening has one step left: asking the store whether it
// keeps credentials until they are deleted, which waits on the Secret
// Service (on a stopped or locked keyring, for as long as D-Bus lets it).
// `finish` takes that step and logs the vault's opening; it is run off the
// main thread, and the vault is not used before it has succeeded.
struct OpenedVault {
    using Finish = std::function<tl::expected<void, AuthVaultErrorCode>()>;
    std::shared_ptr<AuthVault> vault;
    Finish finish;
};

// The vault for the application identifier, without a call to its store:
// on "dev-credentials.json" in `data_folder` for a development identifier
// (OPEN_FAILED when the folder is unknown), else on the native store, whose
// `finish` fails with BACKEND_NOT_PERSISTENT unless it keeps credentials
// until they are deleted. A blank production identifier is INVALID_SERVICE.
tl::expected<OpenedVault, AuthVaultErrorCode> open_auth_vault(const std::string& identifier,
    const std::filesystem::path& data_folder, const BackendFactory& make_native = {});

// ---------------------------------------------------------------------------
// The session bundle

struct DecodedAuthVaultState {
    std::optional<records::StoredAuthVaultState> bundle; // none: no entry
    std::optional<std::string> text;                     // exactly as read, kept for a rollback

    DecodedAuthVaultState() = default;
    DecodedAuthVaultState(DecodedAuthVaultState&&) = default;
    ~DecodedAuthVaultState();
};

// Reads and checks the bundle and raises the high-water mark to its
// revision. CORRUPT_CREDENTIALS for an entry neither reader accepts or one
// that fails the checks; REVISION_REGRESSED below the high-water mark; the
// store's error unchanged.
VaultResult<DecodedAuthVaultState> decode_auth_vault_state(AuthVault::Locked& locked);

// decode_auth_vault_state for a change made over `expected_revision`: a
// store that can't be read is logged and refused as unavailable, and a
// revision that is no longer the newest as a conflict. REQUIRES: both locks
// held (through `locked`).
tl::expected<DecodedAuthVaultState, records::AuthVaultWriteRejection> decode_for_change(
    AuthVault::Locked& locked, std::uint64_t expected_revision);

// The compact text of the bundle, members in declared order.
util::Result<std::string> serialize_stored_auth_vault_state(const records::StoredAuthVaultState& state);

// The unavailable outcome for `error` at the current high-water mark; logs
// the error's message.
records::AuthVaultWriteRejection vault_unavailable_result(std::uint64_t highest_revision, const AuthVaultError& error);

// Puts "device_refresh_secret" back to `previous` (deletes it for none).
VaultResult<void> restore_device_refresh_secret(AuthVault::Locked& locked, const std::optional<std::string>& previous);

using AuthVaultWriteOutcome = tl::expected<records::AuthCredentialsRevision, records::AuthVaultWriteRejection>;

// The status for `read_auth_credentials`; never fails.
records::AuthCredentialsStatus read_auth_vault_state(AuthVault& vault);

// read_auth_vault_state for a reader that polls the vault: the warning for
// an unavailable store is logged when it turns unavailable or its cause
// changes, not at every read.
//
// Thread-safety: one thread at a time.
class VaultReadsOnSchedule {
public:
    records::AuthCredentialsStatus read(AuthVault& vault);

private:
    std::optional<std::string> m_last_cause; // none while the vault reads
};
AuthVaultWriteOutcome write_auth_credentials_bundle(AuthVault& vault, const records::WriteAuthCredentialsInput& input);
AuthVaultWriteOutcome clear_auth_credentials_bundle(AuthVault& vault, const records::ClearAuthCredentialsInput& input);

// ---------------------------------------------------------------------------
// Secrets

// "device_refresh_secret", "refresh_token", "access_token", or "app_guest_"
// and 1 to 128 ASCII letters, digits, "-" or "_".
bool is_secret_key(std::string_view key);

// 43 to 128 ASCII letters, digits, "-" or "_".
bool is_well_formed_device_secret(std::string_view text);

// 32 bytes from `random` as 43 characters of unpadded base64url;
// RANDOM_GENERATION_FAILED when the generator fails.
VaultResult<std::string> new_device_refresh_secret(const platform::RandomFill& random);

} // namespace auth
