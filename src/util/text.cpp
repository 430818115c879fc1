/*
 * Decodes, validates, trims and encodes UTF-8 held in byte strings. decode_at reads one sequence
 * at a byte offset, and the callers differ in what they do with an ill-formed one: trimming stops,
 * validation fails, lossy decoding writes U+FFFD and next_scalar moves on by a byte. Validation,
 * lossy decoding and counting first skip ASCII with ascii_run, so they reach the decoder only at a
 * byte of 0x80 or above. The control-character search works on raw bytes without decoding.
 */
#include "util/text.h"

#include <cstdint>
#include <cstring>

namespace util {

namespace {

constexpr char32_t k_replacement = 0xFFFD;

// For an ill-formed sequence scalar is k_replacement and length is at least 1, so a loop that adds
// length still moves forward.
struct Step {
    char32_t scalar;
    std::size_t length; // bytes consumed; for an ill-formed one, its maximal subpart
    bool valid;
};

// Byte ranges follow the table of well-formed sequences in the Unicode
// standard, so overlongs, surrogates and values past U+10FFFF fail on the
// second byte and the ill-formed part stops at the first unexpected byte.
Step decode_at(std::string_view text, std::size_t pos)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t available = text.size() - pos;
    // Read without a bounds check: callers must keep pos below text.size().
    const unsigned char lead = p[0];
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t trail;
    char32_t scalar;
    // These limits apply to the second byte; some lead bytes narrow them below.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only encode values below U+0080. They, stray
    // continuation bytes and F5 to FF end in the last branch, one byte long.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        scalar = lead & 0x0F;
        // E0 80 A0 would spell U+0020 in three bytes, so E0 needs a second byte of at least A0.
        // After ED, a second byte of A0 or more would give a surrogate.
        if (lead == 0xE0)
            lo = 0xA0;
        else if (lead == 0xED)
            hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        scalar = lead & 0x07;
        // F0 with a second byte below 90 would be an overlong form, and F4 with one above 8F would
        // pass U+10FFFF.
        if (lead == 0xF0)
            lo = 0x90;
        else if (lead == 0xF4)
            hi = 0x8F;
    } else {
        return {k_replacement, 1, false};
    }

    for (std::size_t i = 1; i <= trail; ++i) {
        // i equals the number of bytes accepted so far: a cut-off F0 9F 98 gives length 3, while
        // E0 80 gives 1. The bounds test must come first to keep the read inside text.
        if (i >= available || p[i] < lo || p[i] > hi)
            return {k_replacement, i, false};
        // E3 80 80 starts as 3, becomes 0xC0 and then 0x3000.
        scalar = (scalar << 6) | (p[i] & 0x3F);
        // Bytes after the second take the full continuation range again.
        lo = 0x80;
        hi = 0xBF;
    }
    return {scalar, trail + 1, true};
}

bool is_continuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// Length of the all-ASCII run starting at `pos`.
std::size_t ascii_run(std::string_view text, std::size_t pos)
{
    const std::size_t start = pos;
    // One top bit per byte, so the test works in either byte order.
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    while (text.size() - pos >= 8) {
        std::uint64_t word;
        // Copying avoids a misaligned or aliasing read, since pos can be at any offset.
        std::memcpy(&word, text.data() + pos, 8);
        if (word & high_bits)
            break;
        pos += 8;
    }
    // Handles the last few bytes, or finds the exact end inside the word that stopped the loop
    // above.
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80)
        ++pos;
    return pos - start;
}

} // namespace

bool is_unicode_whitespace(char32_t c)
{
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return false;
    }
}

std::string_view trim_unicode(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step step = decode_at(text, begin);
        if (!step.valid || !is_unicode_whitespace(step.scalar))
            break;
        begin += step.length;
    }
    text.remove_prefix(begin);

    // Text that was all white space is already empty here, so the backward loop does not run.
    std::size_t end = text.size();
    while (end > 0) {
        // A lead byte is never a continuation byte, so the sequence found by
        // stepping back is the one a forward decode would also see.
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes, as a sequence has at most four bytes.
        while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        const Step step = decode_at(text, start);
        // The sequence must end exactly at end. For C2 A0 80 the step back reaches C2, whose
        // sequence covers two of the three bytes, so the stray 80 stops the trimming.
        if (!step.valid || start + step.length != end || !is_unicode_whitespace(step.scalar))
            break;
        end = start;
    }
    return text.substr(0, end);
}

bool is_blank(std::string_view text)
{
    return trim_unicode(text).empty();
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        pos += ascii_run(bytes, pos);
        // decode_at must not be called at the end of the text.
        if (pos == bytes.size())
            break;
        const Step step = decode_at(bytes, pos);
        if (!step.valid)
            return false;
        pos += step.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    // Only a first estimate: one bad byte becomes the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t run = ascii_run(bytes, pos);
        out.append(bytes.data() + pos, run);
        pos += run;
        if (pos == bytes.size())
            break;
        const Step step = decode_at(bytes, pos);
        if (step.valid)
            out.append(bytes.data() + pos, step.length);
        else
            append_utf8(out, k_replacement);
        pos += step.length;
    }
    return out;
}

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos)
{
    const Step step = decode_at(text, pos);
    return {step.length, step.valid};
}

bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool contains_control(std::string_view text)
{
    // C1 controls are exactly C2 80..C2 9F, and 0xC2 can only ever start a
    // sequence, so a byte scan needs no decoding.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of a multi-byte sequence are all 0x80 or above, so these values can only be
        // characters of their own.
        if (p[i] <= 0x1F || p[i] == 0x7F)
            return true;
        if (p[i] == 0xC2 && i + 1 < text.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F)
            return true;
    }
    return false;
}

std::size_t count_scalars(std::string_view text)
{
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = ascii_run(text, pos);
        // In an ASCII run, bytes and scalars are equal in number.
        count += run;
        pos += run;
        if (pos == text.size())
            break;
        next_scalar(text, pos);
        ++count;
    }
    return count;
}

char32_t next_scalar(std::string_view text, std::size_t& pos)
{
    if (pos >= text.size())
        return k_replacement;
    const Step step = decode_at(text, pos);
    // Unlike decode_utf8_lossy, this moves one byte on bad input: a cut-off F0 9F 98 takes three
    // steps here but becomes a single U+FFFD there.
    pos += step.valid ? step.length : 1;
    return step.scalar;
}

void append_utf8(std::string& out, char32_t c)
{
    // Must come before the length is chosen, so that a replaced value takes the three-byte branch.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = k_replacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 splits into 3 and 0x29, giving C3 A9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace util
