// One running command: its request, its argument readers and the state the
// shell supplies, and the outcome type every command body returns.
//
// Thread-safety: an Invocation belongs to the thread running its command
// (the main thread for synchronous commands, a worker for the others).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dispatch/deferred_answer.h"
#include "dispatch/outcome.h"
#include "dispatch/pending_answer.h"
#include "records/json_form.h"
#include "shell/shell.h"
#include "util/thread_pool.h"

namespace dispatch {

using util::Json;
using util::Result;

// The two pools: asynchronous commands run on `workers`; their blocking
// work runs on `blocking` and answers from there (answer_on_blocking), so
// no worker waits for it.
struct Pools {
    // Declared first so it is destroyed last: tasks still queued on
    // `workers` at shutdown may hand work to it. A task waiting for a child
    // or the network (a LongWait: the tool's runs, git, downloads) leaves
    // its place to short work, up to the second figure of such waits.
    util::ThreadPool blocking{"halvets-blocking", 64, 256};
    util::ThreadPool workers{"halvets-async", 4};

    // At exit: queued work is dropped, and running work, which watches the
    // exit token, is waited for; the workers first, as their tasks hand
    // work to `blocking`.
    void stop()
    {
        workers.stop();
        blocking.stop();
    }
};

// What a body that deferred its answer returns; it is not delivered.
inline Outcome answered_later() { return ok_null(); }

class Invocation {
public:
    Invocation(shell::Shell& shell, shell::InvokeRequest& request, Pools& pools, std::shared_ptr<AnswerGate> gate)
        : m_shell(shell)
        , m_request(request)
        , m_pools(pools)
        , m_gate(std::move(gate))
    {
    }

    shell::Shell& shell() { return m_shell; }
    const std::string& command() const { return m_request.command; }
    const std::string& window_label() const { return m_request.window_label; }
    const std::string& webview_label() const { return m_request.webview_label; }
    // Whether the request comes from one of the application's own pages.
    bool local_origin() const { return m_request.local_origin; }

    // A required argument read by its key; the failure is the channel's
    // "invalid args `key` for command `name`: …" message.
    template<typename T>
    ArgResult<T> arg(std::string_view key)
    {
        auto value = TRY(lookup(key, true), args_failure);
        return TRY(read_arg<T>(key, *value), args_failure);
    }

    // An optional argument: absent or null give none.
    template<typename T>
    ArgResult<std::optional<T>> optional_arg(std::string_view key)
    {
        auto value = TRY(lookup(key, false), args_failure);
        if (!value || (*value)->is_null())
            return std::optional<T>();
        return std::optional<T>(TRY(read_arg<T>(key, *value), args_failure));
    }

    // A managed state object; `field` is the name the message gives it.
    template<typename T>
    ArgResult<std::shared_ptr<T>> state(std::string_view field)
    {
        auto object = m_shell.state<T>();
        if (!object)
            return fail_message(missing_state_message(field));
        return object;
    }

    // For work that nothing awaits (it reports elsewhere); a command that
    // answers from blocking work uses answer_on_blocking.
    Pools& pools() { return m_pools; }

    // The one way a command answers from blocking work: defers the answer,
    // runs `work` on the blocking pool and settles the answer with what it
    // gives (see PendingAnswer); an exception escaping it is answered by
    // `failure`, e.g. "Folder scan task failed: " and its description. The
    // worker is free at once: the body returns what this returns.
    template<typename Work>
    Outcome answer_on_blocking(TaskFailure failure, Work work)
    {
        return answer_on(m_pools.blocking, std::move(failure), std::move(work));
    }

    // The same on `pool` instead of the blocking pool: a pool of one thread
    // answers its commands in the order they came.
    template<typename Work>
    Outcome answer_on(util::ThreadPool& pool, TaskFailure failure, Work work)
    {
        PendingAnswer(defer(), std::move(failure), pool).run_on_blocking(std::move(work));
        return answered_later();
    }

    // The same behind `lock`, first come, first served: the work runs with
    // the lock held, and the answer is settled after its release.
    template<typename Work>
    Outcome answer_on_blocking(util::FairLock& lock, TaskFailure failure, Work work)
    {
        PendingAnswer(defer(), std::move(failure), m_pools.blocking).run_locked(lock, std::move(work));
        return answered_later();
    }

    // Takes the request's answer, to be settled later from any thread; the
    // body then returns answered_later() and its worker is free. Call it
    // once, and only from a body the dispatcher runs.
    DeferredAnswer defer()
    {
        m_deferred = true;
        return DeferredAnswer(m_request.command, m_request.responder, m_gate, &m_request);
    }
    bool deferred() const { return m_deferred; }

private:
    // The value under `key`, none when absent (and the missing-key failure
    // when `required`).
    Result<std::optional<const Json*>> lookup(std::string_view key, bool required);

    template<typename T>
    Result<T> read_arg(std::string_view key, const Json* value)
    {
        auto result = records::read_from_value<T>(*value);
        if (!result)
            return util::fail(util::Error::invalid(invalid_args(key, result.error().message())));
        return std::move(*result);
    }

    std::string invalid_args(std::string_view key, const std::string& cause) const;
    std::string missing_state_message(std::string_view field) const;

    shell::Shell& m_shell;
    shell::InvokeRequest& m_request;
    Pools& m_pools;
    std::shared_ptr<AnswerGate> m_gate;
    bool m_deferred = false;
};

} // namespace dispatch
