/*
 * Answers asset requests from an application context, turning the served asset into a scheme
 * response or a not-found error. The handler looks the shell up at each request, so it can be made
 * before the shell exists.
 */
#include "app/asset_scheme.h"

#include "config/app_context.h"
#include "config/asset_serving.h"

namespace app {

util::Result<shell::SchemeResponse> serve_from_context(const config::AppContext& context, const std::string& path)
{
    auto served = config::serve_asset(context.assets, path, context.config.app.security.content_security_policy);
    // Any other status becomes not-found, with the body as its message.
    if (served.status != 200)
        return util::fail(util::Error::not_found(std::string(served.body.begin(), served.body.end())));
    shell::SchemeResponse response;
    response.status = served.status;
    response.content_type = std::move(served.content_type);
    response.headers = std::move(served.headers);
    response.body.assign(served.body.begin(), served.body.end());
    return response;
}

shell::SchemeHandler make_asset_scheme_handler(const shell::Shell* const& shell)
{
    // Captures the caller's pointer variable by reference, so a later assignment to it is seen
    // here.
    return [&shell](const std::string& path) -> util::Result<shell::SchemeResponse> {
        if (!shell || !shell->context_ptr())
            return util::fail(util::Error::not_found("asset not found: " + path));
        return serve_from_context(shell->context(), path);
    };
}

} // namespace app
