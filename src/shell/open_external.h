// Opening a URL or file with the user's default handler: through the opener
// the application manages, or GIO's when none is managed (tests and tools).
#pragma once

#include <string>

#include "shell/shell.h"

namespace shell {

util::Result<void> open_with_default_handler(Shell& shell, const std::string& target);

} // namespace shell
