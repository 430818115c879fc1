// The custom scheme's answers from the embedded front end of the shell's
// application context.
#pragma once

#include "shell/scheme.h"
#include "shell/shell.h"

namespace config {
struct AppContext;
}

namespace app {

// One request path answered from `context`'s front-end table and policy.
util::Result<shell::SchemeResponse> serve_from_context(const config::AppContext& context, const std::string& path);

// Serves from `shell`'s context once it runs; `shell` must outlive the handler
// and be set before the shell runs. Safe on any thread: the context is
// never changed while the shell runs.
shell::SchemeHandler make_asset_scheme_handler(const shell::Shell* const& shell);

} // namespace app
