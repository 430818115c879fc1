// The custom scheme's answers from the embedded front end of the shell's
// application context.
#pragma once

#include "shell/scheme.h"
#include "shell/shell.h"

namespace app {

// Serves from `shell`'s context once it runs; `shell` must outlive the handler.
shell::SchemeHandler make_asset_scheme_handler(const shell::Shell* const& shell);

} // namespace app
