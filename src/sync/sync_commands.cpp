#include "sync/sync_commands.h"

#include "config/window_labels.h"
#include "records/sync.h"
#include "sync/sync_storage.h"

namespace sync_storage {

using dispatch::Invocation;
using dispatch::Outcome;

namespace {

// The label is the one the shell reports with the call, compared byte for
// byte; nothing the page sends is consulted.
bool is_sync_host_caller(const Invocation& call) { return call.webview_label() == config::k_sync_host_label; }

Outcome refused() { return dispatch::fail_message("Only the desktop sync host may access sync storage."); }

// The store's work is short, but it is file work: the blocking pool's. An
// exception fails the call as one escaping the body would.
dispatch::TaskFailure task_failed(const Invocation& call) { return dispatch::TaskFailure::of_command(call.command()); }

} // namespace

Outcome sync_storage_load(Invocation& call)
{
    auto storage = TRY(call.state<SyncStorage>("storage"));
    auto lane = TRY(call.arg<std::string>("lane"));
    auto scope = TRY(call.arg<std::string>("scope"));
    if (!is_sync_host_caller(call))
        return refused();
    return call.answer_on_blocking(task_failed(call), [storage, lane, scope] { return storage->load(lane, scope); });
}

Outcome sync_storage_apply(Invocation& call)
{
    auto storage = TRY(call.state<SyncStorage>("storage"));
    auto lane = TRY(call.arg<std::string>("lane"));
    auto scope = TRY(call.arg<std::string>("scope"));
    auto change = TRY(call.arg<records::SyncLaneChange>("change"));
    if (!is_sync_host_caller(call))
        return refused();
    return call.answer_on_blocking(
        task_failed(call), [storage, lane, scope, change] { return storage->apply(lane, scope, change); });
}

Outcome sync_storage_clear(Invocation& call)
{
    auto storage = TRY(call.state<SyncStorage>("storage"));
    auto lane = TRY(call.arg<std::string>("lane"));
    auto scope = TRY(call.arg<std::string>("scope"));
    if (!is_sync_host_caller(call))
        return refused();
    return call.answer_on_blocking(task_failed(call), [storage, lane, scope] { return storage->clear(lane, scope); });
}

Outcome sync_storage_clear_except(Invocation& call)
{
    auto storage = TRY(call.state<SyncStorage>("storage"));
    auto lane = TRY(call.arg<std::string>("lane"));
    auto keep_scope = TRY(call.arg<std::string>("keepScope"));
    if (!is_sync_host_caller(call))
        return refused();
    return call.answer_on_blocking(
        task_failed(call), [storage, lane, keep_scope] { return storage->clear_except(lane, keep_scope); });
}


} // namespace sync_storage
