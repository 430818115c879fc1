#include "repository/reference.h"

#include <cctype>

#include <gtest/gtest.h>

#include "repository/hosts.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace repository {
namespace {

constexpr auto Strict = ReferenceMode::Strict;
constexpr auto Lenient = ReferenceMode::Lenient;

std::string modes_name(ReferenceMode mode) { return mode == Strict ? "strict" : "lenient"; }

struct Accepted {
    std::string input;
    std::string fingerprint;
    std::optional<std::string> clone_url;
};

void expect_accepted(const std::vector<Accepted>& cases, std::vector<ReferenceMode> modes)
{
    for (auto mode : modes) {
        for (const auto& c : cases) {
            auto parsed = parse_repository_reference(c.input, mode);
            ASSERT_THAT(parsed, IsOk()) << modes_name(mode) << " " << c.input;
            EXPECT_EQ(parsed->fingerprint, c.fingerprint) << modes_name(mode) << " " << c.input;
            EXPECT_EQ(parsed->clone_url, c.clone_url) << modes_name(mode) << " " << c.input;
        }
    }
}

struct Refused {
    std::string input;
    std::string message;
};

void expect_refused(const std::vector<Refused>& cases, std::vector<ReferenceMode> modes)
{
    for (auto mode : modes) {
        for (const auto& c : cases) {
            auto parsed = parse_repository_reference(c.input, mode);
            ASSERT_FALSE(parsed) << modes_name(mode) << " " << c.input << " gave " << parsed->fingerprint;
            EXPECT_EQ(parsed.error().message(), c.message) << modes_name(mode) << " " << c.input;
        }
    }
}

const std::string k_invalid_reference = "The repository reference is invalid.";
const std::string k_unsupported = "The repository URL protocol is not supported.";
const std::string k_https_or_ssh = "The repository clone URL must use HTTPS or credential-free SSH.";
const std::string k_missing_path = "The repository URL is missing its repository path.";
const std::string k_query = "Repository clone URLs cannot contain query strings or fragments.";
const std::string k_invalid_url = "The repository URL is invalid.";
const std::string k_invalid_host = "The repository host is invalid.";
const std::string k_ssh_user = "Repository SSH URLs must use the credential-free git user.";
const std::string k_credentials = "Repository clone URLs cannot contain credentials.";
const std::string k_encoding = "The repository path contains invalid URL encoding.";
const std::string k_invalid_path = "The repository path is invalid.";
const std::string k_invalid_fingerprint = "The repository fingerprint is invalid.";

std::string to_lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(ReferenceTest, AcceptedInBothModes)
{
    const std::string a700(700, 'a');
    const std::string host253 = repeat(std::string(63, 'a') + ".", 3) + std::string(61, 'b');
    // 18 bytes of prefix, 1005 of escapes, one letter: 1,024 bytes.
    const std::string long_reference = "https://h.example/" + repeat("%61", 335) + "b";
    expect_accepted(
        {
            {"https://github.com/Org/Repo.git", "github.com/org/repo", "https://github.com/Org/Repo.git"},
            {" \t https://github.com/Org/Repo \u3000", "github.com/org/repo", "https://github.com/Org/Repo"},
            {"HTTPS://GitHub.COM/Org/Repo.GIT", "github.com/org/repo", "https://github.com/Org/Repo.git"},
            {"https://github.com//Org/Repo.git//", "github.com/org/repo", "https://github.com/Org/Repo.git"},
            {"ssh://git@github.com/Org/Repo.git", "github.com/org/repo", "git@github.com:Org/Repo.git"},
            {"ssh://GIT@github.com/Org/Repo", "github.com/org/repo", "git@github.com:Org/Repo"},
            {"git@github.com:Org/Repo.git", "github.com/org/repo", "git@github.com:Org/Repo.git"},
            {"Git@GitHub.com:/Org/Repo/", "github.com/org/repo", "git@github.com:Org/Repo"},
            {"github.com/Org/Repo.git", "github.com/org/repo", std::nullopt},
            {"git@a:org/repo", "a/org/repo", "git@a:org/repo"},
            {"https://h.example/org/repo.git.git", "h.example/org/repo.git", "https://h.example/org/repo.git.git"},
            {"https://h.example/%41b/Repo", "h.example/ab/repo", "https://h.example/%41b/Repo"},
            {"https://h.example/org%2Frepo", "h.example/org/repo", "https://h.example/org%2Frepo"},
            {"https://h.example/%C3%89t%C3%A9/r", "h.example/\u00c9t\u00e9/r", "https://h.example/%C3%89t%C3%A9/r"},
            {"h.example/org/re:po", "h.example/org/re:po", std::nullopt},
            {"10.0.0.7/org/repo", "10.0.0.7/org/repo", std::nullopt},
            {"https://h.example/" + a700, "h.example/" + a700, "https://h.example/" + a700},
            {"https://" + host253 + "/r", host253 + "/r", "https://" + host253 + "/r"},
            {long_reference, "h.example/" + std::string(335, 'a') + "b", long_reference},
        },
        {Strict, Lenient});
}

TEST(ReferenceTest, RefusedInBothModes)
{
    const std::string host254 = repeat(std::string(63, 'a') + ".", 3) + std::string(62, 'b');
    const std::string long_reference = "https://h.example/" + repeat("%61", 335) + "bc";
    expect_refused(
        {
            {"", k_invalid_reference},
            {" \n\u00a0", k_invalid_reference},
            {long_reference, k_invalid_reference},
            {"https://h.example/o\x01r", k_invalid_reference},
            {"https://h.example/o\u0085r", k_invalid_reference},
            {"FILE:///srv/repo", k_invalid_reference},
            {"file:repo", k_invalid_reference},
            {"~/repo", k_invalid_reference},
            {"/srv/repo", k_invalid_reference},
            {"C:repo", k_invalid_reference},
            {"a:org/repo", k_invalid_reference},
            {"git+ssh://git@h.example/org/repo", k_unsupported},
            {"://h.example/org/repo", k_unsupported},
            {"ftp://h.example/org/repo", k_unsupported},
            {"git@h.example:org/x://y", k_unsupported},
            {"https://h.example", k_missing_path},
            {"https://h.example/", k_invalid_url},
            {"https:///org/repo", k_invalid_url},
            {"https://h.example//", k_invalid_path},
            {"ssh://git@h.example:22/org/repo", k_invalid_host},
            {"https://h_x.example/org/repo", k_invalid_host},
            {"https://[::1]/org/repo", k_invalid_host},
            {"https://h%41.example/org/repo", k_invalid_host},
            {"git@h\u00e9.example:org/repo", k_invalid_host},
            {"git@h.example/org/repo", k_invalid_host},
            {host254 + "/r", k_invalid_host},
            {std::string(64, 'a') + ".example/r", k_invalid_host},
            {"-a.example/r", k_invalid_host},
            {"a-.example/r", k_invalid_host},
            {"a..example/r", k_invalid_host},
            {".a.example/r", k_invalid_host},
            {"a.example./r", k_invalid_host},
            {"h.example/org/repo?x=1", k_query},
            {"h.example/org/repo#main", k_query},
            {"https://h.example/.git", k_invalid_path},
            {"https://h.example/org/.git", k_invalid_path},
            {"https://h.example/org//repo", k_invalid_path},
            {"https://h.example/org/./repo", k_invalid_path},
            {"https://h.example/%2e%2e", k_invalid_path},
            {"https://h.example/org/%2e%2e/repo", k_invalid_path},
            {"https://h.example/org/re po", k_invalid_path},
            {"https://h.example/org/re%20po", k_invalid_path},
            {"https://h.example/org/re%E2%80%83po", k_invalid_path},
            {"https://h.example/org/re%09po", k_invalid_path},
            {"https://h.example/org/a@b", k_invalid_path},
            {"https://h.example/org/a%5Cb", k_invalid_path},
            {"https://h.example/org/a%3Fb", k_invalid_path},
            {"https://h.example/" + std::string(701, 'a'), k_invalid_path},
            {"https://h.example/org/%4", k_encoding},
            {"https://h.example/org/%zz", k_encoding},
            {"https://h.example/org/%ff", k_encoding},
            {"https://h.example/org/%C3", k_encoding},
            {"hostonly", k_invalid_fingerprint},
        },
        {Strict, Lenient});
}

TEST(ReferenceTest, StrictModeRefusesWhatLenientModeReads)
{
    const std::vector<std::string> inputs = {
        "http://h.example/Org/Repo.git",
        "git://h.example/Org/Repo",
        "ssh://h.example/Org/Repo",
        "ssh://alice@h.example/Org/Repo",
        "ssh://git:secret@h.example/Org/Repo",
        "h.example:Org/Repo",
        "alice@h.example:Org/Repo.git",
        "https://@h.example/Org/Repo",
        "https://alice:secret@h.example/Org/Repo",
        "https://h.example/Org/Repo.git?x=1#y",
        "git@h.example:Org/Repo#main",
    };
    const std::vector<std::string> messages = {k_https_or_ssh, k_https_or_ssh, k_ssh_user, k_ssh_user, k_ssh_user,
        k_ssh_user, k_ssh_user, k_credentials, k_credentials, k_query, k_query};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto strict = parse_repository_reference(inputs[i], Strict);
        ASSERT_FALSE(strict) << inputs[i];
        EXPECT_EQ(strict.error().message(), messages[i]) << inputs[i];
        auto lenient = parse_repository_reference(inputs[i], Lenient);
        ASSERT_THAT(lenient, IsOk()) << inputs[i];
        EXPECT_EQ(lenient->fingerprint, "h.example/org/repo") << inputs[i];
    }

    expect_accepted(
        {
            {"http://h.example/Org/Repo.git", "h.example/org/repo", std::nullopt},
            {"git://h.example/Org/Repo", "h.example/org/repo", std::nullopt},
            {"ssh://alice:secret@h.example/Org/Repo", "h.example/org/repo", "git@h.example:Org/Repo"},
            {"https://alice:secret@h.example/Org/Repo.git?x=1#y", "h.example/org/repo", "https://h.example/Org/Repo.git"},
            {"alice@h.example:Org/Repo.git", "h.example/org/repo", "git@h.example:Org/Repo.git"},
            {"h.example:Org/Repo", "h.example/org/repo", "git@h.example:Org/Repo"},
        },
        {Lenient});
}

TEST(ReferenceTest, EveryFormOfOneRepositoryHasOneFingerprint)
{
    for (const char* input : {"https://Git.Example.com/Team/Tool.git", "ssh://git@git.example.com/Team/Tool",
             "git@GIT.example.com:team/tool.GIT", "git.example.com/Team/Tool/", "http://git.example.com/team/tool"}) {
        auto parsed = parse_repository_reference(input, Lenient);
        ASSERT_TRUE(parsed) << input;
        EXPECT_EQ(parsed->fingerprint, "git.example.com/team/tool") << input;
    }
}

TEST(ReferenceTest, AzureDevOpsHostFormsAreBroughtToOne)
{
    const std::string web(hosts::k_azure_web);
    const std::string ssh(hosts::k_azure_ssh);
    const std::string legacy_ssh(hosts::k_azure_legacy_ssh);
    const std::string legacy_org = "Contoso" + std::string(hosts::k_azure_legacy_domain);
    const std::string fingerprint = web + "/contoso/project/_git/repo";
    expect_accepted(
        {
            {"https://" + web + "/Contoso/Project/_git/Repo", fingerprint, "https://" + web + "/Contoso/Project/_git/Repo"},
            {"git@" + ssh + ":v3/Contoso/Project/Repo", fingerprint, "git@" + ssh + ":v3/Contoso/Project/Repo"},
            {"ssh://git@" + ssh + "/V3/Contoso/Project/Repo", fingerprint, "git@" + ssh + ":V3/Contoso/Project/Repo"},
            {"git@" + legacy_ssh + ":v3/Contoso/Project/Repo", fingerprint, "git@" + legacy_ssh + ":v3/Contoso/Project/Repo"},
            {"https://" + legacy_org + "/Project/_git/Repo", fingerprint, "https://" + to_lower(legacy_org) + "/Project/_git/Repo"},
            // Later segments stay part of the repository.
            {"git@" + ssh + ":v3/Contoso/Project/Repo/More", web + "/contoso/project/_git/repo/more",
                "git@" + ssh + ":v3/Contoso/Project/Repo/More"},
            // Too short for the SSH form: unchanged.
            {"git@" + ssh + ":v3/Contoso/Project", ssh + "/v3/contoso/project", "git@" + ssh + ":v3/Contoso/Project"},
        },
        {Strict, Lenient});

    // The legacy SSH host lies under the legacy domain: a path that is not
    // the v3 form takes that host's own leading label as organisation.
    auto other = parse_repository_reference("git@" + legacy_ssh + ":Project/_git/Repo", Strict);
    ASSERT_TRUE(other);
    std::string leading = legacy_ssh.substr(0, legacy_ssh.size() - hosts::k_azure_legacy_domain.size());
    EXPECT_EQ(other->fingerprint, web + "/" + leading + "/project/_git/repo");
}

TEST(ReferenceTest, PathRules)
{
    auto normalized = normalize_repository_path("//Org/Repo.GiT//");
    ASSERT_TRUE(normalized);
    EXPECT_EQ(*normalized, (NormalizedRepositoryPath{"Org/Repo", "Org/Repo", true}));
    normalized = normalize_repository_path("org/repo%2Fsub");
    ASSERT_TRUE(normalized);
    EXPECT_EQ(*normalized, (NormalizedRepositoryPath{"org/repo/sub", "org/repo%2Fsub", false}));

    EXPECT_EQ(*reject_url_query("org/repo?x#y", Lenient), "org/repo");
    EXPECT_EQ(*reject_url_query("org/repo#y?x", Lenient), "org/repo");
    EXPECT_EQ(reject_url_query("org/repo#y", Strict).error().message(), k_query);

    EXPECT_FALSE(has_unsafe_path_segment("a/b.c/d"));
    for (const char* path : {"", "a//b", "a/", "/a", ".", "a/..", "a/./b"})
        EXPECT_TRUE(has_unsafe_path_segment(path)) << path;
}

} // namespace
} // namespace repository
