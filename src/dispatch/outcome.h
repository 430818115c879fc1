// What a command body gives back: its answer as JSON text, or its failure
// (a message or a structured value), and the helpers that make them.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <tl/expected.hpp>

#include "records/json_form.h"
#include "util/json_text.h"
#include "util/result.h"

namespace dispatch {

using util::Json;

// A failed command: a message string, or a structured JSON value.
struct Failure {
    std::variant<std::string, Json> value;

    static Failure message(std::string text) { return {std::move(text)}; }
    static Failure structured(Json json) { return {std::move(json)}; }
};

// Success is the answer as JSON text ("null" for none).
using Outcome = util::Expected<std::string, Failure>;

inline Outcome ok_null() { return std::string("null"); }

template<typename T>
Outcome ok(const T& value)
{
    return records::to_json_text(value);
}

// What the argument and state readers give: the value, or the command's
// failure (so `TRY(call.arg<T>("key"))` ends the command with it).
template<typename T>
using ArgResult = util::Expected<T, Failure>;

inline tl::unexpected<Failure> fail_message(std::string text) { return tl::unexpected(Failure::message(std::move(text))); }
inline tl::unexpected<Failure> fail_value(Json value) { return tl::unexpected(Failure::structured(std::move(value))); }

// An argument reader's error as the command's failure (its message).
inline Failure args_failure(const util::Error& error) { return Failure::message(error.message()); }

// An error as the page receives it: a text or a util::Error gives its
// message; a typed domain error with a record form (FolderLinkError,
// RepositoryPreparationError, …) gives that record as a structured value.
template<typename E>
Failure failure_of(const E& error)
{
    if constexpr (std::is_same_v<E, Failure>)
        return error;
    else if constexpr (std::is_same_v<E, util::Error>)
        return Failure::message(error.message());
    else if constexpr (std::is_convertible_v<const E&, std::string_view>)
        return Failure::message(std::string(std::string_view(error)));
    else
        return Failure::structured(records::to_json_value(error));
}

// The failure of `error`, as failure_of gives it.
template<typename E>
tl::unexpected<Failure> fail_with(const E& error)
{
    return tl::unexpected(failure_of(error));
}

// The answer of a result: its value by its writer ("null" for none), or its
// error mapped by `to_failure` (any E -> Failure; failure_of by default).
inline Outcome answer(Outcome outcome) { return outcome; }

template<typename T, typename E, typename ToFailure>
    requires(!std::is_same_v<tl::expected<T, E>, Outcome::Base>)
Outcome answer(const tl::expected<T, E>& result, ToFailure&& to_failure)
{
    if (!result)
        return tl::unexpected(Failure(to_failure(result.error())));
    if constexpr (std::is_void_v<T>)
        return ok_null();
    else
        return ok(*result);
}

template<typename T, typename E>
    requires(!std::is_same_v<tl::expected<T, E>, Outcome::Base>)
Outcome answer(const tl::expected<T, E>& result)
{
    return answer(result, [](const E& error) { return failure_of(error); });
}

// Whatever a piece of work gives, as its answer: an Outcome unchanged, a
// result as answer() gives it, any other value by its writer.
template<typename R>
Outcome answer_of(R&& value)
{
    using V = std::decay_t<R>;
    if constexpr (std::is_same_v<V, Outcome>)
        return std::forward<R>(value);
    else if constexpr (util::is_expected_v<V>)
        return answer(value);
    else
        return ok(value);
}

} // namespace dispatch
