#include "util/https_url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace util {
namespace {

struct Accepted {
    std::string input;
    std::string host;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string text;
};

TEST(HttpsUrlTest, AcceptsPlainHttpsUrls)
{
    const std::vector<Accepted> cases = {
        {"https://app.halvets.com/mcp", "app.halvets.com", "/mcp", {}, {}, "https://app.halvets.com/mcp"},
        {"https://app.halvets.com", "app.halvets.com", "/", {}, {}, "https://app.halvets.com/"},
        {"https://app.halvets.com:443/mcp", "app.halvets.com", "/mcp", {}, {}, "https://app.halvets.com/mcp"},
        {"https://App.Halvets.COM/Mcp", "app.halvets.com", "/Mcp", {}, {}, "https://app.halvets.com/Mcp"},
        {"https://h.io/a/b/?x=1&y=%2F#frag/ment", "h.io", "/a/b/", "x=1&y=%2F", "frag/ment",
            "https://h.io/a/b/?x=1&y=%2F#frag/ment"},
        {"https://h.io?q", "h.io", "/", "q", {}, "https://h.io/?q"},
        {"https://h.io/#", "h.io", "/", {}, "", "https://h.io/#"},
        {"https://127.0.0.1:443/install.sh", "127.0.0.1", "/install.sh", {}, {}, "https://127.0.0.1/install.sh"},
        {"https://xn--bcher-kva.example/a..b/.c/d.", "xn--bcher-kva.example", "/a..b/.c/d.", {}, {},
            "https://xn--bcher-kva.example/a..b/.c/d."},
        {"https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "."
                + std::string(61, 'd') + "/",
            std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
            "/", {}, {},
            "https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "."
                + std::string(61, 'd') + "/"},
        {"https://1password.com/", "1password.com", "/", {}, {}, "https://1password.com/"},
        {"https://a.b/%41~-._!$&'()*+,;=:@", "a.b", "/%41~-._!$&'()*+,;=:@", {}, {}, "https://a.b/%41~-._!$&'()*+,;=:@"},
    };
    for (const auto& c : cases) {
        auto url = parse_https_url(c.input);
        ASSERT_THAT(url, IsOk()) << c.input;
        EXPECT_EQ(url->host, c.host) << c.input;
        EXPECT_EQ(url->path, c.path) << c.input;
        EXPECT_EQ(url->query, c.query) << c.input;
        EXPECT_EQ(url->fragment, c.fragment) << c.input;
        EXPECT_EQ(url->text(), c.text) << c.input;
        EXPECT_EQ(parse_https_url(url->text()), url) << c.input;
    }
}

TEST(HttpsUrlTest, RefusesEveryFormABrowserWouldReadDifferently)
{
    const std::vector<std::string> refused = {
        // scheme
        "", "https:", "https://", "http://h.io/", "HTTPS://h.io/", "Https://h.io/", "https:h.io/", "https:/h.io/",
        "https:///h.io/", " https://h.io/", "https://h.io/ ", "ftp://h.io/", "//h.io/", "h.io",
        // backslashes
        "https://evil\\@host", "https:\\\\h.io/", "https://h.io\\.evil.com/", "https://h.io/a\\b",
        // user information
        "https://user@host/", "https://user:pass@host/", "https://@host/", "https://a@b@host/",
        "https://host.com@evil.com/",
        // ports
        "https://host:444", "https://host:", "https://host:0443/", "https://host:443:443/", "https://host:80/",
        "https://host:+443/", "https://host:44 3/",
        // hosts
        "https://host%2e", "https://host%2ecom/", "https://%68ost/", "https://host./", "https://.host/",
        "https://ho..st/", "https://-host/", "https://host-/", "https://ho_st/", "https://[::1]/", "https://[::1]:443/",
        "https://0x7f.1/", "https://2130706433/", "https://127.1/", "https://127.0.0.01/", "https://256.0.0.1/",
        "https://1.2.3.4.5/", "https://h.0x1/", "https://h.io:443@evil/",
        "https://" + std::string(64, 'a') + ".com/", "https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "."
            + std::string(62, 'd') + "/",
        // bytes
        "https://h.io/a b", "https://h.io/\t", "https://h.io/\n", "https://h.\nio/", "https://h.io/\x7f",
        "https://h.io/caf\xc3\xa9", "https://h\xc3\xa9.io/", std::string("https://h.io/\0", 14),
        // path, query and fragment
        "https://h.io/a/../b", "https://h.io/..", "https://h.io/./a", "https://h.io/%2e%2e/b", "https://h.io/%2E./b",
        "https://h.io/.%2e", "https://h.io/%2e", "https://h.io/%", "https://h.io/%4", "https://h.io/%zz",
        "https://h.io/?%g0", "https://h.io/#%", "https://h.io/<x>", "https://h.io/\"", "https://h.io/{}",
        "https://h.io/a|b", "https://h.io/`", "https://h.io/^", "https://h.io/#a#b",
    };
    for (const auto& input : refused) {
        auto url = parse_https_url(input);
        EXPECT_FALSE(url) << input << " parsed as " << (url ? url->text() : "");
        if (!url) {
            EXPECT_EQ(url.error().kind(), ErrorKind::Invalid) << input;
        }
    }
}

TEST(HttpsUrlTest, ErrorsNeverQuoteTheInput)
{
    auto url = parse_https_url("https://secret-token@host/");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message().find("secret-token"), std::string::npos);
}

TEST(HttpsUrlTest, HostWithinMatchesTheDomainAndItsSubdomainsOnly)
{
    EXPECT_TRUE(host_within("example.com", "example.com"));
    EXPECT_TRUE(host_within("auth.example.com", "example.com"));
    EXPECT_TRUE(host_within("a.b.example.com", "example.com"));
    EXPECT_FALSE(host_within("badexample.com", "example.com"));
    EXPECT_FALSE(host_within("example.com.evil.io", "example.com"));
    EXPECT_FALSE(host_within("example.co", "example.com"));
    EXPECT_FALSE(host_within("example.com", ""));
}

} // namespace
} // namespace util
