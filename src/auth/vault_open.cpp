// Opening the vault on the store that the build's identifier selects.
#include "auth/dev_credential_file_store.h"
#include "auth/native_credential_store.h"
#include "auth/vault.h"
#include "config/app_config.h"
#include "util/log.h"
#include "util/text.h"

namespace auth {

namespace {

// It appears in the log lines only and takes no part in choosing the store.
constexpr std::string_view k_native_backend_name = "secret-service";

constexpr std::string_view k_log_target = util::log::target<"auth_vault">;

} // namespace

// The vault is handed back before the native store has been asked whether it keeps entries, so the
// caller has to run the returned finish step and heed its result.
tl::expected<OpenedVault, AuthVaultErrorCode> open_auth_vault(const std::string& identifier,
    const std::filesystem::path& data_folder, const BackendFactory& make_native)
{
    std::string service = identifier;
    if (config::is_development_identifier(identifier)) {
        // With an empty folder the joined path would be a bare file name, resolved against the
        // working directory.
        if (data_folder.empty())
            return tl::unexpected(AuthVaultErrorCode::OpenFailed);
        auto path = data_folder / k_dev_credentials_file_name;
        util::log::info(k_log_target,
            "Halvets Dev credential vault initialized (backend=file, service=" + service + ", path=" + path.string() + ")");
        // The service name is moved only here, after the log line has used it. A file store has no
        // persistence to query, so its finish step just succeeds.
        return OpenedVault {std::make_shared<AuthVault>(std::move(service), std::make_unique<DevCredentialFileStore>(path)),
            [] { return tl::expected<void, AuthVaultErrorCode>(); }};
    }

    if (util::is_blank(identifier))
        return tl::unexpected(AuthVaultErrorCode::InvalidService);
    // An empty factory falls back to the platform's own store.
    auto vault = std::make_shared<AuthVault>(service, make_native ? make_native() : make_native_credential_store());
    // The closure shares ownership of the vault, so the vault lives at least as long as the finish
    // step.
    auto finish = [vault, service]() -> tl::expected<void, AuthVaultErrorCode> {
        auto persistence = vault->lock().backend().persistence();
        if (!persistence.until_deleted) {
            util::log::error(k_log_target,
                "Authentication credential backend is unavailable (backend=" + std::string(k_native_backend_name)
                    + ", service=" + service + "): " + persistence.reason);
            return tl::unexpected(AuthVaultErrorCode::BackendNotPersistent);
        }
        util::log::info(k_log_target,
            "Persistent authentication credential vault initialized (backend=" + std::string(k_native_backend_name)
                + ", service=" + service + ")");
        return {};
    };
    return OpenedVault {std::move(vault), std::move(finish)};
}

} // namespace auth
