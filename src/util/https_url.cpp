/*
 * Splits an https URL into host, path, query and fragment, and refuses it at the first rule it
 * breaks. Bytes and scheme are checked over the whole text first; then the authority is cut off
 * and its host goes through parse_host, and the rest is taken apart from the back: fragment,
 * query, path. The parts are stored as written, percent escapes included, except that the host is
 * folded to lower case and an empty path becomes "/".
 */
#include "util/https_url.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "util/ascii.h"

namespace util {
namespace {

constexpr std::string_view k_scheme = "https://";
// DNS length limits in bytes; the host's count includes its dots.
constexpr std::size_t k_max_host = 253;
constexpr std::size_t k_max_label = 63;

using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_hex_digit;
using ascii::to_lower;

// RFC 3986 pchar without the percent sign, which is checked with its digits.
bool is_pchar(char c)
{
    if (is_alpha(c) || is_digit(c))
        return true;
    return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

bool all_digits(std::string_view text)
{
    // The empty check is needed because all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Every "%" starts two hex digits, every other byte is allowed.
bool valid_component(std::string_view text, std::string_view also_allowed)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape cut short by the end is refused: in "%4" the index 0 + 2 reaches the size
            // 2, while "%41" has size 3 and passes.
            if (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2]))
                return false;
            i += 2;
        } else if (!is_pchar(c) && also_allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// "." or ".." once "%2e" is read as a dot, as browsers do.
bool is_dot_segment(std::string_view segment)
{
    std::string plain;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Near the end substr() returns fewer than two characters, which match neither form. So
        // "%2e." becomes ".." and is caught, while other escapes are kept as they are.
        if (segment[i] == '%' && (segment.substr(i + 1, 2) == "2e" || segment.substr(i + 1, 2) == "2E")) {
            plain.push_back('.');
            i += 2;
        } else {
            plain.push_back(segment[i]);
        }
    }
    return plain == "." || plain == "..";
}

bool canonical_ipv4(std::string_view host)
{
    int parts = 0;
    std::size_t start = 0;
    // The loop also runs with start equal to the size, so a trailing dot yields an empty last
    // part, which is refused.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos)
            end = host.size();
        std::string_view part = host.substr(start, end - start);
        // These checks come before std::stoi, which then gets one to three digits and cannot
        // throw. A leading zero is refused because such a part may be read as octal.
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        if (std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

// Returns the host in lower case, or the error of the first rule it breaks.
Result<std::string> parse_host(std::string_view host)
{
    if (host.empty())
        return fail(Error::invalid("The URL has no host."));
    if (host.find('%') != std::string_view::npos)
        return fail(Error::invalid("The URL's host holds a percent sign."));
    if (host.size() > k_max_host)
        return fail(Error::invalid("The URL's host is too long."));
    std::string folded;
    std::size_t start = 0;
    std::string_view last_label;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos)
            end = host.size();
        std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > k_max_label)
            return fail(Error::invalid("The URL's host has an empty or overlong label."));
        if (label.front() == '-' || label.back() == '-')
            return fail(Error::invalid("The URL's host has a label that starts or ends with a hyphen."));
        for (char c : label) {
            if (!is_alpha(c) && !is_digit(c) && c != '-')
                return fail(Error::invalid("The URL's host holds a character other than letters, digits, hyphens and dots."));
        }
        // After the loop this is the rightmost label, which alone decides whether the host counts
        // as a number.
        last_label = label;
        start = end + 1;
    }
    for (char c : host)
        folded.push_back(to_lower(c));
    // Browsers read a host that ends in a number as an IPv4 address in
    // several notations; only the dotted-decimal one is taken as written.
    bool ends_in_number = all_digits(last_label)
        || (last_label.size() >= 2 && last_label[0] == '0' && to_lower(last_label[1]) == 'x'
            && std::all_of(last_label.begin() + 2, last_label.end(), is_hex_digit));
    // "127.1" ends in a number but has two parts, so it is refused; "1.example.com" ends in a name
    // and passes.
    if (ends_in_number && !canonical_ipv4(folded))
        return fail(Error::invalid("The URL's host is a number but not a dotted-decimal IPv4 address."));
    return folded;
}

} // namespace

std::string HttpsUrl::text() const
{
    std::string out{k_scheme};
    out += host;
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

Result<HttpsUrl> parse_https_url(std::string_view text)
{
    // Read as unsigned so that bytes from 0x80 up compare as large values whether or not char is
    // signed.
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F)
            return fail(Error::invalid("The URL holds white space, a control character or a non-ASCII byte."));
        if (c == '\\')
            return fail(Error::invalid("The URL holds a backslash."));
    }
    if (!text.starts_with(k_scheme))
        return fail(Error::invalid("The URL does not start with \"https://\"."));
    std::string_view rest = text.substr(k_scheme.size());

    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    // substr() throws when given npos, so a URL that ends with its host needs its own case.
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return fail(Error::invalid("The URL holds user information."));
    // Tested before the split at the colon, since an IPv6 address holds colons and would be
    // reported as a wrong port.
    if (authority.starts_with('['))
        return fail(Error::invalid("The URL's host is an IPv6 address."));
    std::string_view host = authority;
    if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        // Compared as text, so an empty port ("host:") and "0443" are refused too.
        if (authority.substr(colon + 1) != "443")
            return fail(Error::invalid("The URL names a port other than 443."));
        host = authority.substr(0, colon);
    }

    HttpsUrl url;
    url.host = TRY(parse_host(host));

    // The fragment is cut off before the query is looked for, because it may hold a "?": "/p#a?b"
    // has the fragment "a?b" and no query.
    std::size_t fragment_at = rest.find('#');
    if (fragment_at != std::string_view::npos) {
        std::string_view fragment = rest.substr(fragment_at + 1);
        if (!valid_component(fragment, "/?"))
            return fail(Error::invalid("The URL's fragment holds a character that is not allowed."));
        url.fragment = std::string(fragment);
        rest = rest.substr(0, fragment_at);
    }
    std::size_t query_at = rest.find('?');
    if (query_at != std::string_view::npos) {
        std::string_view query = rest.substr(query_at + 1);
        if (!valid_component(query, "/?"))
            return fail(Error::invalid("The URL's query holds a character that is not allowed."));
        url.query = std::string(query);
        rest = rest.substr(0, query_at);
    }

    // What is left is empty or starts with "/", since the authority ended at the first "/", "?" or
    // "#".
    std::string_view path = rest.empty() ? std::string_view("/") : rest;
    if (!valid_component(path, "/"))
        return fail(Error::invalid("The URL's path holds a character that is not allowed."));
    // Starts behind the leading slash; for "/" alone the one segment is empty, which is allowed.
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (is_dot_segment(path.substr(start, end - start)))
            return fail(Error::invalid("The URL's path holds a dot segment."));
        start = end + 1;
    }
    url.path = std::string(path);
    return url;
}

bool host_within(std::string_view host, std::string_view domain)
{
    // Without this an empty domain would match an empty host or one ending in a dot.
    if (domain.empty())
        return false;
    if (host == domain)
        return true;
    // The size test comes first so that the index cannot wrap below zero. For "a.example.com" and
    // "example.com" it is 13 - 11 - 1 = 1, the dot; for "badexample.com" it is 2, a "d".
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

} // namespace util
