// The four sync storage commands of the hidden sync window, over the
// managed SyncStorage that the application opens at start-up.
//
// The commands are asynchronous: they run on the worker pool and do their
// store work on the blocking pool.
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

} // namespace sync_storage
