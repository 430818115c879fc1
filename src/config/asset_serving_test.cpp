/*
 * These tests follow a URL from its raw text to a finished response: the text becomes a table key,
 * the key is looked up with HTML fallbacks, and the result gets a status, a content type, a body
 * and, for HTML, a policy header. Expected bodies are read from the front-end directory while the
 * test runs, so that directory must still hold the files the table was built from. The fallback
 * and not-found cases use small or empty tables of their own, since the embedded table would
 * answer an unknown route with its entry page.
 */
#include "config/asset_serving.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "util/log.h"
#include "util/mutex.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a missing sample shows up as a mismatch in the
// caller's comparison.
std::vector<std::uint8_t> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The one file under assets/ whose name starts with `prefix` and ends with `extension`.
std::string sample_asset(std::string_view prefix, std::string_view extension)
{
    // Only the two ends of the name are matched, so the part between them can change without
    // breaking a test. Directory order is unspecified, so a second match would make the choice
    // arbitrary.
    for (const auto& entry : fs::directory_iterator(fs::path(HALVETS_FRONTEND_DIR) / "assets")) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(extension))
            return "/assets/" + name;
    }
    // ASSERT macros need a function returning void, so this records the failure and lets the
    // caller go on with an empty path.
    ADD_FAILURE() << "no sample asset " << prefix << "*" << extension;
    return {};
}

std::vector<std::uint8_t> sample_bytes(std::string_view key)
{
    // The leading slash has to go: joining a path with an absolute one discards the left side, and
    // "/index.html" would then be read from the file system root. The key must not be empty, or
    // substr(1) throws.
    return read_file(fs::path(HALVETS_FRONTEND_DIR) / fs::path(std::string(key.substr(1))));
}

// Null means the header is absent, which a test can tell from a header with an empty value. The
// pointer refers into `response` and lasts only as long as it does. Names are compared in exact
// case.
const std::string* header(const AssetResponse& response, std::string_view name)
{
    for (const auto& [key, value] : response.headers) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

// Cuts one directive, name included, out of a policy: "script-src" in "default-src 'self';
// script-src 'self' blob:" gives "script-src 'self' blob:". The result is a view into `policy`,
// and empty if the directive is not there.
std::string_view directive(std::string_view policy, std::string_view name)
{
    // The trailing space keeps "script-src" from matching a longer name such as "script-src-elem".
    std::string start = std::string(name) + " ";
    std::size_t at = policy.find(start);
    if (at == std::string_view::npos)
        return {};
    // The last directive has no semicolon after it and runs to the end of the policy.
    std::size_t end = policy.find(';', at);
    return policy.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

TEST(AssetServingTest, UrlPathsBecomeTableKeys)
{
    struct Case {
        std::string_view url_path;
        std::string_view key;
    };
    // Escapes are decoded once, and an encoded slash then acts as a separator. A decoded byte that
    // is not valid UTF-8 becomes U+FFFD (EF BF BD), while a "%" without two hex digits stays as
    // typed. The literal is split after \xA7 because the "a" of "ais" would otherwise be read as
    // one more hex digit.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"index.html", "/index.html"},
        {"/assets/x.js/", "/assets/x.js"},
        {"/assets/x.js//", "/assets/x.js"},
        {"/acme/settings", "/acme/settings"},
        {"/assets/locales/fran%C3%A7ais/messages.json", "/assets/locales/fran\xC3\xA7" "ais/messages.json"},
        {"/a%20b", "/a b"},
        {"/a%2Fb", "/a/b"},
        {"/%FF.js", "/\xEF\xBF\xBD.js"},
        {"/100%", "/100%"},
        {"/%zz", "/%zz"},
        {"/a//b", "/a/b"},
        {"//index.html", "/index.html"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(asset_key_for_url_path(c.url_path), c.key) << '"' << c.url_path << '"';
}

TEST(AssetServingTest, ContentTypesComeFromTheExtension)
{
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // The extension is matched without regard to case and needs its dot, so "/js" gets the same
    // default as an unknown extension.
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/a/b.js", "text/javascript"},
        {"/a/b.mjs", "text/javascript"},
        {"/a/b.css", "text/css"},
        {"/a/b.json", "application/json"},
        {"/favicon.png", "image/png"},
        {"/a.svg", "image/svg+xml"},
        {"/f.woff2", "font/woff2"},
        {"/f.woff", "font/woff"},
        {"/f.ttf", "font/ttf"},
        {"/favicon.ico", "image/x-icon"},
        {"/m.wasm", "application/wasm"},
        {"/README.txt", "text/plain"},
        {"/PAGE.HTML", "text/html"},
        {"/data.bin", "application/octet-stream"},
        {"/noextension", "application/octet-stream"},
        {"/js", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

TEST(AssetServingTest, HashesGoAfterTheConfiguredSourcesOfTheirDirective)
{
    // The kinds are interleaved on purpose: the script directive must pick up the first and third
    // hash in their given order and skip the second.
    const PolicyHash hashes[] = {
        {PolicyKind::Script, "'sha256-one'"},
        {PolicyKind::Style, "'sha256-two'"},
        {PolicyKind::Script, "'sha256-three'"},
    };
    EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self' blob:; style-src 'self'", hashes),
              "default-src 'self'; script-src 'self' blob: 'sha256-one' 'sha256-three'; "
              "style-src 'self' 'sha256-two'");
    // Directives that the policy lacks are appended, script before style, holding the hashes
    // alone.
    EXPECT_EQ(policy_with_hashes("default-src 'self'", hashes),
              "default-src 'self'; script-src 'sha256-one' 'sha256-three'; style-src 'sha256-two'");
    EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'", {}),
              "default-src 'self'; script-src 'self'");
}

TEST(AssetServingTest, RootAndEmptyPathServeTheEntryPageWithThePolicy)
{
    EmbeddedAssetTable table = embedded_asset_table();
    const std::string policy = content_security_policy();
    for (std::string_view path : {"/", "", "/index.html"}) {
        AssetResponse response = serve_asset(table, path, policy);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.content_type, "text/html") << path;
        EXPECT_EQ(response.body, sample_bytes("/index.html")) << path;
        const std::string* csp = header(response, k_csp_header);
        ASSERT_NE(csp, nullptr) << path;
        // The expected value uses the "/index.html" hashes for all three spellings, because the
        // policy belongs to the page served and not to the URL typed.
        EXPECT_EQ(*csp, policy_with_hashes(policy, table.page_policy_hashes("/index.html")));
    }
}

TEST(AssetServingTest, ClientRoutesServeTheEntryPageWithEveryScriptHash)
{
    EmbeddedAssetTable table = embedded_asset_table();
    const std::string policy = content_security_policy();
    // No file has this path, so the answer must be the entry page, with status 200 and not a
    // redirect or an error.
    AssetResponse response = serve_asset(table, "/acme/settings", policy);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/html");
    EXPECT_EQ(response.body, sample_bytes("/index.html"));

    const std::string* csp = header(response, k_csp_header);
    ASSERT_NE(csp, nullptr);
    // Copied into a string because the loop below appends each hash, in stored order, to the
    // configured sources.
    std::string expected_scripts(directive(policy, "script-src"));
    ASSERT_FALSE(expected_scripts.empty());
    // With no hashes the loop would add nothing, and the comparison would pass without showing
    // that hashes reach the header.
    ASSERT_FALSE(table.script_hashes.empty());
    for (const PolicyHash& hash : table.script_hashes)
        expected_scripts += " " + std::string(hash.source);
    EXPECT_EQ(directive(*csp, "script-src"), expected_scripts);
    EXPECT_EQ(directive(*csp, "style-src"), directive(policy, "style-src"));
    EXPECT_EQ(directive(*csp, "default-src"), directive(policy, "default-src"));
}

TEST(AssetServingTest, FallbacksTryHtmlThenIndexThenTheEntryPage)
{
    const std::vector<std::uint8_t> streams[] = {
        // "x" compressed: a tiny valid stream reused for each page.
        {0x0b, 0x00, 0x80, 0x78, 0x03},
    };
    // Each entry's value is a span over the vector in `streams`, which therefore has to outlive
    // the table.
    const AssetEntry entries[] = {
        {"/docs.html", streams[0]},
        {"/guide/index.html", streams[0]},
    };
    // Two entries and one bucket: find the pair that places them.
    EmbeddedAssetTable table;
    Displacement d {};
    bool placed = false;
    // With two slots only parity matters: d1 = 0 places by f2, d1 = 1 by f1 + f2, and d2 = 1 swaps
    // the two slots. The hashes depend only on the key and the paths, so the outcome is the same
    // on each run, but a renamed path may need a different key.
    for (std::uint32_t d2 = 0; d2 < 2 && !placed; ++d2) {
        for (std::uint32_t d1 = 0; d1 < 64 && !placed; ++d1) {
            d = {d1, d2};
            PathHash a = hash_path(1, entries[0].path);
            PathHash b = hash_path(1, entries[1].path);
            placed = displaced_slot(a, d, 2) == 0 && displaced_slot(b, d, 2) == 1;
        }
    }
    ASSERT_TRUE(placed);
    // The key must be the 1 used in the search above, or the lookups would land in other slots.
    table.assets = {std::span(&d, 1), entries, 1};
    // Proves the hand-made table itself first, so that a later failure points at the fallbacks.
    ASSERT_EQ(table.find_asset("/docs.html"), (std::vector<std::uint8_t> {'x'}));

    AssetResponse docs = serve_asset(table, "/docs", "default-src 'self'");
    EXPECT_EQ(docs.status, 200);
    EXPECT_EQ(docs.content_type, "text/html");
    EXPECT_NE(header(docs, k_csp_header), nullptr);

    // Neither "/guide" nor "/guide.html" is in the table, so this can only come from
    // "/guide/index.html".
    AssetResponse guide = serve_asset(table, "/guide/", "default-src 'self'");
    EXPECT_EQ(guide.status, 200);
    EXPECT_EQ(guide.content_type, "text/html");

    // No "/index.html" in this table: a route finds nothing.
    AssetResponse route = serve_asset(table, "/acme/settings", "default-src 'self'");
    EXPECT_EQ(route.status, 404);
}

TEST(AssetServingTest, ScriptsGetTheirBytesAndNoPolicy)
{
    EmbeddedAssetTable table = embedded_asset_table();
    const std::string policy = content_security_policy();
    std::string script = sample_asset("index-", ".js");
    // The trailing slash is dropped before the lookup, so both spellings must give the bytes of
    // the same file.
    for (std::string path : {script, script + "/"}) {
        AssetResponse response = serve_asset(table, path, policy);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.content_type, "text/javascript") << path;
        EXPECT_EQ(response.body, sample_bytes(script)) << path;
        EXPECT_EQ(header(response, k_csp_header), nullptr) << path;
    }
}

TEST(AssetServingTest, OnlyHtmlCarriesThePolicy)
{
    EmbeddedAssetTable table = embedded_asset_table();
    const std::string policy = content_security_policy();
    struct Case {
        // An owned string, since sample_asset returns a temporary that a view would outlive.
        std::string path;
        std::string_view type;
    };
    const Case cases[] = {
        {"/favicon.png", "image/png"},
        {"/fonts/DejaVuSans.ttf", "font/ttf"},
        {sample_asset("index-", ".css"), "text/css"},
        {"/assets/locales/fran%C3%A7ais/messages.json", "application/json"},
    };
    for (const Case& c : cases) {
        AssetResponse response = serve_asset(table, c.path, policy);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.content_type, c.type) << c.path;
        EXPECT_FALSE(response.body.empty()) << c.path;
        EXPECT_EQ(header(response, k_csp_header), nullptr) << c.path;
    }
    // The counterpart that keeps the null checks above meaningful. The temporary response lives
    // until the end of this statement, and the pointer is only compared with null.
    EXPECT_NE(header(serve_asset(table, "/index.html", policy), k_csp_header), nullptr);
}

TEST(AssetServingTest, NoConfiguredPolicyMeansNoHeader)
{
    // The entry page has script hashes, yet they must not create a header on their own when the
    // configured policy is empty.
    AssetResponse response = serve_asset(embedded_asset_table(), "/", "");
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.headers.empty());
}

// Runs each test with its own log folder and an installed logger whose page sink copies every
// record it receives into m_records. The logger's options point at m_out and its sink captures
// `this`, so it must not stay installed after the fixture is gone; TearDown replaces it first and
// only then deletes the folder.
class AssetNotFoundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp needs the six trailing X characters and overwrites them in place, so the string
        // is mutable and m_root is set only afterwards.
        std::string pattern = (fs::path(::testing::TempDir()) / "asset_serving_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        util::log::LoggerOptions options;
        options.folder = m_root / "logs";
        options.out = &m_out;
        auto logger = std::make_shared<util::log::Logger>(std::move(options));
        logger->set_page_sink([this](std::string_view message, int level) {
            util::MutexLock lock(m_mutex);
            // The message is a view, so the record keeps its own copy of the text.
            m_records.emplace_back(std::string(message), level);
        });
        util::log::install(logger);
    }

    void TearDown() override
    {
        util::log::install(nullptr);
        std::error_code ec;
        // The error_code overload reports a failed cleanup through `ec` instead of throwing out of
        // TearDown.
        fs::remove_all(m_root, ec);
    }

    fs::path m_root;
    std::ostringstream m_out;
    util::Mutex m_mutex;
    std::vector<std::pair<std::string, int>> m_records GUARDED_BY(m_mutex);
};

TEST_F(AssetNotFoundTest, NothingFoundIsAnErrorNamingTheDecodedPath)
{
    // A default table has no displacements, so each lookup ends before hashing and the entry-page
    // fallback fails too.
    EmbeddedAssetTable empty;
    AssetResponse response = serve_asset(empty, "/acme/fran%C3%A7ais/", "default-src 'self'");
    // The message shows the decoded key without its leading slash; the trailing slash of the
    // request is gone as well.
    const std::string message = "asset not found: acme/fran\xC3\xA7" "ais";
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), message);
    EXPECT_TRUE(response.headers.empty());

    AssetResponse root = serve_asset(empty, "/", "");
    EXPECT_EQ(std::string(root.body.begin(), root.body.end()), "asset not found: index.html");

    // Taken only after both requests, because the sink locks the same mutex and a request that
    // logs while it is held could block.
    util::MutexLock lock(m_mutex);
    // One record per failed request. This is an ASSERT because the lines below index into the
    // vector.
    ASSERT_EQ(m_records.size(), 2u);
    EXPECT_NE(m_records[0].first.find("[ERROR]"), std::string::npos) << m_records[0].first;
    EXPECT_NE(m_records[0].first.find(message), std::string::npos) << m_records[0].first;
    EXPECT_EQ(m_records[0].second, 5);
}

} // namespace
} // namespace config
