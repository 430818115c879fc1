/*
 * Checks the order and the parsing of versions, and how the release manifest and a signed file's
 * name are tied to them. Most of the tests are tables walked by one loop, with the input printed
 * on failure to show which row broke. The manifest tests expect the address and signature of
 * linux-x86_64, so they hold for a build for that platform.
 */
#include <gtest/gtest.h>

#include "updater/manifest.h"
#include "updater/semver.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace updater {
namespace {

// Dereferences both results unchecked, so it may only be given texts that parse.
int order(const char* a, const char* b) { return compare(*parse_semver(a), *parse_semver(b)); }

TEST(SemVerTest, VersionsCompareInSemanticOrder)
{
    // Each is older than the next.
    const char* ascending[] = {"1.9.9", "2.0.0-alpha", "2.0.0-alpha.1", "2.0.0-alpha.beta", "2.0.0-beta.2",
        "2.0.0-beta.11", "2.0.0-rc.1", "2.0.0", "2.9.0", "2.10.0", "2.19.0", "2.19.1", "10.0.0"};
    // Neighbours are compared both ways, which also catches an order that is not symmetric. The
    // pairs beta.2 and beta.11, and 2.9.0 and 2.10.0, would come out reversed if numbers were
    // compared as text.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(order(ascending[i], ascending[i + 1]), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(order(ascending[i + 1], ascending[i]), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(order("2.19.0", "2.19.0+build.7"), 0);
}

TEST(SemVerTest, MalformedVersionsAreRefused)
{
    // The last text has twenty digits in its first number, more than 64 bits can hold; the others
    // break the form itself, such as by a leading zero, an empty part after '-' or '+', or a space
    // in front.
    for (const char* text : {"", "2", "2.19", "2.19.0.1", "02.19.0", "2.19.0-", "2.19.0-01", "2.19.0+", "a.b.c",
             "2.19.0-al_pha", " 2.19.0", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(text)) << text;
}

TEST(ManifestTest, ReadsThePlatformsPackage)
{
    // The Windows entry comes first, so taking simply the first package would fail the test. The
    // version text keeps its "v" while the parsed numbers are read without it.
    auto release = parse_manifest(R"({"version":"v2.20.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://x/w","signature":"s"},
                     "linux-x86_64":{"url":"https://example.test/p.tar.gz","signature":"sig"}}})");
    ASSERT_THAT(release, IsOk());
    EXPECT_EQ(release->version, "v2.20.0");
    EXPECT_EQ(release->semver.minor, 20u);
    EXPECT_EQ(release->notes, "Fixes");
    EXPECT_EQ(release->url, "https://example.test/p.tar.gz");
    EXPECT_EQ(release->signature, "sig");
}

TEST(ManifestTest, UnusableManifestsAreRefused)
{
    // The texts are complete up to the fault that each row is about, and the whole message is
    // compared, so a row cannot pass because another check refused it.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[]", "Invalid update manifest: not an object"},
        {R"({"platforms":{}})", "Invalid update manifest: no version"},
        {R"({"version":"2.x","platforms":{}})", "Invalid version: 2.x"},
        {R"({"version":"2.20.0"})", "Invalid update manifest: no platforms"},
        {R"({"version":"2.20.0","platforms":{}})", "The update has no package for linux-x86_64"},
        {R"({"version":"2.20.0","platforms":{"linux-x86_64":{"url":"https://x/p"}}})",
            "Invalid update manifest: the package entry needs a url and a signature"},
        {R"({"version":"2.20.0","platforms":{"linux-x86_64":{"url":"http://x/p","signature":"s"}}})",
            "The update package address is not an HTTPS address: http://x/p"},
        // The downloader's rule: the scheme in lower case.
        {R"({"version":"2.20.0","platforms":{"linux-x86_64":{"url":"HTTPS://x/p","signature":"s"}}})",
            "The update package address is not an HTTPS address: HTTPS://x/p"},
    };
    for (const auto& c : cases) {
        auto release = parse_manifest(c.text);
        ASSERT_FALSE(release) << c.text;
        EXPECT_EQ(release.error().message(), c.message) << c.text;
    }
}

TEST(ManifestTest, SignedFileNameMustNameTheVersionWhole)
{
    // The last field is the expected answer. A "v" in the wanted version may be missing from the
    // file name, as the third row shows.
    struct Case {
        const char* name;
        const char* version;
        bool names;
    } cases[] = {
        {"halvets-2.20.0.tar.gz", "2.20.0", true},
        {"halvets-v2.20.0.tar.gz", "v2.20.0", true},
        {"halvets-2.20.0.tar.gz", "v2.20.0", true},
        {"halvets-2.20.0-rc.1.tar.gz", "2.20.0-rc.1", true},
        {"Halvets_2.20.0_amd64.tar.gz", "2.20.0", false},
        {"2.20.0", "2.20.0", false},
        {"halvets_2.20.0~rc1_amd64.tar.gz", "2.20.0", false},
        {"halvets-2.20.0~rc1.tar.gz", "2.20.0", false},
        {"halvets-2.20.0_amd64.tar.gz", "2.20.0", false},
        {"halvets-2.20.0.beta.tar.gz", "2.20.0", false},
        {"/build/2.20.0/halvets-2.18.0.tar.gz", "2.20.0", false},
        {"build/halvets-2.20.0.tar.gz", "2.20.0", false},
        {"halvets-2.20.0.tar.gz.old", "2.20.0", false},
        {"xhalvets-2.20.0.tar.gz", "2.20.0", false},
        {"halvets-2.18.0.tar.gz", "2.20.0", false},
        {"halvets-2.20.0-rc.1.tar.gz", "2.20.0", false},
        {"halvets-2.20.0-rc.10.tar.gz", "2.20.0-rc.1", false},
        {"halvets-12.20.0.tar.gz", "2.20.0", false},
        {"halvets-1.2.20.0.tar.gz", "2.20.0", false},
        {"halvets-2.20.01.tar.gz", "2.20.0", false},
        {"halvets-2.20.0.1.tar.gz", "2.20.0", false},
        {"halvets-2.20.0+build.tar.gz", "2.20.0", false},
        {"package", "2.20.0", false},
        {"package", "", false},
    };
    // The rows that expect false include names that contain the version as mere text: "2.20.0"
    // lies within "12.20.0" and "2.20.01", and "2.20.0-rc.1" within "2.20.0-rc.10". A name with a
    // folder in front is refused too, even when its last part would match.
    for (const auto& c : cases)
        EXPECT_EQ(file_name_names_version(c.name, c.version), c.names) << c.name << " " << c.version;
}

} // namespace
} // namespace updater
