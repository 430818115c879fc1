/*
 * Implements the non-template half of reading records: scalar readers that check kind and range,
 * the wording of their error messages, and the two sources they read from. A reader peeks at the
 * kind of the current value, then either consumes it or has describe_found put it into a refusal.
 * ValueSource walks a JSON tree that it does not own, keeping a stack of open containers, while
 * TextSource delegates to a text reader and adds positions to errors. A container that has been
 * begun must be read until next_element or next_key reports its end, since that call also closes
 * it.
 */
#include "records/json_form.h"

#include <limits>

namespace records {

using util::JsonKind;

// A count of 1 gives "struct X with 1 element"; 0 takes the plural, as in "struct X with 0
// elements".
std::string with_elements(std::string_view prefix, std::size_t count)
{
    return std::string(prefix) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

namespace {

// The text of a refused string as the messages show it: in double quotes,
// with quotation marks, backslashes and control characters escaped.
std::string quote_debug(std::string_view text)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "\"";
    // Works on bytes: those from 0x80 up, apart from the C2 pairs caught below, are copied
    // unchanged, so other UTF-8 characters come through whole.
    for (std::size_t at = 0; at < text.size(); ++at) {
        char ch = text[at];
        unsigned char c = static_cast<unsigned char>(ch);
        // C1 controls (U+0080..U+009F, bytes C2 80..C2 9F) are escaped like C0 ones.
        if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80
            && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
            unsigned char code = static_cast<unsigned char>(text[++at]);
            out += "\\u{";
            out += k_hex[code >> 4];
            out += k_hex[code & 0xF];
            out += '}';
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u{";
                if (c >= 0x10)
                    out += k_hex[c >> 4];
                out += k_hex[c & 0xF];
                out += '}';
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string describe_number(const Json& number)
{
    // Tested first because is_number_integer is also true for unsigned numbers; a value above the
    // int64 maximum would then be shown as negative.
    if (number.is_number_unsigned())
        return "integer `" + std::to_string(number.get<std::uint64_t>()) + "`";
    if (number.is_number_integer())
        return "integer `" + std::to_string(number.get<std::int64_t>()) + "`";
    return "floating point `" + util::format_double(number.get<double>()) + "`";
}

} // namespace

std::string invalid_type(std::string_view found, std::string_view expected)
{
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count)
{
    // The list's wording depends on the count: two names read "expected `claude_code` or `codex`",
    // while three or more read "expected one of `a`, `b`, `c`".
    std::string message = "unknown variant `" + std::string(text) + "`, expected ";
    if (count == 0)
        return message + "no variants";
    if (count == 1)
        return message + "`" + std::string(names[0]) + "`";
    if (count == 2)
        return message + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    message += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            message += ", ";
        message += "`" + std::string(names[i]) + "`";
    }
    return message;
}

// Scalars are consumed in order to be described, whereas arrays and objects are left unopened. The
// source is therefore not fit for reading on afterwards, and the callers here fail straight after.
// If the scalar itself cannot be read, that error is returned instead of the type message.
Result<std::string> Source::describe_found()
{
    auto kind = TRY(peek());
    switch (kind) {
    case JsonKind::Null:
        TRY(read_null());
        return std::string("null");
    case JsonKind::Boolean:
        return std::string(TRY(read_bool()) ? "boolean `true`" : "boolean `false`");
    case JsonKind::Number:
        return describe_number(TRY(read_number()));
    case JsonKind::String:
        return "string " + quote_debug(TRY(read_string()));
    case JsonKind::Array:
        return std::string("sequence");
    case JsonKind::Object:
        return std::string("map");
    }
    return std::string("null");
}

// ---------------------------------------------------------------------------

namespace detail {

// Checks the kind without opening the container; the caller still has to call begin_array or
// begin_object.
Result<void> expect_container(Source& source, JsonKind kind, std::string_view expected)
{
    if (TRY(source.peek()) == kind)
        return {};
    auto found = TRY(source.describe_found());
    return util::fail(source.error(invalid_type(found, expected)));
}

// `out` is assigned after a successful read, so a refused value leaves it as it was.
Result<void> read_string(Source& source, std::string& out)
{
    if (TRY(source.peek()) == JsonKind::String) {
        out = TRY(source.read_string());
        return {};
    }
    auto found = TRY(source.describe_found());
    return util::fail(source.error(invalid_type(found, "a string")));
}

Result<void> read_bool(Source& source, bool& out)
{
    if (TRY(source.peek()) == JsonKind::Boolean) {
        out = TRY(source.read_bool());
        return {};
    }
    auto found = TRY(source.describe_found());
    return util::fail(source.error(invalid_type(found, "a boolean")));
}

namespace {

// Lets any number through, fractions included; sign, range and integer form are for the caller to
// check. `expected` is the type name shown in the message, such as "u64".
Result<Json> read_number_or_refuse(Source& source, std::string_view expected)
{
    if (TRY(source.peek()) == JsonKind::Number)
        return source.read_number();
    auto found = TRY(source.describe_found());
    return util::fail(source.error(invalid_type(found, expected)));
}

// For an integer of the wrong size or sign. A fraction gets invalid_type instead, because it is
// the wrong kind of number altogether.
util::Error invalid_value(Source& source, const Json& number, std::string_view expected)
{
    return source.error("invalid value: " + describe_number(number) + ", expected " + std::string(expected));
}

} // namespace

// With the type's own maximum the range check cannot fail, which leaves the refusal of negative
// numbers and fractions.
Result<void> read_u64(Source& source, std::uint64_t& out)
{
    return read_unsigned_narrow(source, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

Result<void> read_unsigned_narrow(Source& source, std::uint64_t max, std::string_view name, std::uint64_t& out)
{
    auto number = TRY(read_number_or_refuse(source, name));
    // "-0" is a signed zero, and zero fits every unsigned width.
    if (number.is_number_integer() && !number.is_number_unsigned() && number.get<std::int64_t>() == 0)
        number = Json(std::uint64_t(0));
    if (number.is_number_unsigned()) {
        auto value = number.get<std::uint64_t>();
        // The caller narrows the result with a plain cast, so this check prevents truncation: 300
        // read as "u8" with a maximum of 255 fails with "invalid value: integer `300`, expected
        // u8".
        if (value > max)
            return util::fail(invalid_value(source, number, name));
        out = value;
        return {};
    }
    // What is still a signed integer here is negative, zero having been converted above.
    if (number.is_number_integer())
        return util::fail(invalid_value(source, number, name));
    // A number held as floating point is refused even when it is whole, such as 1.0.
    return util::fail(source.error(invalid_type(describe_number(number), name)));
}

Result<void> read_i64(Source& source, std::int64_t& out)
{
    auto number = TRY(read_number_or_refuse(source, "i64"));
    if (number.is_number_unsigned()) {
        auto value = number.get<std::uint64_t>();
        // Compared as unsigned before the cast: 9223372036854775807 passes, and
        // 9223372036854775808 is refused rather than wrapping to a negative number.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return util::fail(invalid_value(source, number, "i64"));
        out = static_cast<std::int64_t>(value);
        return {};
    }
    // A number stored as signed already fits int64, so it needs no range check.
    if (number.is_number_integer()) {
        out = number.get<std::int64_t>();
        return {};
    }
    return util::fail(source.error(invalid_type(describe_number(number), "i64")));
}

// Returns the position in `names`, which read() casts to the enumerator. Accepts the bare name or
// an object form such as {"codex":null}; the two sources differ in how they refuse other input.
Result<std::size_t> read_enum_index(Source& source, const std::string_view* names, std::size_t count)
{
    auto find = [&](const std::string& text) -> Result<std::size_t> {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == text)
                return i;
        }
        return util::fail(source.error(unknown_variant(text, names, count)));
    };

    auto kind = TRY(source.peek());
    if (kind == JsonKind::String)
        return find(TRY(source.read_string()));

    if (source.is_text()) {
        // Files: a string, or an object with exactly one key whose value is
        // null; anything else is not a value of the enumeration at all.
        if (kind != JsonKind::Object)
            return util::fail(source.error("expected value"));
        TRY(source.begin_object());
        auto key = TRY(source.next_key());
        // For {} the closing bracket has just been read, so the error points at it.
        if (!key)
            return util::fail(source.error_behind("expected value"));
        // The name is checked before its value, so an unknown name is reported even if the value
        // is wrong too.
        auto index = TRY(find(*key));
        if (TRY(source.peek()) != JsonKind::Null) {
            auto found = TRY(source.describe_found());
            return util::fail(source.error(invalid_type(found, "unit")));
        }
        TRY(source.read_null());
        // Does two jobs: it refuses a second key and, for a correct object, consumes the closing
        // bracket so that the enclosing value can be read on.
        if (TRY(source.next_key()))
            return util::fail(source.error("expected value"));
        return index;
    }

    if (kind == JsonKind::Object) {
        // A JSON value knows its size, so other sizes are refused before opening. This also
        // guarantees that the key dereferenced below exists.
        if (source.object_size() != std::optional<std::size_t>(1))
            return util::fail(source.error("invalid value: map, expected map with a single key"));
        TRY(source.begin_object());
        auto key = TRY(source.next_key());
        auto index = TRY(find(*key));
        if (TRY(source.peek()) != JsonKind::Null) {
            auto found = TRY(source.describe_found());
            return util::fail(source.error(invalid_type(found, "unit")));
        }
        TRY(source.read_null());
        // With one key this reports the end; the call is needed because it pops the object's
        // frame, and the enclosing container would otherwise continue on the wrong one.
        TRY(source.next_key());
        return index;
    }
    auto found = TRY(source.describe_found());
    return util::fail(source.error(invalid_type(found, "string or map")));
}

// `given` is the number of elements already read. With 4 fields and 6 elements, the first call
// below takes the fifth, the loop counts the sixth, and the message says "invalid length 6".
Result<void> end_array_form(Source& source, std::size_t given)
{
    if (!TRY(source.next_element()))
        return {};
    if (source.is_text()) {
        // Moves to the extra value so that the error position is that value's start; a failure of
        // peek itself is returned in its place.
        TRY(source.peek());
        return util::fail(source.error("trailing characters"));
    }
    std::size_t total = given + 1;
    while (TRY(source.next_element())) {
        TRY(source.skip_value());
        ++total;
    }
    return util::fail(source.error("invalid length " + std::to_string(total) + ", expected fewer elements in array"));
}

} // namespace detail

// ---------------------------------------------------------------------------
// ValueSource

ValueSource::ValueSource(const Json& root)
    : m_current(&root)
{
}

// m_current stays null, which marks the held entries as the current object until next_key hands
// out the first value. The vector is referenced, not copied, so it must outlive this source.
ValueSource::ValueSource(const std::vector<std::pair<std::string, Json>>& held)
    : m_held(&held)
{
}

// Looks without moving on. Kinds without a case of their own are reported as Null.
Result<JsonKind> ValueSource::peek()
{
    if (!m_current)
        return JsonKind::Object; // the held entries
    switch (m_current->type()) {
    case Json::value_t::boolean:
        return JsonKind::Boolean;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
        return JsonKind::Number;
    case Json::value_t::string:
        return JsonKind::String;
    case Json::value_t::array:
        return JsonKind::Array;
    case Json::value_t::object:
        return JsonKind::Object;
    default:
        return JsonKind::Null;
    }
}

// The scalar readers rely on a preceding peek: get throws an exception if the value has another
// type.
Result<std::string> ValueSource::read_string() { return m_current->get<std::string>(); }
Result<bool> ValueSource::read_bool() { return m_current->get<bool>(); }
// Nothing to consume in a tree: next_element and next_key do the moving, which is also why
// skip_value is empty.
Result<void> ValueSource::read_null() { return {}; }
// A 5 built from an int is stored as signed, and read_unsigned_narrow would refuse it as if it
// were negative; converting it here avoids that. Negative numbers and fractions are returned
// unchanged.
Result<Json> ValueSource::read_number()
{
    // Values built in code hold 0 and up as signed; parsed text never does.
    if (m_current->is_number_integer() && !m_current->is_number_unsigned() && m_current->get<std::int64_t>() >= 0)
        return Json(m_current->get<std::uint64_t>());
    return *m_current;
}
Result<Json> ValueSource::read_value() { return m_current ? *m_current : Json(nullptr); }
Result<void> ValueSource::skip_value() { return {}; }

// The frame remembers the array because m_current moves on to its elements. m_current must be an
// array here, as next_element indexes it by position.
Result<void> ValueSource::begin_array()
{
    Frame frame;
    frame.container = m_current;
    m_stack.push_back(frame);
    return {};
}

Result<bool> ValueSource::next_element()
{
    auto& frame = m_stack.back();
    if (frame.index >= frame.container->size()) {
        // Makes the array the current value again. This comes before the pop because `frame`
        // refers to the entry being removed.
        m_current = frame.container;
        m_stack.pop_back();
        return false;
    }
    // The index then counts the elements handed out: with two elements, calls return index 0, then
    // 1, and the third call finds 2 and closes the array.
    m_current = &(*frame.container)[frame.index++];
    return true;
}

// Meant to be asked directly after begin_array, while that array's frame is on top of the stack.
std::size_t ValueSource::array_size_hint() const
{
    return m_stack.empty() ? 0 : m_stack.back().container->size();
}

Result<void> ValueSource::begin_object()
{
    Frame frame;
    if (!m_current) {
        // Held entries have no Json container, so next_key walks them by index. As a vector they
        // can repeat a key, which lets read_record report a duplicate field.
        frame.is_held = true;
    } else {
        frame.container = m_current;
        frame.object_it = m_current->cbegin();
    }
    m_stack.push_back(frame);
    return {};
}

// Makes the entry's value current and returns its key, so the next read takes that value. None
// means that the object has ended and its frame is gone; a further call would act on the enclosing
// frame.
Result<std::optional<std::string>> ValueSource::next_key()
{
    auto& frame = m_stack.back();
    if (frame.is_held) {
        if (frame.index >= m_held->size()) {
            m_stack.pop_back();
            return std::optional<std::string>();
        }
        const auto& entry = (*m_held)[frame.index++];
        m_current = &entry.second;
        return std::optional<std::string>(entry.first);
    }
    if (frame.object_it == frame.container->cend()) {
        m_current = frame.container;
        m_stack.pop_back();
        return std::optional<std::string>();
    }
    auto it = frame.object_it++;
    m_current = &it.value();
    return std::optional<std::string>(it.key());
}

// Describes the current value, so it has to be asked before next_key moves on to a member.
std::optional<std::size_t> ValueSource::object_size() const
{
    if (!m_current)
        return m_held->size();
    return m_current->size();
}

// A tree has no line or column, so both error forms carry the bare message.
util::Error ValueSource::error(std::string message) const { return util::Error::invalid(std::move(message)); }
util::Error ValueSource::error_behind(std::string message) const { return util::Error::invalid(std::move(message)); }

// ---------------------------------------------------------------------------
// TextSource

util::Error TextSource::error(std::string message) const
{
    // Points at the start of the value, even when that value has already been consumed, as an
    // unknown enumeration name has.
    return m_reader.error_at(std::move(message), m_reader.value_start());
}

util::Error TextSource::error_behind(std::string message) const
{
    auto offset = m_reader.offset();
    // The offset lies one past the last character read: after {} it is 2, and the error points at
    // 1, the closing bracket. The test for 0 keeps the unsigned subtraction from wrapping.
    return m_reader.error_at(std::move(message), offset > 0 ? offset - 1 : 0);
}

} // namespace records
