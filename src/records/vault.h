// Credential vault records: the stored session bundle and its older form,
// the inputs of the vault commands, their answers, the vault's error codes
// and the payload of "desktop-auth-credentials-changed".
//
// Tokens and device secrets are opaque strings here. The stored-entry
// readers never quote them back: read_auth_vault_entry() strips quoted
// input from its messages.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "records/json_form.h"

namespace records {

// ---------------------------------------------------------------------------
// The entry `auth_credentials_v1`

struct StoredAuthVaultCredentials {
    std::uint8_t version = 1;
    std::uint64_t revision = 0;
    std::string access_token;
    std::optional<std::string> refresh_token;

    bool operator==(const StoredAuthVaultCredentials&) const = default;
};

template<>
struct RecordTraits<StoredAuthVaultCredentials> {
    using R = StoredAuthVaultCredentials;
    static constexpr std::string_view name = "StoredAuthVaultState::Credentials";
    static constexpr auto fields = std::make_tuple(
        required("version", &R::version),
        required("revision", &R::revision),
        required("accessToken", &R::access_token),
        optional("refreshToken", &R::refresh_token));
};

struct StoredAuthVaultTombstone {
    std::uint8_t version = 1;
    std::uint64_t revision = 0;

    bool operator==(const StoredAuthVaultTombstone&) const = default;
};

template<>
struct RecordTraits<StoredAuthVaultTombstone> {
    using R = StoredAuthVaultTombstone;
    static constexpr std::string_view name = "StoredAuthVaultState::Tombstone";
    static constexpr auto fields = std::make_tuple(
        required("version", &R::version),
        required("revision", &R::revision));
};

// Tagged by "kind"; to_json_text() writes the entry.
using StoredAuthVaultState = std::variant<StoredAuthVaultCredentials, StoredAuthVaultTombstone>;

template<>
struct TaggedTraits<StoredAuthVaultState> {
    static constexpr std::string_view tag = "kind";
    static constexpr std::array<std::string_view, 2> names = {"credentials", "tombstone"};
};

// The untagged form that older builds stored; read only.
struct LegacyStoredAuthCredentials {
    std::uint8_t version = 1;
    std::uint64_t revision = 0;
    std::string access_token;
    std::optional<std::string> refresh_token;
};

template<>
struct RecordTraits<LegacyStoredAuthCredentials> {
    using R = LegacyStoredAuthCredentials;
    static constexpr std::string_view name = "LegacyStoredAuthCredentials";
    static constexpr auto fields = std::make_tuple(
        required("version", &R::version),
        required("revision", &R::revision),
        required("accessToken", &R::access_token),
        optional("refreshToken", &R::refresh_token));
};

// The tagged state from a whole JSON text: the tag may stand anywhere in
// the object, or first in the array form. Messages end with the text
// position and may quote the text; use read_auth_vault_entry() on stored
// bytes.
Result<StoredAuthVaultState> read_stored_auth_vault_state(std::string_view text);

// The legacy form from a whole JSON text; messages as above.
Result<LegacyStoredAuthCredentials> read_legacy_stored_auth_credentials(std::string_view text);

// Why neither form could read the entry; both messages carry their text
// position and quote none of the stored text.
struct AuthVaultEntryError {
    std::string tagged_message;
    std::string legacy_message;
};

// The entry's text read as the tagged state, or failing that as the legacy
// form (which stands for a "credentials" state). Values are not judged.
tl::expected<StoredAuthVaultState, AuthVaultEntryError> read_auth_vault_entry(std::string_view text);

// ---------------------------------------------------------------------------
// Command inputs

enum class WriteAuthCredentialsReason { Login, Refresh, LegacyMigration };

template<>
struct EnumTraits<WriteAuthCredentialsReason> {
    static constexpr std::array<std::string_view, 3> names = {"login", "refresh", "legacyMigration"};
};

enum class ClearAuthCredentialsReason { ExplicitLogout, TrustedInvalidation, UserReset };

template<>
struct EnumTraits<ClearAuthCredentialsReason> {
    static constexpr std::array<std::string_view, 3> names = {"explicitLogout", "trustedInvalidation", "userReset"};
};

// The `input` argument of `write_auth_credentials`.
struct WriteAuthCredentialsInput {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::uint64_t expected_revision = 0;
    WriteAuthCredentialsReason reason = WriteAuthCredentialsReason::Login;
};

template<>
struct RecordTraits<WriteAuthCredentialsInput> {
    using R = WriteAuthCredentialsInput;
    static constexpr std::string_view name = "WriteAuthCredentialsInput";
    static constexpr auto fields = std::make_tuple(
        required("accessToken", &R::access_token),
        optional("refreshToken", &R::refresh_token),
        required("expectedRevision", &R::expected_revision),
        required("reason", &R::reason));
};

// The `input` argument of `clear_auth_credentials`.
struct ClearAuthCredentialsInput {
    std::uint64_t expected_revision = 0;
    ClearAuthCredentialsReason reason = ClearAuthCredentialsReason::ExplicitLogout;
};

template<>
struct RecordTraits<ClearAuthCredentialsInput> {
    using R = ClearAuthCredentialsInput;
    static constexpr std::string_view name = "ClearAuthCredentialsInput";
    static constexpr auto fields = std::make_tuple(
        required("expectedRevision", &R::expected_revision),
        required("reason", &R::reason));
};

// The `input` argument of `get_or_create_device_refresh_secret`.
struct GetOrCreateDeviceRefreshSecretInput {
    std::uint64_t expected_revision = 0;
};

template<>
struct RecordTraits<GetOrCreateDeviceRefreshSecretInput> {
    using R = GetOrCreateDeviceRefreshSecretInput;
    static constexpr std::string_view name = "GetOrCreateDeviceRefreshSecretInput";
    static constexpr auto fields = std::make_tuple(required("expectedRevision", &R::expected_revision));
};

// The `input` argument of `rotate_device_refresh_secret`.
struct RotateDeviceRefreshSecretInput {
    std::uint64_t expected_revision = 0;
    std::string rejected_secret;
};

template<>
struct RecordTraits<RotateDeviceRefreshSecretInput> {
    using R = RotateDeviceRefreshSecretInput;
    static constexpr std::string_view name = "RotateDeviceRefreshSecretInput";
    static constexpr auto fields = std::make_tuple(
        required("expectedRevision", &R::expected_revision),
        required("rejectedSecret", &R::rejected_secret));
};

// ---------------------------------------------------------------------------
// Answers

enum class AuthVaultErrorCode : std::uint8_t {
    BackendNotPersistent,
    InvalidService,
    InvalidSecretKey,
    InvalidInput,
    OpenFailed,
    ReadFailed,
    WriteFailed,
    DeleteFailed,
    ReadbackFailed,
    CorruptCredentials,
    RevisionRegressed,
    RevisionOverflow,
    SerializationFailed,
    RandomGenerationFailed,
    RollbackFailed,
};

template<>
struct EnumTraits<AuthVaultErrorCode> {
    static constexpr std::array<std::string_view, 15> names = {
        "BACKEND_NOT_PERSISTENT",
        "INVALID_SERVICE",
        "INVALID_SECRET_KEY",
        "INVALID_INPUT",
        "OPEN_FAILED",
        "READ_FAILED",
        "WRITE_FAILED",
        "DELETE_FAILED",
        "READBACK_FAILED",
        "CORRUPT_CREDENTIALS",
        "REVISION_REGRESSED",
        "REVISION_OVERFLOW",
        "SERIALIZATION_FAILED",
        "RANDOM_GENERATION_FAILED",
        "ROLLBACK_FAILED",
    };
};

// The code as messages show it: its name.
constexpr std::string_view display_text(AuthVaultErrorCode code) { return enum_name(code); }

struct AuthCredentialsPresent {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::uint64_t revision = 0;
};

template<>
struct RecordTraits<AuthCredentialsPresent> {
    using R = AuthCredentialsPresent;
    static constexpr std::string_view name = "AuthCredentialsPresent";
    static constexpr auto fields = std::make_tuple(
        required("accessToken", &R::access_token),
        required("refreshToken", &R::refresh_token),
        required("revision", &R::revision));
};

struct AuthCredentialsMissing {
    std::uint64_t revision = 0;
};

template<>
struct RecordTraits<AuthCredentialsMissing> {
    using R = AuthCredentialsMissing;
    static constexpr std::string_view name = "AuthCredentialsMissing";
    static constexpr auto fields = std::make_tuple(required("revision", &R::revision));
};

// "unavailable" in both the status and the rejection.
struct AuthVaultUnavailable {
    std::uint64_t revision = 0;
    AuthVaultErrorCode error_code = AuthVaultErrorCode::ReadFailed;
};

template<>
struct RecordTraits<AuthVaultUnavailable> {
    using R = AuthVaultUnavailable;
    static constexpr std::string_view name = "AuthVaultUnavailable";
    static constexpr auto fields = std::make_tuple(
        required("revision", &R::revision),
        required("errorCode", &R::error_code));
};

// The answer of `read_auth_credentials`; tagged by "status".
using AuthCredentialsStatus = std::variant<AuthCredentialsPresent, AuthCredentialsMissing, AuthVaultUnavailable>;

template<>
struct TaggedTraits<AuthCredentialsStatus> {
    static constexpr std::string_view tag = "status";
    static constexpr std::array<std::string_view, 3> names = {"present", "missing", "unavailable"};
};

// The answer of a successful write or clear.
struct AuthCredentialsRevision {
    std::uint64_t revision = 0;
};

template<>
struct RecordTraits<AuthCredentialsRevision> {
    using R = AuthCredentialsRevision;
    static constexpr std::string_view name = "AuthCredentialsRevision";
    static constexpr auto fields = std::make_tuple(required("revision", &R::revision));
};

struct AuthVaultConflict {
    std::uint64_t revision = 0; // the stored one
};

template<>
struct RecordTraits<AuthVaultConflict> {
    using R = AuthVaultConflict;
    static constexpr std::string_view name = "AuthVaultConflict";
    static constexpr auto fields = std::make_tuple(required("revision", &R::revision));
};

// The error value of the four changing commands, sent through
// to_json_value() (so its keys reach the page in byte order).
using AuthVaultWriteRejection = std::variant<AuthVaultConflict, AuthVaultUnavailable>;

template<>
struct TaggedTraits<AuthVaultWriteRejection> {
    static constexpr std::string_view tag = "status";
    static constexpr std::array<std::string_view, 2> names = {"conflict", "unavailable"};
};

// ---------------------------------------------------------------------------
// The event "desktop-auth-credentials-changed"

enum class AuthCredentialsChangeKind { Changed, Cleared };

template<>
struct EnumTraits<AuthCredentialsChangeKind> {
    static constexpr std::array<std::string_view, 2> names = {"changed", "cleared"};
};

enum class AuthCredentialsChangeReason {
    Login,
    Refresh,
    LegacyMigration,
    ExplicitLogout,
    TrustedInvalidation,
    UserReset,
};

template<>
struct EnumTraits<AuthCredentialsChangeReason> {
    static constexpr std::array<std::string_view, 6> names = {
        "login", "refresh", "legacyMigration", "explicitLogout", "trustedInvalidation", "userReset"};
};

constexpr AuthCredentialsChangeReason change_reason(WriteAuthCredentialsReason reason)
{
    return static_cast<AuthCredentialsChangeReason>(static_cast<int>(reason));
}

constexpr AuthCredentialsChangeReason change_reason(ClearAuthCredentialsReason reason)
{
    return static_cast<AuthCredentialsChangeReason>(3 + static_cast<int>(reason));
}

struct AuthCredentialsChange {
    AuthCredentialsChangeKind kind = AuthCredentialsChangeKind::Changed;
    std::uint64_t revision = 0;
    AuthCredentialsChangeReason reason = AuthCredentialsChangeReason::Login;
    std::string origin; // label of the window whose command made the change
};

template<>
struct RecordTraits<AuthCredentialsChange> {
    using R = AuthCredentialsChange;
    static constexpr std::string_view name = "AuthCredentialsChange";
    static constexpr auto fields = std::make_tuple(
        required("kind", &R::kind),
        required("revision", &R::revision),
        required("reason", &R::reason),
        required("origin", &R::origin));
};

} // namespace records
