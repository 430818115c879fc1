// One running command: its request, its argument readers and the state the
// shell supplies, and the outcome type every command body returns.
//
// Thread-safety: an Invocation belongs to the thread running its command
// (the main thread for synchronous commands, a worker for the others).
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/json_form.h"
#include "shell/shell.h"
#include "util/thread_pool.h"

namespace dispatch {

using util::Json;
using util::Result;

// A failed command: a message string, or a structured JSON value.
struct Failure {
    std::variant<std::string, Json> value;

    static Failure message(std::string text) { return {std::move(text)}; }
    static Failure structured(Json json) { return {std::move(json)}; }
};

// Success is the answer as JSON text ("null" for none).
using Outcome = tl::expected<std::string, Failure>;

inline Outcome ok_null() { return std::string("null"); }

template<typename T>
Outcome ok(const T& value)
{
    return records::to_json_text(value);
}

inline tl::unexpected<Failure> fail_message(std::string text) { return tl::unexpected(Failure::message(std::move(text))); }
inline tl::unexpected<Failure> fail_value(Json value) { return tl::unexpected(Failure::structured(std::move(value))); }

// The two pools: asynchronous commands run on `workers`; their blocking
// work runs on `blocking` and is awaited there.
struct Pools {
    // Declared first so it is destroyed last: tasks still queued on
    // `workers` at shutdown may await it.
    util::ThreadPool blocking{"halvets-blocking", 8};
    util::ThreadPool workers{"halvets-async", 4};
};

class Invocation {
public:
    Invocation(shell::Shell& shell, shell::InvokeRequest& request, Pools& pools)
        : m_shell(shell)
        , m_request(request)
        , m_pools(pools)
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
    Result<T> arg(std::string_view key)
    {
        auto value = TRY(lookup(key, true));
        return read_arg<T>(key, *value);
    }

    // An optional argument: absent or null give none.
    template<typename T>
    Result<std::optional<T>> optional_arg(std::string_view key)
    {
        auto value = TRY(lookup(key, false));
        if (!value || (*value)->is_null())
            return std::optional<T>();
        return std::optional<T>(TRY(read_arg<T>(key, *value)));
    }

    // A managed state object; `field` is the name the message gives it.
    template<typename T>
    Result<std::shared_ptr<T>> state(std::string_view field)
    {
        auto object = m_shell.state<T>();
        if (!object)
            return util::fail(util::Error::invalid(missing_state_message(field)));
        return object;
    }

    // Runs `fn` on the blocking pool and waits for it. Only for
    // asynchronous commands: the main thread never waits on a pool.
    template<typename F>
    auto blocking(F fn) -> std::invoke_result_t<F>
    {
        return m_pools.blocking.spawn(std::move(fn)).get();
    }

    Pools& pools() { return m_pools; }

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
};

// Turns an argument or state failure into the command's failure.
inline tl::unexpected<Failure> fail_args(const util::Error& error) { return fail_message(error.message()); }

} // namespace dispatch

// Reads an argument or a state object, or ends the command with its failure.
#define ARG(expr)                                                \
    ({                                                           \
        auto _arg_result = (expr);                               \
        if (!_arg_result)                                        \
            return ::dispatch::fail_args(_arg_result.error());   \
        std::move(*_arg_result);                                 \
    })
