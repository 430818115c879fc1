// What a command body gives back: its answer as JSON text, or its failure
// (a message or a structured value), and the helpers that make them.
//
// Thread-safety: plain values.
#pragma once

#include <string>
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
using Outcome = tl::expected<std::string, Failure>;

inline Outcome ok_null() { return std::string("null"); }

template<typename T>
Outcome ok(const T& value)
{
    return records::to_json_text(value);
}

// What the argument and state readers give: the value, or the command's
// failure (so `TRY(call.arg<T>("key"))` ends the command with it).
template<typename T>
using ArgResult = tl::expected<T, Failure>;

inline tl::unexpected<Failure> fail_message(std::string text) { return tl::unexpected(Failure::message(std::move(text))); }
inline tl::unexpected<Failure> fail_value(Json value) { return tl::unexpected(Failure::structured(std::move(value))); }

// An argument reader's error as the command's failure (its message).
inline Failure args_failure(const util::Error& error) { return Failure::message(error.message()); }

} // namespace dispatch
