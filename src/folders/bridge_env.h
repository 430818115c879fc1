// The desktop session environment: the four variables that tell the
// workspace's command-line tool it acts for the user signed in to the
// desktop application. The access token travels only there: never in an
// argument, a log line or a message.
//
// Thread-safety: any thread; the vault's locks are held only for its reads.
#pragma once

#include <string>

#include "platform/process.h"
#include "util/result.h"

namespace auth {
class AuthVault;
}

namespace folders {

// The four pairs of auth::SessionEnv for the vault's session, or "Sign in to Halvets again."
// when there is none (nothing stored, a recorded sign-out, or a vault or
// legacy entry that cannot be read).
util::Result<platform::EnvPairs> desktop_bridge_env(auth::AuthVault& vault, std::string workspace, std::string api_url);

} // namespace folders
