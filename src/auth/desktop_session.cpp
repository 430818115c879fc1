/*
 * Turns the vault's state into a session status, and a usable status into the environment
 * variables that carry the session. The access token moves along this path, and the holders here
 * wipe their copy when they end.
 */
#include "auth/desktop_session.h"

#include <variant>

#include "auth/vault.h"

namespace auth {

namespace {

constexpr std::string_view k_access_token_variable = "HALVETS_DESKTOP_ACCESS_TOKEN";

} // namespace

SessionStatus::SessionStatus(SessionStatus&& other) noexcept
    : m_kind(other.m_kind)
    , m_token(std::move(other.m_token))
    , m_revision(other.m_revision)
    , m_code(other.m_code)
{
    // Moving a short string may copy its bytes and leave them in the source, so the source is
    // wiped as well.
    wipe_secret(other.m_token);
}

SessionStatus::~SessionStatus() { wipe_secret(m_token); }

SessionStatus read_session_status(AuthVault& vault)
{
    auto status = read_auth_vault_state(vault);
    if (auto* present = std::get_if<records::AuthCredentialsPresent>(&status)) {
        // The refresh token is not passed on, so it is wiped here instead of being left in freed
        // memory.
        if (present->refresh_token)
            wipe_secret(*present->refresh_token);
        return SessionStatus::present(std::move(present->access_token));
    }
    if (const auto* unavailable = std::get_if<records::AuthVaultUnavailable>(&status))
        return SessionStatus::unavailable(unavailable->error_code);

    const auto& missing = std::get<records::AuthCredentialsMissing>(status);
    // A recorded sign-out must not bring back the token of an older build.
    if (missing.revision != 0)
        return SessionStatus::none(missing.revision);
    // Reached only at revision 0, when no credentials were ever recorded.
    auto legacy = vault.vault_get_secret(k_access_token_key);
    if (!legacy)
        return SessionStatus::unavailable(legacy.error());
    if (!*legacy)
        return SessionStatus::none(0);
    return SessionStatus::legacy(std::move(**legacy));
}

SessionEnv::SessionEnv(std::string access_token, std::string workspace, std::string api_url)
    : m_pairs {
        {"HALVETS_DESKTOP_BRIDGE", "1"},
        {std::string(k_access_token_variable), std::move(access_token)},
        {"HALVETS_DESKTOP_WORKSPACE", std::move(workspace)},
        {"HALVETS_DESKTOP_API_URL", std::move(api_url)},
    }
{
}

SessionEnv::~SessionEnv()
{
    // Only the token is secret; the other values are left alone.
    for (auto& [name, value] : m_pairs) {
        if (name == k_access_token_variable)
            wipe_secret(value);
    }
}

// A legacy token counts only if the caller accepts it. Otherwise the status itself is returned as
// the error, so the caller can tell why.
tl::expected<SessionEnv, SessionStatus> read_session_env(AuthVault& vault, std::string workspace,
    std::string api_url, LegacyToken legacy)
{
    auto session = read_session_status(vault);
    bool usable = session.kind() == SessionStatus::Kind::Present
        || (session.kind() == SessionStatus::Kind::Legacy && legacy == LegacyToken::Accepted);
    if (!usable)
        return tl::unexpected<SessionStatus>(std::move(session));
    return SessionEnv(session.access_token(), std::move(workspace), std::move(api_url));
}

} // namespace auth
