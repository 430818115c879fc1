// Error and Result: the one error type that crosses layers, and the
// expected-or-error return of every fallible function.
//
// Thread-safety: plain values; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace util {

enum class ErrorKind {
    Invalid,   // the input was refused
    Parse,     // text that is not what it claims to be
    Io,        // a file or system call failed
    NotFound,
    Internal,
    Cancelled,   // stopped on request before it finished
    TimedOut,    // ran past its limit, or would not stop in time
    Unavailable, // a service or facility the work needs could not be had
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
    static Error cancelled(std::string message) { return {ErrorKind::Cancelled, std::move(message)}; }
    static Error timed_out(std::string message) { return {ErrorKind::TimedOut, std::move(message)}; }
    static Error unavailable(std::string message) { return {ErrorKind::Unavailable, std::move(message)}; }

    // "<context>: <strerror(err)>"
    static Error from_errno(const std::string& context, int err);

    ErrorKind kind() const { return m_kind; }
    const std::string& message() const { return m_message; }
    // The errno behind an error made by from_errno, else 0.
    int os_error() const { return m_os_error; }

    bool operator==(const Error&) const = default;

private:
    ErrorKind m_kind;
    std::string m_message;
    int m_os_error = 0;
};

// The system's message for `err` (strerror's words, safe on any thread):
// the one place errno becomes text.
std::string errno_text(int err);

// errno_text without trailing white space, then " (os error N)": the form
// the page and the logs show for system errors.
std::string os_error_text(int err);

// tl::expected that may not be dropped unseen: a call whose result is
// ignored is a compiler warning. Where ignoring a failure is right, the
// caller says so with a (void) cast and the reason.
template<typename T, typename E>
class [[nodiscard]] Expected : public tl::expected<T, E> {
public:
    using Base = tl::expected<T, E>;
    using Base::Base;
    Expected() = default;
    Expected(const Base& other) : Base(other) { }
    Expected(Base&& other) : Base(std::move(other)) { }

    // tl's comparisons take the base, so on this type they tie with each
    // other: these are the exact matches.
    friend bool operator==(const Expected& a, const Expected& b)
    {
        return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    }
    friend bool operator==(const Expected& a, const Base& b) { return static_cast<const Base&>(a) == b; }
    friend bool operator==(const Expected& a, const tl::unexpected<E>& b) { return static_cast<const Base&>(a) == b; }
    template<typename U>
        requires(!std::is_base_of_v<Base, U> && !std::is_same_v<U, tl::unexpected<E>>)
    friend bool operator==(const Expected& a, const U& value)
    {
        return static_cast<const Base&>(a) == value;
    }
};

template<typename T>
using Result = Expected<T, Error>;

// Whether T is a tl::expected or an Expected.
template<typename T>
inline constexpr bool is_expected_v = false;
template<typename T, typename E>
inline constexpr bool is_expected_v<tl::expected<T, E>> = true;
template<typename T, typename E>
inline constexpr bool is_expected_v<Expected<T, E>> = true;

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// The refusal of an input, with `message` as the text.
inline tl::unexpected<Error> refuse(std::string_view message) { return fail(Error::invalid(std::string(message))); }

namespace detail {
template<typename T, typename E>
T take_value(tl::expected<T, E>&& result) { return std::move(*result); }
template<typename E>
void take_value(tl::expected<void, E>&&) { }
} // namespace detail

} // namespace util

// tl's and_then and or_else take a function that returns an expected; an
// Expected is one.
template<typename T, typename E>
struct tl::detail::is_expected_impl<util::Expected<T, E>> : std::true_type { };

// The one early-return form for every tl::expected<T, E> (Result<T>,
// VaultResult<T>, a command's Outcome, …): yields the value, or returns
// the error from the enclosing function.
//   auto text = TRY(read_file(path));            // same (or convertible) error type
//   auto text = TRY(read_file(path), to_failure); // mapped: to_failure(E) gives the caller's error
#define TRY(...) HALVETS_TRY_PICK(__VA_ARGS__, HALVETS_TRY_MAPPED, HALVETS_TRY_PLAIN, )(__VA_ARGS__)
#define HALVETS_TRY_PICK(_1, _2, NAME, ...) NAME
#define HALVETS_TRY_PLAIN(expr) HALVETS_TRY_MAPPED(expr, std::move)
#define HALVETS_TRY_MAPPED(expr, map)                                       \
    ({                                                                      \
        auto _try_result = (expr);                                          \
        if (!_try_result)                                                   \
            return ::tl::unexpected(map(std::move(_try_result).error()));   \
        ::util::detail::take_value(std::move(_try_result));                 \
    })
