/*
 * Parses version texts into numbers and pre-release identifiers and orders the results.
 * parse_semver cuts the text from the back, first the build part, then the pre-release, and reads
 * what remains as three numbers. compare relies on the parser having refused leading zeros and
 * empty identifiers, so versions built by hand must keep to the same rules.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>


#include "util/ascii.h"

namespace updater {

namespace {

bool all_digits(std::string_view part)
{
    // all_of is true for an empty range, so emptiness is tested separately.
    return !part.empty() && std::all_of(part.begin(), part.end(), util::ascii::is_digit);
}

bool identifier_chars(std::string_view part)
{
    return !part.empty()
        && std::all_of(part.begin(), part.end(), [](char c) { return util::ascii::is_alnum(c) || c == '-'; });
}

// A numeric part: digits without a leading zero, within 64 bits.
bool read_number(std::string_view part, std::uint64_t& out)
{
    if (!all_digits(part) || (part.size() > 1 && part[0] == '0'))
        return false;
    // A number beyond 64 bits makes from_chars report an error instead of wrapping around.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && end == part.data() + part.size();
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    // Empty parts are kept, so "1..2" gives three parts and "" gives one; the callers' checks then
    // refuse them.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

} // namespace

util::Result<SemVer> parse_semver(std::string_view text)
{
    auto invalid = [&] { return util::fail(util::Error::invalid("Invalid version: " + std::string(text))); };
    std::string_view rest = text;
    // Build data goes first because it may itself hold a '-': in "1.0.0+a-b" that dash starts no
    // pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto part : split(rest.substr(plus + 1), '.')) {
            if (!identifier_chars(part))
                return invalid();
        }
        rest = rest.substr(0, plus);
    }
    SemVer version;
    // Only the first dash separates, so "1.0.0-a-b" has the single identifier "a-b".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split(rest.substr(dash + 1), '.')) {
            if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0'))
                return invalid();
            version.pre.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3 || !read_number(core[0], version.major) || !read_number(core[1], version.minor)
        || !read_number(core[2], version.patch))
        return invalid();
    return version;
}

int compare(const SemVer& a, const SemVer& b)
{
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
        if (x != y)
            return x < y ? -1 : 1;
    }
    // With equal numbers, the version without a pre-release is the newer one: 2.0.0 comes after
    // 2.0.0-rc.1.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool x_num = all_digits(x), y_num = all_digits(y);
        if (x_num && y_num) {
            // Without leading zeros the longer number is the larger, so "2" sorts before "11" and
            // numbers of any length compare without overflow. Equal lengths fall through to the
            // text comparison, which then agrees with the numeric one.
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
        } else if (x_num != y_num) {
            return x_num ? -1 : 1;
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    // All shared identifiers are equal here, so the shorter list is older: "alpha" sorts before
    // "alpha.1".
    return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

} // namespace updater
