// The release manifest and the minisign texts it carries: a release read
// from it names an https package and a version that reads back alike;
// keys and signatures read from any text without fault.
#include <string>

#include "fuzz_check.h"
#include "updater/manifest.h"
#include "updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    auto text = fuzz::text_of(data, size);
    (void)updater::parse_minisign_key(text);
    (void)updater::parse_minisign_signature(text);

    auto release = updater::parse_manifest(text);
    if (!release) {
        FUZZ_CHECK(!release.error().message().empty());
        return 0;
    }
    FUZZ_CHECK(updater::is_https_address(release->url));
    std::string_view bare = release->version;
    if (bare.starts_with("v"))
        bare.remove_prefix(1);
    auto version = updater::parse_semver(bare);
    FUZZ_CHECK(version && updater::compare(*version, release->semver) == 0);
    (void)updater::parse_minisign_signature(release->signature);
    return 0;
}
