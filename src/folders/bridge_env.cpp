#include "folders/bridge_env.h"

#include "auth/desktop_session.h"

namespace folders {

platform::EnvPairs desktop_session_env(std::string access_token, std::string workspace, std::string api_url)
{
    return {
        {"HALVETS_DESKTOP_BRIDGE", "1"},
        {"HALVETS_DESKTOP_ACCESS_TOKEN", std::move(access_token)},
        {"HALVETS_DESKTOP_WORKSPACE", std::move(workspace)},
        {"HALVETS_DESKTOP_API_URL", std::move(api_url)},
    };
}

util::Result<platform::EnvPairs> desktop_bridge_env(auth::AuthVault& vault, std::string workspace, std::string api_url)
{
    auto session = auth::read_desktop_session(vault);
    if (!session.has_token())
        return util::fail(util::Error::not_found("Sign in to Halvets again."));
    return desktop_session_env(session.access_token(), std::move(workspace), std::move(api_url));
}

} // namespace folders
