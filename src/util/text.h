// Text helpers over UTF-8: Unicode white-space trimming, validation, lossy
// decoding, control characters and scalar counting.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// True for the 25 code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode white space. Invalid UTF-8
// is never trimmed: trimming stops at the first byte that does not start a
// valid white-space sequence.
std::string_view trim_unicode(std::string_view text);

// True when `text` holds only white space (or nothing).
bool is_blank(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

struct Utf8Sequence {
    std::size_t length; // bytes; for an ill-formed one, its maximal subpart
    bool valid;
};

// The sequence that begins at `pos`: a well-formed one whole, or the bytes
// that decode_utf8_lossy replaces by one U+FFFD.
// REQUIRES: pos < text.size().
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

// True for the C0 and C1 control characters (general category Cc):
// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// True when valid UTF-8 `text` contains a control character. Ill-formed
// bytes are not control characters.
bool contains_control(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 `text`. Ill-formed input
// is counted the way next_scalar steps through it.
std::size_t count_scalars(std::string_view text);

// Decodes one scalar at `pos` of valid UTF-8 and advances `pos`; returns
// U+FFFD and advances one byte on an ill-formed sequence.
// REQUIRES: pos < text.size() (otherwise returns U+FFFD, pos unchanged).
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c` to `out`; a surrogate or a value above
// U+10FFFF is appended as U+FFFD.
void append_utf8(std::string& out, char32_t c);

} // namespace util
