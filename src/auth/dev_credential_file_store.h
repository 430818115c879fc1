// The development builds' credential store: every entry in one JSON file,
// {"<service>": {"<key>": "<text>"}}, written compactly with the members
// of both levels in byte order.
//
// The file is read afresh by every operation and rewritten whole on every
// change, through "<name>.tmp", fsync and rename; it is created 0600 in a
// folder created 0700. A lock file beside it ("<name>.lock", flock) is held
// across the load, the save and the read-back of each operation, so two
// processes never lose each other's changes. A corrupt or unreadable file
// fails every operation and is never overwritten.
//
// Thread-safety: each call takes the file lock, so calls from several
// threads or processes on one path are serialised.
#pragma once

#include <filesystem>

#include "auth/credential_backend.h"

namespace auth {

inline constexpr std::string_view k_dev_credentials_file_name = "dev-credentials.json";

class DevCredentialFileStore final : public CredentialBackend {
public:
    explicit DevCredentialFileStore(std::filesystem::path path);

    const std::filesystem::path& path() const { return m_path; }
    // "dev-credentials.json.tmp" beside the file.
    std::filesystem::path temp_path() const;
    std::filesystem::path lock_path() const;

protected:
    VaultResult<std::optional<std::string>> read_entry_impl(std::string_view service, std::string_view key) override;
    VaultResult<void> write_entry_impl(std::string_view service, std::string_view key, std::string_view text) override;
    VaultResult<void> delete_entry_impl(std::string_view service, std::string_view key) override;

private:
    const std::filesystem::path m_path;
};

} // namespace auth
