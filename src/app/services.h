// The services the setup hook starts in this build, wired once for the
// application and for the command driver alike.
#pragma once

#include "app/setup.h"

namespace app {

SetupServices default_services();

} // namespace app
