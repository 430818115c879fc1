/*
 * Finds a command by its exact name, runs its handler and carries the outcome to the request's
 * responder. handle() leads to run(), which calls run_command() on the calling thread or posts it
 * to the workers with the request moved into the task. A deferred answer settles through a gate
 * shared with the dispatcher, and a thread-local record tells run_command() whether the answer was
 * dropped inside the body.
 */
#include "dispatch/dispatcher.h"
#include "util/mutex.h"

#include <cstring>
#include <exception>
#include <utility>

namespace dispatch {

// The pointer refers into the request, so it holds only while the body is unchanged. A key present
// with null is found as a null value, not treated as absent.
Result<std::optional<const Json*>> Invocation::lookup(std::string_view key, bool required)
{
    if (auto* bytes = std::get_if<shell::BytesBody>(&m_request.body)) {
        (void)bytes;
        if (!required)
            return std::optional<const Json*>();
        return util::fail(util::Error::invalid(invalid_args(key,
            "command " + m_request.command + " expected a value for key " + std::string(key)
                + " but the IPC call used a bytes payload")));
    }
    const Json& args = std::get<Json>(m_request.body);
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end())
            return std::optional<const Json*>(&*it);
    }
    if (!required)
        return std::optional<const Json*>();
    return util::fail(util::Error::invalid(
        invalid_args(key, "command " + m_request.command + " missing required key " + std::string(key))));
}

std::string Invocation::invalid_args(std::string_view key, const std::string& cause) const
{
    return "invalid args `" + std::string(key) + "` for command `" + m_request.command + "`: " + cause;
}

std::string Invocation::missing_state_message(std::string_view field) const
{
    return "state not managed for field `" + std::string(field) + "` on command `" + m_request.command
        + "`. You must call `.manage()` before using this command";
}

Dispatcher::Dispatcher(shell::Shell& shell, std::span<const CommandEntry> commands, Pools& pools)
    : m_shell(shell)
    , m_commands(commands)
    , m_pools(pools)
    , m_gate(std::make_shared<AnswerGate>())
{
}

// Queued tasks and deferred answers share the gate, so a late settle() still finds a mutex to lock
// and reads `open` as false.
Dispatcher::~Dispatcher() { m_gate->close(); }

namespace {

Outcome dropped_answer(const std::string& command) { return fail_message("Command " + command + " failed: its answer was dropped"); }

} // namespace

DeferredAnswer::~DeferredAnswer()
{
    // Null after a settle or a move, so a moved-from answer sends nothing.
    if (!m_gate)
        return;
    // Dropped by its own body (it returned a failure or threw): the
    // dispatcher answers with what the body ended with.
    if (detail::t_running_body.body == m_body) {
        detail::t_running_body.answer_dropped = true;
        return;
    }
    settle(dropped_answer(m_command));
}

bool DeferredAnswer::settle(Outcome outcome)
{
    // Taking the gate out marks the answer settled even when delivery then fails. The local
    // pointer outlives `lock`, which is destroyed first.
    auto gate = std::move(m_gate);
    if (!gate)
        return false;
    util::MutexLock lock(gate->mutex);
    if (!gate->open)
        return false;
    return settle_responder(m_responder, std::move(outcome));
}

bool settle_responder(shell::Responder& responder, Outcome outcome)
{
    if (outcome)
        return responder.resolve(std::move(*outcome));
    return std::visit(
        [&](const auto& value) {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
                return responder.reject_message(value);
            else
                return responder.reject_value(value);
        },
        outcome.error().value);
}

namespace {

// Runs one command and settles its request: the body's answer, its
// failure, or a stray exception as a failure message. A body that deferred
// its answer settles it itself, unless it threw.
void run_command(const CommandEntry& entry, shell::Shell& shell, shell::InvokeRequest& request, Pools& pools,
    const std::shared_ptr<AnswerGate>& gate)
{
    Outcome outcome;
    bool deferred = false;
    // The request's address identifies this body. The outer record is put back afterwards, so a
    // command run inside another leaves the outer one's mark intact.
    auto outer = std::exchange(detail::t_running_body, {&request, false});
    try {
        Invocation invocation(shell, request, pools, gate);
        outcome = entry.handler(invocation);
        deferred = invocation.deferred();
    } catch (const std::exception& error) {
        outcome = fail_message(std::string("Command ") + request.command + " failed: " + error.what());
    } catch (...) {
        outcome = fail_message(std::string("Command ") + request.command + " failed");
    }
    // Read after the try block, once the handler's locals and the Invocation are gone and have
    // noted a drop.
    bool dropped = std::exchange(detail::t_running_body, outer).answer_dropped;
    // A returned failure is kept; only a success with a dropped answer is replaced. After a throw
    // `deferred` is still false, so the exception's message is sent.
    if (deferred && dropped && outcome)
        outcome = dropped_answer(request.command);
    if (!deferred || dropped)
        settle_responder(request.responder, std::move(outcome));
}

} // namespace

const CommandEntry* Dispatcher::find(std::string_view name) const
{
    if (name.size() < k_min_command_length || name.size() > k_max_command_length)
        return nullptr;
    for (const auto& entry : m_commands) {
        if (entry.name.size() == name.size() && std::memcmp(entry.name.data(), name.data(), name.size()) == 0)
            return &entry;
    }
    return nullptr;
}

bool Dispatcher::handle(shell::InvokeRequest& request)
{
    const CommandEntry* entry = find(request.command);
    if (!entry)
        return false;
    run(*entry, request);
    return true;
}

void Dispatcher::run(const CommandEntry& entry, shell::InvokeRequest& request)
{
    if (entry.mode == Mode::Sync) {
        run_command(entry, m_shell, request, m_pools, m_gate);
        return;
    }
    auto* shell = &m_shell;
    auto* pools = &m_pools;
    // The task borrows the entry, the shell and the pools by pointer, so they must outlive it; it
    // owns the request and a share of the gate.
    m_pools.workers.post([entry = &entry, shell, pools, gate = m_gate, request = std::move(request)]() mutable {
        run_command(*entry, *shell, request, *pools, gate);
    });
}

} // namespace dispatch
