// Strict JSON text (RFC 8259): a pull reader that the record readers drive
// token by token, a whole-text parser built on it, and the writer.
//
// Messages name what was wrong and where ("trailing comma at line 1
// column 9"); they never quote the input, since stored texts hold tokens.
//
// Thread-safety: a JsonTextReader or a writer belongs to one thread; the
// free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace util {

using Json = nlohmann::json;

// How deep arrays and objects may nest before the text is refused.
inline constexpr std::size_t k_json_max_depth = 128;

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

struct TextPosition {
    std::size_t line = 1;   // 1-based
    std::size_t column = 0; // 1-based; 0 before the first character of a line
};

class JsonTextReader {
public:
    explicit JsonTextReader(std::string_view text, std::size_t max_depth = k_json_max_depth);

    // The kind of the next value, after skipping white space. Nothing is
    // consumed. Fails with "EOF while parsing a value" or "expected value".
    Result<JsonKind> peek();

    // Byte offset where the value that peek() saw begins.
    std::size_t value_start() const { return m_value_start; }

    Result<std::string> read_string();
    Result<bool> read_bool();
    Result<void> read_null();
    // A number as an unsigned integer, a signed integer (negative only) or
    // a float, as serde-like readers expect: an integer too large for 64
    // bits becomes a float.
    Result<Json> read_number();

    // Arrays: begin_array() consumes "[", then next_element() says whether
    // another element follows (consuming the "," between elements and the
    // closing "]" at the end).
    Result<void> begin_array();
    Result<bool> next_element();

    // Objects: begin_object() consumes "{", then next_key() gives each key
    // (and consumes its ":"), or none after consuming "}".
    Result<void> begin_object();
    Result<std::optional<std::string>> next_key();

    // Reads any value into a JSON value; a repeated key replaces the
    // earlier value.
    Result<Json> read_value();
    Result<void> skip_value();

    // Succeeds when only white space remains, else "trailing characters".
    Result<void> finish();

    // Offset of the next unread byte.
    std::size_t offset() const { return m_pos; }

    TextPosition position_of(std::size_t offset) const;

    // `message` + " at line L column C" for the byte at `offset`.
    Error error_at(std::string message, std::size_t offset) const;

private:
    void skip_whitespace();
    Error syntax(std::string message) const { return error_at(std::move(message), m_pos); }
    Result<void> enter();
    Result<void> expect_literal(std::string_view word);
    Result<void> read_hex4(std::uint32_t& out);
    Result<void> read_digits();

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_value_start = 0;
    std::size_t m_max_depth;
    // One entry per open container: true until it has yielded an element or key.
    std::vector<bool> m_first;
};

enum class DuplicateKeys {
    Replace, // the later value wins, as for command arguments
    Reject,  // the text is refused with "duplicate key"
};

// Parses a whole text: one value and only white space after it.
Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Replace);

// Appends `text` as a JSON string: quotation mark, backslash and control
// characters escaped, everything else unchanged, except that bytes which are
// not UTF-8 become U+FFFD (one for each maximal ill-formed subpart), so the
// result is always valid JSON. A writer that must not alter its text (a
// stored key, a secret) checks is_valid_utf8 first and refuses.
void append_json_string(std::string& out, std::string_view text);

// How a JsonWriter lays out its text.
struct JsonLayout {
    // Spaces a level. 0 is the compact form: no white space at all. Else
    // each element and member starts a line, keys are followed by ": ",
    // empty containers stay "[]" and "{}", and nothing follows the last
    // bracket.
    std::size_t indent = 0;
};

// Appends JSON text to `out`, placing the separators (and line breaks) the
// layout asks for. Values come one at a time: in an object, key() before
// each member's value.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out, JsonLayout layout = {});

    void null()
    {
        before_value();
        m_out += "null";
    }
    void boolean(bool value)
    {
        before_value();
        m_out += value ? "true" : "false";
    }
    void number(std::uint64_t value);
    void number(std::int64_t value);
    void number(double value);
    void string(std::string_view text) // as append_json_string
    {
        before_value();
        append_json_string(m_out, text);
    }
    void value(const Json& value); // object keys in byte order

    void begin_array() { begin_container('['); }
    void end_array() { end_container(']'); }
    void begin_object() { begin_container('{'); }
    void key(std::string_view key)
    {
        before_value();
        append_json_string(m_out, key);
        m_out += m_indent == 0 ? ":" : ": ";
        m_after_key = true;
    }
    void end_object() { end_container('}'); }

private:
    // A value in an object follows its key; one in an array follows a
    // comma unless it comes first.
    void before_value()
    {
        if (m_after_key) {
            m_after_key = false;
            return;
        }
        if (m_depth == 0)
            return;
        if (!m_first)
            m_out += ',';
        m_first = false;
        if (m_indent != 0)
            new_line();
    }
    void new_line();
    void begin_container(char bracket)
    {
        before_value();
        m_out += bracket;
        ++m_depth;
        m_first = true;
    }
    // An empty container closes right after its opening bracket: "[]", "{}".
    void end_container(char bracket)
    {
        --m_depth;
        if (!m_first && m_indent != 0)
            new_line();
        m_out += bracket;
        // The container was itself an element of the one around it.
        m_first = false;
    }

    std::string& m_out;
    std::size_t m_indent;
    std::size_t m_depth = 0;
    // Nothing written yet in the innermost open container.
    bool m_first = true;
    bool m_after_key = false;
};

// The JsonWriter calls, building a JSON value instead of text (a repeated
// key replaces the earlier value).
class JsonValueWriter {
public:
    void null() { put(Json(nullptr)); }
    void boolean(bool value) { put(Json(value)); }
    void number(std::uint64_t value) { put(Json(value)); }
    void number(std::int64_t value) { put(Json(value)); }
    void number(double value) { put(Json(value)); }
    void string(std::string_view text) { put(Json(std::string(text))); }
    void value(const Json& value) { put(value); }

    void begin_array() { m_open.push_back(&put(Json::array())); }
    void end_array() { m_open.pop_back(); }
    void begin_object() { m_open.push_back(&put(Json::object())); }
    void key(std::string_view key) { m_key.assign(key); }
    void end_object() { m_open.pop_back(); }

    Json take() { return std::move(m_root); }

private:
    Json& put(Json value);

    Json m_root;
    // The open containers, innermost last: each the last element or member
    // of the one before, so nothing is added to an outer one while an inner
    // one is open and the pointers stay valid.
    std::vector<Json*> m_open;
    std::string m_key;
};

// Appends the compact form of `value` (object keys in byte order).
void append_json(std::string& out, const Json& value);
std::string to_compact_json(const Json& value);

// The shortest decimal form of `value` that reads back as the same double,
// always with a decimal point or exponent ("1.0", "1.5", "1e300").
std::string format_double(double value);

} // namespace util
