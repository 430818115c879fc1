// The JSON forms of records: a declarative field table per record type,
// and the readers and writers that every record shares.
//
// A record is a plain struct with a RecordTraits specialisation naming it
// and listing its fields in declared order; a unit enumeration is an enum
// class with an EnumTraits specialisation listing its variant names in
// order; an internally tagged enumeration is a std::variant of records with
// a TaggedTraits specialisation (tag key and variant names). From that the
// templates below give:
//   - to_json_text: compact text, fields in declared order, none as null;
//   - to_json_value: a JSON value (objects keep their keys in byte order);
//   - to_pretty_text: the indented file layout (two spaces, no final newline);
//   - read_from_value / read_from_text: records (the object form and the
//     array form) and unit enumerations, with the readers' exact messages
//     (text messages carry " at line L column C"). These have no branch for
//     tagged enumerations: the stored one has its own reader, whose messages
//     depend on where the tag stands (records/vault.cpp).
//
// Field kinds follow the member's type: std::string, bool, std::uint64_t,
// std::int64_t, std::uint32_t, std::uint8_t, std::vector<X>,
// std::map<std::string, X>, util::Json (passed through), enumerations,
// records, and std::optional<X> for optional fields.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/json_text.h"
#include "util/result.h"

namespace records {

using util::Json;
using util::Result;

// ---------------------------------------------------------------------------
// Declarations

template<typename R>
struct RecordTraits; // name, fields

template<typename E>
struct EnumTraits; // names (std::array<std::string_view, N>), variants in enum order 0..N-1

template<typename V>
struct TaggedTraits; // tag, names: one per std::variant alternative

enum class Presence {
    Required,          // absent: "missing field"
    Optional,          // absent or null: none; present in the array form
    Defaulted,         // absent: the member's initial value; may be left off the array's end
    OptionalDefaulted, // both of the above
};

enum class WhenNone {
    WriteNull,
    LeaveOut, // the key is not written at all for a none
};

template<typename R, typename M>
struct Field {
    std::string_view key;
    M R::*member;
    Presence presence;
    WhenNone when_none = WhenNone::WriteNull;
};

template<typename R, typename M>
constexpr Field<R, M> required(std::string_view key, M R::*member) { return {key, member, Presence::Required}; }

template<typename R, typename M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member)
{
    return {key, member, Presence::Optional};
}

template<typename R, typename M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) { return {key, member, Presence::Defaulted}; }

template<typename R, typename M>
constexpr Field<R, std::optional<M>> optional_defaulted(std::string_view key, std::optional<M> R::*member,
    WhenNone when_none = WhenNone::WriteNull)
{
    return {key, member, Presence::OptionalDefaulted, when_none};
}

// Written-only records use `required` for every field; an optional member
// simply writes null for none.

template<typename T>
concept Record = requires { RecordTraits<T>::name; RecordTraits<T>::fields; };

template<typename T>
concept UnitEnum = std::is_enum_v<T> && requires { EnumTraits<T>::names; };

template<typename T>
struct is_variant : std::false_type { };
template<typename... A>
struct is_variant<std::variant<A...>> : std::true_type { };

template<typename T>
concept Tagged = is_variant<T>::value && requires { TaggedTraits<T>::tag; };

template<typename T>
struct is_optional : std::false_type { };
template<typename T>
struct is_optional<std::optional<T>> : std::true_type { };

template<typename T>
struct is_vector : std::false_type { };
template<typename T>
struct is_vector<std::vector<T>> : std::true_type { };

template<typename T>
struct is_string_map : std::false_type { };
template<typename T>
struct is_string_map<std::map<std::string, T>> : std::true_type { };

template<Record R>
constexpr std::size_t field_count() { return std::tuple_size_v<std::decay_t<decltype(RecordTraits<R>::fields)>>; }

// "struct <name>"
template<Record R>
std::string expecting_text() { return "struct " + std::string(RecordTraits<R>::name); }

std::string with_elements(std::string_view prefix, std::size_t count);

// "struct <name> with <N> elements" ("1 element" when N is 1).
template<Record R>
std::string array_expecting_text() { return with_elements(expecting_text<R>(), field_count<R>()); }

// The name of an enumeration's variant.
template<UnitEnum E>
constexpr std::string_view enum_name(E value)
{
    return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------
// Reading: a source of JSON tokens, either a JSON value or JSON text.

class Source {
public:
    virtual ~Source() = default;

    virtual bool is_text() const = 0;

    virtual Result<util::JsonKind> peek() = 0;
    virtual Result<std::string> read_string() = 0;
    virtual Result<bool> read_bool() = 0;
    virtual Result<void> read_null() = 0;
    virtual Result<Json> read_number() = 0;
    virtual Result<Json> read_value() = 0;
    virtual Result<void> skip_value() = 0;

    virtual Result<void> begin_array() = 0;
    virtual Result<bool> next_element() = 0;
    // Elements of the array just begun (a JSON value's size; text: unknown, 0).
    virtual std::size_t array_size_hint() const = 0;

    virtual Result<void> begin_object() = 0;
    virtual Result<std::optional<std::string>> next_key() = 0;
    // Objects given as a JSON value have exactly `n` keys; text: unknown.
    virtual std::optional<std::size_t> object_size() const = 0;

    // The reader's message about the value that peek() saw last.
    virtual util::Error error(std::string message) const = 0;
    // The reader's message about the character read last (a closing bracket).
    virtual util::Error error_behind(std::string message) const = 0;

    // Describes the peeked value for "invalid type: <found>" messages; text
    // sources parse scalars to describe them.
    Result<std::string> describe_found();
};

// Messages shared by the readers.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count);

class ValueSource;
class TextSource;

template<typename T>
Result<void> read(Source& source, T& out);

namespace detail {

Result<void> read_u64(Source& source, std::uint64_t& out);
Result<void> read_i64(Source& source, std::int64_t& out);
Result<void> read_unsigned_narrow(Source& source, std::uint64_t max, std::string_view name, std::uint64_t& out);
Result<void> read_string(Source& source, std::string& out);
Result<void> read_bool(Source& source, bool& out);
Result<std::size_t> read_enum_index(Source& source, const std::string_view* names, std::size_t count);
Result<void> expect_container(Source& source, util::JsonKind kind, std::string_view expected);
// Array form: after the last field. A JSON value with elements left fails
// "invalid length <k>, expected fewer elements in array"; text fails
// "trailing characters" (or "trailing comma").
Result<void> end_array_form(Source& source, std::size_t given);

template<Record R, std::size_t... I>
Result<void> read_field_at(Source& source, R& out, std::size_t index, std::index_sequence<I...>)
{
    Result<void> result;
    ((index == I ? (void)(result = read(source, out.*(std::get<I>(RecordTraits<R>::fields).member))) : (void)0), ...);
    return result;
}

template<Record R, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_keys(std::index_sequence<I...>)
{
    return {std::get<I>(RecordTraits<R>::fields).key...};
}

template<Record R, std::size_t... I>
constexpr std::array<Presence, sizeof...(I)> field_presences(std::index_sequence<I...>)
{
    return {std::get<I>(RecordTraits<R>::fields).presence...};
}

template<Record R>
Result<R> read_record(Source& source)
{
    constexpr std::size_t n = field_count<R>();
    constexpr auto seq = std::make_index_sequence<n>();
    constexpr auto keys = field_keys<R>(seq);
    constexpr auto presences = field_presences<R>(seq);

    R out{};
    auto kind = TRY(source.peek());
    if (kind == util::JsonKind::Object) {
        TRY(source.begin_object());
        std::array<bool, n> seen{};
        while (true) {
            auto key = TRY(source.next_key());
            if (!key)
                break;
            std::size_t index = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (keys[i] == *key) {
                    index = i;
                    break;
                }
            }
            if (index == n) {
                TRY(source.skip_value());
                continue;
            }
            if (seen[index])
                return util::fail(source.error("duplicate field `" + *key + "`"));
            seen[index] = true;
            TRY(read_field_at(source, out, index, seq));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i] && presences[i] == Presence::Required)
                return util::fail(source.error_behind("missing field `" + std::string(keys[i]) + "`"));
        }
        return out;
    }
    if (kind == util::JsonKind::Array) {
        TRY(source.begin_array());
        for (std::size_t i = 0; i < n; ++i) {
            if (!TRY(source.next_element())) {
                for (std::size_t j = i; j < n; ++j) {
                    if (presences[j] != Presence::Defaulted && presences[j] != Presence::OptionalDefaulted)
                        return util::fail(source.error_behind(
                            "invalid length " + std::to_string(i) + ", expected " + array_expecting_text<R>()));
                }
                return out;
            }
            TRY(read_field_at(source, out, i, seq));
        }
        TRY(end_array_form(source, n));
        return out;
    }
    auto found = TRY(source.describe_found());
    return util::fail(source.error(invalid_type(found, expecting_text<R>())));
}

} // namespace detail

template<typename T>
Result<void> read(Source& source, T& out)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(source, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(source, out);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return detail::read_u64(source, out);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return detail::read_i64(source, out);
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint8_t>) {
        std::uint64_t wide = 0;
        constexpr bool is32 = std::is_same_v<T, std::uint32_t>;
        TRY(detail::read_unsigned_narrow(source, is32 ? 0xFFFFFFFFull : 0xFFull, is32 ? "u32" : "u8", wide));
        out = static_cast<T>(wide);
        return {};
    } else if constexpr (std::is_same_v<T, Json>) {
        out = TRY(source.read_value());
        return {};
    } else if constexpr (is_optional<T>::value) {
        if (TRY(source.peek()) == util::JsonKind::Null) {
            TRY(source.read_null());
            out.reset();
            return {};
        }
        typename T::value_type value{};
        TRY(read(source, value));
        out = std::move(value);
        return {};
    } else if constexpr (is_vector<T>::value) {
        TRY(detail::expect_container(source, util::JsonKind::Array, "a sequence"));
        TRY(source.begin_array());
        // Never trust an announced size beyond 1 MiB of elements.
        constexpr std::size_t cap = (1u << 20) / sizeof(typename T::value_type);
        out.clear();
        out.reserve(std::min(source.array_size_hint(), cap > 0 ? cap : 1));
        while (TRY(source.next_element())) {
            typename T::value_type element{};
            TRY(read(source, element));
            out.push_back(std::move(element));
        }
        return {};
    } else if constexpr (is_string_map<T>::value) {
        TRY(detail::expect_container(source, util::JsonKind::Object, "a map"));
        TRY(source.begin_object());
        out.clear();
        while (auto key = TRY(source.next_key())) {
            typename T::mapped_type value{};
            TRY(read(source, value));
            out[std::move(*key)] = std::move(value);
        }
        return {};
    } else if constexpr (UnitEnum<T>) {
        const auto& names = EnumTraits<T>::names;
        auto index = TRY(detail::read_enum_index(source, names.data(), names.size()));
        out = static_cast<T>(index);
        return {};
    } else if constexpr (Record<T>) {
        out = TRY(detail::read_record<T>(source));
        return {};
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
}

class ValueSource final : public Source {
public:
    explicit ValueSource(const Json& root);
    // An object given as entries in order, repeated keys kept (the held
    // entries of an internally tagged record).
    explicit ValueSource(const std::vector<std::pair<std::string, Json>>& held);

    bool is_text() const override { return false; }
    Result<util::JsonKind> peek() override;
    Result<std::string> read_string() override;
    Result<bool> read_bool() override;
    Result<void> read_null() override;
    Result<Json> read_number() override;
    Result<Json> read_value() override;
    Result<void> skip_value() override;
    Result<void> begin_array() override;
    Result<bool> next_element() override;
    std::size_t array_size_hint() const override;
    Result<void> begin_object() override;
    Result<std::optional<std::string>> next_key() override;
    std::optional<std::size_t> object_size() const override;
    util::Error error(std::string message) const override;
    util::Error error_behind(std::string message) const override;

private:
    struct Frame {
        const Json* container = nullptr;
        Json::const_iterator object_it;
        std::size_t index = 0;
        bool is_held = false;
    };
    const Json* m_current = nullptr;
    const std::vector<std::pair<std::string, Json>>* m_held = nullptr;
    std::vector<Frame> m_stack;
};

class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : m_reader(text) {}

    bool is_text() const override { return true; }
    Result<util::JsonKind> peek() override { return m_reader.peek(); }
    Result<std::string> read_string() override { return m_reader.read_string(); }
    Result<bool> read_bool() override { return m_reader.read_bool(); }
    Result<void> read_null() override { return m_reader.read_null(); }
    Result<Json> read_number() override { return m_reader.read_number(); }
    Result<Json> read_value() override { return m_reader.read_value(); }
    Result<void> skip_value() override { return m_reader.skip_value(); }
    Result<void> begin_array() override { return m_reader.begin_array(); }
    Result<bool> next_element() override { return m_reader.next_element(); }
    std::size_t array_size_hint() const override { return 0; }
    Result<void> begin_object() override { return m_reader.begin_object(); }
    Result<std::optional<std::string>> next_key() override { return m_reader.next_key(); }
    std::optional<std::size_t> object_size() const override { return std::nullopt; }
    util::Error error(std::string message) const override;
    util::Error error_behind(std::string message) const override;

    util::JsonTextReader& reader() { return m_reader; }

private:
    util::JsonTextReader m_reader;
};

// A record (or list, enumeration…) from a JSON value.
template<typename T>
Result<T> read_from_value(const Json& value)
{
    ValueSource source(value);
    T out{};
    TRY(read(source, out));
    return out;
}

// A record from a whole JSON text: one value, then only white space.
template<typename T>
Result<T> read_from_text(std::string_view text)
{
    TextSource source(text);
    T out{};
    TRY(read(source, out));
    TRY(source.reader().finish());
    return out;
}

// ---------------------------------------------------------------------------
// Writing: one walk over the value, into a util::JsonWriter (compact or
// indented text) or a util::JsonValueWriter (a JSON value).

template<typename W, typename T>
void write(W& out, const T& value);

namespace detail {

template<typename M>
bool is_none(const M& value)
{
    if constexpr (is_optional<M>::value)
        return !value.has_value();
    else
        return false;
}

template<typename W, Record R>
void write_fields(W& out, const R& record)
{
    std::apply(
        [&](const auto&... field) {
            (
                [&] {
                    const auto& value = record.*(field.member);
                    if (field.when_none == WhenNone::LeaveOut && is_none(value))
                        return;
                    out.key(field.key);
                    write(out, value);
                }(),
                ...);
        },
        RecordTraits<R>::fields);
}

} // namespace detail

template<typename W, typename T>
void write(W& out, const T& value)
{
    if constexpr (std::is_same_v<T, std::string>) {
        out.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.boolean(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        out.number(value);
    } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
        out.number(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<T, Json>) {
        out.value(value);
    } else if constexpr (is_optional<T>::value) {
        if (value)
            write(out, *value);
        else
            out.null();
    } else if constexpr (is_vector<T>::value) {
        out.begin_array();
        for (const auto& element : value)
            write(out, element);
        out.end_array();
    } else if constexpr (is_string_map<T>::value) {
        out.begin_object();
        for (const auto& [key, element] : value) {
            out.key(key);
            write(out, element);
        }
        out.end_object();
    } else if constexpr (UnitEnum<T>) {
        out.string(enum_name(value));
    } else if constexpr (Record<T>) {
        out.begin_object();
        detail::write_fields(out, value);
        out.end_object();
    } else if constexpr (Tagged<T>) {
        out.begin_object();
        out.key(TaggedTraits<T>::tag);
        out.string(TaggedTraits<T>::names[value.index()]);
        std::visit([&](const auto& variant) { detail::write_fields(out, variant); }, value);
        out.end_object();
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this type");
    }
}

// Compact JSON text: fields in declared order, no white space.
template<typename T>
std::string to_json_text(const T& value)
{
    std::string out;
    out.reserve(128);
    util::JsonWriter writer(out);
    write(writer, value);
    return out;
}

// A JSON value: objects hold their keys in byte order.
template<typename T>
Json to_json_value(const T& value)
{
    util::JsonValueWriter writer;
    write(writer, value);
    return writer.take();
}

// Pretty text: two-space indentation, ": " after keys, line feeds, "[]" and
// "{}" for empty containers, nothing after the final bracket.
template<typename T>
std::string to_pretty_text(const T& value)
{
    std::string out;
    util::JsonWriter writer(out, {.indent = 2});
    write(writer, value);
    return out;
}

} // namespace records
