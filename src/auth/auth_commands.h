// The page's credential commands, over the managed AuthVault that the
// application opens at start-up.
//
// All eight commands are synchronous: they read their arguments and take
// the managed AuthVault and VaultSequence on the main thread, then run the
// vault's work in that sequence on the blocking pool and answer from
// there, in the order the page sent them. Failures of the three secret
// commands are the message "Credential vault unavailable (<code>)"; those
// of the four changing commands are the AuthVaultWriteRejection as a JSON
// value.
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace auth {

dispatch::Outcome read_auth_credentials(dispatch::Invocation& call);
dispatch::Outcome write_auth_credentials(dispatch::Invocation& call);
dispatch::Outcome clear_auth_credentials(dispatch::Invocation& call);
dispatch::Outcome get_auth_secret(dispatch::Invocation& call);
dispatch::Outcome set_auth_secret(dispatch::Invocation& call);
dispatch::Outcome delete_auth_secret(dispatch::Invocation& call);
dispatch::Outcome get_or_create_device_refresh_secret(dispatch::Invocation& call);
dispatch::Outcome rotate_device_refresh_secret(dispatch::Invocation& call);

inline constexpr std::array k_auth_commands = {
    dispatch::CommandEntry{"read_auth_credentials", dispatch::Mode::Sync, read_auth_credentials},
    dispatch::CommandEntry{"write_auth_credentials", dispatch::Mode::Sync, write_auth_credentials},
    dispatch::CommandEntry{"clear_auth_credentials", dispatch::Mode::Sync, clear_auth_credentials},
    dispatch::CommandEntry{"get_auth_secret", dispatch::Mode::Sync, get_auth_secret},
    dispatch::CommandEntry{"set_auth_secret", dispatch::Mode::Sync, set_auth_secret},
    dispatch::CommandEntry{"delete_auth_secret", dispatch::Mode::Sync, delete_auth_secret},
    dispatch::CommandEntry{"get_or_create_device_refresh_secret", dispatch::Mode::Sync, get_or_create_device_refresh_secret},
    dispatch::CommandEntry{"rotate_device_refresh_secret", dispatch::Mode::Sync, rotate_device_refresh_secret},
};

} // namespace auth
