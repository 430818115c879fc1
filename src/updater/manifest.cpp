/*
 * Turns the manifest's JSON into a Release for one platform, and holds the checks on package names
 * and addresses. Parsing stops at the first problem, so a returned Release has a version that
 * parsed, an HTTPS address and a signature text. The signature is only carried along here, not
 * verified.
 */
#include "updater/manifest.h"

#include "util/json_text.h"

namespace updater {

namespace {

util::Error bad_manifest(const std::string& why) { return util::Error::parse("Invalid update manifest: " + why); }

// A value of another type reads as absent: a number in "notes" is dropped, while one in "version"
// fails as "no version".
std::optional<std::string> optional_text(const util::Json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace

bool file_name_names_version(std::string_view file_name, std::string_view version)
{
    auto without_v = [](std::string_view text) {
        if (!text.empty() && text[0] == 'v')
            text.remove_prefix(1);
        return text;
    };
    version = without_v(version);
    // An empty version is refused, or "halvets-.tar.gz" would match it. The prefix holds no dot
    // and the suffix starts with one, so they cannot overlap and both cuts below fit.
    if (version.empty() || !file_name.starts_with(k_package_prefix) || !file_name.ends_with(k_package_suffix))
        return false;
    file_name.remove_prefix(k_package_prefix.size());
    file_name.remove_suffix(k_package_suffix.size());
    // "halvets-v2.20.0.tar.gz" leaves "v2.20.0" and matches "2.20.0"; "halvets-2.20.0-rc.1.tar.gz"
    // leaves "2.20.0-rc.1" and does not.
    return without_v(file_name) == version;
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
    // Only the parsed form loses the "v"; release.version keeps the manifest's spelling.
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
    // A separate error kind, so a caller can tell a missing platform from a malformed manifest.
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
