#include "util/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "util/ascii.h"
#include "util/text.h"

namespace util {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using ascii::is_digit;

// strtod that ignores the process locale (GTK may set LC_NUMERIC).
double c_strtod(const char* text)
{
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text, nullptr, c_locale);
}

enum class NonAscii { Plain, Stops };

// The end of the run of bytes from `from` that a JSON string holds as they
// are: no quotation mark, backslash or control character (nor, with
// NonAscii::Stops, a byte of a multi-byte sequence). Eight bytes are checked
// at a time, so large strings cost little more than a copy.
std::size_t plain_run_end(std::string_view text, std::size_t from, NonAscii non_ascii)
{
    constexpr std::uint64_t k_ones = 0x0101010101010101;
    constexpr std::uint64_t k_highs = 0x8080808080808080;
    // High bit set in the bytes that are zero (and maybe in some after one: a
    // word with a hit is then scanned bytewise, so that does no harm).
    auto zero_bytes = [](std::uint64_t x) { return (x - k_ones) & ~x & k_highs; };
    std::size_t at = from;
    while (at + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        std::uint64_t hits = zero_bytes(word ^ (k_ones * '"')) | zero_bytes(word ^ (k_ones * '\\'))
            | ((word - k_ones * 0x20) & ~word & k_highs);
        if (non_ascii == NonAscii::Stops)
            hits |= word & k_highs;
        if (hits)
            break;
        at += 8;
    }
    for (; at < text.size(); ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && non_ascii == NonAscii::Stops))
            break;
    }
    return at;
}

} // namespace

JsonTextReader::JsonTextReader(std::string_view text, std::size_t max_depth)
    : m_text(text)
    , m_max_depth(max_depth)
{
}

void JsonTextReader::skip_whitespace()
{
    while (m_pos < m_text.size() && is_ws(m_text[m_pos]))
        ++m_pos;
}

TextPosition JsonTextReader::position_of(std::size_t offset) const
{
    TextPosition p;
    std::size_t line_start = 0;
    std::size_t end = std::min(offset, m_text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (m_text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = offset - line_start + 1;
    // At the very end of the text the position is that of the last character read.
    if (offset >= m_text.size())
        p.column = offset - line_start;
    return p;
}

Error JsonTextReader::error_at(std::string message, std::size_t offset) const
{
    auto p = position_of(offset);
    message += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
    return Error::parse(std::move(message));
}

Result<JsonKind> JsonTextReader::peek()
{
    skip_whitespace();
    m_value_start = m_pos;
    if (m_pos >= m_text.size())
        return fail(syntax("EOF while parsing a value"));
    switch (m_text[m_pos]) {
    case 'n':
        return JsonKind::Null;
    case 't':
    case 'f':
        return JsonKind::Boolean;
    case '"':
        return JsonKind::String;
    case '[':
        return JsonKind::Array;
    case '{':
        return JsonKind::Object;
    default:
        if (m_text[m_pos] == '-' || is_digit(m_text[m_pos]))
            return JsonKind::Number;
        return fail(syntax("expected value"));
    }
}

Result<void> JsonTextReader::expect_literal(std::string_view word)
{
    for (char c : word) {
        if (m_pos >= m_text.size())
            return fail(syntax("EOF while parsing a value"));
        if (m_text[m_pos] != c)
            return fail(syntax("expected ident"));
        ++m_pos;
    }
    return {};
}

Result<bool> JsonTextReader::read_bool()
{
    skip_whitespace();
    if (m_pos < m_text.size() && m_text[m_pos] == 't') {
        TRY(expect_literal("true"));
        return true;
    }
    if (m_pos < m_text.size() && m_text[m_pos] == 'f') {
        TRY(expect_literal("false"));
        return false;
    }
    return fail(syntax("expected value"));
}

Result<void> JsonTextReader::read_null()
{
    skip_whitespace();
    if (m_pos < m_text.size() && m_text[m_pos] == 'n')
        return expect_literal("null");
    return fail(syntax("expected value"));
}

// One digit or more; "EOF while parsing a value" or "invalid number" without.
Result<void> JsonTextReader::read_digits()
{
    if (m_pos >= m_text.size())
        return fail(syntax("EOF while parsing a value"));
    if (!is_digit(m_text[m_pos]))
        return fail(syntax("invalid number"));
    while (m_pos < m_text.size() && is_digit(m_text[m_pos]))
        ++m_pos;
    return {};
}

Result<Json> JsonTextReader::read_number()
{
    skip_whitespace();
    std::size_t start = m_pos;
    bool negative = false;
    if (m_pos < m_text.size() && m_text[m_pos] == '-') {
        negative = true;
        ++m_pos;
    }
    if (m_pos < m_text.size() && m_text[m_pos] == '0') {
        ++m_pos;
        if (m_pos < m_text.size() && is_digit(m_text[m_pos]))
            return fail(syntax("invalid number"));
    } else {
        TRY(read_digits());
    }
    std::size_t int_end = m_pos;
    bool is_float = false;
    if (m_pos < m_text.size() && m_text[m_pos] == '.') {
        is_float = true;
        ++m_pos;
        TRY(read_digits());
    }
    if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
        is_float = true;
        ++m_pos;
        if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
            ++m_pos;
        TRY(read_digits());
    }
    if (!is_float) {
        std::string_view digits = m_text.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
        std::uint64_t magnitude = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc()) {
            if (!negative)
                return Json(magnitude);
            if (magnitude <= std::uint64_t(INT64_MAX) + 1)
                return Json(static_cast<std::int64_t>(0 - magnitude));
            // Fall through: a negative integer below the signed range is a float.
        }
    }
    std::string copy(m_text.substr(start, m_pos - start));
    double value = c_strtod(copy.c_str());
    if (std::isinf(value))
        return fail(error_at("number out of range", start));
    return Json(value);
}

Result<void> JsonTextReader::read_hex4(std::uint32_t& out)
{
    out = 0;
    for (int i = 0; i < 4; ++i) {
        if (m_pos >= m_text.size())
            return fail(syntax("EOF while parsing a string"));
        char c = m_text[m_pos];
        int digit = ascii::hex_value(c);
        if (digit < 0)
            return fail(syntax("invalid escape"));
        out = out * 16 + static_cast<std::uint32_t>(digit);
        ++m_pos;
    }
    return {};
}

Result<std::string> JsonTextReader::read_string()
{
    skip_whitespace();
    if (m_pos >= m_text.size())
        return fail(syntax("EOF while parsing a value"));
    if (m_text[m_pos] != '"')
        return fail(syntax("expected value"));
    ++m_pos;
    std::string out;
    while (true) {
        // Copy a run of plain bytes at once.
        std::size_t run = plain_run_end(m_text, m_pos, NonAscii::Stops);
        out.append(m_text.data() + m_pos, run - m_pos);
        m_pos = run;
        if (m_pos >= m_text.size())
            return fail(syntax("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
        if (c == '"') {
            ++m_pos;
            return out;
        }
        if (c < 0x20)
            return fail(syntax("control character (\\u0000-\\u001F) found while parsing a string"));
        if (c >= 0x80) {
            std::size_t at = m_pos;
            std::size_t next = m_pos;
            char32_t scalar = next_scalar(m_text, next);
            // next_scalar yields U+FFFD for ill-formed bytes; a literal U+FFFD is three bytes.
            if (scalar == 0xFFFD && !(next - at == 3 && m_text.compare(at, 3, "\xEF\xBF\xBD") == 0))
                return fail(error_at("invalid unicode code point", at));
            out.append(m_text.data() + at, next - at);
            m_pos = next;
            continue;
        }
        // Backslash escape.
        ++m_pos;
        if (m_pos >= m_text.size())
            return fail(syntax("EOF while parsing a string"));
        char e = m_text[m_pos++];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            std::uint32_t unit;
            TRY(read_hex4(unit));
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return fail(syntax("lone trailing surrogate in hex escape"));
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (m_pos + 1 >= m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u')
                    return fail(syntax("unexpected end of hex escape"));
                m_pos += 2;
                std::uint32_t low;
                TRY(read_hex4(low));
                if (low < 0xDC00 || low > 0xDFFF)
                    return fail(syntax("lone leading surrogate in hex escape"));
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, unit);
            break;
        }
        default:
            --m_pos;
            return fail(syntax("invalid escape"));
        }
    }
}

Result<void> JsonTextReader::enter()
{
    if (m_first.size() >= m_max_depth)
        return fail(syntax("recursion limit exceeded"));
    m_first.push_back(true);
    ++m_pos;
    return {};
}

Result<void> JsonTextReader::begin_array()
{
    skip_whitespace();
    if (m_pos >= m_text.size())
        return fail(syntax("EOF while parsing a value"));
    if (m_text[m_pos] != '[')
        return fail(syntax("expected value"));
    return enter();
}

Result<bool> JsonTextReader::next_element()
{
    skip_whitespace();
    if (m_pos >= m_text.size())
        return fail(syntax("EOF while parsing a list"));
    bool first = m_first.back();
    m_first.back() = false;
    if (m_text[m_pos] == ']') {
        ++m_pos;
        m_first.pop_back();
        return false;
    }
    if (!first) {
        if (m_text[m_pos] != ',')
            return fail(syntax("expected `,` or `]`"));
        ++m_pos;
        skip_whitespace();
        if (m_pos < m_text.size() && m_text[m_pos] == ']')
            return fail(syntax("trailing comma"));
    }
    return true;
}

Result<void> JsonTextReader::begin_object()
{
    skip_whitespace();
    if (m_pos >= m_text.size())
        return fail(syntax("EOF while parsing a value"));
    if (m_text[m_pos] != '{')
        return fail(syntax("expected value"));
    return enter();
}

Result<std::optional<std::string>> JsonTextReader::next_key()
{
    skip_whitespace();
    if (m_pos >= m_text.size())
        return fail(syntax("EOF while parsing an object"));
    bool first = m_first.back();
    m_first.back() = false;
    if (m_text[m_pos] == '}') {
        ++m_pos;
        m_first.pop_back();
        return std::optional<std::string>();
    }
    if (!first) {
        if (m_text[m_pos] != ',')
            return fail(syntax("expected `,` or `}`"));
        ++m_pos;
        skip_whitespace();
        if (m_pos >= m_text.size())
            return fail(syntax("EOF while parsing an object"));
        if (m_text[m_pos] == '}')
            return fail(syntax("trailing comma"));
    }
    if (m_text[m_pos] != '"')
        return fail(syntax("key must be a string"));
    m_value_start = m_pos;
    auto key = TRY(read_string());
    skip_whitespace();
    if (m_pos >= m_text.size())
        return fail(syntax("EOF while parsing an object"));
    if (m_text[m_pos] != ':')
        return fail(syntax("expected `:`"));
    ++m_pos;
    return std::optional<std::string>(std::move(key));
}

namespace {

Result<Json> read_value_impl(JsonTextReader& reader, DuplicateKeys duplicates)
{
    auto kind = TRY(reader.peek());
    switch (kind) {
    case JsonKind::Null:
        TRY(reader.read_null());
        return Json(nullptr);
    case JsonKind::Boolean:
        return Json(TRY(reader.read_bool()));
    case JsonKind::Number:
        return reader.read_number();
    case JsonKind::String:
        return Json(TRY(reader.read_string()));
    case JsonKind::Array: {
        TRY(reader.begin_array());
        Json array = Json::array();
        while (TRY(reader.next_element()))
            array.push_back(TRY(read_value_impl(reader, duplicates)));
        return array;
    }
    case JsonKind::Object: {
        TRY(reader.begin_object());
        Json object = Json::object();
        while (true) {
            auto key = TRY(reader.next_key());
            if (!key)
                break;
            if (duplicates == DuplicateKeys::Reject && object.contains(*key))
                return fail(reader.error_at("duplicate key", reader.value_start()));
            object[*key] = TRY(read_value_impl(reader, duplicates));
        }
        return object;
    }
    }
    return fail(Error::internal("unreachable"));
}

} // namespace

Result<Json> JsonTextReader::read_value()
{
    return read_value_impl(*this, DuplicateKeys::Replace);
}

Result<void> JsonTextReader::skip_value()
{
    auto kind = TRY(peek());
    switch (kind) {
    case JsonKind::Null:
        return read_null();
    case JsonKind::Boolean:
        TRY(read_bool());
        return {};
    case JsonKind::Number:
        TRY(read_number());
        return {};
    case JsonKind::String:
        TRY(read_string());
        return {};
    case JsonKind::Array:
        TRY(begin_array());
        while (TRY(next_element()))
            TRY(skip_value());
        return {};
    case JsonKind::Object:
        TRY(begin_object());
        while (TRY(next_key()))
            TRY(skip_value());
        return {};
    }
    return {};
}

Result<void> JsonTextReader::finish()
{
    skip_whitespace();
    if (m_pos < m_text.size())
        return fail(syntax("trailing characters"));
    return {};
}

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates)
{
    JsonTextReader reader(text);
    auto value = TRY(read_value_impl(reader, duplicates));
    TRY(reader.finish());
    return value;
}

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0; // first byte not yet copied
    for (std::size_t i = plain_run_end(text, 0, NonAscii::Stops); i < text.size();
         i = plain_run_end(text, i, NonAscii::Stops)) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            auto sequence = utf8_sequence_at(text, i);
            if (!sequence.valid) {
                // JSON text is UTF-8: bytes that are not would make the whole text unreadable.
                out.append(text.data() + run, i - run);
                out += "\xEF\xBF\xBD";
                run = i + sequence.length;
            }
            i += sequence.length;
            continue;
        }
        out.append(text.data() + run, i - run);
        run = ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += k_hex[c >> 4];
            out += k_hex[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::string format_double(double value)
{
    if (!std::isfinite(value))
        return "null";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

JsonWriter::JsonWriter(std::string& out, JsonLayout layout)
    : m_out(out)
    , m_indent(layout.indent)
{
}

void JsonWriter::new_line()
{
    m_out += '\n';
    m_out.append(m_depth * m_indent, ' ');
}

void JsonWriter::number(std::uint64_t value)
{
    before_value();
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    m_out.append(buffer, end);
}

void JsonWriter::number(std::int64_t value)
{
    before_value();
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    m_out.append(buffer, end);
}

void JsonWriter::number(double value)
{
    before_value();
    m_out += format_double(value);
}

void JsonWriter::value(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
        null();
        return;
    case Json::value_t::boolean:
        boolean(value.get<bool>());
        return;
    case Json::value_t::number_unsigned:
        number(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_integer:
        number(value.get<std::int64_t>());
        return;
    case Json::value_t::number_float:
        number(value.get<double>());
        return;
    case Json::value_t::string:
        string(value.get_ref<const std::string&>());
        return;
    case Json::value_t::array:
        begin_array();
        for (const auto& element : value)
            this->value(element);
        end_array();
        return;
    case Json::value_t::object:
        begin_object();
        for (const auto& [name, member] : value.items()) {
            key(name);
            this->value(member);
        }
        end_object();
        return;
    }
}

Json& JsonValueWriter::put(Json value)
{
    if (m_open.empty()) {
        m_root = std::move(value);
        return m_root;
    }
    Json& container = *m_open.back();
    if (container.is_array()) {
        container.push_back(std::move(value));
        return container.back();
    }
    Json& member = container[m_key];
    member = std::move(value);
    return member;
}

void append_json(std::string& out, const Json& value) { JsonWriter(out).value(value); }

std::string to_compact_json(const Json& value)
{
    std::string out;
    out.reserve(128);
    append_json(out, value);
    return out;
}

} // namespace util
