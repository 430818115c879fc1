// The four sync storage commands of the hidden sync window, and the setup
// step that opens their store.
//
// The commands are asynchronous: they run on the worker pool and do their
// store work on the blocking pool. The setup step runs on the main thread.
#pragma once

#include <array>
#include <string_view>

#include "dispatch/dispatcher.h"

namespace sync_storage {

dispatch::Outcome sync_storage_load(dispatch::Invocation& call);
dispatch::Outcome sync_storage_apply(dispatch::Invocation& call);
dispatch::Outcome sync_storage_clear(dispatch::Invocation& call);
dispatch::Outcome sync_storage_clear_except(dispatch::Invocation& call);

inline constexpr std::array k_sync_commands = {
    dispatch::CommandEntry{"sync_storage_load", dispatch::Mode::Async, sync_storage_load},
    dispatch::CommandEntry{"sync_storage_apply", dispatch::Mode::Async, sync_storage_apply},
    dispatch::CommandEntry{"sync_storage_clear", dispatch::Mode::Async, sync_storage_clear},
    dispatch::CommandEntry{"sync_storage_clear_except", dispatch::Mode::Async, sync_storage_clear_except},
};

// Opens the store in the shell's data folder (or in memory) and manages it.
void open_sync_storage_step(shell::Shell& shell);

} // namespace sync_storage
