/*
 * These tests check the embedded table from its hash up to whole lookups. Fixed numbers pin
 * SipHash and the slot arithmetic, the sample and synthetic tables are compared with the files on
 * disk, and hand-made one-entry tables isolate the path compare and the stream decoder. The disk
 * comparisons need the directories to be unchanged since the tables were generated.
 */
#include "config/embedded_assets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "config/app_context.h"

namespace config {

// Declared outside the anonymous namespace: inside it, this would name a separate function local
// to this file and would not link to the real definition.
EmbeddedAssetTable synthetic_asset_table();

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// The expected numbers in the vector test hold for this key alone.
constexpr std::uint64_t k_shipped_key = 0xE207DE9EB6020399ULL;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under `root` by its table key.
std::vector<std::pair<std::string, fs::path>> files_under(const fs::path& root)
{
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        // The UTF-8 form gives the same key bytes whatever the platform's narrow encoding, and the
        // generic form uses forward slashes. A char8_t string does not convert to std::string,
        // hence the copy through iterators.
        std::u8string relative = entry.path().lexically_relative(root).generic_u8string();
        files.emplace_back("/" + std::string(relative.begin(), relative.end()), entry.path());
    }
    return files;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the length of the stream, to which `out`
    // is then cut.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size, out.data()));
    out.resize(size);
    return out;
}

// Makes repeatable text with varying line numbers (0, 7919, 5831, ...), so it does not shrink to
// almost nothing when compressed. Whole lines are added until the size is reached, then the excess
// is cut off.
std::vector<std::uint8_t> sample_text(std::size_t size)
{
    std::vector<std::uint8_t> text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        std::string line = "line " + std::to_string(i * 7919 % 10007) + " of the sample text\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(size);
    return text;
}

// A one-entry table: with one slot every path lands in slot 0, so the
// single displacement pair can be anything.
struct OneEntryTable {
    // Owns the bytes that `entry` views, while `table` views `entry` and `displacement`. A copy or
    // move of the whole object would leave those views pointing into the old one, so it is used in
    // place. The path is only a view too, and its text must outlive the object.
    std::vector<std::uint8_t> stream;
    Displacement displacement {3, 7};
    AssetEntry entry;
    EmbeddedAssetTable table;

    OneEntryTable(std::string_view path, std::vector<std::uint8_t> data) : stream(std::move(data))
    {
        entry = {path, stream};
        // Any key will do, since every hash modulo 1 is 0.
        table.assets = {std::span(&displacement, 1), std::span(&entry, 1), 42};
    }
};

TEST(EmbeddedAssetsTest, SipHashGivesTheShippedVectorForTheEntryPage)
{
    std::vector<std::uint8_t> path = bytes_of("/index.html");
    // The first key half is 0, as in hash_path, so the split parts below can be checked against
    // these two words.
    SipHash128 hash = siphash13_128(0, k_shipped_key, path);
    EXPECT_EQ(hash.h1, 0x67E90F015BA0187FULL);
    EXPECT_EQ(hash.h2, 0x8E34B778BE836062ULL);

    PathHash parts = hash_path(k_shipped_key, "/index.html");
    EXPECT_EQ(parts.g, 0x67E90F01u);
    EXPECT_EQ(parts.f1, 0x5BA0187Fu);
    EXPECT_EQ(parts.f2, 0xBE836062u);
    // 532 entries at five to a bucket, rounded up, make 107 buckets, and 0x67E90F01 modulo 107 is
    // 52.
    EXPECT_EQ(parts.g % 107, 52u);
    // With d1 = 0 the f1 term drops out, leaving (92 + 0xBE836062) modulo 532 = 18.
    EXPECT_EQ(displaced_slot(parts, {0, 92}, 532), 18u);
}

TEST(EmbeddedAssetsTest, SipHashCoversEveryTailLength)
{
    // Lengths 0..16 take each tail form once; two inputs of the same bytes
    // but different lengths must differ (the length byte is hashed).
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::vector<std::uint8_t> bytes;
    for (int length = 0; length <= 16; ++length) {
        SipHash128 hash = siphash13_128(0, k_shipped_key, bytes);
        // insert reports false for a pair already present, so two lengths with equal hashes fail
        // here.
        EXPECT_TRUE(seen.insert({hash.h1, hash.h2}).second) << length;
        EXPECT_EQ(hash, siphash13_128(0, k_shipped_key, bytes)) << length;
        // Only zeros are appended, so the inputs differ in length alone.
        bytes.push_back(0);
    }
}

TEST(EmbeddedAssetsTest, EverySampleFileIsFoundWithItsBytes)
{
    EmbeddedAssetTable table = embedded_asset_table();
    auto files = files_under(HALVETS_FRONTEND_DIR);
    ASSERT_FALSE(files.empty());
    // Equal counts, together with every file being found below, show that the table holds no entry
    // without a file.
    EXPECT_EQ(table.list_assets().size(), files.size());
    for (const auto& [key, path] : files) {
        std::optional<std::vector<std::uint8_t>> data = table.find_asset(key);
        ASSERT_TRUE(data.has_value()) << key;
        EXPECT_EQ(*data, read_file(path)) << key;
    }
}

TEST(EmbeddedAssetsTest, EverySyntheticFileIsFoundWithItsBytes)
{
    EmbeddedAssetTable table = synthetic_asset_table();
    auto files = files_under(HALVETS_SYNTHETIC_FRONTEND_DIR);
    EXPECT_GE(files.size(), 590u);
    EXPECT_EQ(table.list_assets().size(), files.size());
    // Adding 4 before dividing rounds up: 591 files would need 595 / 5 = 119 buckets.
    EXPECT_EQ(table.assets.displacements.size(), (files.size() + 4) / 5);
    for (const auto& [key, path] : files) {
        std::optional<std::vector<std::uint8_t>> data = table.find_asset(key);
        ASSERT_TRUE(data.has_value()) << key;
        EXPECT_EQ(*data, read_file(path)) << key;
    }
}

TEST(EmbeddedAssetsTest, SampleHoldsTheNestedNonAsciiPath)
{
    EmbeddedAssetTable table = embedded_asset_table();
    EXPECT_TRUE(table.find_asset("/assets/locales/fran\xC3\xA7" "ais/messages.json").has_value());
    // The plain "c" spelling is a different byte sequence, and lookup does no folding of accents.
    EXPECT_FALSE(table.find_asset("/assets/locales/francais/messages.json").has_value());
}

TEST(EmbeddedAssetsTest, NearMissesAreAbsent)
{
    EmbeddedAssetTable table = embedded_asset_table();
    ASSERT_TRUE(table.find_asset("/index.html").has_value());
    // The table takes paths literally. Adding a slash, merging slashes or turning "/" into the
    // entry page is left to the caller. As the map has no empty slots, each miss still lands on
    // some entry and is refused by the path compare.
    const char* misses[] = {
        "index.html", "/INDEX.html", "/index.htmx", "/jndex.html", "/index.htm", "/index.html/",
        "//index.html", "/index.html ", "", "/",
    };
    for (const char* miss : misses)
        EXPECT_FALSE(table.find_asset(miss).has_value()) << '"' << miss << '"';
}

TEST(EmbeddedAssetsTest, EmptyDisplacementListFindsNothing)
{
    OneEntryTable one("/a.txt", compress(bytes_of("hello")));
    ASSERT_TRUE(one.table.find_asset("/a.txt").has_value());

    // find must return before it reduces the hash modulo the number of displacements, which would
    // be a division by zero here.
    one.table.assets.displacements = {};
    EXPECT_FALSE(one.table.find_asset("/a.txt").has_value());
    EXPECT_EQ(one.table.assets.find("/a.txt"), nullptr);

    EmbeddedAssetTable empty;
    EXPECT_FALSE(empty.find_asset("/index.html").has_value());
    EXPECT_TRUE(empty.list_assets().empty());
    EXPECT_TRUE(empty.page_policy_hashes("/index.html").empty());
}

TEST(EmbeddedAssetsTest, OnlyTheExactPathMatchesItsSlot)
{
    OneEntryTable one("/a.txt", compress(bytes_of("hello")));
    EXPECT_EQ(one.table.find_asset("/a.txt"), bytes_of("hello"));
    // Every path lands in the one slot; the compare alone refuses it.
    EXPECT_FALSE(one.table.find_asset("/b.txt").has_value());
    // The sv suffix keeps the NUL, so this path has 7 bytes. As a plain C string it would end
    // before the NUL and match.
    EXPECT_FALSE(one.table.find_asset("/a.txt\0"sv).has_value());
}

TEST(EmbeddedAssetsTest, StreamsLongerThanOneChunkDecodeWhole)
{
    // The sizes sit on both sides of the 4,096-byte output chunk, and the large ones force the
    // buffer to grow. Size 0 must give an empty file, which is not the same as no file.
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 100'000u, 1'000'000u}) {
        std::vector<std::uint8_t> text = sample_text(size);
        OneEntryTable one("/t.txt", compress(text));
        EXPECT_EQ(one.table.find_asset("/t.txt"), text) << size;
    }
}

TEST(EmbeddedAssetsTest, BrokenStreamsAreAbsentNeverPartial)
{
    std::vector<std::uint8_t> text = sample_text(200'000);
    std::vector<std::uint8_t> stream = compress(text);
    // More than two input chunks, so that the cut at half the length falls after the first full
    // chunk has been fed.
    ASSERT_GT(stream.size(), 8192u);

    std::vector<std::vector<std::uint8_t>> broken;
    // With no bytes at all the decoder asks for input that does not exist, which counts as
    // truncated.
    broken.push_back({});
    broken.emplace_back(stream.begin(), stream.begin() + 1);
    broken.emplace_back(stream.begin(), stream.begin() + stream.size() / 2);
    // Lacks only its final byte: nearly all the text may have been produced by then, and still
    // none of it may be returned.
    broken.emplace_back(stream.begin(), stream.end() - 1);
    std::vector<std::uint8_t> trailing = stream;
    // The stream itself is complete, so only the check for leftover input can reject this case.
    trailing.push_back(0);
    broken.push_back(trailing);
    // Window bits 0b0001 followed by nothing but set bits: a reserved
    // meta-block form that the decoder refuses.
    broken.push_back({0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    std::vector<std::uint8_t> garbage(10'000);
    // A fixed formula instead of random bytes, so a failure can be repeated.
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<std::uint8_t>(i * 131 + 17);
    broken.push_back(garbage);

    for (std::size_t i = 0; i < broken.size(); ++i) {
        OneEntryTable one("/t.txt", broken[i]);
        EXPECT_FALSE(one.table.find_asset("/t.txt").has_value()) << "case " << i;
    }
}

TEST(EmbeddedAssetsTest, EachLookupGivesItsOwnBuffer)
{
    EmbeddedAssetTable table = embedded_asset_table();
    std::optional<std::vector<std::uint8_t>> first = table.find_asset("/index.html");
    std::optional<std::vector<std::uint8_t>> second = table.find_asset("/index.html");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->data(), second->data());
    (*first)[0] ^= 0xFF;
    // A cached or shared buffer would show the byte flipped in `first`.
    EXPECT_EQ(table.find_asset("/index.html"), second);
}

TEST(EmbeddedAssetsTest, ListingGivesTheStoredStreamsInEntryOrder)
{
    EmbeddedAssetTable table = embedded_asset_table();
    std::span<const AssetEntry> entries = table.list_assets();
    for (std::size_t slot = 0; slot < entries.size(); ++slot) {
        const AssetEntry& entry = entries[slot];
        // Compares addresses, not contents: each stored path must lead back to its own slot, which
        // also rules out duplicate paths.
        EXPECT_EQ(table.assets.find(entry.path), &entry) << entry.path;
        EXPECT_EQ(decode_brotli_stream(entry.value), table.find_asset(entry.path)) << entry.path;
    }
}

TEST(EmbeddedAssetsTest, EveryScriptHasOneHashAndEveryPageGetsThemAll)
{
    EmbeddedAssetTable table = embedded_asset_table();
    std::size_t scripts = 0;
    // Each comparison adds 1 for a script and 0 for another file.
    for (const auto& [key, path] : files_under(HALVETS_FRONTEND_DIR))
        scripts += key.ends_with(".js") || key.ends_with(".mjs");
    ASSERT_EQ(table.script_hashes.size(), scripts);

    std::set<std::string_view> distinct;
    for (const PolicyHash& hash : table.script_hashes) {
        EXPECT_EQ(hash.kind, PolicyKind::Script);
        // A SHA-256 digest is 32 bytes, or 44 base64 characters ending in one "=". With the
        // opening quote and "sha256-" (8) and the closing quote (1) that makes 53.
        EXPECT_EQ(hash.source.size(), 53u) << hash.source;
        EXPECT_TRUE(hash.source.starts_with("'sha256-")) << hash.source;
        EXPECT_TRUE(hash.source.ends_with("='")) << hash.source;
        distinct.insert(hash.source);
    }
    // Holds only while no two sample scripts have the same content, since equal files would share
    // one hash.
    EXPECT_EQ(distinct.size(), scripts);

    std::vector<PolicyHash> all(table.script_hashes.begin(), table.script_hashes.end());
    // The entry page is in the page map, but its own list must be empty: the next check finds
    // nothing beyond the global hashes.
    EXPECT_NE(table.page_hashes.find("/index.html"), nullptr);
    EXPECT_EQ(table.page_policy_hashes("/index.html"), all);
    EXPECT_EQ(table.page_policy_hashes("/other.html"), all);
    EXPECT_EQ(table.page_policy_hashes("/assets/x.js"), all);
}

TEST(EmbeddedAssetsTest, PageHashesFollowTheGlobalOnes)
{
    const PolicyHash global[] = {{PolicyKind::Script, "'sha256-a'"}};
    // A different kind and text from the global hash, so a swapped order or a lost entry cannot go
    // unnoticed.
    const PolicyHash own[] = {{PolicyKind::Style, "'sha256-b'"}};
    const PageHashEntry page {"/p.html", own};
    const Displacement d {0, 0};
    EmbeddedAssetTable table;
    table.script_hashes = global;
    table.page_hashes = {std::span(&d, 1), std::span(&page, 1), 9};

    EXPECT_EQ(table.page_policy_hashes("/p.html"), (std::vector<PolicyHash> {global[0], own[0]}));
    // With a single slot this path lands on the "/p.html" entry, and the compare must keep that
    // page's hashes out.
    EXPECT_EQ(table.page_policy_hashes("/q.html"), (std::vector<PolicyHash> {global[0]}));
}

TEST(EmbeddedAssetsTest, ContextCarriesTheEmbeddedTable)
{
    AppContext context = run_context_builder();
    // The same address shows that the context views the embedded constant data and holds no copy
    // of the entry list.
    EXPECT_EQ(context.assets.list_assets().data(), embedded_asset_table().list_assets().data());
    EXPECT_TRUE(context.assets.find_asset("/index.html").has_value());
}

} // namespace
} // namespace config
