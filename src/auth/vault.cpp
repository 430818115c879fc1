/*
 * Turns a single store entry into a revisioned session record that can be read, replaced or
 * cleared. Each of these operations takes AuthVault::Locked first, then decodes the entry, which
 * checks it and brings the in-memory high-water mark up to the stored revision. A change goes on
 * only if the caller's expected revision equals that mark; it then serializes a record numbered
 * one higher and hands it to store_bundle, which writes it or puts the earlier text back. Refusals
 * and store failures come back as values, and the decoded state wipes its tokens when it goes out
 * of scope.
 */
#include "auth/vault.h"

#include <exception>
#include <limits>

#include "util/log.h"
#include "util/text.h"

namespace auth {

namespace {

constexpr std::uint64_t k_max_revision = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view k_log_target = util::log::target<"auth_vault">;

// Held by every vault operation in the process, so at most one reaches a
// store at a time.
util::Guarded<std::monostate, util::OnPoison::Recover>& operation_lock()
{
    // A function-local static is built once, on the first call, even if several threads arrive
    // together. The lock guards no data of its own, hence the monostate.
    static util::Guarded<std::monostate, util::OnPoison::Recover> lock(
        util::RecoveryLog {k_log_target, "Recovering a poisoned authentication vault operation lock"});
    return lock;
}

std::uint64_t revision_of(const records::StoredAuthVaultState& state)
{
    // Compiles only while every alternative of the variant has a `revision` member, so a new kind
    // of record needs one too.
    return std::visit([](const auto& variant) { return variant.revision; }, state);
}

// Revision 0 is refused because it is the mark of a vault that has seen no entry: the first write
// expects 0 and stores 1. A missing refresh token is allowed, a blank one is not.
bool bundle_is_valid(const records::StoredAuthVaultState& state)
{
    if (const auto* credentials = std::get_if<records::StoredAuthVaultCredentials>(&state)) {
        return credentials->version == 1 && credentials->revision != 0 && !util::is_blank(credentials->access_token)
            && (!credentials->refresh_token || !util::is_blank(*credentials->refresh_token));
    }
    // Whatever isn't credentials is taken for a tombstone; std::get would throw
    // std::bad_variant_access on a third alternative.
    const auto& tombstone = std::get<records::StoredAuthVaultTombstone>(state);
    return tombstone.version == 1 && tombstone.revision != 0;
}

void warn_unavailable(const AuthVaultError& error)
{
    util::log::warn(k_log_target, "Authentication credential vault unavailable: " + error.message);
}

records::AuthVaultWriteRejection unavailable(std::uint64_t revision, AuthVaultErrorCode code)
{
    return records::AuthVaultUnavailable{revision, code};
}

void wipe_bundle(records::StoredAuthVaultState& state)
{
    if (auto* credentials = std::get_if<records::StoredAuthVaultCredentials>(&state)) {
        wipe_secret(credentials->access_token);
        if (credentials->refresh_token)
            wipe_secret(*credentials->refresh_token);
    }
}

// Writes `text` over the bundle entry and rolls back to what the decode saw
// when the store fails. `new_revision` becomes the high-water mark on
// success. REQUIRES: both locks held (through `locked`).
enum class Change { Write, Clear };

// The result tells the caller which state the store is in. A failed write followed by a good
// rollback returns the store's own code, and a failed rollback returns RollbackFailed, since the
// entry may then hold either text or neither.
AuthVaultWriteOutcome store_bundle(AuthVault::Locked& locked, const DecodedAuthVaultState& decoded,
    const std::string& text, std::uint64_t new_revision, Change change)
{
    auto& backend = locked.backend();
    auto written = backend.write_entry(locked.service(), k_bundle_key, text);
    if (written) {
        // The mark moves only after the store has accepted the text. If it moved earlier, a
        // rolled-back entry would lie below the mark and every later decode would report
        // RevisionRegressed.
        locked.highest_revision() = new_revision;
        return records::AuthCredentialsRevision{new_revision};
    }

    const AuthVaultError& failure = written.error();
    // No decoded text means there was no entry before, so undoing the write means deleting the
    // key.
    auto restored = decoded.text ? backend.write_entry(locked.service(), k_bundle_key, *decoded.text)
                                 : backend.delete_entry(locked.service(), k_bundle_key);
    if (restored) {
        warn_unavailable(failure);
        return tl::unexpected(unavailable(locked.highest_revision(), failure.code));
    }
    if (change == Change::Write) {
        util::log::error(k_log_target, "Authentication credential rollback failed: " + restored.error().message);
    } else {
        util::log::error(k_log_target, "Authentication credential rollback failed for key " + std::string(k_bundle_key) + ": "
                + restored.error().message);
    }
    return tl::unexpected(unavailable(locked.highest_revision(), AuthVaultErrorCode::RollbackFailed));
}

} // namespace

// ---------------------------------------------------------------------------
// Locks

AuthVault::AuthVault(std::string service, std::unique_ptr<CredentialBackend> backend, platform::RandomFill random)
    : m_service(std::move(service))
    , m_backend(std::move(backend))
    , m_random(random ? std::move(random) : platform::RandomFill(platform::fill_random))
    , m_highest_revision(util::RecoveryLog {k_log_target, "Recovering a poisoned authentication vault lock"}, 0)
{
}

// Members are initialized in the order the class declares them, not the order listed here, so
// m_operation must stay declared before m_vault_lock to keep the lock order.
AuthVault::Locked::Locked(AuthVault& vault)
    : m_vault(vault)
    , m_operation(operation_lock().lock())
    , m_vault_lock(vault.m_highest_revision.lock())
{
}

// Takes the vault lock itself, so code that already holds a Locked reads the mark through that
// object instead.
std::uint64_t AuthVault::highest_revision()
{
    return *m_highest_revision.lock();
}

// ---------------------------------------------------------------------------
// The session bundle

DecodedAuthVaultState::~DecodedAuthVaultState()
{
    if (bundle)
        wipe_bundle(*bundle);
    if (text)
        wipe_secret(*text);
}

VaultResult<DecodedAuthVaultState> decode_auth_vault_state(AuthVault::Locked& locked)
{
    auto read = TRY(locked.backend().read_entry(locked.service(), k_bundle_key));
    DecodedAuthVaultState decoded;
    // An absent entry is a success with both fields empty, and the mark keeps its value. If the
    // entry vanishes while the mark is 7, the next write must still expect 7 and stores 8.
    if (!read)
        return decoded;
    decoded.text = std::move(*read);

    auto entry = records::read_auth_vault_entry(*decoded.text);
    if (!entry)
        return vault_error(AuthVaultErrorCode::CorruptCredentials,
            "failed to decode authentication vault state: " + entry.error().tagged_message
                + "; legacy decode failed: " + entry.error().legacy_message);
    decoded.bundle = std::move(*entry);
    if (!bundle_is_valid(*decoded.bundle))
        return vault_error(AuthVaultErrorCode::CorruptCredentials, "the stored authentication vault state is invalid");

    auto revision = revision_of(*decoded.bundle);
    // An equal revision passes, as it does on every repeated read. With the mark at 5, a stored 5
    // or 6 is accepted and a stored 4 is refused.
    if (revision < locked.highest_revision())
        return vault_error(AuthVaultErrorCode::RevisionRegressed, "stored authentication vault revision regressed");
    locked.highest_revision() = revision;
    return decoded;
}

// Turns an exception from the JSON writer into an error value, so callers can refuse the change
// before they touch the store.
util::Result<std::string> serialize_stored_auth_vault_state(const records::StoredAuthVaultState& state)
{
    try {
        return records::to_json_text(state);
    } catch (const std::exception& e) {
        return util::fail(util::Error::internal(e.what()));
    }
}

records::AuthVaultWriteRejection vault_unavailable_result(std::uint64_t highest_revision, const AuthVaultError& error)
{
    warn_unavailable(error);
    return unavailable(highest_revision, error.code);
}

tl::expected<DecodedAuthVaultState, records::AuthVaultWriteRejection> decode_for_change(
    AuthVault::Locked& locked, std::uint64_t expected_revision)
{
    auto decoded = decode_auth_vault_state(locked);
    if (!decoded)
        return tl::unexpected(vault_unavailable_result(locked.highest_revision(), decoded.error()));
    // Compared after the decode, which may just have raised the mark. If the caller expects 3 but
    // the store now holds 5, the decode lifts the mark to 5 and the caller gets a conflict naming
    // 5.
    if (expected_revision != locked.highest_revision())
        return tl::unexpected(records::AuthVaultConflict{locked.highest_revision()});
    return std::move(*decoded);
}

VaultResult<void> restore_device_refresh_secret(AuthVault::Locked& locked, const std::optional<std::string>& previous)
{
    if (previous)
        return locked.backend().write_entry(locked.service(), k_device_refresh_secret_key, *previous);
    return locked.backend().delete_entry(locked.service(), k_device_refresh_secret_key);
}

namespace {

// The shared read path; `on_unavailable` lets each caller decide whether a failure is logged. It
// runs with both locks held, so it must not call back into the vault.
template<typename OnUnavailable>
records::AuthCredentialsStatus read_state(AuthVault& vault, OnUnavailable on_unavailable)
{
    auto locked = vault.lock();
    auto decoded = decode_auth_vault_state(locked);
    if (!decoded) {
        on_unavailable(decoded.error());
        return records::AuthVaultUnavailable{locked.highest_revision(), decoded.error().code};
    }
    if (!decoded->bundle)
        return records::AuthCredentialsMissing{locked.highest_revision()};
    // A cleared session reads as missing, like an absent entry, but carries the tombstone's
    // revision, which the next write has to expect.
    if (const auto* tombstone = std::get_if<records::StoredAuthVaultTombstone>(&*decoded->bundle))
        return records::AuthCredentialsMissing{tombstone->revision};
    const auto& credentials = std::get<records::StoredAuthVaultCredentials>(*decoded->bundle);
    return records::AuthCredentialsPresent{credentials.access_token, credentials.refresh_token, credentials.revision};
}

} // namespace

records::AuthCredentialsStatus read_auth_vault_state(AuthVault& vault) { return read_state(vault, warn_unavailable); }

records::AuthCredentialsStatus VaultReadsOnSchedule::read(AuthVault& vault)
{
    bool unavailable = false;
    auto status = read_state(vault, [this, &unavailable](const AuthVaultError& error) {
        unavailable = true;
        // An empty m_last_cause differs from any message, so the first failure is logged. Causes
        // A, A, B log A once and then B.
        if (m_last_cause != error.message)
            warn_unavailable(error);
        m_last_cause = error.message;
    });
    // Forgetting the cause after a good read makes the same failure count as new, and be logged,
    // if it returns.
    if (!unavailable)
        m_last_cause.reset();
    return status;
}

AuthVaultWriteOutcome write_auth_credentials_bundle(AuthVault& vault, const records::WriteAuthCredentialsInput& input)
{
    auto locked = vault.lock();
    auto decoded = decode_for_change(locked, input.expected_revision);
    if (!decoded)
        return tl::unexpected(decoded.error());
    // Applies the same token rules as bundle_is_valid, so nothing is stored that the next decode
    // would call corrupt. It comes after the revision check, so a stale caller with blank tokens
    // gets the conflict.
    if (util::is_blank(input.access_token) || (input.refresh_token && util::is_blank(*input.refresh_token)))
        return tl::unexpected(unavailable(input.expected_revision, AuthVaultErrorCode::InvalidInput));
    // Adding one to the largest value would wrap to 0, which bundle_is_valid refuses.
    if (input.expected_revision == k_max_revision)
        return tl::unexpected(unavailable(k_max_revision, AuthVaultErrorCode::RevisionOverflow));

    std::uint64_t new_revision = input.expected_revision + 1;
    records::StoredAuthVaultState bundle =
        records::StoredAuthVaultCredentials{1, new_revision, input.access_token, input.refresh_token};
    auto text = serialize_stored_auth_vault_state(bundle);
    // Wiped before the result is looked at, so the tokens in this bundle are cleared on the
    // failure path too.
    wipe_bundle(bundle);
    if (!text) {
        util::log::warn(k_log_target, "Failed to serialize authentication credential bundle: " + text.error().message());
        return tl::unexpected(unavailable(locked.highest_revision(), AuthVaultErrorCode::SerializationFailed));
    }
    SecretWipe wipe_text(*text);
    return store_bundle(locked, *decoded, *text, new_revision, Change::Write);
}

// Replaces the session with a tombstone instead of deleting the entry. The revision thus survives
// a restart, where the in-memory mark begins again at 0, and a caller still holding an older
// revision meets a conflict.
AuthVaultWriteOutcome clear_auth_credentials_bundle(AuthVault& vault, const records::ClearAuthCredentialsInput& input)
{
    auto locked = vault.lock();
    auto decoded = decode_for_change(locked, input.expected_revision);
    if (!decoded)
        return tl::unexpected(decoded.error());
    if (input.expected_revision == k_max_revision)
        return tl::unexpected(unavailable(k_max_revision, AuthVaultErrorCode::RevisionOverflow));

    std::uint64_t new_revision = input.expected_revision + 1;
    auto text = serialize_stored_auth_vault_state(records::StoredAuthVaultTombstone{1, new_revision});
    if (!text) {
        util::log::warn(k_log_target, "Failed to serialize authentication vault tombstone: " + text.error().message());
        return tl::unexpected(unavailable(locked.highest_revision(), AuthVaultErrorCode::SerializationFailed));
    }
    auto outcome = store_bundle(locked, *decoded, *text, new_revision, Change::Clear);
    // The other keys are touched only once the tombstone is stored, so a failed clear leaves them
    // as they were.
    if (!outcome)
        return outcome;

    auto& backend = locked.backend();
    // From here on failures are logged and don't change the outcome, because the session is
    // already cleared under its new revision.
    for (auto key : {k_access_token_key, k_refresh_token_key}) {
        if (auto deleted = backend.delete_entry(locked.service(), key); !deleted) {
            util::log::warn(k_log_target, "Authentication auxiliary credential cleanup deferred for key " + std::string(key)
                    + ": " + deleted.error().message);
        }
    }
    std::optional<AuthVaultError> deferred;
    auto secret = new_device_refresh_secret(locked.random());
    // If no new secret can be made, nothing is written and the stored device secret stays in
    // place.
    if (!secret) {
        deferred = secret.error();
    } else {
        SecretWipe wipe_secret_text(*secret);
        if (auto written = backend.write_entry(locked.service(), k_device_refresh_secret_key, *secret); !written)
            deferred = written.error();
    }
    if (deferred)
        util::log::warn(k_log_target, "Authentication device bootstrap rotation deferred: " + deferred->message);
    return outcome;
}

} // namespace auth
