// What a set-up run's output becomes for the page: the last cleaned lines
// of an install or update (both streams joined into one sequence of
// lines), and the first sign-in page address a sign-in prints on one of
// the allowed vendor domains.
//
// An address is taken only when every byte of it is printable ASCII other
// than "\" and the strict https parser accepts it (no user information, no
// port but 443); its host must be an allowed domain or under one.
//
// Thread-safety: the text functions are pure. collect_output_lines and
// capture_sign_in_url change the output they are given: REQUIRES the
// owning operation's lock held (and, for the capture buffer, its own lock
// taken after it).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai_tools {

inline constexpr std::size_t k_kept_output_lines = 200;
inline constexpr std::size_t k_max_partial_line = 4096;
inline constexpr std::size_t k_max_line_characters = 240;
inline constexpr std::size_t k_sign_in_capture_keep = 2048;

// The output part of one set-up operation.
struct ToolSetupOutput {
    std::deque<std::string> lines; // oldest first
    std::string partial_line;      // bytes, never shown
    std::optional<std::string> sign_in_url; // never replaced once set
};

// The allowed sign-in domains from their comma-separated setting.
std::vector<std::string> sign_in_domains_from(std::string_view comma_separated);
std::vector<std::string> standard_sign_in_domains();

// Terminal control sequences, tabs and control characters cleaned from a
// decoded line, trimmed, cut to 240 characters; none when nothing is left.
std::optional<std::string> clean_terminal_line(std::string_view text);

// The first https address on an allowed domain in `text`, as written there
// (without trailing ",.;)]").
std::optional<std::string> find_sign_in_url(std::string_view text, const std::vector<std::string>& domains);

// Feeds one raw chunk into the lines.
void collect_output_lines(ToolSetupOutput& output, std::string_view chunk);

// Feeds one raw chunk into a sign-in run's capture `buffer` and records
// the first address found once white space follows it.
void capture_sign_in_url(ToolSetupOutput& output, std::string& buffer, std::string_view chunk,
    const std::vector<std::string>& domains);

} // namespace ai_tools
