// The page's coding-folder commands: the roots the tool has bound, their
// initialisation and un-initialisation, and the batch repairs and
// approvals of their hooks and issues.
//
// All are asynchronous and work with the managed FoldersService. The
// commands that change folders (disable_halvets_codex, apply_halvets_init
// and the three batches) wait for the folder-change lock without holding a
// worker and answer later.
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace folders {

dispatch::Outcome list_halvets_roots(dispatch::Invocation& call);
dispatch::Outcome inspect_halvets_root(dispatch::Invocation& call);
dispatch::Outcome disable_halvets_codex(dispatch::Invocation& call);
dispatch::Outcome preview_halvets_init(dispatch::Invocation& call);
dispatch::Outcome apply_halvets_init(dispatch::Invocation& call);
dispatch::Outcome preview_halvets_uninit(dispatch::Invocation& call);
dispatch::Outcome apply_halvets_uninit(dispatch::Invocation& call);
dispatch::Outcome repair_halvets_codex_hooks(dispatch::Invocation& call);
dispatch::Outcome approve_halvets_codex_hooks(dispatch::Invocation& call);
dispatch::Outcome repair_halvets_folder_issue(dispatch::Invocation& call);

inline constexpr std::array k_folder_commands = {
    dispatch::CommandEntry{"list_halvets_roots", dispatch::Mode::Async, list_halvets_roots},
    dispatch::CommandEntry{"inspect_halvets_root", dispatch::Mode::Async, inspect_halvets_root},
    dispatch::CommandEntry{"disable_halvets_codex", dispatch::Mode::Async, disable_halvets_codex},
    dispatch::CommandEntry{"preview_halvets_init", dispatch::Mode::Async, preview_halvets_init},
    dispatch::CommandEntry{"apply_halvets_init", dispatch::Mode::Async, apply_halvets_init},
    dispatch::CommandEntry{"preview_halvets_uninit", dispatch::Mode::Async, preview_halvets_uninit},
    dispatch::CommandEntry{"apply_halvets_uninit", dispatch::Mode::Async, apply_halvets_uninit},
    dispatch::CommandEntry{"repair_halvets_codex_hooks", dispatch::Mode::Async, repair_halvets_codex_hooks},
    dispatch::CommandEntry{"approve_halvets_codex_hooks", dispatch::Mode::Async, approve_halvets_codex_hooks},
    dispatch::CommandEntry{"repair_halvets_folder_issue", dispatch::Mode::Async, repair_halvets_folder_issue},
};

} // namespace folders
