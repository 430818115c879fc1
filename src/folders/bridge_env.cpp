/*
 * Reads the session environment from the vault and hands back its pairs, replacing any read
 * failure with one fixed not-found error.
 */
#include "folders/bridge_env.h"

#include "auth/desktop_session.h"

namespace folders {

util::Result<platform::EnvPairs> desktop_bridge_env(auth::AuthVault& vault, std::string workspace, std::string api_url)
{
    auto env = auth::read_session_env(vault, std::move(workspace), std::move(api_url));
    if (!env)
        return util::fail(util::Error::not_found("Sign in to Halvets again."));
    return env->pairs();
}

} // namespace folders
