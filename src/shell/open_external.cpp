/*
 * Hands the target to the managed opener if there is one, else to a GIO opener made for this call.
 */
#include "shell/open_external.h"

#include "platform/opener.h"

namespace shell {

util::Result<void> open_with_default_handler(Shell& shell, const std::string& target)
{
    if (auto opener = shell.state<platform::Opener>())
        return opener->open(target);
    return platform::make_gio_opener()->open(target);
}

} // namespace shell
