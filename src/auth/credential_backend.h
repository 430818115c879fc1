// The vault's storage interface: named text entries, each addressed by a
// service (the application identifier) and a key (the entry name).
//
// Every change is verified by the store itself: a write is done only when
// the entry reads back equal to the text, a delete only when the entry
// reads back absent. A store writes no log line and keeps no state but its
// configuration; the vault serialises every call.
//
// Thread-safety: implementations need not be safe for concurrent calls;
// the vault makes one call at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "records/vault.h"
#include "util/blocking.h"
#include "util/result.h"

namespace auth {

using records::AuthVaultErrorCode;

// A store or vault failure. The message goes to the log only (it names the
// key, never the entry's text); the code is what the page sees.
struct AuthVaultError {
    std::string message;
    AuthVaultErrorCode code = AuthVaultErrorCode::ReadFailed;
};

template<typename T>
using VaultResult = tl::expected<T, AuthVaultError>;

inline tl::unexpected<AuthVaultError> vault_error(AuthVaultErrorCode code, std::string message)
{
    return tl::unexpected(AuthVaultError{std::move(message), code});
}

// How long a store keeps what it is given.
struct Persistence {
    bool until_deleted = true;
    std::string reason; // why not, when it does not
};

class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;

    // The entry's text; none when there is no entry (not an error).
    VaultResult<std::optional<std::string>> read_entry(std::string_view service, std::string_view key)
    {
        util::blocking::check("credential store read");
        return read_entry_impl(service, key);
    }

    // Replaces the entry's text, then reads it back; READBACK_FAILED when
    // the text read back is not `text` byte for byte.
    VaultResult<void> write_entry(std::string_view service, std::string_view key, std::string_view text)
    {
        util::blocking::check("credential store write");
        return write_entry_impl(service, key, text);
    }

    // Removes the entry (an absent one counts as removed), then confirms it
    // is gone.
    VaultResult<void> delete_entry(std::string_view service, std::string_view key)
    {
        util::blocking::check("credential store delete");
        return delete_entry_impl(service, key);
    }

    // Whether entries outlive the session; asked once when the vault opens.
    Persistence persistence()
    {
        util::blocking::check("credential store opening");
        return persistence_impl();
    }

protected:
    virtual VaultResult<std::optional<std::string>> read_entry_impl(std::string_view service, std::string_view key) = 0;
    virtual VaultResult<void> write_entry_impl(std::string_view service, std::string_view key, std::string_view text) = 0;
    virtual VaultResult<void> delete_entry_impl(std::string_view service, std::string_view key) = 0;
    virtual Persistence persistence_impl() { return {}; }
};

// Overwrites the bytes of a string that held a secret, in a way the
// compiler may not elide, and empties it.
void wipe_secret(std::string& text);

// Wipes a string when the scope ends.
class SecretWipe {
public:
    explicit SecretWipe(std::string& text) : m_text(text) { }
    ~SecretWipe() { wipe_secret(m_text); }

    SecretWipe(const SecretWipe&) = delete;
    SecretWipe& operator=(const SecretWipe&) = delete;

private:
    std::string& m_text;
};

} // namespace auth
