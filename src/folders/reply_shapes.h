// What a successful reply of the tool must hold for each coding-folder
// sub-command; the runner applies the check the command passes it.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "util/json_text.h"
#include "util/result.h"

namespace folders {

// Chosen by the leading words of `args`: "roots" ["list"], "roots"
// "inspect", "roots" "disable-codex", "hooks" "codex" "repair" or
// "approve", "doctor", "init", "uninit". Other words are not checked
// beyond the reply being an object.
util::Result<void> check_folder_reply_shape(const util::Json& reply, const std::vector<std::string>& args);

} // namespace folders
