// Error and Result: the one error type that crosses layers, and the
// expected-or-error return of every fallible function.
//
// Thread-safety: plain values; safe to copy between threads.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace util {

enum class ErrorKind {
    Invalid,   // the input was refused
    Parse,     // text that is not what it claims to be
    Io,        // a file or system call failed
    NotFound,
    Internal,
};

// A category and a user-readable message. The message is what reaches
// the page or the log; it never quotes secrets.
class Error {
public:
    Error(ErrorKind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    static Error invalid(std::string message) { return {ErrorKind::Invalid, std::move(message)}; }
    static Error parse(std::string message) { return {ErrorKind::Parse, std::move(message)}; }
    static Error io(std::string message) { return {ErrorKind::Io, std::move(message)}; }
    static Error not_found(std::string message) { return {ErrorKind::NotFound, std::move(message)}; }
    static Error internal(std::string message) { return {ErrorKind::Internal, std::move(message)}; }

    // "<context>: <strerror(err)>"
    static Error from_errno(const std::string& context, int err);

    ErrorKind kind() const { return m_kind; }
    const std::string& message() const { return m_message; }

    bool operator==(const Error&) const = default;

private:
    ErrorKind m_kind;
    std::string m_message;
};

template<typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

namespace detail {
template<typename T>
T take_value(Result<T>&& result) { return std::move(*result); }
inline void take_value(Result<void>&&) { }
} // namespace detail

} // namespace util

// Early return of the error of a Result expression; yields its value otherwise.
#define TRY(expr)                                                    \
    ({                                                               \
        auto _try_result = (expr);                                   \
        if (!_try_result)                                            \
            return ::tl::unexpected(std::move(_try_result).error()); \
        ::util::detail::take_value(std::move(_try_result));          \
    })
