// The production credential store: the desktop's Secret Service, through
// libsecret. Each (service, key) pair is one item of the default collection
// with the attributes "service" and "key"; a later write of the same pair
// replaces the item.
//
// The older credential store's limits are kept as checks so that the same entries fail
// the same way on every platform: the key at most 513 bytes and the entry
// name ("<key>.<service>") at most 32,767 (else OPEN_FAILED), the text at
// most 2,560 bytes as UTF-16 (else WRITE_FAILED, before anything is stored).
//
// Copies of a secret made here are wiped before they are released;
// libsecret keeps its own copies in memory it wipes on release.
//
// Thread-safety: calls may come from any thread, one at a time (the vault
// serialises them).
#pragma once

#include <memory>

#include "auth/credential_backend.h"

namespace auth {

inline constexpr std::size_t k_max_user_name_bytes = 513;
inline constexpr std::size_t k_max_target_name_bytes = 32767;
inline constexpr std::size_t k_max_blob_bytes = 2560;

// The number of bytes `text` takes as UTF-16 (two per code unit; a
// character outside the Basic Multilingual Plane is two code units).
std::size_t utf16_size(std::string_view text);

class NativeCredentialStore final : public CredentialBackend {
public:
    NativeCredentialStore() = default;

protected:
    VaultResult<std::optional<std::string>> read_entry_impl(std::string_view service, std::string_view key) override;
    VaultResult<void> write_entry_impl(std::string_view service, std::string_view key, std::string_view text) override;
    VaultResult<void> delete_entry_impl(std::string_view service, std::string_view key) override;
    // Until deleted only when the Secret Service answers and its default
    // collection is a real keyring, not the in-memory session collection.
    Persistence persistence_impl() override;
};

std::unique_ptr<CredentialBackend> make_native_credential_store();

} // namespace auth
