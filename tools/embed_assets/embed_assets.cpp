// embed_assets: turns a front-end folder into the embedded asset table.
//
//   embed_assets --input DIR --source OUT.cpp --blob OUT.bin --function NAME [--quality Q]
//
// Every file becomes one brotli stream (22-bit window) in OUT.bin; OUT.cpp
// includes the blob with .incbin and defines `config::NAME()` returning the
// table: the perfect path map of the files, the script hashes of the ".js"
// and ".mjs" files and the page map of the ".html" files. Two runs over the
// same folder write the same bytes. Exits non-zero unless every stream
// decodes back to its file and every path is found through the lookup that
// the program itself uses.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "config/embedded_assets.h"

namespace fs = std::filesystem;

namespace {

constexpr int k_window_bits = 22;
constexpr std::uint32_t k_bucket_size = 5;
constexpr std::uint32_t k_max_d1 = 4096;
constexpr int k_max_keys = 1000;
// Fixed so that the chosen keys, and so the output, depend on the input only.
constexpr std::uint64_t k_key_seed = 0x48616c7665747321ULL;

struct Options {
    fs::path input;
    fs::path source;
    fs::path blob;
    std::string function;
    int quality = BROTLI_MAX_QUALITY;
};

struct Asset {
    std::string path; // "/"-rooted key
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> stream;
};

struct BuiltMap {
    std::uint64_t key = 0;
    std::vector<config::Displacement> displacements;
    std::vector<std::size_t> slot_to_item; // entry slot -> index into the paths
};

[[noreturn]] void fail(const std::string& message)
{
    std::cerr << "embed_assets: " << message << '\n';
    std::exit(1);
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        std::string value = argv[++i];
        if (arg == "--input")
            options.input = value;
        else if (arg == "--source")
            options.source = value;
        else if (arg == "--blob")
            options.blob = value;
        else if (arg == "--function")
            options.function = value;
        else if (arg == "--quality")
            options.quality = std::stoi(value);
        else
            return std::nullopt;
    }
    if (options.input.empty() || options.source.empty() || options.blob.empty() || options.function.empty())
        return std::nullopt;
    if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY)
        return std::nullopt;
    return options;
}

std::vector<std::uint8_t> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

// Sorted by path bytes so the order does not depend on the file system.
std::vector<Asset> walk(const fs::path& root)
{
    if (!fs::is_directory(root))
        fail(root.string() + " is not a folder");
    std::vector<Asset> assets;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        Asset asset;
        std::u8string relative = entry.path().lexically_relative(root).generic_u8string();
        asset.path = "/" + std::string(relative.begin(), relative.end());
        asset.bytes = read_file(entry.path());
        assets.push_back(std::move(asset));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    return assets;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes, int quality)
{
    std::size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
    if (capacity == 0)
        capacity = bytes.size() + 1024;
    std::vector<std::uint8_t> out(capacity);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, k_window_bits, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size,
                               out.data()))
        fail("brotli compression failed");
    out.resize(size);
    return out;
}

void compress_all(std::vector<Asset>& assets, int quality)
{
    std::atomic<std::size_t> next {0};
    auto work = [&] {
        for (std::size_t i = next++; i < assets.size(); i = next++)
            assets[i].stream = compress(assets[i].bytes, quality);
    };
    unsigned count = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < count; ++t)
        threads.emplace_back(work);
    for (std::thread& thread : threads)
        thread.join();
}

std::string script_hash(const std::vector<std::uint8_t>& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr))
        fail("SHA-256 failed");
    unsigned char encoded[64 + 1] = {};
    int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Hash, displace and compress: buckets of about five paths, placed largest
// first, each with the first (d1, d2) that sends all its paths to free,
// distinct slots. A bucket that finds none means a new key.
std::optional<BuiltMap> try_build(const std::vector<std::string>& paths, std::uint64_t key)
{
    const std::size_t n = paths.size();
    BuiltMap map;
    map.key = key;
    if (n == 0)
        return map;

    const std::size_t bucket_count = (n + k_bucket_size - 1) / k_bucket_size;
    std::vector<config::PathHash> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = config::hash_path(key, paths[i]);
        buckets[hashes[i].g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b)
        order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    map.displacements.assign(bucket_count, {});
    map.slot_to_item.assign(n, SIZE_MAX);
    std::vector<std::size_t> slots;
    for (std::size_t b : order) {
        const std::vector<std::size_t>& bucket = buckets[b];
        if (bucket.empty())
            break;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < k_max_d1 && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                config::Displacement d {d1, d2};
                slots.clear();
                bool fits = true;
                for (std::size_t item : bucket) {
                    std::size_t slot = config::displaced_slot(hashes[item], d, n);
                    if (map.slot_to_item[slot] != SIZE_MAX
                        || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
                        fits = false;
                        break;
                    }
                    slots.push_back(slot);
                }
                if (!fits)
                    continue;
                for (std::size_t k = 0; k < bucket.size(); ++k)
                    map.slot_to_item[slots[k]] = bucket[k];
                map.displacements[b] = d;
                placed = true;
            }
        }
        if (!placed)
            return std::nullopt;
    }
    return map;
}

BuiltMap build_map(const std::vector<std::string>& paths)
{
    std::uint64_t state = k_key_seed;
    for (int attempt = 0; attempt < k_max_keys; ++attempt) {
        if (std::optional<BuiltMap> map = try_build(paths, splitmix64(state)))
            return std::move(*map);
    }
    fail("no perfect hash found");
}

// A C++ string literal; every byte outside printable ASCII as an octal escape.
std::string literal(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '?' || c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex64(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llXULL", static_cast<unsigned long long>(value));
    return text;
}

struct Generated {
    std::string source;
    std::string blob;
};

Generated generate(const Options& options, const std::vector<Asset>& assets, const BuiltMap& asset_map,
                   const std::vector<std::string>& hashes, const std::vector<std::string>& pages,
                   const BuiltMap& page_map)
{
    Generated out;
    const std::string symbol = "halvets_" + options.function + "_blob";
    std::vector<std::size_t> offsets;
    for (std::size_t item : asset_map.slot_to_item) {
        offsets.push_back(out.blob.size());
        out.blob.append(assets[item].stream.begin(), assets[item].stream.end());
    }
    if (out.blob.empty())
        out.blob.push_back('\0'); // an object of size zero cannot be declared

    std::string blob_path = fs::absolute(options.blob).generic_string();
    std::string asm_path;
    for (char c : blob_path) {
        if (c == '"' || c == '\\')
            asm_path += '\\';
        asm_path += c;
    }

    std::ostringstream s;
    s << "// Generated by embed_assets from the front-end folder; do not edit.\n"
      << "#include \"config/embedded_assets.h\"\n\n"
      << "asm(" << literal(".pushsection .rodata." + symbol + ",\"a\"\n") << "\n"
      << "    " << literal(".balign 16\n.globl " + symbol + "\n.hidden " + symbol + "\n") << "\n"
      << "    " << literal(".type " + symbol + ", @object\n.size " + symbol + ", " + std::to_string(out.blob.size()) + "\n") << "\n"
      << "    " << literal(symbol + ":\n.incbin \"" + asm_path + "\"\n.popsection\n") << ");\n\n"
      << "extern \"C\" const unsigned char " << symbol << "[" << out.blob.size() << "];\n\n"
      << "namespace config {\n\nnamespace {\n\n";

    auto displacements = [&](const std::string& name, const BuiltMap& map) {
        if (map.displacements.empty())
            return;
        s << "constinit const Displacement " << name << "[] = {\n";
        for (const config::Displacement& d : map.displacements)
            s << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
        s << "};\n\n";
    };

    displacements("k_asset_displacements", asset_map);
    if (!assets.empty()) {
        s << "constinit const AssetEntry k_assets[] = {\n";
        for (std::size_t slot = 0; slot < asset_map.slot_to_item.size(); ++slot) {
            const Asset& asset = assets[asset_map.slot_to_item[slot]];
            s << "    {" << literal(asset.path) << ", {" << symbol << " + " << offsets[slot] << ", "
              << asset.stream.size() << "}},\n";
        }
        s << "};\n\n";
    }
    if (!hashes.empty()) {
        s << "constinit const PolicyHash k_script_hashes[] = {\n";
        for (const std::string& hash : hashes)
            s << "    {PolicyKind::Script, " << literal(hash) << "},\n";
        s << "};\n\n";
    }
    displacements("k_page_displacements", page_map);
    if (!pages.empty()) {
        s << "constinit const PageHashEntry k_pages[] = {\n";
        for (std::size_t item : page_map.slot_to_item)
            s << "    {" << literal(pages[item]) << ", {}},\n";
        s << "};\n\n";
    }

    auto span_of = [](bool present, const std::string& name) {
        return present ? "std::span(" + name + ")" : std::string("{}");
    };
    s << "} // namespace\n\n"
      << "EmbeddedAssetTable " << options.function << "()\n{\n"
      << "    EmbeddedAssetTable table;\n"
      << "    table.assets.displacements = " << span_of(!assets.empty(), "k_asset_displacements") << ";\n"
      << "    table.assets.entries = " << span_of(!assets.empty(), "k_assets") << ";\n"
      << "    table.assets.key = " << hex64(asset_map.key) << ";\n"
      << "    table.script_hashes = " << span_of(!hashes.empty(), "k_script_hashes") << ";\n"
      << "    table.page_hashes.displacements = " << span_of(!pages.empty(), "k_page_displacements") << ";\n"
      << "    table.page_hashes.entries = " << span_of(!pages.empty(), "k_pages") << ";\n"
      << "    table.page_hashes.key = " << hex64(page_map.key) << ";\n"
      << "    return table;\n}\n\n"
      << "} // namespace config\n";
    out.source = s.str();
    return out;
}

// Reads the table back through the program's own lookup and decoder.
void verify(const std::vector<Asset>& assets, const BuiltMap& asset_map, const std::vector<std::string>& pages,
            const BuiltMap& page_map)
{
    std::vector<config::AssetEntry> entries;
    for (std::size_t item : asset_map.slot_to_item)
        entries.push_back({assets[item].path, std::span(assets[item].stream)});
    std::vector<config::PageHashEntry> page_entries;
    for (std::size_t item : page_map.slot_to_item)
        page_entries.push_back({pages[item], {}});

    config::EmbeddedAssetTable table;
    table.assets = {asset_map.displacements, entries, asset_map.key};
    table.page_hashes = {page_map.displacements, page_entries, page_map.key};

    for (const Asset& asset : assets) {
        std::optional<std::vector<std::uint8_t>> data = table.find_asset(asset.path);
        if (!data)
            fail("lookup or decoding failed for " + asset.path);
        if (*data != asset.bytes)
            fail("stream does not decode back to the file for " + asset.path);
    }
    for (const std::string& page : pages) {
        if (!table.page_hashes.find(page))
            fail("page lookup failed for " + page);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: embed_assets --input DIR --source OUT.cpp --blob OUT.bin --function NAME [--quality 0-11]\n";
        return 2;
    }
    try {
        std::vector<Asset> assets = walk(options->input);
        compress_all(assets, options->quality);

        std::vector<std::string> paths;
        std::vector<std::string> hashes;
        std::vector<std::string> pages;
        for (const Asset& asset : assets) {
            paths.push_back(asset.path);
            if (asset.path.ends_with(".js") || asset.path.ends_with(".mjs"))
                hashes.push_back(script_hash(asset.bytes));
            if (asset.path.ends_with(".html"))
                pages.push_back(asset.path);
        }
        BuiltMap asset_map = build_map(paths);
        BuiltMap page_map = build_map(pages);
        verify(assets, asset_map, pages, page_map);

        Generated generated = generate(*options, assets, asset_map, hashes, pages, page_map);
        write_file(options->blob, generated.blob);
        write_file(options->source, generated.source);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return 0;
}
