/*
 * Turns the raw bytes of a tool's output into short display lines and picks one allowed https
 * address out of them. The two jobs run separately: collect_output_lines gathers bytes up to a
 * line break before decoding and cleaning them, while capture_sign_in_url appends decoded text to
 * a buffer of the caller's and searches it up to its last white space. Both carry unfinished text
 * from one chunk to the next, so the chunks of a stream must be fed in the order they arrived.
 * Partial lines, kept lines and the capture buffer are each held to a fixed limit.
 */
#include "ai_tools/output_capture.h"

#include "config/build_settings.h"
#include "util/https_url.h"
#include "util/text.h"

namespace ai_tools {

namespace {

constexpr char32_t k_escape = 0x1B;

bool splits_addresses(char32_t c) { return util::is_unicode_whitespace(c) || c == '"' || c == '\'' || c == '<' || c == '>'; }

// In UTF-8 every byte after the first of a multi-byte character has the bit form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The first `limit` scalars of valid UTF-8 `text`.
std::string first_characters(std::string_view text, std::size_t limit)
{
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n)
        util::next_scalar(text, pos);
    return std::string(text.substr(0, pos));
}

std::optional<std::string> accepted_address(std::string_view piece, const std::vector<std::string>& domains)
{
    auto start = piece.find("https://");
    if (start == std::string_view::npos)
        return std::nullopt;
    std::string_view candidate = piece.substr(start);
    // Strips one character at a time, so "/a];" loses ";" and then "]". A closing bracket that
    // belongs to the address goes as well.
    while (!candidate.empty() && std::string_view(",.;)]").find(candidate.back()) != std::string_view::npos)
        candidate.remove_suffix(1);
    // One refused byte rejects the whole piece; the address is not shortened to the part before
    // it.
    for (char ch : candidate) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7E || c == '\\')
            return std::nullopt;
    }
    auto url = util::parse_https_url(candidate);
    if (!url)
        return std::nullopt;
    for (const auto& domain : domains) {
        if (util::host_within(url->host, domain))
            return std::string(candidate);
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> sign_in_domains_from(std::string_view comma_separated)
{
    std::vector<std::string> domains;
    while (!comma_separated.empty()) {
        auto comma = comma_separated.find(',');
        // Without a comma, substr takes all that remains. The setting "a,,b," gives "a" and "b";
        // spaces around a name are kept.
        auto domain = comma_separated.substr(0, comma);
        if (!domain.empty())
            domains.emplace_back(domain);
        if (comma == std::string_view::npos)
            break;
        comma_separated.remove_prefix(comma + 1);
    }
    return domains;
}

std::vector<std::string> standard_sign_in_domains() { return sign_in_domains_from(config::build::k_sign_in_domains); }

std::optional<std::string> clean_terminal_line(std::string_view text)
{
    std::string cleaned;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = util::next_scalar(text, pos);
        if (c == k_escape) {
            if (pos >= text.size())
                break;
            // The character after an escape is consumed whatever it is: "a", escape, "Bb" becomes
            // "ab".
            char32_t next = util::next_scalar(text, pos);
            if (next == '[') {
                // After "[" everything is skipped through the first character from 0x40 to 0x7E,
                // so "[32m" ends at "m". A sequence that never ends swallows the rest of the text.
                while (pos < text.size()) {
                    char32_t end = util::next_scalar(text, pos);
                    if (end >= 0x40 && end <= 0x7E)
                        break;
                }
            }
            continue;
        }
        if (c == '\t')
            cleaned.push_back(' ');
        else if (!util::is_control(c))
            util::append_utf8(cleaned, c);
    }
    // Trimming has to follow the cleaning, because removed sequences and converted tabs can leave
    // spaces at either end.
    auto trimmed = util::trim_unicode(cleaned);
    if (trimmed.empty())
        return std::nullopt;
    return first_characters(trimmed, k_max_line_characters);
}

std::optional<std::string> find_sign_in_url(std::string_view text, const std::vector<std::string>& domains)
{
    std::size_t pos = 0;
    std::size_t piece_start = 0;
    while (true) {
        // Remembers where this character starts, so that a separator is left out of the piece it
        // ends.
        std::size_t before = pos;
        bool at_end = pos >= text.size();
        bool split = !at_end && splits_addresses(util::next_scalar(text, pos));
        // The end of the text closes a piece too, so an address needs no separator after it here.
        if (at_end || split) {
            auto piece = text.substr(piece_start, before - piece_start);
            if (auto address = accepted_address(piece, domains))
                return address;
            if (at_end)
                return std::nullopt;
            piece_start = pos;
        }
    }
}

void collect_output_lines(ToolSetupOutput& output, std::string_view chunk)
{
    for (char byte : chunk) {
        // Either byte ends a line. In "\r\n" the second one finds an empty partial line, which
        // cleans to nothing and adds no entry.
        if (byte == '\n' || byte == '\r') {
            std::string line = std::move(output.partial_line);
            output.partial_line.clear();
            // Decoding waits for the whole line, so a character split between two chunks is joined
            // before it is read.
            auto cleaned = clean_terminal_line(util::decode_utf8_lossy(line));
            if (!cleaned)
                continue;
            output.lines.push_back(std::move(*cleaned));
            if (output.lines.size() > k_kept_output_lines)
                output.lines.pop_front();
        } else if (output.partial_line.size() < k_max_partial_line) {
            // Bytes past the limit are dropped until the next line break, which starts a fresh
            // line.
            output.partial_line.push_back(byte);
        }
    }
}

void capture_sign_in_url(ToolSetupOutput& output, std::string& buffer, std::string_view chunk,
    const std::vector<std::string>& domains)
{
    if (output.sign_in_url)
        return;
    buffer += util::decode_utf8_lossy(chunk);
    // Only up to the last white space: an address still arriving is not
    // taken before it is whole.
    std::size_t searched = 0;
    std::size_t pos = 0;
    while (pos < buffer.size()) {
        std::size_t at = pos;
        if (util::is_unicode_whitespace(util::next_scalar(buffer, pos)))
            searched = at;
    }
    // The search starts from the front of the buffer on each call, which lets an address begin in
    // one chunk and end in another.
    if (auto address = find_sign_in_url(std::string_view(buffer).substr(0, searched), domains)) {
        output.sign_in_url = std::move(*address);
        buffer.clear();
        return;
    }
    // Trimming comes after the search, so even a chunk longer than the limit is searched before
    // its front is dropped.
    if (buffer.size() > k_sign_in_capture_keep) {
        std::size_t cut = buffer.size() - k_sign_in_capture_keep;
        // Moves the cut forward to the start of a character. With 2050 bytes the cut starts at 2;
        // if byte 2 is a continuation byte it moves to 3 and 2047 bytes stay.
        while (cut < buffer.size() && is_continuation(static_cast<unsigned char>(buffer[cut])))
            ++cut;
        buffer.erase(0, cut);
    }
}

} // namespace ai_tools
