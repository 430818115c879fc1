#include "updater/manifest.h"

#include "util/ascii.h"
#include "util/json_text.h"

namespace updater {

namespace {

util::Error bad_manifest(const std::string& why) { return util::Error::parse("Invalid update manifest: " + why); }

std::optional<std::string> optional_text(const util::Json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

using util::ascii::is_alnum;
using util::ascii::is_digit;

} // namespace

bool file_name_names_version(std::string_view file_name, std::string_view version)
{
    if (!version.empty() && version[0] == 'v')
        version.remove_prefix(1);
    if (version.empty())
        return false;
    for (auto at = file_name.find(version); at != std::string_view::npos; at = file_name.find(version, at + 1)) {
        std::size_t before = at;
        if (before > 0 && (file_name[before - 1] == 'v' || file_name[before - 1] == 'V'))
            --before;
        bool starts = before == 0 || !(is_alnum(file_name[before - 1]) || file_name[before - 1] == '.');
        std::size_t after = at + version.size();
        // "-" and "+" would go on to a pre-release or build, "." to a longer version.
        bool ends = after == file_name.size()
            || !(is_alnum(file_name[after]) || file_name[after] == '-' || file_name[after] == '+'
                || (file_name[after] == '.' && after + 1 < file_name.size() && is_digit(file_name[after + 1])));
        if (starts && ends)
            return true;
    }
    return false;
}

bool is_https_address(std::string_view url)
{
    // As the downloader and the strict URL parser take it: lower case only.
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme;
}

util::Result<Release> parse_manifest(std::string_view text, std::string_view platform)
{
    auto parsed = util::parse_json(text);
    if (!parsed)
        return util::fail(bad_manifest(parsed.error().message()));
    const util::Json& root = *parsed;
    if (!root.is_object())
        return util::fail(bad_manifest("not an object"));

    Release release;
    auto version = optional_text(root, "version");
    if (!version)
        return util::fail(bad_manifest("no version"));
    release.version = *version;
    std::string_view bare = release.version;
    if (!bare.empty() && bare[0] == 'v')
        bare.remove_prefix(1);
    release.semver = TRY(parse_semver(bare));
    release.notes = optional_text(root, "notes");
    release.pub_date = optional_text(root, "pub_date");

    auto platforms = root.find("platforms");
    if (platforms == root.end() || !platforms->is_object())
        return util::fail(bad_manifest("no platforms"));
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return util::fail(util::Error::not_found("The update has no package for " + std::string(platform)));
    auto url = optional_text(*entry, "url");
    auto signature = optional_text(*entry, "signature");
    if (!url || !signature)
        return util::fail(bad_manifest("the package entry needs a url and a signature"));
    if (!is_https_address(*url))
        return util::fail(util::Error::invalid("The update package address is not an HTTPS address: " + *url));
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return release;
}

} // namespace updater
